/*
 * Visits the plan in preorder from a stack of node and level pairs.
 */
#include "zelkra/query/plan/plan_tree_text.h"

#include <utility>
#include <vector>

#include "zelkra/query/plan/explain_text.h"

namespace zelkra::query::plan::explain {

void render_plain(const LogicalPlan& plan, size_t depth, std::string& out) {
  std::vector<std::pair<const LogicalPlan*, size_t>> stack{{&plan, depth}};
  while (!stack.empty()) {
    const auto [node, level] = stack.back();
    stack.pop_back();
    out.append(level, ' ');
    operator_text(*node, out);
    out += '\n';
    const PlanChildren children = node->children();
    // Pushed last to first, so the first child is popped next and its whole subtree prints before
    // its next sibling.
    for (size_t i = children.size(); i-- > 0;) stack.emplace_back(children[i], level + 1);
  }
}

}  // namespace zelkra::query::plan::explain
