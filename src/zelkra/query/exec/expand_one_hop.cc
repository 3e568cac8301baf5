/*
 * Expands flat rows by one relationship. expand_row reads the edges at a row's source node and
 * appends a copy of the row for each edge whose far node exists, has the wanted labels and equals
 * the bound target, if there is one. expand_one_hop calls it row by row within one run_query_step,
 * so the output keeps the input order.
 */
#include "zelkra/query/exec/expand_one_hop.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "zelkra/query/exec/exec_error_conversion.h"
#include "zelkra/query/exec/executor_rules.h"
#include "zelkra/query/exec/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

using plan::ExecError;
using Expand = plan::LogicalPlan::Expand;

// The result points into `row`, which must outlive it.
const NodeValue& source_node(const Row& row, const std::string& source) {
  const auto it = row.find(source);
  if (it == row.end()) throw ExecError::runtime(expand_source_unbound_message(source));
  const NodeValue* node = it->second.as_node();
  if (node == nullptr) throw ExecError::runtime(expand_source_not_node_message(source));
  return *node;
}

bool has_labels(const NodeValue& node, const std::vector<std::string>& labels) {
  for (const std::string& l : labels) {
    if (node.labels.count(l) == 0) return false;
  }
  return true;
}

// The bound target's id, none when it is Null (no edge can reach it).
std::optional<core::NodeId> bound_target(const Row& row, const Expand& e) {
  const auto it = row.find(e.target);
  const RuntimeValue* value = it == row.end() ? nullptr : &it->second;
  // Null means no match, whereas a missing name or a value of another kind is an error below.
  if (value != nullptr && value->is_null()) return std::nullopt;
  const NodeValue* node = value == nullptr ? nullptr : value->as_node();
  if (node == nullptr) {
    throw ExecError::runtime(fmt::format("Expand back-reference target `{}` is not a Node (got {})",
                                         e.target, RuntimeValue::optional_debug(value)));
  }
  return node->id;
}

void expand_row(const Row& row, const Expand& e, const GraphReads& reads, std::vector<Row>& out) {
  const NodeValue& source = source_node(row, e.source);
  std::optional<core::NodeId> target_id;
  bool viable = true;
  if (e.target_bound) {
    target_id = bound_target(row, e);
    viable = target_id.has_value();
  }
  size_t found = 0;
  if (viable) {
    for (RelValue& rel : reads.node_edges(source.id, e.edge_types, e.direction)) {
      // Takes the end that is not the source; on a self-loop both ends are the source, which is
      // then its own partner.
      const core::NodeId partner = rel.src == source.id ? rel.dst : rel.src;
      // Compared by id before the lookup, so edges leading elsewhere cost no node read.
      if (target_id && partner != *target_id) continue;
      std::optional<NodeValue> target = reads.lookup_node(std::nullopt, partner);
      if (!target || !has_labels(*target, e.target_labels)) continue;
      // Copied, not moved: the same input row is needed again for every further edge, and two
      // edges to one node give two rows.
      Row next = row;
      if (!e.target_bound) next.insert_or_assign(e.target, RuntimeValue::node(std::move(*target)));
      if (e.rel_variable) next.insert_or_assign(*e.rel_variable, RuntimeValue::rel(std::move(rel)));
      out.push_back(std::move(next));
      ++found;
    }
  }
  // `found` counts kept edges, so the Null row also appears when edges exist but all were refused,
  // or when the bound target is Null.
  if (found == 0 && e.optional) {
    Row next = row;
    if (!e.target_bound) next.insert_or_assign(e.target, RuntimeValue::null());
    if (e.rel_variable) next.insert_or_assign(*e.rel_variable, RuntimeValue::null());
    out.push_back(std::move(next));
  }
}

}  // namespace

std::vector<Row> expand_one_hop(std::vector<Row> rows, const Expand& e, const GraphReads& reads) {
  // Refused before any row is looked at, so even an empty input throws.
  if (e.var_length || e.shortest_path != plan::ShortestPathKind::None) {
    throw ExecError::runtime("variable-length and shortest-path Expand are not supported yet");
  }
  return run_query_step([&] {
    std::vector<Row> out;
    for (const Row& row : rows) {
      check_query_limits();
      check_row_count(out.size());
      expand_row(row, e, reads, out);
    }
    return out;
  });
}

}  // namespace zelkra::query::exec
