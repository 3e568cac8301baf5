/*
 * Reads the first entries of a paged index, in leaf-chain order, until a budget of node ids is
 * reached. One walk serves both kinds: it parses the header, follows the leaves from page 0 and
 * records each entry, then fetches the external postings in one batch and assembles the result by
 * key. Structural mismatches are thrown as invariant errors, and the result says whether the
 * budget cut anything off.
 */
#include "zelkra/storage/index/equality_prefix_reader.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/storage_error.h"
#include "zelkra/core/utf8_text.h"
#include "zelkra/storage/index/paged_index_format.h"

namespace zelkra::storage::paged_index {
namespace {

using core::StorageError;

constexpr uint64_t kNodeIdBytes = 16;

[[noreturn]] void fail(std::string message) { throw StorageError::invariant(std::move(message)); }

std::string_view view(const Bytes& buffer) {
  if (!buffer) return {};
  return {reinterpret_cast<const char*>(buffer->data()), static_cast<size_t>(buffer->size())};
}

void check_limits(const QueryLimits* limits) {
  if (limits != nullptr) limits->check_cancel_and_deadline();
}

// Unsigned addition wraps on overflow, which shows as a sum smaller than an operand; the total
// then sticks at the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// One leaf entry kept for the posting read.
struct RecordedEntry {
  // The offset counts from the start of the value region. `read_length` is 0 for inline values and
  // may be shorter than `full_length` for the last posting taken.
  std::string key;
  uint64_t value_offset = 0;
  uint64_t full_length = 0;
  uint64_t read_length = 0;
  std::optional<uint32_t> crc;
};

}  // namespace

namespace {

// The walk both kinds share: Equality entries hold external postings of NodeIds, Unique
// entries one inline NodeId.
EqualityPrefix read_prefix(RangeSource& source, PagedIndexKind kind, uint64_t budget,
                           const QueryLimits* limits) {
  check_limits(limits);
  const Bytes header_bytes = source.read_range(0, kPagedIndexHeaderSize);
  const PagedIndexHeader header = PagedIndexHeader::parse(view(header_bytes), kind);
  require_integrity_envelope(header.version2);

  EqualityPrefix out;
  out.entry_count = header.entry_count;
  out.bytes_read = view(header_bytes).size();
  // With no budget only the header is read, and the result counts as truncated unless the index is
  // empty.
  if (budget == 0) {
    out.truncated = header.entry_count != 0;
    return out;
  }

  std::vector<RecordedEntry> recorded;
  std::vector<std::pair<size_t, core::NodeId>> inline_ids;  // (recorded entry, its id)
  uint64_t gathered = 0;
  uint32_t page = 0;
  // The leaves are pages 0 .. leaf count - 1: a chain that leaves them or outlasts them loops.
  uint64_t pages_left = header.leaf_count;
  while (page != kPagedIndexNoLink && gathered < budget) {
    check_limits(limits);
    if (page >= header.leaf_count) {
      fail(fmt::format("paged-index leaf chain names page {} outside its {} leaves", page,
                       header.leaf_count));
    }
    // The post-decrement allows exactly as many pages as there are leaves: with 3 leaves, a fourth
    // step fails even if its page number is in range, so a cyclic chain ends.
    if (pages_left-- == 0) {
      fail(fmt::format("paged-index leaf chain is longer than its {} leaves", header.leaf_count));
    }
    const ByteRange range = PagedIndexHeader::page_range(0, page);
    const Bytes page_bytes = source.read_range(range.start, range.end);
    const std::string_view bytes = view(page_bytes);
    ++out.pages_read;
    out.bytes_read += bytes.size();
    // The link is taken from the page before its checksum is verified, but it is followed only
    // after verification and decoding have passed.
    const uint32_t next = read_u32_at(bytes, 8);
    PagedIndexPage::verify_checksum(bytes, header.version2);
    const std::vector<PagedIndexLeafEntry> entries =
        PagedIndexPage::decode_leaf(bytes, kind, header.version2);
    out.leaf_entries += entries.size();
    for (const PagedIndexLeafEntry& entry : entries) {
      if (kind == PagedIndexKind::Unique) {
        if (entry.inline_value.size() != kNodeIdBytes) fail("unique prefix value is not a NodeId");
        core::NodeId id;
        std::memcpy(id.bytes.data(), entry.inline_value.data(), kNodeIdBytes);
        // The size of `recorded` before the push is the index this entry is about to get, so these
        // two lines must keep their order.
        inline_ids.emplace_back(recorded.size(), id);
        recorded.push_back(RecordedEntry{std::string(entry.key), 0, kNodeIdBytes, 0, {}});
        if (++gathered >= budget) break;
        continue;
      }
      if (!entry.external) fail("equality prefix found inline value");
      if (entry.value_length % kNodeIdBytes != 0) fail("unaligned equality prefix posting");
      const uint64_t ids = entry.value_length / kNodeIdBytes;
      const uint64_t remaining = budget - gathered;
      // With a budget of 10 and 8 ids gathered, a posting of 5 ids gives 2: 32 of its 80 bytes are
      // read and the result is marked truncated.
      const uint64_t take = std::min(remaining, ids);
      if (remaining < ids) out.truncated = true;
      // The full posting length is counted, even when only part of it will be read.
      out.posting_bytes = saturating_add(out.posting_bytes, entry.value_length);
      recorded.push_back(RecordedEntry{std::string(entry.key), entry.value_offset,
                                       entry.value_length, take * kNodeIdBytes, entry.value_crc});
      gathered += take;
      if (gathered >= budget) break;
    }
    page = next;
  }
  // This catches a walk that stopped exactly between two entries, where no posting was cut: 40
  // recorded out of 100 is still a truncated result.
  if (recorded.size() < header.entry_count) out.truncated = true;

  const uint64_t region_start = value_region_start(0, header);
  std::vector<ByteRange> ranges;
  for (const RecordedEntry& e : recorded) {
    // Unique entries and empty postings need no read and add no range, so buffers match only the
    // entries with a nonzero length, in the same order. The loop below repeats this test to stay
    // in step.
    if (e.read_length != 0) {
      ranges.push_back(external_value_range(region_start, e.value_offset, e.read_length));
    }
  }
  std::vector<Bytes> buffers;
  if (!ranges.empty()) buffers = source.read_ranges(ranges);
  // The counts must agree before the next loop, which indexes `buffers` without a bounds check.
  if (buffers.size() != ranges.size()) {
    fail(fmt::format("paged equality range source returned {} values for {} ranges", buffers.size(),
                     ranges.size()));
  }
  size_t next_buffer = 0;
  size_t next_inline = 0;
  for (size_t r = 0; r < recorded.size(); ++r) {
    const RecordedEntry& e = recorded[r];
    std::vector<core::NodeId> ids;
    // Inline ids were recorded by rising entry index, so a single forward cursor finds each one.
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
      // The checksum covers the whole value, so a posting shortened by the budget cannot be
      // compared with it.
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
    // Every recorded key gets an entry, even with an empty posting; if a key occurs twice, the
    // later one replaces the earlier.
    out.postings.insert_or_assign(e.key, std::move(ids));
  }
  return out;
}

}  // namespace

EqualityPrefix read_equality_prefix(RangeSource& source, uint64_t budget,
                                    const QueryLimits* limits) {
  return read_prefix(source, PagedIndexKind::Equality, budget, limits);
}

// Each unique entry uses one unit of the budget, so a budget of 10 yields at most 10 keys, and
// `posting_bytes` is not added to.
EqualityPrefix read_unique_prefix(RangeSource& source, uint64_t budget, const QueryLimits* limits) {
  return read_prefix(source, PagedIndexKind::Unique, budget, limits);
}

}  // namespace zelkra::storage::paged_index
