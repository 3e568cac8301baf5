/*
 * Builds a paged index in temporary files from entries pushed in strictly ascending key order.
 * Entries collect in the current leaf; a closed leaf becomes a page, and its greatest key and page
 * id go to a separator scratch file. External values go to a file of their own, with offset,
 * length and CRC kept in the leaf. finish() packs the separators level by level until one record,
 * the root, remains, and then fills in the header reserved at the start. Leaf pages come before
 * internal pages, because a leaf's page id must equal its ordinal.
 */
#include "zelkra/storage/index/spooled_paged_index_writer.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/index/index_bytes.h"

namespace zelkra::storage {

namespace {

using core::StorageError;
using paged_index::append_u16;
using paged_index::append_u32;
using paged_index::append_u64;

using index_bytes::fail;

// The first length that no longer fits in a u32.
constexpr uint64_t kFourGiB = uint64_t{1} << 32;
// Three u32 fields stand before the key: key length, child page id and checksum.
constexpr size_t kScratchRecordHead = 12;

// Covers the child id as well as the key, so damage to either one shows when the record is read
// back.
uint32_t separator_crc(uint32_t child, std::string_view key) {
  return core::crc32_update(core::crc32({reinterpret_cast<const char*>(&child), 4}), key);
}

// One internal level being packed into pages.
class InternalLevelPacker {
 public:
  // append_page stores a finished page and returns its id; `next` receives one separator for each
  // page and so becomes the input of the level above.
  InternalLevelPacker(SeparatorScratch& next, std::function<uint32_t(std::string_view)> append_page)
      : next_(next), append_page_(std::move(append_page)) {}

  // An entry takes 6 bytes besides its key: a u16 key length and a u32 child id, so a 10-byte key
  // costs 16. A page that cannot take the entry is closed first.
  void add(std::string_view key, uint32_t child) {
    if (key.size() > kPagedIndexMaxKeyBytes) fail("paged-index separator too long");
    if (key.size() + 6 > kPagedIndexPageBodySize) {
      fail("paged-index separator does not fit in one page");
    }
    if (entries_ > 0 && body_.size() + key.size() + 6 > kPagedIndexPageBodySize) close();
    append_u16(body_, static_cast<uint16_t>(key.size()));
    body_.append(key);
    append_u32(body_, child);
    if (entries_ == 0xFFFFFFFE) fail("paged-index internal entry count overflow");
    ++entries_;
    last_key_.assign(key);
  }

  // The page goes up under its last key, which is the greatest below it because the keys arrive
  // ascending. Without entries nothing is written, so a level never ends in an empty page.
  void close() {
    if (entries_ == 0) return;
    const uint32_t id = append_page_(
        PagedIndexPage::encode(kPagedIndexInternalPage, entries_, kPagedIndexNoLink, body_));
    next_.write(last_key_, id);
    body_.clear();
    entries_ = 0;
  }

 private:
  SeparatorScratch& next_;
  std::function<uint32_t(std::string_view)> append_page_;
  std::string body_;
  std::string last_key_;
  uint32_t entries_ = 0;
};

}  // namespace

// Appends one record at the file's current position. The count and the longest key are kept beside
// the file, and finish() relies on them to know how many records to read and whether a page can
// hold two.
void SeparatorScratch::write(std::string_view key, uint32_t child) {
  if (key.size() >= kFourGiB) fail("paged-index scratch separator exceeds u32");
  std::string record;
  record.reserve(kScratchRecordHead + key.size());
  append_u32(record, static_cast<uint32_t>(key.size()));
  append_u32(record, child);
  append_u32(record, separator_crc(child, key));
  record.append(key);
  file_.write_all(record);
  if (count_ == UINT64_MAX) fail("paged-index separator count exceeds u64");
  ++count_;
  longest_key_ = std::max<uint64_t>(longest_key_, key.size());
}

// Reads the record at the current position, so the caller must have rewound the file and must not
// read more than count() records.
void SeparatorScratch::read(std::string& key, uint32_t& child) {
  char head[kScratchRecordHead];
  file_.read_exact(head, sizeof head);
  uint32_t length = 0, crc = 0;
  std::memcpy(&length, head, 4);
  std::memcpy(&child, head + 4, 4);
  std::memcpy(&crc, head + 8, 4);
  // The length comes from the file and is not yet covered by the checksum test, so it is bounded
  // before it sizes the key.
  if (length > kPagedIndexMaxKeyBytes) fail("paged-index scratch separator exceeds wire key limit");
  key.resize(length);
  file_.read_exact(key.data(), length);
  if (separator_crc(child, key) != crc) fail("paged-index separator scratch checksum mismatch");
}

// Consumes a byte when there is one, so it belongs after the last record.
bool SeparatorScratch::has_trailing_bytes() {
  char byte;
  return file_.read_some(&byte, 1) == 1;
}

// The page file goes before the value file, and body.len is the sum of both. The files were
// rewound in finish().
SpooledObject SpooledPagedIndex::into_upload_body() && {
  SpooledObject body;
  body.len = total_length;
  body.files.push_back(std::move(page_file).into_spool_file());
  if (value_file) body.files.push_back(std::move(*value_file).into_spool_file());
  return body;
}

SpooledPagedIndexWriter::SpooledPagedIndexWriter(PagedIndexKind kind, core::EnvLookup env)
    : kind_(kind), env_(std::move(env)) {
  leaf_body_.reserve(kPagedIndexPageBodySize);
}

void SpooledPagedIndexWriter::push(std::string_view key, std::string_view value) {
  if (paged_index_kind_has_external_values(kind_)) {
    fail("external paged index received an inline value");
  }
  // The 4 extra bytes are the two u16 lengths: a 3-byte key with a 16-byte value takes 23 bytes.
  // An entry too large for a page is dropped without an exception and only sets
  // oversized_entry_seen_.
  if (!push_key(key, uint64_t{key.size()} + value.size() + 4)) return;
  append_u16(leaf_body_, static_cast<uint16_t>(key.size()));
  leaf_body_.append(key);
  append_u16(leaf_body_, static_cast<uint16_t>(value.size()));
  leaf_body_.append(value);
}

void SpooledPagedIndexWriter::check_external_push(uint64_t value_length) const {
  if (!paged_index_kind_has_external_values(kind_)) {
    fail("inline paged index received an external value");
  }
  if (value_length >= kFourGiB) fail("paged-index value exceeds 4 GiB");
}

// Besides the key an entry takes 18 bytes: u16 key length, u64 offset, u32 value length and u32
// CRC. The offset is the region's length before this value is added, so the caller grows the
// region afterwards. Values of 100 and 50 bytes get offsets 0 and 100.
void SpooledPagedIndexWriter::append_external_entry(std::string_view key, uint32_t length,
                                                    uint32_t crc) {
  append_u16(leaf_body_, static_cast<uint16_t>(key.size()));
  leaf_body_.append(key);
  append_u64(leaf_body_, value_region_length_);
  append_u32(leaf_body_, length);
  append_u32(leaf_body_, crc);
}

void SpooledPagedIndexWriter::grow_value_region(uint64_t length) {
  if (__builtin_add_overflow(value_region_length_, length, &value_region_length_)) {
    fail("paged-index value region exceeds u64");
  }
}

void SpooledPagedIndexWriter::push_external(std::string_view key, std::string_view value) {
  check_external_push(value.size());
  // A refused key returns before the value is stored, so the value file holds no bytes that no
  // leaf refers to.
  if (!push_key(key, uint64_t{key.size()} + 18)) return;
  append_external_entry(key, static_cast<uint32_t>(value.size()), core::crc32(value));
  if (!value_spool_) value_spool_ = new_file();
  value_spool_->write_all(value);
  grow_value_region(value.size());
}

// Takes the CRC from the caller and does not compute it again; only the length is checked against
// the scratch file, which is read from its start.
void SpooledPagedIndexWriter::push_external_scratch(std::string_view key, SpoolTempFile& scratch,
                                                    uint64_t length, uint32_t crc) {
  check_external_push(length);
  if (!push_key(key, uint64_t{key.size()} + 18)) return;
  append_external_entry(key, static_cast<uint32_t>(length), crc);
  if (!value_spool_) value_spool_ = new_file();
  if (!copy_scratch_bytes(scratch, *value_spool_, length)) {
    fail("paged-index external scratch length changed");
  }
  grow_value_region(length);
}

// Acceptance of one entry: key size and order first; an entry too large for a page body is
// left out (the key does not become the previous key); a full leaf is closed before the entry.
bool SpooledPagedIndexWriter::push_key(std::string_view key, uint64_t entry_size) {
  if (key.size() > kPagedIndexMaxKeyBytes) fail("paged-index key exceeds 65535 bytes");
  // The first key has nothing to be compared with. Equal keys are refused too, since neither is
  // less than the other.
  if (previous_key_ && !paged_key_less(*previous_key_, key)) {
    fail("paged-index input keys must be strictly ascending");
  }
  if (entry_size > kPagedIndexPageBodySize) {
    oversized_entry_seen_ = true;
    return false;
  }
  // Must run before previous_key_ is replaced below: close_leaf uses it as the greatest key of the
  // leaf being closed.
  if (leaf_entries_ > 0 && leaf_body_.size() + entry_size > kPagedIndexPageBodySize) close_leaf();
  if (leaf_entries_ == 0xFFFFFFFF) fail("paged-index leaf entry count overflow");
  if (entry_count_ == UINT64_MAX) fail("paged-index entry count overflow");
  ++leaf_entries_;
  ++entry_count_;
  previous_key_.emplace(key);
  return true;
}

// Pages lie one after another behind the header, so an id follows from the file length: with two
// pages already stored, the next one gets id 2.
uint32_t SpooledPagedIndexWriter::append_page(std::string_view page) {
  if (page.size() != kPagedIndexPageSize)
    fail("spooled paged-index received a non-page-sized block");
  uint32_t id = 0;
  if (!page_spool_) {
    page_spool_ = new_file();
    // Zero bytes hold the place of the header, whose root and counts are known only in finish().
    page_spool_->write_all(std::string(kPagedIndexHeaderSize, '\0'));
    page_spool_length_ = kPagedIndexHeaderSize;
  } else {
    if (page_spool_length_ < kPagedIndexHeaderSize) fail("spooled paged-index header is missing");
    const uint64_t index = (page_spool_length_ - kPagedIndexHeaderSize) / kPagedIndexPageSize;
    if (index > 0xFFFFFFFF) fail("paged-index page count exceeds u32");
    id = static_cast<uint32_t>(index);
  }
  page_spool_->write_all(page);
  if (__builtin_add_overflow(page_spool_length_, uint64_t{kPagedIndexPageSize},
                             &page_spool_length_)) {
    fail("paged-index page bytes exceed u64");
  }
  return id;
}

// Links the leaf to the next page id before that leaf exists. This holds because leaves are stored
// without other pages between them; finish() removes the link from the last one.
void SpooledPagedIndexWriter::close_leaf() {
  if (leaf_entries_ == 0) return;
  if (leaf_count_ == 0xFFFFFFFF) fail("paged-index leaf count exceeds u32");
  std::string body;
  body.reserve(kPagedIndexPageBodySize);
  // The swap hands the full body over for encoding and leaves an empty one with its space already
  // reserved.
  body.swap(leaf_body_);
  const uint32_t id = append_page(
      PagedIndexPage::encode(kPagedIndexLeafPage, leaf_entries_, leaf_count_ + 1, body));
  if (id != leaf_count_) fail("spooled paged-index leaf page ids are not contiguous");
  if (!previous_key_) fail("non-empty leaf has no maximum key");
  if (!separators_) separators_.emplace(new_file());
  separators_->write(*previous_key_, id);
  ++leaf_count_;
  leaf_entries_ = 0;
}

// Consumes the writer. The last leaf must be closed first, so that its page and separator exist
// before the levels above are built.
SpooledPagedIndex SpooledPagedIndexWriter::finish() && {
  close_leaf();
  // An index without entries still needs a root, so it gets one empty leaf under an empty
  // separator. That leaf is encoded without a link and needs no relinking.
  if (leaf_count_ == 0) {
    const uint32_t id =
        append_page(PagedIndexPage::encode(kPagedIndexLeafPage, 0, kPagedIndexNoLink, {}));
    separators_.emplace(new_file());
    separators_->write({}, id);
    leaf_count_ = 1;
  } else {
    if (!page_spool_) fail("spooled paged-index has no page file");
    // Leaf ids start at 0, so the last leaf lies leaf_count_ - 1 pages behind the header.
    const uint64_t last = kPagedIndexHeaderSize + uint64_t{leaf_count_ - 1} * kPagedIndexPageSize;
    std::string page = page_spool_->read_at(last, kPagedIndexPageSize);
    PagedIndexPage::relink(page.data(), kPagedIndexNoLink);
    page_spool_->write_at(last, page);
  }

  if (!separators_) fail("spooled paged-index has no leaf separators");
  SeparatorScratch level = std::move(*separators_);
  separators_.reset();
  level.file().sync();
  level.file().rewind();
  auto append = [this](std::string_view page) { return append_page(page); };
  std::string key, previous;
  uint32_t child = 0;
  // Each round packs one level into pages and gathers their separators for the next. Three leaves
  // 0, 1 and 2 that fit in one internal page give page 3, which is then the root. A single leaf
  // skips the loop and is the root itself.
  while (level.count() >= 2) {
    // With keys up to this limit an entry takes at most half a page body, so two entries fit in a
    // page. Each page but the last then holds at least two, and the level above is shorter;
    // otherwise the loop might not end.
    if (level.longest_key() > kPagedIndexPageBodySize / 2 - 6) {
      fail("paged-index separator fanout is below two");
    }
    level.file().rewind();
    SeparatorScratch next(new_file());
    InternalLevelPacker packer(next, append);
    for (uint64_t i = 0; i < level.count(); ++i) {
      level.read(key, child);
      // On the first record `previous` still holds a key of the level below, so the comparison
      // starts with the second.
      if (i > 0 && !paged_key_less(previous, key)) {
        fail("paged-index separator run is not strictly ascending");
      }
      packer.add(key, child);
      // The packer has already copied the key, so swapping only saves an allocation; read()
      // overwrites whatever `key` then holds.
      previous.swap(key);
    }
    packer.close();
    if (level.has_trailing_bytes()) fail("paged-index separator scratch has trailing bytes");
    if (next.count() >= level.count()) fail("paged-index separator fanout is below two");
    next.file().sync();
    next.file().rewind();
    // The finished level's file is closed by this move, so its disk space is given back before the
    // next round.
    level = std::move(next);
  }
  if (level.count() != 1) fail("paged-index root separator run must contain one record");
  level.file().rewind();
  level.read(key, child);
  if (level.has_trailing_bytes()) fail("paged-index separator scratch has trailing bytes");
  const uint32_t root = child;

  if (page_spool_length_ < kPagedIndexHeaderSize)
    fail("spooled paged-index page region is truncated");
  const uint64_t page_bytes = page_spool_length_ - kPagedIndexHeaderSize;
  if (page_bytes == 0 || page_bytes % kPagedIndexPageSize != 0) {
    fail("spooled paged-index page region is not page aligned");
  }
  const uint64_t page_count = page_bytes / kPagedIndexPageSize;
  if (page_count > 0xFFFFFFFF) fail("paged-index page count exceeds u32");
  if (!page_spool_) fail("spooled paged-index has no page file");
  SpoolTempFile page_file = std::move(*page_spool_);
  page_spool_.reset();
  const auto header = PagedIndexHeader::encode(kind_, root, static_cast<uint32_t>(page_count),
                                               leaf_count_, entry_count_, page_spool_length_);
  // Overwrites the reserved zero bytes and does not make the file longer, which the length check
  // below depends on.
  page_file.write_at(0, {header.data(), header.size()});
  if (page_file.file_length() != page_spool_length_) {
    fail("paged-index page spool length changed during finalisation");
  }
  page_file.sync();
  page_file.rewind();

  // Stays empty when no external value was stored; the value region's length is then 0.
  std::optional<SpoolTempFile> value_file;
  if (value_spool_) {
    if (value_spool_->file_length() != value_region_length_) {
      fail("paged-index value spool length changed while building sidecar");
    }
    value_spool_->sync();
    value_spool_->rewind();
    // Moving from an optional leaves it engaged with a moved-from file, hence the reset that
    // follows.
    value_file = std::move(value_spool_);
    value_spool_.reset();
  }
  uint64_t total = 0;
  if (__builtin_add_overflow(page_spool_length_, value_region_length_, &total)) {
    fail("paged sidecar size exceeds u64");
  }
  return SpooledPagedIndex{
      std::move(value_file), value_region_length_, std::move(page_file), page_spool_length_, total,
      entry_count_};
}

}  // namespace zelkra::storage
