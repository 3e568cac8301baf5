// What Search-LSM compaction plans from: whether a state's base must be rebuilt, and the event
// ranges a selection of segments owns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zelkra/catalog/search_lsm_catalog.h"
#include "zelkra/catalog/tables/sst_descriptor.h"

namespace zelkra::storage::search {

// The settings the base rebuild decision reads.
struct BaseRebuildSettings {
  uint64_t base_compact_bytes = 0;
  uint64_t base_stale_percent = 0;
  bool force_base_compaction = false;
};

// True when the base of `state` must be rebuilt from all its segments: a shadow-only segment;
// without deltas only when forced and some events are proven empty; when forced; when the
// deltas' bytes reach base_compact_bytes; or when 100 x delta mutations >= live count (at least
// 1) x base_stale_percent. `descriptors` are the segments' table descriptors, in segment order
// (pairs beyond the shorter list are ignored). Throws StorageError::invariant on overflow, a
// negative live count or statistics of the kind "unknown".
bool live_statistics(const catalog::SearchLsmState& state,
                     std::span<const catalog::SstDescriptor> descriptors,
                     const BaseRebuildSettings& settings);

// The event ranges `segments` (and `extra`, when given) own: sorted, coalesced, touching ranges
// merged. Throws StorageError::invariant when there is no range or an empty or reversed one.
std::vector<catalog::SearchEventRange> prefix_event_ownership(
    std::span<const catalog::SearchSegmentRef> segments,
    std::optional<std::span<const catalog::SearchEventRange>> extra = std::nullopt);

// The last `count` segments of `segments`; throws StorageError::invariant when there are fewer.
std::span<const catalog::SearchSegmentRef> delta_suffix(
    std::span<const catalog::SearchSegmentRef> segments, size_t count);

}  // namespace zelkra::storage::search
