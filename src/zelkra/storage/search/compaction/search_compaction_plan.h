// Which search indexes a compaction pass compacts physically, and how: a BasePrefix rebuilds
// every segment of an index into one new base from the node tables; a DeltaRun merges its newest
// `compact_segments` delta segments into one delta. The plan is a pure function of a manifest
// and the settings; each plan owns deep copies, so it outlives the writer mutex it was made
// under.
#pragma once

#include <cstdint>
#include <vector>

#include "zelkra/catalog/manifest.h"

namespace zelkra::storage::compaction {

struct SearchLsmSettings {
  uint64_t compact_segments = 6;  // 2 ..= max_segments
  uint64_t max_segments = 8;      // 2 ..= 32
  uint64_t base_compact_bytes = 8589934592;
  uint64_t base_stale_percent = 800;
  bool force_base_compaction = false;

  // ZELKRA_SEARCH_LSM_MAX_SEGMENTS, _COMPACT_SEGMENTS, _BASE_COMPACT_BYTES,
  // _BASE_STALE_PERCENT and _FORCE_BASE_COMPACTION, read in that order at every call; the first
  // malformed one throws its StorageError::Precondition.
  static SearchLsmSettings from_env();
  bool operator==(const SearchLsmSettings&) const = default;
};

enum class SearchLsmSelection : uint8_t { BasePrefix, DeltaRun };

struct PhysicalSearchLsmPlan {
  catalog::SearchLsmState state;                    // the captured catalog entry
  std::vector<catalog::SstDescriptor> descriptors;  // of the selected segments, in order
  std::vector<catalog::SearchEventRange> owned_event_ranges;
  uint64_t first_selected = 0;  // position of the first selected segment
  uint64_t coverage_digest = 0;
  uint64_t hard_cap = 0;  // max_segments of the settings used
  SearchLsmSelection selection = SearchLsmSelection::DeltaRun;
};

// One plan per active index with segments that needs one, vector indexes first, then by index
// name as bytes. Throws StorageError (Precondition for bad settings or an invalid catalog,
// Invariant for a state that contradicts its tables); never returns part of the list.
std::vector<PhysicalSearchLsmPlan> plan_search_compaction(const catalog::Manifest& manifest,
                                                          const SearchLsmSettings& settings);

}  // namespace zelkra::storage::compaction
