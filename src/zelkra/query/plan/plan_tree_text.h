// The plain EXPLAIN tree of a plan: one line per operator, parents before their inputs, each
// line indented by one space per level below the root, inputs in children() order.
//
//   Project n = n
//    Expand source=a dir=-> target=n
//     NodeScan alias=a
#pragma once

#include <cstddef>
#include <string>

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::plan::explain {

// Appends the tree with the root indented by `depth` spaces; every line ends with "\n". The
// walk uses an explicit stack, so no plan depth can overflow it.
void render_plain(const LogicalPlan& plan, size_t depth, std::string& out);

}  // namespace zelkra::query::plan::explain
