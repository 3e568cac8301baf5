// The lowering of the write clauses: CREATE, MERGE, SET, REMOVE, DELETE and FOREACH, checked
// against the scope.
//
//   MATCH (n) CREATE (n)-[:R]->(m:B)   Create [(n)-[:R]->(m), (m:B)]    (n is reused)
//   MATCH (n) CREATE (n {x: 1})        DoubleBinding: binding `n` is already in scope
//
// A node variable that is already bound names the existing node; writing labels or properties
// on it, or a pattern of that node alone, would bind it a second time and is refused.
#pragma once

#include "zelkra/query/lower/lower_context.h"
#include "zelkra/query/parser/clause.h"

namespace zelkra::query::lower {

PlanBox lower_create(const parser::Clause::Create& clause, PlanBox input, LowerContext& ctx);
PlanBox lower_merge(const parser::Clause::Merge& clause, PlanBox input, LowerContext& ctx);
PlanBox lower_set(const parser::Clause::Set& clause, PlanBox input, LowerContext& ctx);
PlanBox lower_remove(const parser::Clause::Remove& clause, PlanBox input, LowerContext& ctx);
PlanBox lower_delete(const parser::Clause::Delete& clause, PlanBox input, LowerContext& ctx);
PlanBox lower_foreach(const parser::Clause::Foreach& clause, PlanBox input, LowerContext& ctx);

plan::SetItem lower_set_item(const parser::SetClauseItem& item, const LowerContext& ctx);

}  // namespace zelkra::query::lower
