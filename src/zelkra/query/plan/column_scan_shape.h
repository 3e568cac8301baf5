// The plan shapes that the column road of label scans answers: an Aggregate or a TopN right
// over a scan of one label whose expressions read only the scanned node's properties.
//
//   Aggregate(keys: n.city; count(*), avg(n.age))     TopN(n.joined DESC, LIMIT 10)
//     NodeScan(n:Person, predicates=[n.age >= 30])      NodeScan(n:Person, projection=[...])
//
// The Aggregate's keys are property reads of the node; its aggregates count(*), count(n),
// count, sum, avg, min and max of property reads, none DISTINCT. The TopN orders by property
// reads under a scan that names the properties it reads. The executor reads the named columns
// and evaluates the scan's predicates, the keys and the aggregates over them (read executor);
// EXPLAIN names the road. An Aggregate or a TopN may also sit over a scan of every node, which the
// executor reads as the union of every label's column scan. Pure functions of the plan.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::plan {

struct ColumnScanShape {
  const LogicalPlan::NodeScan* scan = nullptr;
  // The properties the road reads, without repeats: the predicates', then the expressions'
  // (and, for a TopN, the scan projection's) in order of first use.
  std::vector<std::string> properties;
};

// The property `n.k` of `expr` when it reads `k` straight from the variable `n`.
const std::string* scanned_property(const parser::Expr& expr, const std::string& variable);

std::optional<ColumnScanShape> column_aggregate_shape(const LogicalPlan::Aggregate& aggregate);
std::optional<ColumnScanShape> column_top_n_shape(const LogicalPlan::TopN& top_n);

// Appends one "# road: ..." line per operator of `plan` that has a column scan shape, operators
// before their inputs.
void column_scan_lines(const LogicalPlan& plan, std::vector<std::string>& lines);

}  // namespace zelkra::query::plan
