// The lowering of MATCH and OPTIONAL MATCH patterns into scans, identifier lookups, expansions
// and filters. Lowering never chooses an index: the optimiser may rewrite what is built here.
//
//   MATCH (n:Person:Staff {name: 'x'})   Filter __label_eq(n, 'Staff')
//                                          Filter (n.name = 'x')
//                                           NodeScan label=Person alias=n
//   MATCH (a)-[r:T {w: 1}]->(b:L {p: 1}) Filter (b.p = 1)
//                                          Filter (r.w = 1)
//                                           Expand source=a edge_type=T dir=-> rel=r target=b
//                                            NodeScan alias=a
//
// Inline labels and properties are never ignored: on a start node that is already bound and on
// relationships they become filters too (an unnamed relationship with properties gets a
// "__anon{}" name). An OPTIONAL MATCH of one hop from a bound node, without WHERE or inline
// filters, is one optional Expand; any other is lowered as a subplan per incoming row that
// yields either its whole matches or one row with its new names null:
//
//   Apply
//    <the plan so far>
//    UnionAll
//     <the subplan over Argument [the names in scope], filters included>
//     Project <each new name = NULL>
//      AntiSemiApply
//       Argument [...]
//       <the subplan again>
//
// Within one MATCH (and within one pattern predicate, EXISTS body or pattern comprehension) no
// relationship is matched twice: the hops that may meet (they share an edge type, or one takes
// any type) are named, unnamed ones "__anonrel{n}", and one Filter keeps their relationships
// apart; hops that cannot meet cost nothing.
//
//   MATCH (a)-[:K]-(b)-[:K]-(c)          Filter __rels_distinct(__anonrel0, __anonrel1)
//                                          Expand source=b dir=-- rel=__anonrel1 target=c
//                                           Expand source=a dir=-- rel=__anonrel0 target=b
//                                            NodeScan alias=a
//
// A node pattern naming a variable known to hold a relationship, a path or a literal value is
// refused (InvalidPattern); a bound variable of unknown kind alone in a node pattern is checked
// when the query runs (__bound_node). A pattern of a subplan (no input) whose first node is new
// while a later one is bound starts at that bound node, so the outer row reaches it.
//
// The WHERE of MATCH and WITH lowers here too, since an EXISTS { } in it holds a MATCH again:
// pattern predicates and EXISTS { } become semi-applies (anti under NOT), every other
// AND-conjunct stays in one Filter above them.
//
//   WHERE a.x = 1 AND NOT (a)-->() AND a.y = 2   Filter ((a.x = 1) AND (a.y = 2))
//                                                  AntiSemiApply
//                                                   <input>
//                                                   Expand source=a dir=-> target=__anon0
//                                                    Argument a
#pragma once

#include <string>
#include <vector>

#include "zelkra/query/lower/lower_context.h"
#include "zelkra/query/parser/expr.h"

namespace zelkra::query::lower {

// Lowers every pattern of the clause over `current` (empty box: the MATCH opens the query),
// then its WHERE.
PlanBox lower_match(const parser::MatchClause& clause, PlanBox current, LowerContext& ctx);

// The WHERE of a MATCH or WITH on top of `input`. Names bound inside the subplans stay there;
// the caller has checked the predicate's scope.
PlanBox lower_where(PlanBox input, const Expr& predicate, LowerContext& ctx);

// Lowers one pattern element on top of `input` (may be empty). With `optional` set the
// expansions are optional and no filter is added for the inline properties of relationships and
// targets: lower_match only asks for that when there are none.
PlanBox lower_match_pattern(const parser::PatternElement& element, PlanBox input, bool optional,
                            plan::ShortestPathKind shortest, LowerContext& ctx);

// The subplan of a pattern predicate or pattern comprehension: the rows of `element` from the
// outer row (every node bound outside is matched against it), no relationship twice.
PlanBox lower_pattern_subplan(const parser::PatternElement& element, LowerContext& ctx);

// `leaf` when `input` is absent or Empty, `input` when `leaf` is Empty, else their CrossProduct.
PlanBox combine_with_input(PlanBox input, PlanBox leaf);

// alias.key = value, the new nodes carrying `span`.
Expr property_eq_predicate(const std::string& alias, const std::string& key, const Expr& value,
                           Span span);
// __label_eq(alias, 'label'), every node carrying `span`.
Expr label_predicate(const std::string& alias, const std::string& label, Span span);
// The label predicates of `labels` joined left-deep with OR; `labels` is never empty.
Expr lower_label_disjunction(const std::string& alias,
                             const std::vector<parser::Identifier>& labels, Span span);

}  // namespace zelkra::query::lower
