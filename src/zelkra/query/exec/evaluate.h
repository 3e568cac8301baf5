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

#include "zelkra/query/exec/runtime_value.h"
#include "zelkra/query/parser/expr.h"

namespace zelkra::query::exec {

inline constexpr uint32_t kMaxEvaluationDepth = 512;

// Throws plan::EvalError.
RuntimeValue evaluate(const parser::Expr& expr, const Row& row, const Params& params);

}  // namespace zelkra::query::exec
