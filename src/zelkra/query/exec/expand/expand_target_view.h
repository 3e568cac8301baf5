// The target view of one window of an expansion: for the distinct partner ids of its edges,
// either which of them pass (exist and carry every target label) or their stored nodes, read
// in one batch instead of one lookup per edge.
//
//   Screened     id -> passes; the operator binds stub targets (identity and labels only).
//                The reads' endpoint flags (label side-cars) answer first, else a batch lookup
//   Hydrated     id -> the node, for every candidate found; a missing one is looked up alone
//   Unavailable  nothing was read; the operator looks every target up
//
// The budget (ZELKRA_EXPAND_TARGET_VIEW_BUDGET, default 250,000) bounds the nodes one view
// holds: above it the batch is not read at all (reading it only to drop it would cost the
// memory the budget exists to bound).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/expand/expansion.h"
#include "zelkra/query/exec/graph_reads.h"

namespace zelkra::query::exec {

inline constexpr uint64_t kDefaultTargetViewBudget = 250'000;

// ZELKRA_EXPAND_TARGET_VIEW_BUDGET: an optional leading "+" then decimal digits; unset, empty,
// any other text or a value beyond 64 bits give the default. Read at every call.
uint64_t target_view_budget(const core::EnvLookup& env);

// `candidates`: distinct ids in first-seen order. `stub`: screen for existence and the labels
// (Screened, an empty map for no candidates). Otherwise, with `use_budget`, Hydrated when the
// candidates are within the budget, else Unavailable; no candidates give Unavailable.
TargetView expand_target_view(const GraphReads& reads,
                              const std::vector<std::string>& target_labels,
                              const std::vector<core::NodeId>& candidates, bool stub,
                              bool use_budget, const core::EnvLookup& env);

}  // namespace zelkra::query::exec
