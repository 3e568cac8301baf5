/*
 * Decides which segments of each search index should be merged next, working from the manifest
 * alone and changing nothing in it. plan_search_compaction checks the settings and the catalog,
 * then has plan_state look at each active index that has segments. plan_state matches the segments
 * to their tables and chooses a full rebuild from the first segment, a merge of the newest deltas,
 * or no work. A plan carries its own copies of the state and table descriptors, with the event
 * ranges it owns and a digest of the coverage it was based on. An inconsistent state throws
 * instead of being skipped.
 */
#include "zelkra/storage/search/compaction/search_compaction_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <span>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/env_settings.h"
#include "zelkra/storage/search/lsm/catalog_validation.h"
#include "zelkra/storage/search/lsm/coverage_digest.h"
#include "zelkra/storage/search/lsm/legacy_base.h"
#include "zelkra/storage/search/lsm/live_statistics.h"

namespace zelkra::storage::compaction {
namespace {

using core::StorageError;

catalog::SstKind segment_table_kind(catalog::SearchIndexKind kind) {
  return kind == catalog::SearchIndexKind::Vector ? catalog::SstKind::VectorGraph
                                                  : catalog::SstKind::TextIndex;
}

// The descriptors of the state's segments, in segment order: exactly one table per segment, of
// the state's kind and scope, none used twice.
std::vector<catalog::SstDescriptor> segment_descriptors(const catalog::Manifest& manifest,
                                                        const catalog::SearchLsmState& state) {
  std::vector<catalog::SstDescriptor> out;
  std::set<core::Uuid> seen;
  for (const catalog::SearchSegmentRef& segment : state.segments) {
    const catalog::SstDescriptor* found = nullptr;
    size_t matches = 0;
    // The scan goes on after a match so that a table id listed twice is counted as ambiguous;
    // stopping early would hide the duplicate.
    for (const catalog::SstDescriptor& d : manifest.ssts) {
      if (d.id != segment.sst_id) continue;
      found = &d;
      ++matches;
    }
    if (matches != 1) {
      throw StorageError::invariant(
          fmt::format("Search-LSM segment {} is missing or ambiguous during compaction planning",
                      segment.sst_id.to_string()));
    }
    // The insert comes last in the condition and fails when an earlier segment already used this
    // table.
    if (found->kind != segment_table_kind(state.kind) || found->scope != state.index_name ||
        !seen.insert(found->id).second) {
      throw StorageError::invariant(
          "Search-LSM compaction selected an invalid physical descriptor set");
    }
    out.push_back(*found);
  }
  return out;
}

// Returns nothing when no merge is due. The caller has already left out states without segments.
std::optional<PhysicalSearchLsmPlan> plan_state(const catalog::Manifest& manifest,
                                                const catalog::SearchLsmState& state,
                                                const SearchLsmSettings& settings) {
  // Segments own events below the frontier, so a frontier of zero contradicts having any.
  if (state.next_event_seq == 0) {
    throw StorageError::invariant(
        "active Search-LSM with physical segments has a zero event frontier");
  }
  std::vector<catalog::SstDescriptor> descriptors = segment_descriptors(manifest, state);
  const uint64_t deltas = static_cast<uint64_t>(
      std::count_if(state.segments.begin(), state.segments.end(),
                    [](const auto& s) { return s.role == catalog::SearchSegmentRole::Delta; }));
  const bool base_due = search::live_statistics(
      state, descriptors,
      search::BaseRebuildSettings{settings.base_compact_bytes, settings.base_stale_percent,
                                  settings.force_base_compaction});
  const uint64_t m = state.segments.size();
  const uint64_t c = settings.compact_segments;
  const uint64_t x = settings.max_segments;

  PhysicalSearchLsmPlan plan;
  // A delta run turns c segments into one and leaves m - c + 1. At the cap it is chosen only if
  // enough deltas exist and the result is below the cap. With x = 8 and c = 6, m = 12 leaves 7 and
  // a delta run will do, while m = 13 leaves 8 and forces the base. The subtraction cannot wrap,
  // as m >= x is tested first and the settings check ensures c <= x.
  if (base_due || (m >= x && (deltas < c || m - c + 1 >= x))) {
    plan.selection = SearchLsmSelection::BasePrefix;
    plan.first_selected = 0;
    plan.owned_event_ranges = search::prefix_event_ownership(
        state.segments,
        std::span<const catalog::SearchEventRange>(state.proven_empty_event_ranges));
    // A full rebuild must account for the whole event history. With next_event_seq 8 only the
    // single range [0, 8) passes; a gap or an end at 7 throws.
    if (plan.owned_event_ranges.size() != 1 || plan.owned_event_ranges[0].start != 0 ||
        plan.owned_event_ranges[0].end != state.next_event_seq) {
      throw StorageError::invariant(
          "full-base Search-LSM selection is not one exact contiguous prefix");
    }
    plan.descriptors = std::move(descriptors);
  } else if (deltas >= c) {
    plan.selection = SearchLsmSelection::DeltaRun;
    if (m < c) throw StorageError::invariant("Search-LSM delta suffix underflows");
    // The run is the newest c segments: m = 7 and c = 6 select segments 1 to 6 and leave segment 0
    // alone.
    plan.first_selected = m - c;
    const auto suffix = std::span(state.segments).subspan(plan.first_selected);
    // The delta count covers the whole list, so it does not prove that these last c are all
    // deltas; each one is checked.
    for (const catalog::SearchSegmentRef& s : suffix) {
      if (s.role != catalog::SearchSegmentRole::Delta ||
          s.payload != catalog::SearchSegmentPayload::Complete) {
        throw StorageError::invariant(
            "Search-LSM DeltaRun selection would include a base or shadow segment");
      }
    }
    // Descriptors are in segment order, so the same offset selects the matching tables.
    plan.descriptors.assign(descriptors.begin() + static_cast<ptrdiff_t>(plan.first_selected),
                            descriptors.end());
    plan.owned_event_ranges = search::prefix_event_ownership(suffix);
  } else {
    // Reached only below the cap: at m >= x, too few deltas would have chosen the base above.
    return std::nullopt;
  }
  plan.coverage_digest = search::nodes_coverage_rewrite_digest(state.coverage);
  plan.state = state;
  plan.hard_cap = x;
  return plan;
}

}  // namespace

SearchLsmSettings SearchLsmSettings::from_env() {
  SearchLsmSettings s;
  s.max_segments = core::env_usize_at_least("ZELKRA_SEARCH_LSM_MAX_SEGMENTS", 8);
  // Two below the cap, but at least 2 and never above the cap: a cap of 8 gives 6 and a cap of 3
  // gives 2. The test for more than 2 keeps the unsigned subtraction from wrapping.
  const uint64_t compact_default =
      std::min(s.max_segments, std::max<uint64_t>(s.max_segments > 2 ? s.max_segments - 2 : 0, 2));
  // A configured value above the cap is lowered to it, so 20 with a cap of 8 becomes 8.
  s.compact_segments =
      std::min(core::env_usize_at_least("ZELKRA_SEARCH_LSM_COMPACT_SEGMENTS", compact_default),
               s.max_segments);
  s.base_compact_bytes =
      core::env_positive_u64("ZELKRA_SEARCH_LSM_BASE_COMPACT_BYTES", 8589934592ull);
  s.base_stale_percent = core::env_positive_u64("ZELKRA_SEARCH_LSM_BASE_STALE_PERCENT", 800);
  s.force_base_compaction = core::env_bool_flag("ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION");
  return s;
}

std::vector<PhysicalSearchLsmPlan> plan_search_compaction(const catalog::Manifest& manifest,
                                                          const SearchLsmSettings& settings) {
  // Settings can also be filled in by hand, so the bounds are checked here for every caller;
  // plan_state's arithmetic depends on compact_segments <= max_segments.
  if (settings.compact_segments < 2 || settings.compact_segments > settings.max_segments ||
      settings.max_segments < 2 || settings.max_segments > 32 || settings.base_compact_bytes == 0 ||
      settings.base_stale_percent == 0) {
    throw StorageError::precondition("Search-LSM compaction policy has invalid segment bounds");
  }
  // One invalid state stops planning for all indexes, before any plan is made.
  if (const auto invalid = search::validate_catalog(manifest)) {
    throw StorageError::precondition(fmt::format(
        "cannot plan physical Search-LSM compaction from invalid state: {}", invalid->what()));
  }
  std::vector<PhysicalSearchLsmPlan> plans;
  for (const catalog::SearchLsmState& state : manifest.search_lsm) {
    if (state.status != catalog::SearchLsmStatus::Active || state.segments.empty()) continue;
    if (auto plan = plan_state(manifest, state, settings)) plans.push_back(std::move(*plan));
  }
  // Sorting by kind and then name makes the order of work independent of the order of states in
  // the manifest.
  std::stable_sort(plans.begin(), plans.end(), [](const auto& a, const auto& b) {
    if (a.state.kind != b.state.kind) return a.state.kind < b.state.kind;  // vector first
    return a.state.index_name < b.state.index_name;
  });
  return plans;
}

}  // namespace zelkra::storage::compaction
