// The lowering of a RETURN or WITH projection: `*` expansion, hoisted pattern comprehensions,
// aggregates and their grouping keys, ORDER BY / SKIP / LIMIT and DISTINCT, then the WITH's
// WHERE. Afterwards only the projected column names are in scope.
//
//   RETURN a.city AS city, count(*) AS c ORDER BY c DESC
//     Project city = city, c = __agg0
//      TopN keys=[__agg0 DESC]
//       Aggregate group=[city=a.city] aggs=[__agg0=count(*)]
//        <input>
#pragma once

#include <vector>

#include "zelkra/query/lower/lower_context.h"
#include "zelkra/query/parser/clause.h"

namespace zelkra::query::lower {

struct ProjectionClause {
  const std::vector<parser::ProjectionItem>* items = nullptr;
  bool distinct = false;
  const std::vector<parser::SortItem>* order_by = nullptr;
  const Expr* skip = nullptr;   // null: none written
  const Expr* limit = nullptr;  // null: none written
  const Expr* where = nullptr;  // WITH only
};

PlanBox lower_projection(const ProjectionClause& clause, PlanBox input, LowerContext& ctx);

// SKIP / LIMIT: a non-negative integer literal or a parameter; none when not written.
std::optional<plan::CountValue> lower_skip_limit(const Expr* expr);

}  // namespace zelkra::query::lower
