// OPTIONAL MATCH as a left outer join over the outer rows' distinct bindings.
//
// An OPTIONAL MATCH that is more than one plain hop is lowered to a correlated form that runs its
// pattern twice per outer row (once for the matches, once to learn that there are none):
//
//   Apply
//    L
//    Union all
//     M                       the pattern and its WHERE, reading the outer row from Argument
//     Project [c = NULL, ...] (keeping the input's bindings)
//      AntiSemiApply
//       Argument
//       M
//
// When M is row-local between its Argument and its root (Expand, Filter, Project, and joins
// whose other side reads no outer row), the walker instead runs M once over a batch: one row per
// distinct binding of the outer names M reads, each tagged with its position. The matches are
// then handed back to every outer row of their binding, and an outer row without a match gets
// the nulls. Rows and values are those of the correlated form; only the work is shared.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

struct OptionalJoinShape {
  const plan::LogicalPlan* matches = nullptr;   // M
  const plan::LogicalPlan* argument = nullptr;  // M's one Argument, fed the batch
  std::vector<std::string> keys;                // the outer names M reads
  std::vector<std::string> padded;              // set to null on an outer row without a match
};

// Whether the outer join may replace the correlated form: on unless ZELKRA_OPTIONAL_JOIN is
// 0 / off / no / false.
bool optional_join_enabled(const core::EnvLookup& env);

// The shape of `apply` when it is the OPTIONAL MATCH form above with a row-local M; else none.
std::optional<OptionalJoinShape> optional_join_shape(const plan::LogicalPlan::Apply& apply);

struct OptionalJoinBatch {
  std::vector<Row> distinct;   // one per distinct binding of the keys, with its position tag
  std::vector<size_t> of_row;  // for each outer row, its binding's position in `distinct`
  size_t bindings = 0;         // the size of `distinct`, which M's run takes
};

OptionalJoinBatch optional_join_batch(const std::vector<Row>& outer,
                                      const OptionalJoinShape& shape);

// Every outer row with each of its binding's matches, in outer-row order (a match's own
// bindings win a name conflict, as Apply's do), or with the padded nulls when it has none.
std::vector<Row> join_optional_matches(std::vector<Row> outer, const OptionalJoinBatch& batch,
                                       std::vector<Row> matches, const OptionalJoinShape& shape);

}  // namespace zelkra::query::exec
