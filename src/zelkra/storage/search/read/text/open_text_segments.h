// The segments of one Search-LSM text query, opened for its reads: every segment of the state
// bound to its table descriptor, its object opened through a pinned source and checked (magic,
// trailer, footer against the state and the reference, layout), its version table opened, and
// the metadata the query keeps of it modeled against the search workspace budget. Beside them,
// the winner probe: which version of a NodeId wins over all segments.
//
// An opened segment is kept in the reader's search-segment cache under its object's path, so a
// later query (of any snapshot that lists the same immutable object) skips the HEAD, the footer
// read and decode and the version table open, and reuses the dictionary blocks the segment has
// decoded and the range source whose pages the byte-range cache holds. A kept segment is
// checked again against the state and reference of the query that takes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/storage/search/lsm/segment_access.h"
#include "zelkra/storage/search/lsm/version_table_reader.h"

namespace zelkra::storage {
class StorageCaches;
}

namespace zelkra::storage::text_v4 {
struct TextV4Segment;
}

namespace zelkra::storage::search_lsm_read {

inline constexpr uint64_t kStateBytesPerSegment = 176;

struct OpenTextSegment {
  catalog::SearchSegmentRef ref;
  const catalog::SstDescriptor* descriptor = nullptr;
  std::shared_ptr<const text_v4::TextV4Segment> segment;
  std::shared_ptr<const search::SearchVersionTable> versions;
  uint64_t metadata_bytes = 0;
};

// The modeled bytes the query keeps of an opened segment: 712, per dictionary block 88 and its
// two bounding terms, per filter property 56, its name and 80 per value (and the bytes of a text
// or byte value), 72 per version directory entry, then 144. Saturating.
uint64_t modeled_segment_bytes(const OpenTextSegment& segment);

// Every segment of `state` in catalog order, or none when one cannot serve the query (not text
// v4, no descriptor or one of another kind or index) or when the modeled metadata of the state
// passes `budget`. Damaged objects, and an object absent or of another size, throw Invariant;
// store failures, deadlines and cancellation throw. `caches` (null: none) keeps the opened
// segments for later queries and serves the ones it kept.
std::optional<std::vector<OpenTextSegment>> open_text_segments(
    const search::SearchObjectContext& context, const catalog::Manifest& manifest,
    const catalog::SearchLsmState& state, uint64_t budget, StorageCaches* caches);

struct WinnerProbe {
  // Per probed NodeId: its present record with the highest LSN over all segments, or none.
  std::vector<std::optional<search::SearchVersionRecord>> winners;
  // Two present records of one NodeId with the same LSN but another operation or fingerprint.
  bool conflict = false;
};

// The winners of `ids` (at most one probe round) over `segments`, read newest segment first.
// Invariant "Search-LSM winner probe returned the wrong record count" and "Search-LSM winner
// probe returned a record for the wrong NodeId" when a table answers out of line.
WinnerProbe probe_winners(std::span<const OpenTextSegment> segments,
                          std::span<const core::NodeId> ids);

}  // namespace zelkra::storage::search_lsm_read
