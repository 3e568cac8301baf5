// The expression rewrites of RETURN / WITH lowering: aggregate calls taken out into "__agg{}"
// variables, ORDER BY aliases resolved to the projected expressions, and the position check of
// pattern comprehensions.
//
//   RETURN size(collect(x)) + count(*)   ->  size(__agg0) + __agg1,
//                                            aggregates [__agg0 = collect(x), __agg1 = count(*)]
//   ORDER BY k  with {k: a.x}, keep {}   ->  ORDER BY a.x
//   RETURN a.x, count(*) ORDER BY a.x    ->  ORDER BY `a.x` (the grouping column)
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zelkra/query/lower/lower_context.h"

namespace zelkra::query::lower {

// The aggregate of a call whose dotted name (joined with ".", ASCII lower-cased) is count, sum,
// avg, min, max, collect, stdev, stdevp, percentileCont or percentileDisc; none for any other
// expression. Throws InvalidPattern for a wrong number of arguments.
std::optional<plan::AggregateCall> lower_aggregate_call(const Expr& expr);

// Replaces each aggregate call by Variable "__agg{n}" (n = the list's size) and appends the
// call to `aggregates`. Map literals, comprehensions, quantifiers, reduce, pattern predicates and
// EXISTS are copied unchanged, and so are the arguments of an aggregate.
Expr extract_aggregates(const Expr& expr, std::vector<plan::AggregateItem>& aggregates);

// Whether a variable whose name begins with "__agg" occurs where extract_aggregates looks, or in
// a map literal's values.
bool references_aggregate(const Expr& expr);

// Throws UnsupportedFeature at the first pattern comprehension inside `expr` (pattern
// predicates and EXISTS bodies are not searched).
void check_pattern_comprehension_position(const Expr& expr);

// Variables in `keep` stay; others named in `aliases` become a copy of the mapped expression.
// Any other expression whose text is a key of `projected` becomes a copy of the mapped
// expression: after an aggregation or DISTINCT the sort sees the projected columns only, so a
// key written as a projected item's expression must read that item's column. Looks into
// property bases, unary operands, both sides of binary operators and IN, IS NULL and call
// arguments; everything else is copied unchanged.
Expr resolve_sort_expr(const Expr& expr, const std::map<std::string, Expr>& aliases,
                       const std::set<std::string>& keep,
                       const std::map<std::string, Expr>& projected = {});

// Throws BindingNotFound at the first variable of a sort key (resolved by resolve_sort_expr)
// that is not in `visible`, the bindings left after an aggregation or DISTINCT.
void check_sort_key_projected(const Expr& key, const NameSet& visible);

}  // namespace zelkra::query::lower
