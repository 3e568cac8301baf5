/*
 * Tells, for the property lookups of a plan, how far the indices of the snapshot's node tables can
 * answer them. route_lines walks the plan and hands a lookup by one value to value_line and a
 * lookup by several properties to tuple_line. Both give count_tables a coverage test, which it
 * runs on the tables that holds_label keeps, and then pick a wording from the two counts that come
 * back.
 */
#include "zelkra/query/plan/explain_route_lines.h"

#include <fmt/format.h>

#include <algorithm>

namespace zelkra::query::plan::explain {
namespace {

// Rules a table out only on evidence. A scope settles the question by itself; without one, the
// per-label counts must list the label's id with a nonzero count, so {{1, 4}, {0, 0}} holds id 1
// but not id 0.
bool holds_label(const catalog::SstDescriptor& sst, const std::string& label,
                 const RouteTables& tables) {
  if (label.empty()) return true;  // a lookup of any label reads every node table
  if (!sst.scope.empty()) return sst.scope == label;
  // Missing or empty counts prove nothing, so the table stays in scope.
  if (!sst.label_index || sst.label_index->per_label_counts.empty()) return true;
  auto id = tables.label_ids.find(label);
  if (id == tables.label_ids.end()) return false;
  const auto& counts = sst.label_index->per_label_counts;
  return std::any_of(counts.begin(), counts.end(), [&id](const auto& entry) {
    return entry.first == id->second && entry.second != 0;
  });
}

// Returns the covered count first and the in-scope count second; callers unpack them in that
// order. Positions in node_tables must be valid indexes into ssts, since they are used unchecked.
template <class Covered>
std::pair<size_t, size_t> count_tables(const std::string& label, const RouteTables& tables,
                                       Covered covered) {
  size_t in_scope = 0;
  size_t covered_count = 0;
  for (size_t position : tables.node_tables) {
    const catalog::SstDescriptor& sst = tables.ssts[position];
    if (!holds_label(sst, label, tables)) continue;
    ++in_scope;
    if (covered(sst)) ++covered_count;
  }
  return {covered_count, in_scope};
}

bool is_numeric_literal(const Expr& e) {
  const auto* literal = e.as<parser::Literal>();
  return literal != nullptr && (std::holds_alternative<int64_t>(literal->value) ||
                                std::holds_alternative<double>(literal->value));
}

std::string value_line(const LogicalPlan::NodeByPropertyValue& n, const RouteTables& tables) {
  const std::string label = n.label.empty() ? "*" : n.label;
  const char* kind = n.non_unique ? "posting" : "unique";
  const bool numeric = is_numeric_literal(n.value);
  const auto [c, total] = count_tables(n.label, tables, [&](const catalog::SstDescriptor& sst) {
    // A number needs an index entry with both completeness flags set. The side-car callback is not
    // asked, so a table can cover text and still miss here.
    if (numeric) {
      const auto& indices = sst.equality_property_indices;
      return std::any_of(indices.begin(), indices.end(), [&n](const auto& i) {
        return i.property == n.property && i.mixed_type_complete && i.numeric_complete;
      });
    }
    // An unset callback counts as no coverage instead of throwing on the call.
    return tables.has_equality_sidecar && tables.has_equality_sidecar(sst, n.label, n.property);
  });
  // Zero tables must be tested first, or 0 == 0 would pass for full index coverage below.
  if (total == 0) {
    return fmt::format("# route: {}.{} \u2192 memtable ({} lookup; no SSTs in scope)", label,
                       n.property, kind);
  }
  if (c == total) {
    return fmt::format("# route: {}.{} \u2192 index ({} lookup; posting sidecars {}/{} SSTs)",
                       label, n.property, kind, c, total);
  }
  return fmt::format(
      "# route: {}.{} \u2192 SCAN FALLBACK ({} {}/{} SSTs; a compaction pass materializes the "
      "rest)",
      label, n.property, numeric ? "numeric postings" : "posting sidecars", c, total);
}

std::string tuple_line(const LogicalPlan::NodeByPropertyTuple& n, const RouteTables& tables) {
  const std::string label = n.label.empty() ? "*" : n.label;
  std::string properties;
  for (const std::string& p : n.properties) properties += (properties.empty() ? "" : ", ") + p;
  const auto [c, total] = count_tables(n.label, tables, [&n](const catalog::SstDescriptor& sst) {
    const auto& indices = sst.composite_equality_indices;
    return std::any_of(indices.begin(), indices.end(), [&n](const auto& i) {
      // The lists are compared in order, so an index on (a, b) does not cover a lookup on (b, a).
      return i.properties == n.properties && i.mixed_type_complete && !i.path.empty();
    });
  });
  if (total == 0) {
    return fmt::format("# route: {}.({}) \u2192 memtable (tuple lookup; no SSTs in scope)", label,
                       properties);
  }
  if (c == total) {
    return fmt::format("# route: {}.({}) \u2192 index (tuple lookup; posting sidecars {}/{} SSTs)",
                       label, properties, c, total);
  }
  return fmt::format(
      "# route: {}.({}) \u2192 SCAN FALLBACK (tuple sidecars {}/{} SSTs; a compaction pass "
      "materializes the rest)",
      label, properties, c, total);
}

}  // namespace

void route_lines(const LogicalPlan& plan, const RouteTables& tables,
                 std::vector<std::string>& lines) {
  // Pre-order with an explicit stack: plans may be deep.
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan* node = stack.back();
    stack.pop_back();
    if (const auto* v = node->as<LogicalPlan::NodeByPropertyValue>()) {
      lines.push_back(value_line(*v, tables));
    } else if (const auto* t = node->as<LogicalPlan::NodeByPropertyTuple>()) {
      lines.push_back(tuple_line(*t, tables));
    }
    const PlanChildren children = node->children();
    // Pushed last to first, so the first child is popped next and its subtree is finished before
    // its siblings start.
    for (size_t i = children.size(); i-- > 0;) stack.push_back(children[i]);
  }
}

}  // namespace zelkra::query::plan::explain
