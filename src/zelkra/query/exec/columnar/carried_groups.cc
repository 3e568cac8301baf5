/*
 * Matches a plan shape without running it, walking down from the top: an optional projection, the
 * Aggregate, a run of Filters, then the NodeScan. The first step that does not fit returns null.
 * `filters` is assigned only after the whole shape has matched, so a declined plan leaves the
 * caller's vector untouched.
 */
#include "zelkra/query/exec/columnar/carried_groups.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "zelkra/query/exec/columnar/switches.h"

namespace zelkra::query::exec::columnar {

bool carried_groups_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_CARRIED_GROUPS");
}

const plan::LogicalPlan::NodeScan* carried_group_scan(
    const plan::LogicalPlan& rows, const std::string& source,
    std::vector<const plan::LogicalPlan*>& filters) {
  using LP = plan::LogicalPlan;
  using parser::Expr;
  // The WITH's projection, passing the node and counts on.
  const auto* project = rows.as<LP::Project>();
  if (project != nullptr && (project->distinct || !project->input)) return nullptr;
  const auto* aggregate = (project != nullptr ? *project->input : rows).as<LP::Aggregate>();
  if (aggregate == nullptr || !aggregate->input || aggregate->group_keys.size() != 1) {
    return nullptr;
  }
  const plan::GroupKey& key = aggregate->group_keys.front();
  const auto* keyed = key.expr.as<Expr::Variable>();
  if (keyed == nullptr || keyed->name != source || key.alias != source) return nullptr;
  for (const plan::AggregateItem& item : aggregate->aggregates) {
    const auto* count = std::get_if<plan::AggregateCall::Count>(&item.call.call);
    if (count == nullptr) return nullptr;
    // count(*) has no argument to check. count(a) is 1 because a scanned node is not null, while
    // count(a.x) could be 0 and so declines below.
    if (!count->argument) continue;
    const auto* counted = count->argument->as<Expr::Variable>();
    if (counted == nullptr || counted->name != source) return nullptr;
  }
  if (project != nullptr) {
    for (const plan::ProjectItem& item : project->items) {
      const auto* v = item.expr.as<Expr::Variable>();
      // The name `source` and the node must go together: `cnt AS a` and `a AS b` both decline for
      // source `a`, while `cnt AS c` passes this test.
      if (v == nullptr || (item.alias == source) != (v->name == source)) return nullptr;
      const bool counted =
          std::any_of(aggregate->aggregates.begin(), aggregate->aggregates.end(),
                      [&](const plan::AggregateItem& a) { return a.alias == v->name; });
      if (v->name != source && !counted) return nullptr;
    }
  }
  std::vector<const LP*> below;
  const LP* p = aggregate->input.get();
  while (p != nullptr && p->as<LP::Filter>() != nullptr) {
    below.push_back(p);
    p = p->as<LP::Filter>()->input.get();
  }
  const auto* scan = p != nullptr ? p->as<LP::NodeScan>() : nullptr;
  // Any other operator here, such as an Expand, could repeat a node and push its count above 1.
  if (scan == nullptr || scan->variable != source) return nullptr;
  filters = std::move(below);
  return scan;
}

}  // namespace zelkra::query::exec::columnar
