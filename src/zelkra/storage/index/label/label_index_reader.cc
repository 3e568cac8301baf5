/*
 * Answers label queries from an index object read through a RangeSource. Opening checks header,
 * footer and the caller's label counts against each other and yields a layout, which the later
 * calls need to verify pages and bound page numbers. A batch scan and a full listing both descend
 * to the first leaf for a label and then follow the leaf chain; a membership test instead pushes
 * many keys down the tree together, level by level, and can keep verified pages in a cache. Page
 * views point into buffers held by the caller, so a view lasts only as long as its buffer.
 */
#include "zelkra/storage/index/label/label_index_reader.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/decoded_page_cache.h"
#include "zelkra/storage/index/index_bytes.h"
#include "zelkra/storage/index/spooled_paged_index_writer.h"

namespace zelkra::storage {

namespace {

using core::StorageError;

using index_bytes::fail;

// Caps how many pages of one tree level membership asks for at a time: 40 pages are read as 16, 16
// and 8.
constexpr size_t kMembershipPagesPerRead = 16;
// The form of the verified membership pages kept in an index page cache.
constexpr uint8_t kLabelMembershipPageForm = 0x51;

// A null buffer becomes an empty view, so the size checks of the callers cover it too. The view
// does not keep the buffer alive.
std::string_view bytes_view(const Bytes& buffer) {
  if (!buffer) return {};
  return {reinterpret_cast<const char*>(buffer->data()), static_cast<size_t>(buffer->size())};
}

using index_bytes::id_bytes;

// Undoes the big-endian label of label_index_key: 00 00 01 02 gives 258. The key must have at
// least 4 bytes, so callers check its width first. Going through uint8_t keeps bytes from 0x80 up
// from being sign-extended.
uint32_t label_of(std::string_view key) {
  return (uint32_t{static_cast<uint8_t>(key[0])} << 24) |
         (uint32_t{static_cast<uint8_t>(key[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(key[2])} << 8) | uint32_t{static_cast<uint8_t>(key[3])};
}

ByteRange page_range(uint32_t page) {
  // The page number is widened before the multiplication, so a large one cannot overflow 32 bits.
  const uint64_t start = kPagedIndexHeaderSize + uint64_t{page} * kPagedIndexPageSize;
  return ByteRange{start, start + kPagedIndexPageSize};
}

// The child of the first entry whose separator is at or above `key`, else the last entry's.
uint32_t route(const std::vector<PagedIndexInternalEntry>& entries, std::string_view key) {
  // With separators 10 and 20, key 15 goes to the child of 20, and key 25, above both, goes to
  // that same last child. The list must not be empty, because the fallback reads back(); callers
  // check this first.
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const PagedIndexInternalEntry& e, std::string_view k) {
                               return paged_key_less(e.key, k);
                             });
  return it == entries.end() ? entries.back().child : it->child;
}

// Returns entries.size() when every key is below the one sought, so callers compare the result
// with the size before they index. The binary search needs entries in key order.
size_t first_at_or_above(const std::vector<PagedIndexLeafEntry>& entries, std::string_view key) {
  auto it = std::lower_bound(
      entries.begin(), entries.end(), key,
      [](const PagedIndexLeafEntry& e, std::string_view k) { return paged_key_less(e.key, k); });
  return static_cast<size_t>(it - entries.begin());
}

// A page whose fetch came back short or empty fails in verify; an empty one here.
std::string_view fetch_page(RangeSource& source, uint32_t page, Bytes& keep,
                            LabelIndexReadCounters& counters) {
  const ByteRange range = page_range(page);
  // Replacing keep may free the previous page, so views into that page must no longer be in use.
  keep = source.read_range(range.start, range.end);
  const std::string_view bytes = bytes_view(keep);
  counters.add_page(bytes.size());
  if (bytes.empty()) fail("short paged-index page");
  return bytes;
}

// The leaf after verified leaf `n` of the chain, or none when `n` is the final leaf. The leaves
// are linked in page order, so any other link is a fault.
std::optional<uint32_t> next_leaf(std::string_view page, uint32_t n,
                                  const LabelIndexLayout& layout) {
  // With 3 leaves, leaf 0 must link to 1, leaf 1 to 2, and leaf 2 must carry no link. Since each
  // accepted link is exactly one higher, a walk cannot loop, and postings can read the following
  // leaves as one contiguous range.
  const uint32_t link = paged_index::read_u32_at(page, 8);
  if (link == kPagedIndexNoLink) {
    if (uint64_t{n} + 1 == layout.leaf_count) return std::nullopt;
    fail("label-index leaf chain ends before the final leaf");
  }
  if (uint64_t{link} != uint64_t{n} + 1) fail("label-index leaf chain is not contiguous");
  return link;
}

// Descends from the root to the leaf that holds `key` or the first key above it; returns its
// page number, with its bytes in `page` (held by `keep`). Every level goes one step closer to
// the leaves, so a walk that takes more steps than the index has pages follows a cycle of child
// links.
uint32_t descend(RangeSource& source, const LabelIndexLayout& layout, std::string_view key,
                 Bytes& keep, std::string_view& page, LabelIndexReadCounters& counters,
                 const QueryLimits* limits) {
  uint32_t n = layout.root_page;
  for (uint64_t steps = 0;; ++steps) {
    if (steps >= layout.page_count) {
      fail(fmt::format("label-index descent does not reach a leaf within {} pages",
                       layout.page_count));
    }
    check_query_limits(limits);
    // Child numbers come from page contents, so each is checked before it is turned into a byte
    // range.
    if (n >= layout.page_count) fail("paged-index child points outside page region");
    page = fetch_page(source, n, keep, counters);
    const uint8_t kind = static_cast<uint8_t>(page[0]);
    // The leaf goes back before its CRC is checked; next_batch and postings both verify it before
    // they decode entries. Internal pages are verified here, by load, before their child links are
    // followed.
    if (kind == kPagedIndexLeafPage) return n;
    if (kind != kPagedIndexInternalPage)
      fail(fmt::format("invalid paged-index page kind {}", kind));
    const auto entries = LabelIndexPage::load(page, n, layout);
    if (entries.empty()) fail("empty paged-index internal page");
    n = route(entries, key);
  }
}

// The postings of `label` among the entries of a verified leaf from entry `from` on, appended to
// `ids`; true once an entry of a later label is met. Every entry's bounds are checked first, as
// decode_leaf checks them, then the entries taken as next_batch checks them (the first fault of
// either kind, in that order, is the one thrown).
bool leaf_postings(std::string_view page, uint32_t label, size_t from,
                   std::vector<core::NodeId>& ids, LabelIndexReadCounters& counters) {
  // The entries are parsed in place as u16 key length, key, u16 value length, value, so no entry
  // list is built for the leaf.
  const uint32_t count = paged_index::read_u32_at(page, 4);
  size_t at = kPagedIndexPageHeaderSize;
  const auto take = [&](size_t n, const char* message) {
    // at never passes the end of the page, so the subtraction cannot wrap. The caller has already
    // verified that the page has full size.
    if (page.size() - at < n) fail(message);
    const char* p = page.data() + at;
    at += n;
    return p;
  };
  const auto u16 = [&] {
    const char* p = take(2, "truncated paged-index u16");
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  };
  // Holds the first content fault until the loop is over, so that a truncated entry further on is
  // reported in its place. Once it is set, the remaining entries are only checked for bounds.
  const char* fault = nullptr;
  bool ended = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t key_length = u16();
    const std::string_view key(take(key_length, "truncated paged-index page"), key_length);
    const uint16_t value_length = u16();
    take(value_length, "truncated paged-index page");
    // The lengths above are read even for skipped entries, because the position of the next entry
    // depends on them.
    if (i < from || ended || fault != nullptr) continue;
    if (key.size() != kLabelIndexKeyBytes) {
      fault = "label-index membership key has invalid width";
      continue;
    }
    const uint32_t entry_label = label_of(key);
    if (entry_label < label) continue;
    if (entry_label > label) {
      // Keys are in label order, so nothing for this label can follow. The loop still runs on to
      // check the bounds of the other entries.
      ended = true;
      continue;
    }
    if (value_length != 0) {
      fault = "label-index membership entry has a non-empty value";
      continue;
    }
    // The node id is bytes 4..20 of the key, after the label. The width check above makes this
    // copy stay inside the key.
    core::NodeId id;
    std::memcpy(id.bytes.data(), key.data() + 4, 16);
    ids.push_back(id);
  }
  // Counts the whole leaf, including skipped entries, and does so before a held fault is thrown.
  counters.add_leaf_entries(count);
  if (fault != nullptr) fail(fault);
  return ended;
}

}  // namespace

OpenedLabelIndex LabelIndexReader::open(RangeSource& source, const PerLabelCounts& per_label_counts,
                                        uint64_t object_size, const core::Uuid& binding) {
  // Without this check the start of the footer range would wrap below zero.
  if (object_size < kLabelIndexFooterBytes) fail("label-index object is shorter than its footer");
  const ByteRange ranges[] = {ByteRange{0, kPagedIndexHeaderSize},
                              ByteRange{object_size - kLabelIndexFooterBytes, object_size}};
  const std::vector<Bytes> buffers = source.read_ranges(ranges);
  // Both parts must have their exact size before parsing, since a source may return fewer bytes
  // than asked.
  if (buffers.size() != 2 || bytes_view(buffers[0]).size() != kPagedIndexHeaderSize ||
      bytes_view(buffers[1]).size() != kLabelIndexFooterBytes) {
    fail("label-index binding ranges are truncated");
  }
  const std::string_view header_bytes = bytes_view(buffers[0]);
  const PagedIndexHeader header =
      PagedIndexHeader::parse(header_bytes, PagedIndexKind::LabelMembership);
  paged_index::require_integrity_envelope(header.version2);
  const LabelIndexFooter footer = LabelIndexFooter::parse(bytes_view(buffers[1]));

  // Labels must strictly ascend and have postings: (5, 2), (5, 1) fails on the repeated label and
  // (6, 0) on the empty count. The sum is then compared with the posting counts in footer and
  // header.
  uint64_t postings = 0;
  for (size_t i = 0; i < per_label_counts.size(); ++i) {
    if (per_label_counts[i].second == 0 ||
        (i > 0 && per_label_counts[i].first <= per_label_counts[i - 1].first)) {
      fail("label-index per-label counts are not strictly ordered/non-zero");
    }
    if (__builtin_add_overflow(postings, per_label_counts[i].second, &postings)) {
      fail("label posting count exceeds u64");
    }
  }
  // The terms run left to right: the overflow test fills expected_size, which the next term
  // compares with the object size. An overflow ends the chain, so the wrapped sum is not used.
  uint64_t expected_size = 0;
  const bool consistent =
      footer.region_length == header.value_region_offset &&
      !__builtin_add_overflow(footer.region_length, uint64_t{kLabelIndexFooterBytes},
                              &expected_size) &&
      expected_size == object_size && footer.posting_count == postings &&
      footer.posting_count == header.entry_count && footer.label_count == per_label_counts.size() &&
      paged_index::read_u32_at(header_bytes, 44) == footer.header_crc &&
      LabelIndexFooter::counts_crc(per_label_counts) == footer.counts_checksum &&
      footer.binding == binding;
  if (!consistent) fail("label-index footer disagrees with header/manifest binding");

  OpenedLabelIndex opened;
  opened.layout.binding = binding;
  opened.layout.entry_count = header.entry_count;
  opened.layout.region_length = footer.region_length;
  opened.layout.root_page = header.root_page;
  opened.layout.page_count = header.page_count;
  opened.layout.leaf_count = header.leaf_count;
  opened.layout.region_crc = footer.region_crc;
  // The header and footer count as bytes but not as fetched pages.
  opened.counters.bytes_fetched = kPagedIndexHeaderSize + kLabelIndexFooterBytes;
  return opened;
}

// Returns the ids after cursor, or from the label's start without one. Each call descends from the
// root again, so the cursor is all the state a caller carries between batches.
LabelScanBatch LabelIndexReader::next_batch(RangeSource& source, const LabelIndexLayout& layout,
                                            uint32_t label,
                                            const std::optional<core::NodeId>& cursor,
                                            LabelIndexReadCounters& counters,
                                            const QueryLimits* limits) {
  // Sixteen zero bytes are the lowest possible id, so this start key sorts at or before every
  // posting of the label.
  const std::string zeros(16, '\0');
  const std::string start_key = label_index_key(label, cursor ? id_bytes(*cursor) : zeros);
  Bytes keep;
  std::string_view page;
  uint32_t n = descend(source, layout, start_key, keep, page, counters, limits);

  // Leaf walk, one more id than a batch holds: the extra one proves that more follow.
  LabelScanBatch batch;
  bool first_leaf = true;
  while (true) {
    // Leaves take the page numbers below leaf_count. This also catches a descent that ended on a
    // leaf page outside that region.
    if (n >= layout.leaf_count) fail("label-index leaf link points outside leaf region");
    LabelIndexPage::verify(page, n, layout);
    const auto entries =
        PagedIndexPage::decode_leaf(page, PagedIndexKind::LabelMembership, /*version2=*/true);
    counters.add_leaf_entries(entries.size());
    size_t position = 0;
    if (first_leaf) {
      position = first_at_or_above(entries, start_key);
      // The cursor was returned in the previous batch, so it is skipped. If its key is absent,
      // position is already at the next higher one and nothing is skipped.
      if (cursor && position < entries.size() && entries[position].key == start_key) ++position;
      first_leaf = false;
    }
    bool ended = false;
    for (; position < entries.size() && !ended; ++position) {
      const PagedIndexLeafEntry& entry = entries[position];
      if (entry.key.size() != kLabelIndexKeyBytes) {
        fail("label-index membership key has invalid width");
      }
      const uint32_t entry_label = label_of(entry.key);
      // The label can begin partway through a leaf, so entries of lower labels are passed over
      // rather than treated as the end.
      if (entry_label < label) continue;
      if (entry_label > label) {
        ended = true;
        break;
      }
      if (entry.external || !entry.inline_value.empty()) {
        fail("label-index membership entry has a non-empty value");
      }
      core::NodeId id;
      std::memcpy(id.bytes.data(), entry.key.data() + 4, 16);
      batch.ids.push_back(id);
      if (batch.ids.size() == kLabelScanBatchIds + 1) ended = true;
    }
    if (ended) break;
    // Reached when the leaf ran out before the label ended or the batch filled up, so the scan
    // goes on in the next leaf.
    const std::optional<uint32_t> next = next_leaf(page, n, layout);
    if (!next) break;
    n = *next;
    check_query_limits(limits);
    page = fetch_page(source, n, keep, counters);
  }
  // The extra id is dropped and the cursor set to the last id kept, so the next call begins with
  // the dropped one. A label with exactly kLabelScanBatchIds ids left returns no cursor, which
  // tells the caller that the scan is done.
  if (batch.ids.size() == kLabelScanBatchIds + 1) {
    batch.ids.pop_back();
    batch.cursor = batch.ids.back();
  }
  return batch;
}

// Collects the postings of a label in id order. The result may be shorter or longer than expected,
// as the count is left for the caller to compare; a longer one may exceed it by several ids,
// because a leaf is taken whole.
std::vector<core::NodeId> LabelIndexReader::postings(RangeSource& source,
                                                     const LabelIndexLayout& layout, uint32_t label,
                                                     uint64_t expected,
                                                     LabelIndexReadCounters& counters,
                                                     const QueryLimits* limits) {
  const std::string start_key = label_index_key(label, std::string(16, '\0'));
  Bytes keep;
  std::string_view page;
  uint32_t n = descend(source, layout, start_key, keep, page, counters, limits);
  std::vector<core::NodeId> ids;
  // The cap by entry_count keeps a too large expected value from reserving more than the index can
  // hold.
  ids.reserve(std::min<uint64_t>(expected, uint64_t{layout.entry_count}));
  // A leaf holds at most this many postings: the leaves still to read are at least the
  // postings still expected over it.
  constexpr uint64_t kMostPerLeaf = kPagedIndexPageBodySize / (kLabelIndexKeyBytes + 4);
  // Shares the buffer in keep with page. A new read replaces keep only when run is empty and the
  // current page has been processed, so neither view is used after its buffer is gone.
  std::string_view run;  // the pages read ahead, from page `n` + 1 on
  bool first_leaf = true;
  while (true) {
    if (n >= layout.leaf_count) fail("label-index leaf link points outside leaf region");
    LabelIndexPage::verify(page, n, layout);
    size_t from = 0;
    if (first_leaf) {
      // Only the first leaf needs a search. Later leaves continue the key order, so they are taken
      // from entry 0.
      from = first_at_or_above(
          PagedIndexPage::decode_leaf(page, PagedIndexKind::LabelMembership, true), start_key);
      first_leaf = false;
    }
    // More postings than expected: the caller declines on the count, so the walk stops.
    if (leaf_postings(page, label, from, ids, counters) || ids.size() > expected) break;
    const std::optional<uint32_t> next = next_leaf(page, n, layout);
    if (!next) break;
    n = *next;
    if (n >= layout.leaf_count) fail("label-index leaf link points outside leaf region");
    if (run.empty()) {
      check_query_limits(limits);
      // Taking the minimum first makes this 0, not a wrapped value, should ids ever outnumber
      // expected.
      const uint64_t still = expected - std::min<uint64_t>(expected, ids.size());
      // With nothing more expected, one page is read to find where the label ends; with 2 *
      // kMostPerLeaf + 5 expected, three are. The other two bounds cap the size of a read and keep
      // it from running past the last leaf.
      const uint64_t pages =
          std::min<uint64_t>({uint64_t{kPostingLeavesPerRead}, uint64_t{layout.leaf_count} - n,
                              still / kMostPerLeaf + 1});
      const ByteRange first = page_range(n);
      const ByteRange ranges[] = {
          ByteRange{first.start, first.start + pages * kPagedIndexPageSize}};
      const std::vector<Bytes> read = source.read_exact_ranges(ranges);
      if (read.size() != 1) fail("label-index range source returned the wrong page count");
      keep = read.front();
      run = bytes_view(keep);
      if (run.empty()) fail("short paged-index page");
    }
    // The last piece may be shorter than a page; it is passed on as it is, and verify rejects it
    // at the top of the loop.
    page = run.substr(0, std::min<size_t>(run.size(), kPagedIndexPageSize));
    run.remove_prefix(page.size());
    counters.add_page(page.size());
  }
  return ids;
}

// Tests many ids for one label; present[i] answers ids[i]. Keys move down the tree together, so a
// page that several of them need is read once per chunk. With no ids, the index is still opened
// and checked, and present stays empty.
LabelMembership LabelIndexReader::membership(RangeSource& source, uint64_t object_size,
                                             const PerLabelCounts& per_label_counts,
                                             const core::Uuid& binding, uint32_t label,
                                             std::span<const core::NodeId> ids,
                                             const QueryLimits* limits,
                                             const PagedIndexPageCache* cache) {
  OpenedLabelIndex opened = open(source, per_label_counts, object_size, binding);
  const LabelIndexLayout& layout = opened.layout;
  // The pages of `ranges` (page_range of their numbers): from the cache where kept, the others
  // read exactly in one batch, verified and kept. A kept page holds its own 4 KiB: a fetched
  // buffer that is a slice of a larger one (a resident range cache page) is copied.
  const auto cached_pages = [&](RangeSource& from, const PagedIndexPageCache& kept,
                                std::span<const ByteRange> ranges) {
    // Hits fill their slots at once, and missing_at remembers where each missing page belongs, so
    // out keeps the order of ranges.
    std::vector<Bytes> out(ranges.size());
    std::vector<ByteRange> missing;
    std::vector<size_t> missing_at;
    for (size_t i = 0; i < ranges.size(); ++i) {
      const DecodedPageKey key{kept.object, ranges[i].start, kLabelMembershipPageForm};
      if (auto hit = kept.pages->get_as<arrow::Buffer>(key)) {
        out[i] = std::const_pointer_cast<arrow::Buffer>(std::move(hit));
      } else {
        missing.push_back(ranges[i]);
        missing_at.push_back(i);
      }
    }
    if (missing.empty()) return out;
    std::vector<Bytes> read = from.read_exact_ranges(missing);
    if (read.size() != missing.size()) {
      fail("label-index range source returned the wrong page count");
    }
    for (size_t j = 0; j < missing.size(); ++j) {
      const std::string_view page = bytes_view(read[j]);
      // Inverts page_range: an offset of header plus 3 pages gives page 3, the number that the CRC
      // check needs.
      const auto number =
          static_cast<uint32_t>((missing[j].start - kPagedIndexHeaderSize) / kPagedIndexPageSize);
      // Has to run before the insert, because pages from the cache are not verified again. It also
      // rejects a null buffer, seen as an empty page, before read[j] is dereferenced below.
      LabelIndexPage::verify(page, number, layout);
      Bytes page_bytes = read[j]->parent() == nullptr
                             ? std::move(read[j])
                             : Bytes(arrow::Buffer::FromString(std::string(page)));
      kept.pages->insert({kept.object, missing[j].start, kLabelMembershipPageForm}, page_bytes,
                         static_cast<uint64_t>(page_bytes->size()));
      out[missing_at[j]] = std::move(page_bytes);
    }
    return out;
  };
  LabelMembership result;
  result.counters = opened.counters;
  result.present.reserve(ids.size());

  for (size_t chunk = 0; chunk < ids.size(); chunk += kLabelScanBatchIds) {
    const std::span<const core::NodeId> part =
        ids.subspan(chunk, std::min(kLabelScanBatchIds, ids.size() - chunk));
    // The set removes duplicate ids and owns the key bytes. The maps below hold views into it, so
    // it must stay unchanged until the descent is over.
    std::set<std::string> keys;
    for (const core::NodeId& id : part) keys.insert(label_index_key(label, id_bytes(id)));
    std::set<std::string> found;

    // Maps each page of the current tree level to the keys that lead to it. The walk begins with
    // every key at the root.
    std::map<uint32_t, std::vector<std::string_view>> level;
    level[layout.root_page].assign(keys.begin(), keys.end());
    // Each level is one step closer to the leaves: more levels than pages is a cycle.
    for (uint64_t depth = 0; !level.empty(); ++depth) {
      if (depth >= layout.page_count) {
        fail(fmt::format("label-index descent does not reach a leaf within {} pages",
                         layout.page_count));
      }
      check_query_limits(limits);
      std::vector<uint32_t> pages;
      for (const auto& entry : level) {
        if (entry.first >= layout.page_count) fail("label-index child points outside page region");
        pages.push_back(entry.first);
      }
      std::map<uint32_t, std::vector<std::string_view>> next;
      // Kept across the groups of a level, so a leaf in one group and an internal page in another
      // are caught as well.
      std::optional<uint8_t> level_kind;
      for (size_t g = 0; g < pages.size(); g += kMembershipPagesPerRead) {
        const size_t group_end = std::min(pages.size(), g + kMembershipPagesPerRead);
        std::vector<ByteRange> ranges;
        for (size_t i = g; i < group_end; ++i) ranges.push_back(page_range(pages[i]));
        const std::vector<Bytes> buffers =
            cache != nullptr ? cached_pages(source, *cache, ranges) : source.read_ranges(ranges);
        if (buffers.size() != ranges.size()) {
          fail("label-index range source returned the wrong page count");
        }
        for (size_t i = g; i < group_end; ++i) {
          const std::string_view page = bytes_view(buffers[i - g]);
          // Pages served from the cache are counted just like fetched ones.
          result.counters.add_page(page.size());
          const uint32_t number = pages[i];
          // A page from the cache was verified before it was kept.
          if (cache == nullptr) LabelIndexPage::verify(page, number, layout);
          const uint8_t kind = static_cast<uint8_t>(page[0]);
          if (kind != kPagedIndexLeafPage && kind != kPagedIndexInternalPage) {
            fail(fmt::format("invalid label-index page kind {}", kind));
          }
          if (level_kind && *level_kind != kind) {
            fail("label-index level mixes internal and leaf pages");
          }
          level_kind = kind;
          const std::vector<std::string_view>& assigned = level[number];
          if (kind == kPagedIndexInternalPage) {
            const auto entries = PagedIndexPage::decode_internal(page);
            if (entries.empty()) fail("empty label-index internal page");
            // Keys routed to the same child gather under one entry, so that child is read once on
            // the next level.
            for (const std::string_view key : assigned) next[route(entries, key)].push_back(key);
            continue;
          }
          const auto entries =
              PagedIndexPage::decode_leaf(page, PagedIndexKind::LabelMembership, true);
          result.counters.add_leaf_entries(entries.size());
          for (const std::string_view key : assigned) {
            const size_t at = first_at_or_above(entries, key);
            // A key above all separators still ends up in some leaf, so finding no equal entry
            // means that the id does not carry the label.
            if (at == entries.size() || entries[at].key != key) continue;
            if (entries[at].external || !entries[at].inline_value.empty()) {
              fail("label-index membership entry has a non-empty value");
            }
            found.insert(std::string(key));
          }
        }
      }
      // After a leaf level next is empty, which ends the descent.
      level = std::move(next);
    }
    // Goes over the ids as given, not the sorted set, so order is kept and a repeated id gets an
    // answer at each of its places.
    for (const core::NodeId& id : part) {
      result.present.push_back(found.contains(label_index_key(label, id_bytes(id))));
    }
  }
  return result;
}

}  // namespace zelkra::storage
