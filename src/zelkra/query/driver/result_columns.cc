/*
 * Decides the names and order of a result's columns. The plan is walked down to the operator that
 * names the columns, which gives a candidate list, or none when the plan does not fix the names.
 * The first row then confirms the candidate or replaces it; later rows are not looked at.
 */
#include "zelkra/query/driver/result_columns.h"

#include <optional>
#include <set>

#include "zelkra/query/exec/procedures/procedure_results.h"

namespace zelkra::query::driver {
namespace {

using plan::LogicalPlan;

// The first operator below the root that does not pass its input's columns through.
const LogicalPlan& column_source(const LogicalPlan& root) {
  const LogicalPlan* node = &root;
  for (;;) {
    if (const auto* filter = node->as<LogicalPlan::Filter>()) {
      node = filter->input.get();
    } else if (const auto* top = node->as<LogicalPlan::TopN>()) {
      node = top->input.get();
    } else if (const auto* distinct = node->as<LogicalPlan::Distinct>()) {
      node = distinct->input.get();
    } else if (const auto* u = node->as<LogicalPlan::Union>()) {
      node = u->left.get();
    } else {
      return *node;
    }
  }
}

std::optional<std::vector<std::string>> candidate_columns(const LogicalPlan& root) {
  const LogicalPlan& source = column_source(root);
  std::vector<std::string> names;
  if (const auto* project = source.as<LogicalPlan::Project>()) {
    // A projection that keeps its input's bindings adds to the row, so its items alone would not
    // list every column.
    if (!project->drop_input_bindings) return std::nullopt;
    for (const plan::ProjectItem& item : project->items) names.push_back(item.alias);
    return names;
  }
  if (const auto* call = source.as<LogicalPlan::CallProcedure>()) {
    // Without YIELD every output column of the procedure, under its own name.
    if (call->yields.empty())
      return exec::procedures::procedure_columns(call->namespace_name, call->name);
    for (const plan::YieldColumn& column : call->yields) names.push_back(column.alias);
    return names;
  }
  return std::nullopt;
}

std::vector<std::string> row_names(const exec::Row& row) {
  std::vector<std::string> names;
  names.reserve(row.size());
  for (const auto& [name, value] : row) names.push_back(name);
  return names;
}

// Pairwise for the few columns of most results (no set to build for every statement).
bool all_distinct(const std::vector<std::string>& names) {
  // At 16 names the loops below compare at most 16 * 15 / 2 = 120 pairs.
  if (names.size() > 16) {
    return std::set<std::string>(names.begin(), names.end()).size() == names.size();
  }
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = i + 1; j < names.size(); ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> result_columns(const LogicalPlan& plan,
                                        const std::vector<exec::Row>& rows) {
  std::optional<std::vector<std::string>> candidate = candidate_columns(plan);
  if (!candidate) return rows.empty() ? std::vector<std::string>{} : row_names(rows.front());
  // Repeated names must be settled before the size check: a row binds x once, so ["x", "x"] would
  // lose to the row's single name.
  if (rows.empty() || !all_distinct(*candidate)) return std::move(*candidate);
  const exec::Row& first = rows.front();
  if (first.size() != candidate->size()) return row_names(first);
  // The sizes are equal and the candidate's names distinct, so finding each one proves both sets
  // equal. For ["b", "a"] against a row of a and c, b is missing and the row's names win.
  for (const std::string& name : *candidate) {
    if (!first.contains(name)) return row_names(first);
  }
  return std::move(*candidate);
}

}  // namespace zelkra::query::driver
