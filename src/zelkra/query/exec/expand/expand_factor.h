// The factorised Expand: the matches of the row Expand (expand_operator.h), rule for rule, for
// the shapes without a path variable, without shortestPath and without a relationship list
// over a variable-length range. Instead of copying each input row once per match it appends one
// small entry per traversed edge under the entry it extends (the input leaf at depth 1, the
// previous hop's entry deeper), binding the target and, for one hop, the relationship. The
// input's other bindings are never copied, and a variable-length walk shares each hop's entry
// with every longer walk through it; a result row's target is the binding nearest its leaf.
//
// No edge memo and no windowing: every frontier node is fetched at each level, and the targets
// of a level are read in one batch. The limits are checked per input leaf, per level and every
// 4096 edges, the row cap against the leaves produced so far.
#pragma once

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/expand/expansion.h"
#include "zelkra/query/exec/factor_table.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

// Whether the factorised Expand handles `expand`.
bool expand_factorizes(const plan::LogicalPlan::Expand& expand);

// Extends `table` (consumed) and returns it with the new leaf list. `options`: the resolved
// range, stub_target and rel_fetch (row_limit and distinct_targets do not apply). Throws
// ExecError with the row Expand's messages.
FactorTable execute_expand_factor(FactorTable table, const plan::LogicalPlan::Expand& expand,
                                  const ExpandOptions& options, const GraphReads& reads,
                                  const core::EnvLookup& env);

}  // namespace zelkra::query::exec
