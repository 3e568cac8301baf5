// The WHERE of MATCH and WITH: pattern predicates and EXISTS { } become semi-applies (anti under
// NOT), every other AND-conjunct stays in one Filter above them.
//
//   WHERE a.x = 1 AND NOT (a)-->() AND a.y = 2   Filter ((a.x = 1) AND (a.y = 2))
//                                                  AntiSemiApply
//                                                   <input>
//                                                   Expand source=a dir=-> target=__anon0
//                                                    Argument a
#pragma once

#include "zelkra/query/lower/lower_context.h"

namespace zelkra::query::lower {

// Names bound inside the subplans stay there; the caller has checked the predicate's scope.
PlanBox lower_where(PlanBox input, const Expr& predicate, LowerContext& ctx);

}  // namespace zelkra::query::lower
