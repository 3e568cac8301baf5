// Index expand start, the second pass of every optimiser iteration: a one-hop expansion whose far
// end is filtered by an equality on a unique or indexed property starts from the far end, looked
// up through the index, and expands backwards to the scanned node.
//
//   Filter ((b.email = 'x'))                          NodeByPropertyValue label=Person alias=b
//    Expand source=a edge_type=KNOWS dir=-> target=b   => ...  under
//     NodeScan label=Person alias=a                  Expand source=b edge_type=KNOWS dir=<-
//     target=a
//
// A unique property always qualifies; an indexed one only when the far end's label has no more
// nodes than the start side (the start label's count, or the summed counts of a label
// disjunction Filter over an unlabelled scan). Only a plain one-hop Expand qualifies: not
// variable-length, optional, shortest-path, target-bound or on a named path, and with exactly one
// target label. The start scan may carry pushed predicates and a projection (scan_terms.h): its
// predicates become a Filter on the new Expand's target. The unconsumed rest of the far end's
// Filter stands above the whole rewritten group. Runs after unique lookup.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/query/optimize/stats/planner_stats.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

plan::LogicalPlan index_expand_start(plan::LogicalPlan plan, const PlannerStats& stats);

// The labels of an OR tree of __label_eq(variable, 'Label') calls, left to right; none unless
// every leaf is such a call on `variable`.
std::optional<std::vector<std::string>> label_disjunction(const parser::Expr& predicate,
                                                          const std::string& variable);

// The summed node counts of `labels` (saturating), none when one is missing from `labels_stats`.
std::optional<uint64_t> sum_label_counts(const std::vector<std::string>& labels,
                                         const std::map<std::string, LabelStats>& label_stats);

}  // namespace zelkra::query::optimize
