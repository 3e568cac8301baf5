/*
 * Expands each input row into one output row per list element, keeping row order and, within a
 * row, element order.
 */
#include "zelkra/query/exec/unwind_rows.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {

std::vector<Row> unwind_rows(const plan::LogicalPlan::Unwind& unwind, const std::vector<Row>& rows,
                             const Params& params) {
  std::vector<Row> out;
  LoopLimitCheck limits;
  for (const Row& row : rows) {
    check_query_limits();
    RuntimeValue list = evaluate(unwind.list, row, params);
    // Tested before the type check, which would otherwise reject a Null as a non-list.
    if (list.is_null()) continue;
    auto* items = std::get_if<RuntimeValue::List>(&list.data());
    if (items == nullptr) {
      throw plan::ExecError::runtime(
          fmt::format("UNWIND requires a list; got {}", RuntimeValue::type_name(list)));
    }
    // Items are moved out, which is fine because the list is this iteration's own evaluation
    // result.
    for (RuntimeValue& item : *items) {
      limits.before_item();
      Row next = row;
      // Replaces a value the row already holds under the alias.
      next.insert_or_assign(unwind.alias, std::move(item));
      out.push_back(std::move(next));
    }
  }
  return out;
}

}  // namespace zelkra::query::exec
