// The WHERE of a WITH that groups, handed to the aggregation right below it:
//
//   Filter(cnt >= 2)                        the aggregation drops each group whose count is
//     Aggregate [a, count(*) AS cnt]   =>   under 2 before it builds the group's row, its key
//       NodeScan a:User                     text and place in the key order, or reads its nodes
//
// The condition reads only aggregate outputs that are known before the rows are built (count,
// sum, avg, min, max: collect, stdev and the percentiles finish later and may fail), and only
// through operators that raise no error, so dropping a group early hides nothing the row road
// would raise. The Filter still tests every row it gets: a road that ignores the condition
// answers the same. ZELKRA_GROUP_HAVING=0 hands nothing down.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/expr/row_predicate.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

// A Filter's condition on the aggregates of the aggregation right below it.
struct GroupHaving {
  const parser::Expr* predicate = nullptr;
};

// The condition of `filter` for its input aggregation, when that is an Aggregate whose every
// aggregate is a count, sum, avg, min or max and the condition reads none of its grouping keys'
// names and raises no error; none otherwise (and when ZELKRA_GROUP_HAVING is exactly 0).
std::optional<GroupHaving> group_having(const plan::LogicalPlan::Filter& filter,
                                        const Params& params, const core::EnvLookup& env);

// Tests groups against a GroupHaving, one at a time, by their aggregates' values.
class HavingTest {
 public:
  // `having`, `aggregates` and `params` must outlive the test.
  HavingTest(const GroupHaving& having, const std::vector<plan::AggregateItem>& aggregates,
             const Params& params);

  // Whether the condition holds for the group whose aggregate i has the value `value(i)`
  // (the value its row would hold).
  bool holds(const std::function<RuntimeValue(size_t)>& value);

 private:
  const std::vector<plan::AggregateItem>& aggregates_;
  RowPredicate predicate_;
  std::vector<size_t> read_;  // the aggregates the condition reads, by index
  Row row_;
};

}  // namespace zelkra::query::exec
