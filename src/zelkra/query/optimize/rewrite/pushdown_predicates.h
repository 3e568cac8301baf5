// Predicate pushdown, one pass of every optimiser iteration: every Filter dissolves into its
// conjuncts, each conjunct travels down as far as the operators on its way let it, the simplest
// comparisons of a scanned node's own properties with literals become scan predicates, and one
// Filter is made wherever terms have to stop.
//
//   Filter ((n.age > 30) AND (m.x = $p))           Filter (m.x = $p)
//    Expand source=n dir=-> target=m          =>     Expand source=n dir=-> target=m
//     NodeScan alias=n                                NodeScan alias=n predicates=[age > 30]
//
// A term stops above the operator that introduces one of its names (NodeById and the property
// lookups, Expand unless its target is bound, Unwind, PatternList), above barriers (TopN, Distinct,
// DiscardResult, Apply, the writes, Foreach) and leaves; it passes a Project renamed into the
// input's terms when the Project only renames variables or property chains (never a DISTINCT one),
// an Aggregate when it reads only pass-through group keys, a Union into both branches when both
// bind its names, and goes to the one side of a CrossProduct or HashJoin that binds its names. The
// pending list keeps its order: terms from higher Filters first. The pass reads no statistics and
// makes no lookups; the pass applied to its own output changes nothing.
#pragma once

#include <utility>
#include <vector>

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

// `pending`: the terms arriving from above (the pipeline passes none).
plan::LogicalPlan pushdown_predicates(plan::LogicalPlan plan, std::vector<parser::Expr> pending);

// The terms that can move below a Project with `items` (first, rewritten in the input's names)
// and those that must stay above it (second). A DISTINCT Project lets nothing through.
std::pair<std::vector<parser::Expr>, std::vector<parser::Expr>> split_projection_predicates(
    std::vector<parser::Expr> terms, const std::vector<plan::ProjectItem>& items, bool distinct);

}  // namespace zelkra::query::optimize
