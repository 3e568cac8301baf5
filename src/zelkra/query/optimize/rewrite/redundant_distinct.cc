#include "zelkra/query/optimize/rewrite/redundant_distinct.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/query/optimize/analysis/plan_rebuild.h"

namespace zelkra::query::optimize {
namespace {

using LP = LogicalPlan;

// On unless set to exactly 0.
bool pass_enabled() {
  const char* value = core::env_value("ZELKRA_REDUNDANT_DISTINCT");
  return value == nullptr || std::string(value) != "0";
}

// The variable of the scan every row of `plan` comes from, each node once: a NodeScan under
// Filters only. Null for any other input.
const std::string* scanned_once(const LogicalPlan& plan) {
  const LogicalPlan* node = &plan;
  while (const auto* filter = node->as<LP::Filter>()) {
    if (!filter->input) return nullptr;
    node = filter->input.get();
  }
  const auto* scan = node->as<LP::NodeScan>();
  return scan != nullptr ? &scan->variable : nullptr;
}

bool distinct_already(const LP::Project& project) {
  if (!project.input) return false;
  const std::string* variable = scanned_once(*project.input);
  if (variable == nullptr) return false;
  for (const plan::ProjectItem& item : project.items) {
    const auto* v = item.expr.as<parser::Expr::Variable>();
    if (v != nullptr && v->name == *variable) return true;
  }
  return false;
}

// `ordered`: the rows of `plan` go straight to an ORDER BY / LIMIT.
LogicalPlan rewrite(LogicalPlan plan, bool ordered) {
  const bool top_n = plan.as<LP::TopN>() != nullptr;
  rewrite_inputs(plan, InputScope::AllButForeachBody,
                 [&](LogicalPlan child) { return rewrite(std::move(child), top_n); });
  if (auto* project = plan.as<LP::Project>(); project != nullptr && project->distinct) {
    if (!ordered && distinct_already(*project)) project->distinct = false;
  }
  return plan;
}

}  // namespace

LogicalPlan drop_redundant_distinct(LogicalPlan plan) {
  if (!pass_enabled()) return plan;
  return rewrite(std::move(plan), false);
}

}  // namespace zelkra::query::optimize
