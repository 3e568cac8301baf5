// Helpers of the executor tests: compact row texts and hand-built plan pieces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"
#include "zelkra/query/testing/test_runtime_values.h"

namespace zelkra::query::exec::testing {

// "a=1 b='x'" per row, bindings in name order.
inline std::vector<std::string> row_texts(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& row : rows) {
    std::string text;
    for (const auto& [name, value] : row) {
      if (!text.empty()) text += ' ';
      text += name + '=';
      describe_into(text, value);
    }
    out.push_back(std::move(text));
  }
  return out;
}

// One row per value, binding `name`.
inline std::vector<Row> rows_of(std::string_view name, const std::vector<RuntimeValue>& values) {
  std::vector<Row> out;
  for (const RuntimeValue& v : values) out.push_back(Row{{std::string(name), v}});
  return out;
}

inline plan::SortKey sort_key(std::string_view expr, bool descending = false) {
  return plan::SortKey{parse_expression(expr), descending};
}

// UNWIND <list> AS <alias> over one empty row.
inline plan::PlanBox unwind_plan(std::string_view list, std::string alias) {
  return plan::box(plan::LogicalPlan::Unwind{plan::box(plan::LogicalPlan::Empty{}),
                                             parse_expression(list), std::move(alias)});
}

// WHERE <predicate> over `input`.
inline plan::PlanBox filter_plan(plan::PlanBox input, std::string_view predicate) {
  return plan::box(plan::LogicalPlan::Filter{std::move(input), parse_expression(predicate)});
}

// WITH *, <expr> AS <alias> over `input`: the input's bindings stay.
inline plan::PlanBox project_plan(plan::PlanBox input, std::string_view expr, std::string alias) {
  return plan::box(plan::LogicalPlan::Project{
      std::move(input), {{parse_expression(expr), std::move(alias)}}, false, false});
}

}  // namespace zelkra::query::exec::testing
