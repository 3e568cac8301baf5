// Point lookups of the paged edge reader. A dense partner block is searched by bisection over
// its verified pages, never decoded whole; a split block is admitted by the decode budget, then
// read and walked whole. Then one LSN row and at most one tombstone byte are read.
#include <arrow/buffer.h>
#include <fmt/format.h>

#include <cstring>
#include <unordered_map>

#include "zelkra/storage/sst/edges/edge_sst_encoding.h"
#include "zelkra/storage/sst/edges/little_endian.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_checks.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"

namespace zelkra::storage::sst::edges {
namespace {

using core::StorageError;
namespace kind = section_kind;

constexpr uint64_t kProbeBytes = 11;  // the longest degree varint and the tag
constexpr size_t kDensePageCacheLimit = 4;

}  // namespace

// Returns nothing when the key or the partner is absent; contradictory bytes throw instead. A
// deleted edge is still a hit with its tombstone set, so the caller must look at that flag.
std::optional<EdgePointHit> PagedEdgeReader::lookup_edge(const NodeId& key,
                                                         const NodeId& partner) const {
  if (!page_verified_) return lookup_in_image(key, partner);
  const std::optional<PagedKeyRows> rows = read_key_rows(key);
  if (!rows) return std::nullopt;
  const EdgeSectionEntry& partners = required_section(kind::kPartners);
  const uint64_t block_length = rows->block_end - rows->block_start;
  // The read is cut at the block's end, so a block shorter than the probe does not pull in bytes
  // of the next key's block.
  const Bytes probe_bytes = read_section_pages(
      partners, rows->block_start, rows->block_start + std::min(block_length, kProbeBytes));
  const std::string_view probe = bytes_view(probe_bytes);
  const DecodedVarint degree = in_path(path_, [&] { return decode_varint(probe, 0); });
  // The degree is stored twice, in the block and as the difference of two ordinal rows. They must
  // agree, because the searches and bounds below rely on either one.
  if (degree.value != rows->ordinal_delta) {
    throw corrupted(fmt::format("partner block degree {} disagrees with ordinal delta {}",
                                degree.value, rows->ordinal_delta));
  }
  if (probe.size() <= degree.length) throw corrupted("partner block is missing its encoding tag");
  const uint8_t tag = static_cast<uint8_t>(probe[degree.length]);

  std::optional<uint64_t> position;
  if (tag == kDenseBlockTag) {
    const uint64_t payload_start =
        add_or(rows->block_start, degree.length + 1, "dense partner payload start overflows u64");
    position = dense_search(*rows, payload_start, partner);
  } else if (tag == kSplitBlockTag) {
    // The budget is checked before the block is fetched, so an oversized block costs no more than
    // the probe.
    in_path(path_, [&] { check_decode_budget(degree.value, block_length); });
    const Bytes block = read_section_pages(partners, rows->block_start, rows->block_end);
    position = in_path(path_, [&] { return find_partner_in_block(bytes_view(block), partner); });
  } else {
    throw corrupted(fmt::format("unknown partner block tag 0x{:02x}", tag));
  }
  if (!position) return std::nullopt;
  // A position equal to the degree would name the first edge of the next key.
  if (*position >= rows->ordinal_delta) {
    throw corrupted("partner search returned an index outside block degree");
  }
  // The ordinal indexes the table-wide edge rows. With a first ordinal of 100 and position 3 it is
  // 103: LSN bytes 824 to 832, and bit 7 of tombstone byte 12.
  const uint64_t ordinal = add_or(rows->first_ordinal, *position, "edge ordinal overflows u64");
  if (ordinal >= footer_.edge_count) throw corrupted("edge ordinal exceeds footer edge_count");
  const EdgeSectionEntry& lsns = required_section(kind::kPerEdgeLsn);
  if (ordinal >= k2Pow61) throw StorageError::invariant("LSN row start overflows u64");
  const uint64_t lsn_start = ordinal * 8;
  const uint64_t lsn_end = add_or(lsn_start, 8, "LSN row end overflows u64");
  EdgePointHit hit;
  hit.edge_ordinal = ordinal;
  hit.lsn = read_u64_row(bytes_view(read_section_pages(lsns, lsn_start, lsn_end)));
  // The tombstone section is optional, so it is looked for rather than required; without it the
  // flag keeps its initial value.
  for (const EdgeSectionEntry& entry : footer_.sections) {
    if (entry.kind != kind::kTombstones) continue;
    const Bytes flags = read_section_pages(entry, ordinal / 8, ordinal / 8 + 1);
    hit.tombstone = ((flags->data()[0] >> (ordinal % 8)) & 1) != 0;
    break;
  }
  return hit;
}

// Bisects the 16-byte ids of a dense block, which must ascend in byte order, and returns the index
// within the block, not an offset. An empty block finds nothing.
std::optional<uint64_t> PagedEdgeReader::dense_search(const PagedKeyRows& rows,
                                                      uint64_t payload_start,
                                                      const NodeId& partner) const {
  const uint64_t degree = rows.ordinal_delta;
  if (degree >= k2Pow60)
    throw StorageError::invariant("dense partner payload length overflows u64");
  const uint64_t payload_end =
      add_or(payload_start, degree * 16, "dense partner payload end overflows u64");
  // The ids must fill the block exactly: a payload at 1002 with degree 3 has to end at 1050. This
  // keeps each probe of the bisection inside the key's own block.
  if (payload_end != rows.block_end) {
    throw corrupted(
        fmt::format("dense partner payload ends at {}, expected {}", payload_end, rows.block_end));
  }
  const std::shared_ptr<const PageChecksumDirectory> directory = page_checks_.get();
  if (!directory) throw corrupted("page checksum directory is not installed");
  const uint64_t page_size = directory->page_size;
  const EdgeSectionEntry& partners = required_section(kind::kPartners);

  // The pages of this search; emptied whole when a fifth would enter.
  std::unordered_map<uint64_t, Bytes> pages;
  // The returned reference points into the map and dies when a later call clears it. The last
  // steps of a bisection tend to fall in one page, which is then read once.
  auto fetch_page = [&](uint64_t index, uint64_t start, uint64_t end) -> const Bytes& {
    const auto found = pages.find(index);
    if (found != pages.end()) return found->second;
    if (pages.size() >= kDensePageCacheLimit) pages.clear();
    return pages.emplace(index, read_section_pages(partners, start, end)).first->second;
  };

  uint64_t lo = 0;
  uint64_t hi = degree;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (mid >= k2Pow60) throw StorageError::invariant("dense partner probe overflows u64");
    const uint64_t probe =
        add_or(payload_start, mid * 16, "dense partner probe start overflows u64");
    // Pages are counted from the start of the section, not of the payload. With 4096-byte pages a
    // probe at 8184 lies in page 1 at local offset 4088, so 8 bytes come from that page and 8 from
    // the next.
    const uint64_t index = probe / page_size;
    const auto page_start = core::checked_mul(index, page_size);
    if (!page_start) throw StorageError::invariant("dense partner page start overflows u64");
    const uint64_t page_end = std::min(
        add_or(*page_start, page_size, "dense partner page end overflows u64"), partners.length);
    const std::string_view page = bytes_view(fetch_page(index, *page_start, page_end));
    const uint64_t local = probe - *page_start;
    if (local > UINT64_MAX - 16) {
      throw StorageError::invariant("dense partner local end overflows usize");
    }
    std::array<uint8_t, 16> candidate{};
    if (local + 16 <= page.size()) {
      std::memcpy(candidate.data(), page.data() + local, 16);
    } else {
      // The payload follows a degree of variable length, so ids need not align with pages and one
      // may straddle two. The part in this page is then 0 to 15 bytes.
      if (local > page.size()) throw corrupted("dense partner probe starts outside verified page");
      const uint64_t taken = page.size() - local;
      if (taken > 15) throw corrupted("dense partner page slice has inconsistent length");
      std::memcpy(candidate.data(), page.data() + local, taken);
      if (index == UINT64_MAX) {
        throw StorageError::invariant("dense partner page index overflows u64");
      }
      const auto next_start = core::checked_mul(index + 1, page_size);
      if (!next_start) throw StorageError::invariant("dense partner next page overflows u64");
      const uint64_t next_end =
          std::min(add_or(*next_start, page_size, "dense partner next page end overflows u64"),
                   partners.length);
      // The current page's view stays valid: the buffer is shared, not owned by the map.
      const Bytes keep = fetch_page(index, *page_start, page_end);
      // This fetch may empty the map. Nothing else is fetched before the copy below, so the view
      // of the next page holds until then.
      const std::string_view next = bytes_view(fetch_page(index + 1, *next_start, next_end));
      if (next.size() < 16 - taken)
        throw corrupted("dense partner probe is truncated across pages");
      std::memcpy(candidate.data() + taken, next.data(), 16 - taken);
    }
    // memcmp compares bytes as unsigned, most significant first, which is the order the block must
    // be sorted in.
    const int order = std::memcmp(candidate.data(), partner.bytes.data(), 16);
    if (order == 0) return mid;
    if (order < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

// A table without page checksums: the whole image is in memory, and the errors raised here are
// those of the in-memory reader ("<edges>").
std::optional<EdgePointHit> PagedEdgeReader::lookup_in_image(const NodeId& key,
                                                             const NodeId& partner) const {
  // The local pointer keeps the image alive for the string views taken from it below.
  const std::shared_ptr<const EdgeSstReader> image = load_full();
  const std::optional<uint64_t> k = image->key_ordinal(key);
  if (!k) return std::nullopt;
  const std::string_view offsets = image->section_bytes(kind::kOffsets);
  const std::string_view partners = image->section_bytes(kind::kPartners);
  const size_t w = image->offsets_width_code() + 3u;
  // Two adjacent rows are needed, the key's block start and the next row as its end. For key 5 and
  // 4-byte rows they lie at 20 and 24, so the section must reach 28.
  const auto row_end = core::checked_add(*k * w, 2 * w);
  if (*k >= k2Pow60 || !row_end) throw StorageError::invariant("offset read end overflows usize");
  if (*row_end > offsets.size()) {
    throw StorageError::invariant(fmt::format("offset read out of bounds: cursor={} need={} len={}",
                                              *k * w, w, offsets.size()));
  }
  const uint64_t block_start = load_le(offsets, *k * w, w);
  const uint64_t block_end = load_le(offsets, (*k + 1) * w, w);
  // Ruling out a start beyond the end also keeps the length subtraction below from wrapping.
  if (block_start > block_end || block_end > partners.size()) {
    throw edges_corrupted(fmt::format("partner block bounds [{}, {}) exceed section length {}",
                                      block_start, block_end, partners.size()));
  }
  const std::optional<uint64_t> position =
      find_partner_in_block(partners.substr(block_start, block_end - block_start), partner);
  if (!position) return std::nullopt;
  // The cumulative degree at the key is the number of edges before it, the counterpart of
  // first_ordinal in the paged path.
  const auto ordinal = core::checked_add(image->cumulative_degrees()[*k], *position);
  if (!ordinal) throw StorageError::invariant("edge point offset overflows usize");
  const uint64_t edge_count = image->footer().edge_count;
  if (*ordinal >= edge_count) {
    throw edges_corrupted(
        fmt::format("edge point offset {} exceeds edge_count {}", *ordinal, edge_count));
  }
  const std::string_view lsns = image->section_bytes(kind::kPerEdgeLsn);
  if (*ordinal >= k2Pow61) throw StorageError::invariant("edge LSN offset overflows usize");
  if (*ordinal * 8 + 8 > lsns.size()) {
    throw edges_corrupted(
        fmt::format("per-edge LSN row {} exceeds section length {}", *ordinal, lsns.size()));
  }
  EdgePointHit hit;
  hit.edge_ordinal = *ordinal;
  hit.lsn = load_le(lsns, *ordinal * 8, 8);
  if (image->footer().optional_section(kind::kTombstones) != nullptr) {
    const std::string_view flags = image->section_bytes(kind::kTombstones);
    if (*ordinal / 8 >= flags.size()) {
      throw edges_corrupted(fmt::format("per-edge tombstone row {} exceeds section length {}",
                                        *ordinal, flags.size()));
    }
    // The cast comes before the shift because char may be signed, and a negative value would carry
    // its sign into the shift.
    hit.tombstone = ((static_cast<uint8_t>(flags[*ordinal / 8]) >> (*ordinal % 8)) & 1) != 0;
  }
  return hit;
}

}  // namespace zelkra::storage::sst::edges
