// The Aggregate operator: groups rows by the canonical key texts of their grouping values and
// computes count, sum, avg, min, max, collect, stdev, stdevp, percentileCont and
// percentileDisc per group.
//
// Groups come out in the byte order of their encoded keys (each key value's group_key text and
// "|"), so Integer group 10 precedes group 9; each output row holds the grouping keys (the
// first row's values) and the aggregate aliases, nothing else. Without grouping keys an empty
// input still gives one row.
//
// min and max order values the way ORDER BY across kinds does (cypher_value_order), so that
// max([3, 5, 'x', 1]) is 5 and max([1, NaN, 0]) is NaN; of equal values min keeps the first
// and max the last.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <vector>

#include "zelkra/query/exec/aggregation_top_n.h"
#include "zelkra/query/exec/group_having.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

// Aggregation fed one row at a time. Only each group's key values and the running state of its
// aggregates are kept, not the rows: counts, sums, averages, minima and maxima hold one value
// (and the key texts already seen under DISTINCT); collect, stdev, stdevp and the percentiles
// hold their argument values; a group with a percentile keeps its first row, against which the
// percentile is evaluated. Every argument is evaluated once per row, as the row arrives.
class RowAggregation {
 public:
  RowAggregation(const std::vector<plan::GroupKey>& keys,
                 const std::vector<plan::AggregateItem>& aggregates, const Params& params);
  RowAggregation(RowAggregation&&) noexcept;
  ~RowAggregation();

  // Throws ExecError.
  void add(const Row& row);
  // As `times` calls of add(row): a count without DISTINCT adds `times` at once, every other
  // aggregate takes the row `times` times. Nothing happens for zero, not even a new group.
  void add_repeated(const Row& row, uint64_t times);
  // The output rows, in group key order. Throws ExecError. With `top`, when every aggregate is
  // a count, sum, avg, min or max and its sort items read output values of a total order, only
  // the rows of its first `n` groups, in its order. Without `top`, with `having`, only the rows
  // of the groups it keeps.
  std::vector<Row> finish(const GroupTopN* top = nullptr, HavingTest* having = nullptr) &&;

 private:
  struct Groups;
  std::unique_ptr<Groups> groups_;
};

// RowAggregation over `rows` (finished with `top`, or `having`). Throws ExecError.
std::vector<Row> aggregate_rows(std::vector<Row> rows, const std::vector<plan::GroupKey>& keys,
                                const std::vector<plan::AggregateItem>& aggregates,
                                const Params& params, const GroupTopN* top = nullptr,
                                const GroupHaving* having = nullptr);

// One aggregate over one group's rows. Throws ExecError.
RuntimeValue finish_aggregate(const std::vector<Row>& rows, const plan::AggregateCall& call,
                              const Params& params);

// An order over every non-Null value: first by kind, lowest to highest Bytes and vectors, Map,
// Node, Relationship, List, Path, DateTime, Date, String, Boolean, number; then within a kind
// by RuntimeValue::cmp_order, a NaN above every other number. Values of one kind without an
// order (two lists, two nodes) are equivalent.
std::weak_ordering cypher_value_order(const RuntimeValue& a, const RuntimeValue& b);

}  // namespace zelkra::query::exec
