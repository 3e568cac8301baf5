// The entry of lowering: a parsed query (its UNION branches included) into one logical plan,
// and the clause-sequence loop that every branch, CALL subquery and EXISTS body goes through.
//
//   RETURN 1                          Project 1 = 1 / Empty
//   CREATE (n:A)                      DiscardResult / Create [(n:A)] / Empty
//   RETURN 1 AS a UNION RETURN 2 AS a Distinct / Union / (both branches)
//
// Every semantic error is a LowerError; the first one ends the lowering.
#pragma once

#include "zelkra/query/lower/lower_context.h"
#include "zelkra/query/parser/clause.h"

namespace zelkra::query::lower {

// `wrap_write_only`: a query that returns no rows and writes gets a DiscardResult on top (the
// driver and EXPLAIN pass true; an uncorrelated CALL subquery false).
LogicalPlan lower_query(const parser::Query& query, bool wrap_write_only);

// Lowers the clauses in order over `initial` (may be empty). `span` is reported when no clause
// produced an operator.
PlanBox lower_clauses(const parser::ClauseList& clauses, LowerContext& ctx, PlanBox initial,
                      Span span);

}  // namespace zelkra::query::lower
