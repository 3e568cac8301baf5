// The target view of one window of an expansion: for the distinct partner ids of its edges,
// either which of them pass (exist and carry every target label) or their stored nodes, read
// in one batch instead of one lookup per edge.
//
//   Screened     id -> passes; the operator binds stub targets (identity and labels only).
//                The reads' endpoint flags (label side-cars) answer first, else a batch lookup
//   Hydrated     id -> the node, for every candidate found; a missing one is looked up alone.
//                With a projection (the plan reads the target only through its identity,
//                labels and some properties) the nodes carry only those properties and the
//                view is complete; when the candidates are at least 1/8 of a target label's
//                nodes, one projected label scan reads them instead of a batch lookup
//   Unavailable  nothing was read; the operator looks every target up
//
// The budget (ZELKRA_EXPAND_TARGET_VIEW_BUDGET, default 250,000) bounds the nodes one view
// holds: above it the batch is not read at all (reading it only to drop it would cost the
// memory the budget exists to bound).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/expand/expansion.h"
#include "zelkra/query/exec/graph_reads.h"

namespace zelkra::query::exec {

inline constexpr uint64_t kDefaultTargetViewBudget = 250'000;
inline constexpr uint64_t kDefaultTargetScanMinimum = 1024;
// Profile events of the projected views' two reads.
inline constexpr std::string_view kProjectedScanEvent = "Expand.projected_targets.scan";
inline constexpr std::string_view kProjectedLookupEvent = "Expand.projected_targets.lookup";
// The projected view read through the column gather (beside one of the two events above).
inline constexpr std::string_view kProjectedGatherEvent = "Expand.projected_targets.gather";

// ZELKRA_EXPAND_TARGET_VIEW_BUDGET: an optional leading "+" then decimal digits; unset, empty,
// any other text or a value beyond 64 bits give the default. Read at every call.
uint64_t target_view_budget(const core::EnvLookup& env);

// ZELKRA_EXPAND_TARGET_GATHER: "0" reads projected views as nodes (a batch lookup or a label
// scan of node values) instead of through the column gather; anything else, or unset, gathers.
bool target_gather(const core::EnvLookup& env);

// ZELKRA_EXPAND_TARGET_SCAN_MINIMUM (default 1024), read as the budget is: the fewest
// candidates of a projected view that a label scan reads (a scan of a small label may still
// walk a large memtable).
uint64_t target_scan_minimum(const core::EnvLookup& env);

// The Screened answer as one flag per candidate, in their order: whether it exists and carries
// every target label (the reads' endpoint flags first, else a batch lookup).
std::vector<uint8_t> screened_targets(const GraphReads& reads,
                                      const std::vector<std::string>& target_labels,
                                      std::span<const core::NodeId> candidates);

// `candidates`: distinct ids in first-seen order. `stub`: screen for existence and the labels
// (Screened, an empty map for no candidates). Otherwise, with `use_budget`, Hydrated when the
// candidates are within the budget, else Unavailable; no candidates give Unavailable.
// With `projection` (not stub): the Hydrated nodes carry only those properties and the view is
// complete; `one_hop` then also leaves out the candidates without every target label.
TargetView expand_target_view(const GraphReads& reads,
                              const std::vector<std::string>& target_labels,
                              const std::vector<core::NodeId>& candidates, bool stub,
                              bool use_budget, const core::EnvLookup& env,
                              const std::vector<std::string>* projection = nullptr,
                              bool one_hop = false);

}  // namespace zelkra::query::exec
