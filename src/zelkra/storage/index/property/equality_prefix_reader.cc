/*
 * Reads a bounded slice of a paged index in two phases: a walk over leaf pages that records
 * entries and their value ranges, then one batched fetch of the posting bytes. The public
 * functions only choose the kind and key bounds for read_prefix, which starts at page 0, or at the
 * leaf found by leaf_for when there is a lower bound. Entries are recorded in walk order, and the
 * second phase relies on that order to pair buffers and inline ids with their entries. A format
 * fault throws, so a caller gets no partial result.
 */
#include "zelkra/storage/index/property/equality_prefix_reader.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/index/index_bytes.h"
#include "zelkra/storage/index/paged_index_format.h"

namespace zelkra::storage::paged_index {
namespace {

using core::StorageError;

constexpr uint64_t kNodeIdBytes = 16;

using index_bytes::fail;

// Borrows the buffer's memory, so the Bytes must outlive the view; a null buffer gives an empty
// view.
std::string_view view(const Bytes& buffer) {
  if (!buffer) return {};
  return {reinterpret_cast<const char*>(buffer->data()), static_cast<size_t>(buffer->size())};
}

void check_limits(const QueryLimits* limits) {
  if (limits != nullptr) limits->check_cancel_and_deadline();
}

// Unsigned addition wraps, so a sum below an operand means overflow: UINT64_MAX - 1 plus 3 wraps
// to 1 and is returned as UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// One leaf entry kept for the posting read.
struct RecordedEntry {
  // Owned copy, because the page buffer is released before the postings are read.
  std::string key;
  uint64_t value_offset = 0;
  uint64_t full_length = 0;
  // Bytes to fetch. Zero for inline ids and empty postings, which get no range and therefore no
  // buffer.
  uint64_t read_length = 0;
  std::optional<uint32_t> crc;
};

}  // namespace

namespace {

// Which keys a walk reads: from `lo` (the whole index from page 0 when empty) to below `hi`.
struct KeyBounds {
  std::string_view lo;
  std::optional<std::string_view> hi;
};

// Bounds the descent when damaged child links form a cycle.
constexpr int kMaxDescentLevels = 64;

// The leaf where the keys not below `lo` begin, found by descending from the root: each level
// takes the first child whose separator (its subtree's largest key) is not below `lo`, else
// the last child.
uint32_t leaf_for(RangeSource& source, const PagedIndexHeader& header, std::string_view lo,
                  EqualityPrefix& out, const QueryLimits* limits) {
  uint32_t page = header.root_page;
  for (int level = 0; level < kMaxDescentLevels; ++level) {
    check_limits(limits);
    if (page >= header.page_count) {
      fail(fmt::format("paged-index child page {} is not below the page count {}", page,
                       header.page_count));
    }
    const ByteRange range = PagedIndexHeader::page_range(0, page);
    const Bytes page_bytes = source.read_range(range.start, range.end);
    const std::string_view bytes = view(page_bytes);
    ++out.pages_read;
    out.bytes_read += bytes.size();
    PagedIndexPage::verify_checksum(bytes, header.version2);
    const auto page_type = static_cast<uint8_t>(bytes[0]);
    if (page_type == kPagedIndexLeafPage) return page;
    if (page_type != kPagedIndexInternalPage) {
      fail(fmt::format("invalid paged-index page kind {}", page_type));
    }
    const std::vector<PagedIndexInternalEntry> entries = PagedIndexPage::decode_internal(bytes);
    if (entries.empty()) fail("empty paged-index internal page");
    // With separators c, f, k and a `lo` of "d", c is passed and the child of f is taken. With "z"
    // the scan stops on the last child, and the walk then finds no key to record.
    size_t at = 0;
    while (at + 1 < entries.size() && entries[at].key < lo) ++at;
    page = entries[at].child;
  }
  fail(fmt::format("paged-index descent does not reach the leaves within {} levels",
                   kMaxDescentLevels));
}

// The walk both kinds share: Equality entries hold external postings of NodeIds, Unique
// entries one inline NodeId.
EqualityPrefix read_prefix(RangeSource& source, PagedIndexKind kind, uint64_t budget,
                           const KeyBounds& bounds, const QueryLimits* limits) {
  check_limits(limits);
  const Bytes header_bytes = source.read_range(0, kPagedIndexHeaderSize);
  const PagedIndexHeader header = PagedIndexHeader::parse(view(header_bytes), kind);
  require_integrity_envelope(header.version2);

  EqualityPrefix out;
  out.entry_count = header.entry_count;
  out.bytes_read = view(header_bytes).size();
  // The header has been read by now, so entry_count is set even for a zero budget. Any stored
  // entry counts as unread, also when the bounds would have excluded it.
  if (budget == 0) {
    out.truncated = header.entry_count != 0;
    return out;
  }

  std::vector<RecordedEntry> recorded;
  std::vector<std::pair<size_t, core::NodeId>> inline_ids;  // (recorded entry, its id)
  uint64_t gathered = 0;
  // Only a walk without bounds can be compared with the header's entry count afterwards.
  const bool whole = bounds.lo.empty() && !bounds.hi;
  uint32_t page = bounds.lo.empty() ? 0 : leaf_for(source, header, bounds.lo, out, limits);
  bool passed_hi = false;
  bool budget_out = false;
  // The leaves are pages 0 .. leaf count - 1: a chain that leaves them or outlasts them loops.
  uint64_t pages_left = header.leaf_count;
  while (page != kPagedIndexNoLink && gathered < budget && !passed_hi) {
    check_limits(limits);
    if (page >= header.leaf_count) {
      fail(fmt::format("paged-index leaf chain names page {} outside its {} leaves", page,
                       header.leaf_count));
    }
    // With 3 leaves the fourth pass fails, so a chain that loops inside the valid page numbers
    // still ends.
    if (pages_left-- == 0) {
      fail(fmt::format("paged-index leaf chain is longer than its {} leaves", header.leaf_count));
    }
    const ByteRange range = PagedIndexHeader::page_range(0, page);
    const Bytes page_bytes = source.read_range(range.start, range.end);
    const std::string_view bytes = view(page_bytes);
    ++out.pages_read;
    out.bytes_read += bytes.size();
    // Followed only at the end of the pass, after the page's checksum has been verified.
    const uint32_t next = read_u32_at(bytes, 8);
    PagedIndexPage::verify_checksum(bytes, header.version2);
    const std::vector<PagedIndexLeafEntry> entries =
        PagedIndexPage::decode_leaf(bytes, kind, header.version2);
    out.leaf_entries += entries.size();
    for (const PagedIndexLeafEntry& entry : entries) {
      // The first leaf of a range may begin with keys below `lo`, since the descent picks a leaf
      // and not an entry.
      if (entry.key < bounds.lo) continue;
      if (bounds.hi && entry.key >= *bounds.hi) {
        passed_hi = true;
        break;
      }
      if (kind == PagedIndexKind::Unique) {
        if (entry.inline_value.size() != kNodeIdBytes) fail("unique prefix value is not a NodeId");
        core::NodeId id;
        std::memcpy(id.bytes.data(), entry.inline_value.data(), kNodeIdBytes);
        // Must precede the push_back below: the current size is the index this entry is about to
        // get.
        inline_ids.emplace_back(recorded.size(), id);
        recorded.push_back(RecordedEntry{std::string(entry.key), 0, kNodeIdBytes, 0, {}});
        if (++gathered >= budget) {
          budget_out = true;
          break;
        }
        continue;
      }
      if (!entry.external) fail("equality prefix found inline value");
      if (entry.value_length % kNodeIdBytes != 0) fail("unaligned equality prefix posting");
      const uint64_t ids = entry.value_length / kNodeIdBytes;
      // The loops stop once the budget is met, so this is at least 1. With budget 7, 5 ids
      // gathered and a posting of 4, take is 2: 32 bytes are fetched and the result is truncated.
      const uint64_t remaining = budget - gathered;
      const uint64_t take = std::min(remaining, ids);
      if (remaining < ids) out.truncated = true;
      out.posting_bytes = saturating_add(out.posting_bytes, entry.value_length);
      recorded.push_back(RecordedEntry{std::string(entry.key), entry.value_offset,
                                       entry.value_length, take * kNodeIdBytes, entry.value_crc});
      gathered += take;
      if (gathered >= budget) {
        budget_out = true;
        break;
      }
    }
    page = next;
  }
  // Left unread: a budget that ran out before the end (or before `hi`).
  if (whole ? recorded.size() < header.entry_count : budget_out && !passed_hi) {
    out.truncated = true;
  }

  const uint64_t region_start = value_region_start(0, header);
  std::vector<ByteRange> ranges;
  for (const RecordedEntry& e : recorded) {
    if (e.read_length != 0) {
      ranges.push_back(external_value_range(region_start, e.value_offset, e.read_length));
    }
  }
  std::vector<Bytes> buffers;
  if (!ranges.empty()) buffers = source.read_ranges(ranges);
  // Buffers are matched to entries by position alone, so a differing count would shift postings
  // onto wrong keys.
  if (buffers.size() != ranges.size()) {
    fail(fmt::format("paged equality range source returned {} values for {} ranges", buffers.size(),
                     ranges.size()));
  }
  size_t next_buffer = 0;
  size_t next_inline = 0;
  for (size_t r = 0; r < recorded.size(); ++r) {
    const RecordedEntry& e = recorded[r];
    std::vector<core::NodeId> ids;
    if (next_inline < inline_ids.size() && inline_ids[next_inline].first == r) {
      ids.push_back(inline_ids[next_inline++].second);
    }
    if (e.read_length != 0) {
      const std::string_view bytes = view(buffers[next_buffer++]);
      out.bytes_read += bytes.size();
      if (bytes.size() != e.read_length) {
        fail(fmt::format("paged range source returned {} bytes for a value of {} bytes",
                         bytes.size(), e.read_length));
      }
      // The checksum covers the full posting, so one cut by the budget cannot be compared.
      if (e.read_length == e.full_length && e.crc && core::crc32(bytes) != *e.crc) {
        fail("equality prefix external-value checksum mismatch");
      }
      ids.resize(bytes.size() / kNodeIdBytes);
      for (size_t i = 0; i < ids.size(); ++i) {
        std::memcpy(ids[i].bytes.data(), bytes.data() + i * kNodeIdBytes, kNodeIdBytes);
      }
    }
    if (auto error = core::find_utf8_error(e.key)) {
      fail("equality prefix key utf8: " + error->description());
    }
    // An empty posting still enters its key, with an empty list; should a key repeat, the later
    // entry replaces the earlier.
    out.postings.insert_or_assign(e.key, std::move(ids));
  }
  return out;
}

}  // namespace

EqualityPrefix read_equality_prefix(RangeSource& source, uint64_t budget,
                                    const QueryLimits* limits) {
  // Empty bounds mean an empty `lo` and no `hi`, which is the walk over the whole index.
  return read_prefix(source, PagedIndexKind::Equality, budget, {}, limits);
}

EqualityPrefix read_unique_prefix(RangeSource& source, uint64_t budget, const QueryLimits* limits) {
  return read_prefix(source, PagedIndexKind::Unique, budget, {}, limits);
}

EqualityPrefix read_key_range(RangeSource& source, PagedIndexKind kind, std::string_view lo,
                              std::string_view hi, uint64_t budget, const QueryLimits* limits) {
  if (kind != PagedIndexKind::Equality && kind != PagedIndexKind::Unique) {
    fail(fmt::format("key range read of a {} index", paged_index_kind_name(kind)));
  }
  return read_prefix(source, kind, budget, {lo, hi}, limits);
}

}  // namespace zelkra::storage::paged_index
