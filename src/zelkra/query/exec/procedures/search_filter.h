// The `filter` option of the search procedures and db.index.vector.queryNodes: a map from
// property name to a condition, turned into a Cypher predicate over the binding `node` (the
// residual predicate, evaluated on every candidate hit), and the conjuncts of a WHERE
// predicate over a vector-search variable that an index read can take as native filter terms.
//
// A condition is a scalar (the property equals it), a List (the property is one of its items)
// or a Map of operators eq, ne, gt, gte, lt, lte, in (ASCII case ignored), all of which must
// hold. Properties are taken in ascending name order, the operators of one condition in
// ascending order of their keys as written; the terms are joined left to right with AND.
//
// A hit stays only when the predicate is true: false and null (a property the node lacks)
// drop it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/parser/expr.h"

namespace zelkra::query::exec::procedures {

// The parsed `filter` option.
struct SearchFilter {
  parser::Expr predicate;               // over the binding `node`
  std::vector<std::string> properties;  // the map's keys, ascending
  std::vector<NativeFilterTerm> native_terms;
};

// None for an absent option (a null pointer). Procedure errors, the first failing check:
//   "`filter` must be a map of property → value or { op: value }" (Null included),
//   "`filter` must not be empty",
//   "`filter` `{p}`: a condition map needs at least one operator (eq|ne|gt|gte|lt|lte|in)",
//   "`filter` `{p}.in` must be a list",
//   "`filter` `{p}`: unknown operator `{op}` (eq|ne|gt|gte|lt|lte|in)",
//   "`filter` values cannot be null (a null comparison matches no rows); omit the key instead",
//   "`filter` values must be scalars (string/number/bool) or lists of them".
std::optional<SearchFilter> parse_search_filter(const RuntimeValue* filter);

// Appends the terms of `predicate` that an index read over the vector-search variable
// `variable` can take: conjuncts `x.p = c` (either side), `x.p IN c`, with c a constant String
// or Bool (or list of them). Other conjuncts, and constants that fail to evaluate, give nothing.
void collect_vector_filter_terms(const parser::Expr& predicate, std::string_view variable,
                                 const Params& params, std::vector<NativeFilterTerm>& out);

// The value of a literal, a parameter or a list of literals and parameters; none for any other
// expression or when the evaluation fails.
std::optional<RuntimeValue> eval_constant_filter_value(const parser::Expr& expr,
                                                       const Params& params);

}  // namespace zelkra::query::exec::procedures
