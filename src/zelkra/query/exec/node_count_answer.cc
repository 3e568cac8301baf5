/*
 * Answers a counting Aggregate by checking its shape piece by piece, giving up at the first
 * mismatch, so the store is asked for its count only once everything fits.
 */
#include "zelkra/query/exec/node_count_answer.h"

#include <cstdint>
#include <limits>

#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {

std::optional<std::vector<Row>> count_nodes_answer(const plan::LogicalPlan::Aggregate& aggregate,
                                                   const GraphReads& reads) {
  if (!aggregate.group_keys.empty() || aggregate.aggregates.size() != 1) return std::nullopt;
  const auto* scan = aggregate.input->as<plan::LogicalPlan::NodeScan>();
  if (scan == nullptr || !scan->predicates.empty()) return std::nullopt;
  const plan::AggregateItem& item = aggregate.aggregates.front();
  const auto* count = std::get_if<plan::AggregateCall::Count>(&item.call.call);
  if (count == nullptr) return std::nullopt;
  if (count->argument) {
    const auto* variable = count->argument->as<parser::Expr::Variable>();
    // A count of any other variable or expression could meet nulls, which count() skips, so it
    // needs real rows.
    if (variable == nullptr || variable->name != scan->variable) return std::nullopt;
  }
  const uint64_t nodes = reads.count_nodes(scan->label);
  // Must precede the cast: 2^63 does not fit int64_t and would come out negative.
  if (nodes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    throw plan::ExecError::runtime("node count exceeds Cypher INTEGER range");
  }
  return std::vector<Row>{Row{{item.alias, RuntimeValue::integer(static_cast<int64_t>(nodes))}}};
}

}  // namespace zelkra::query::exec
