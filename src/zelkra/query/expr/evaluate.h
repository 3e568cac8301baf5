// evaluate: the value of one expression for one binding row and the query parameters. Pure
// computation: it never reads storage, and neither the row nor the parameters change.
// Sub-expressions are evaluated left to right, always both operands of a binary operator (no
// short-circuit); the first EvalError ends the evaluation and propagates unchanged.
//
// Long left-leaning operator chains (a + b + c + ...) are walked in a loop; any other nesting
// recurses and is bounded by kMaxEvaluationDepth, beyond which the evaluation fails instead of
// exhausting the stack.
//
// The loops of an evaluation (reduce(), list comprehensions, quantifiers) poll the query's
// limits (query_limit_checks.h): a cancelled or timed-out query stops inside a long expression
// with "expression evaluation interrupted".
#pragma once

#include <cstdint>
#include <string>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/expr.h"

namespace zelkra::query::exec {

inline constexpr uint32_t kMaxEvaluationDepth = 512;

// Lists, maps and paths that expressions build nest at most this many levels: a list literal,
// map literal or comprehension that would nest deeper fails with "value nesting exceeds the
// limit of 512". Destroying, comparing, hashing, printing and converting values recurse over
// their nesting, so this one bound keeps all of them within the stack (reduce() could otherwise
// wrap a list in itself once per element of a long list).
inline constexpr uint32_t kMaxValueNesting = 512;

// Whether `value` holds lists, maps or paths nested more than `limit` levels deep (a scalar is
// level 0, a flat list level 1). Walks with its own stack and stops at the first level past
// `limit`.
bool nests_deeper_than(const RuntimeValue& value, uint32_t limit);

// Returns `container` when it nests at most kMaxValueNesting levels; throws plan::EvalError
// "value nesting exceeds the limit of 512" at `span` otherwise.
RuntimeValue bounded_container(RuntimeValue container, parser::Span span);

// Throws plan::EvalError.
RuntimeValue evaluate(const parser::Expr& expr, const Row& row, const Params& params);

// The property `key` of a map, node or relationship as `target.key` evaluates it, where it lives
// in `target`; "_id" of a node or relationship gives its identity text. Null (in `scratch`) when
// absent or when `target` is of another kind. Never throws.
const RuntimeValue& property_value(const RuntimeValue& target, const std::string& key,
                                   RuntimeValue& scratch);

// The same value without a copy where it already exists: a binding of the row, a parameter or a
// property of either is returned where it lives (valid while the row and the parameters are);
// any other expression is evaluated into `scratch`, which the result then refers to. Throws
// plan::EvalError.
const RuntimeValue& evaluate_in_place(const parser::Expr& expr, const Row& row,
                                      const Params& params, RuntimeValue& scratch);

}  // namespace zelkra::query::exec
