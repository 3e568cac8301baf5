/*
 * Builds a paged index bottom up: leaf pages fill while keys arrive, and internal pages are
 * stacked on them once the input has ended. For each entry the caller runs push_key, then appends
 * the encoded bytes to leaf_body(), with large values going through store_value. Finished pages
 * pass through append_page, which numbers them by position and moves the buffer to a file when it
 * grows too large. A finish method comes last and once: it builds the upper levels, fills in the
 * header and moves the results out of the builder.
 */
#include "zelkra/storage/index/paged_index_parts_builder.h"

#include <algorithm>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/index/index_bytes.h"
#include "zelkra/storage/index/spooled_paged_index_writer.h"

namespace zelkra::storage {

namespace {

using core::StorageError;

using index_bytes::fail;

}  // namespace

PagedIndexPartsBuilder::PagedIndexPartsBuilder(PagedIndexKind kind, core::EnvLookup env,
                                               uint64_t page_spill_bytes)
    : kind_(kind),
      env_(std::move(env)),
      spooled_(kind == PagedIndexKind::NodeRecord),
      page_spill_bytes_(page_spill_bytes) {
  page_buffer_.reserve(kPagedIndexHeaderSize + kPagedIndexPageSize);
  // Zero bytes hold the header's place so that page 0 starts right after them; the real header
  // needs the root and the counts, known only at the end.
  page_buffer_.assign(kPagedIndexHeaderSize, '\0');
  leaf_body_.reserve(kPagedIndexPageBodySize);
}

uint64_t PagedIndexPartsBuilder::value_region_length() const noexcept {
  return spooled_ ? spooled_length_ : value_buffer_.size();
}

void PagedIndexPartsBuilder::push_key(std::string_view key, size_t entry_size) {
  // An equal key fails here too, so duplicates never reach a leaf.
  if (previous_key_ && !paged_key_less(*previous_key_, key)) {
    fail("paged-index input keys must be strictly ascending");
  }
  // This must run before previous_key_ changes: close_leaf takes it as the separator, the last key
  // of the leaf being closed.
  if (leaf_entries_ > 0 && leaf_body_.size() + entry_size > kPagedIndexPageBodySize) close_leaf();
  if (leaf_entries_ == 0xFFFFFFFF) fail("paged-index leaf entry count overflow");
  if (entry_count_ == UINT64_MAX) fail("paged-index entry count overflow");
  ++leaf_entries_;
  ++entry_count_;
  previous_key_.emplace(key);
}

void PagedIndexPartsBuilder::store_value(std::string_view value) {
  if (!spooled_) {
    value_buffer_.append(value);
    return;
  }
  if (!value_file_) value_file_ = SpoolTempFile::create(env_);
  value_file_->write_all(value);
  if (__builtin_add_overflow(spooled_length_, uint64_t{value.size()}, &spooled_length_)) {
    fail("paged-index value region exceeds u64");
  }
}

// The id is taken before the append: 0 when just the header slot is written, 3 after three pages.
// Spilled bytes count too, so ids keep rising across spills.
uint32_t PagedIndexPartsBuilder::append_page(const std::string& page) {
  const auto id =
      static_cast<uint32_t>((pages_length() - kPagedIndexHeaderSize) / kPagedIndexPageSize);
  page_buffer_.append(page);
  if (page_buffer_.size() >= page_spill_bytes_) spill_pages();
  return id;
}

void PagedIndexPartsBuilder::spill_pages() {
  if (!page_file_) page_file_ = SpoolTempFile::create(env_);
  page_file_->write_all(page_buffer_);
  // Counts bytes, not pages: it is also the file offset at which the emptied buffer now begins.
  spilled_pages_ += page_buffer_.size();
  page_buffer_.clear();
}

void PagedIndexPartsBuilder::patch_pages(uint64_t offset, std::string_view bytes) {
  if (offset >= spilled_pages_) {
    std::copy(bytes.begin(), bytes.end(), page_buffer_.begin() + (offset - spilled_pages_));
  } else {
    // Spills are whole pages or the header slot, so a patch never straddles file and buffer.
    page_file_->write_at(offset, bytes);
  }
}

void PagedIndexPartsBuilder::finish_pages(BuiltIndexParts& out) {
  out.pages_length = pages_length();
  if (!page_file_) {
    out.pages = std::move(page_buffer_);
    return;
  }
  // Once a file exists it must hold everything, so the tail still in the buffer follows it there.
  spill_pages();
  if (page_file_->file_length() != spilled_pages_) {
    fail("paged-index page spool length changed while building sidecar");
  }
  page_file_->sync();
  page_file_->rewind();
  out.page_file = std::move(page_file_);
}

void PagedIndexPartsBuilder::close_leaf() {
  if (leaf_entries_ == 0) return;
  if (separators_.size() >= 0xFFFFFFFF) fail("paged-index page count exceeds u32");
  separators_.push_back(*previous_key_);
  std::string body;
  body.reserve(kPagedIndexPageBodySize);
  body.swap(leaf_body_);
  const auto id = static_cast<uint32_t>(separators_.size() - 1);
  // Leaves are written before any internal page, so the next leaf will get id + 1 and can be
  // linked before it exists.
  append_page(PagedIndexPage::encode(kPagedIndexLeafPage, leaf_entries_, id + 1, body));
  leaf_entries_ = 0;
}

void PagedIndexPartsBuilder::build_internal_levels() {
  close_leaf();
  if (!separators_.empty()) {
    // The last leaf was linked to a successor that is not a leaf, so its link is cut here, in the
    // buffer or, if already spilled, by rewriting the page in the file.
    const uint64_t last =
        kPagedIndexHeaderSize + uint64_t{separators_.size() - 1} * kPagedIndexPageSize;
    if (last >= spilled_pages_) {
      PagedIndexPage::relink(page_buffer_.data() + (last - spilled_pages_), kPagedIndexNoLink);
    } else {
      std::string page = page_file_->read_at(last, kPagedIndexPageSize);
      PagedIndexPage::relink(page.data(), kPagedIndexNoLink);
      page_file_->write_at(last, page);
    }
  } else {
    // An empty index still gets one leaf without entries, which becomes the root, page 0.
    separators_.emplace_back();
    append_page(PagedIndexPage::encode(kPagedIndexLeafPage, 0, kPagedIndexNoLink, {}));
  }
  const auto leaf_count = static_cast<uint32_t>(separators_.size());
  std::vector<std::pair<std::string, uint32_t>> level;
  level.reserve(separators_.size());
  for (uint32_t i = 0; i < leaf_count; ++i) level.emplace_back(std::move(separators_[i]), i);
  separators_.clear();

  while (level.size() >= 2) {
    size_t widest = 0;
    // An entry costs its key plus 6 bytes: a u16 key length and a u32 child id. Requiring room for
    // two of the widest makes each level shrink, at worst 5 children to 3 pages, then 2, then 1,
    // so the loop ends.
    for (const auto& entry : level) widest = std::max(widest, entry.first.size() + 6);
    if (2 * widest > kPagedIndexPageBodySize) fail("paged-index separator fanout is below two");
    std::vector<std::pair<std::string, uint32_t>> next;
    std::string body;
    uint32_t entries = 0;
    std::string_view last_key;
    auto close_page = [&] {
      const uint32_t id = append_page(
          PagedIndexPage::encode(kPagedIndexInternalPage, entries, kPagedIndexNoLink, body));
      // The page's greatest key separates it one level up. The copy is needed because last_key
      // views into level, which is replaced after this pass.
      next.emplace_back(std::string(last_key), id);
      body.clear();
      entries = 0;
    };
    for (const auto& [key, child] : level) {
      if (key.size() > kPagedIndexMaxKeyBytes) fail("paged-index separator too long");
      if (body.size() + key.size() + 6 > kPagedIndexPageBodySize) {
        if (entries > 0) close_page();
        if (key.size() + 6 > kPagedIndexPageBodySize) {
          fail("paged-index separator does not fit in one page");
        }
      }
      paged_index::append_u16(body, static_cast<uint16_t>(key.size()));
      body.append(key);
      paged_index::append_u32(body, child);
      ++entries;
      last_key = key;
    }
    if (entries > 0) close_page();
    level = std::move(next);
  }
  // One entry is left, the root; with a single leaf the loop never ran and that leaf is the root.
  const uint32_t root = level.front().second;
  const uint64_t page_count = (pages_length() - kPagedIndexHeaderSize) / kPagedIndexPageSize;
  const auto header = PagedIndexHeader::encode(kind_, root, static_cast<uint32_t>(page_count),
                                               leaf_count, entry_count_, pages_length());
  patch_pages(0, std::string_view(header.data(), header.size()));
}

BuiltIndexParts PagedIndexPartsBuilder::finish_parts() && {
  if (spooled_) fail("spooled paged-index values require finish_spooled_parts");
  build_internal_levels();
  BuiltIndexParts out;
  finish_pages(out);
  out.value_region_length = value_buffer_.size();
  out.values = std::move(value_buffer_);
  return out;
}

BuiltIndexParts PagedIndexPartsBuilder::finish_spooled_parts() && {
  if (!spooled_) fail("in-memory paged-index values require finish_parts");
  build_internal_levels();
  if (value_file_) {
    // The file must hold exactly the bytes counted by store_value, since value offsets were handed
    // out from that count.
    if (value_file_->file_length() != spooled_length_) {
      fail("paged-index value spool length changed while building sidecar");
    }
    value_file_->sync();
    value_file_->rewind();
  }
  BuiltIndexParts out;
  finish_pages(out);
  out.value_region_length = value_file_ ? spooled_length_ : 0;
  out.value_file = std::move(value_file_);
  return out;
}

}  // namespace zelkra::storage
