// The operators of Cypher expressions over runtime values. Every error is an EvalError of kind
// General with the span of the binary expression; kind mismatches in comparisons, Boolean
// connectives, `=~` and the unary operators give Null instead.
//
// Integer `+ - *` and unary minus wrap (two's complement, through unsigned arithmetic);
// INT64_MIN / -1 and INT64_MIN % -1 have no representable result and are errors. `=~` runs the
// pattern with RE2 (linear time) and matches it against the whole left string: the pattern is
// compiled on its own, so no text in it can move the anchors.
#pragma once

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/expr.h"
#include "zelkra/query/parser/span.h"

namespace zelkra::query::exec {

using parser::BinaryOp;
using parser::Span;
using parser::UnaryOp;

// The sixteen binary operators, both operands already evaluated.
RuntimeValue apply_binary_op(BinaryOp op, const RuntimeValue& left, const RuntimeValue& right,
                             Span span);
// NOT and unary minus; Null stays Null, other kinds give Null.
RuntimeValue apply_unary_op(UnaryOp op, const RuntimeValue& operand);

// One function per arithmetic operator and for `=~`; neither operand is Null.
RuntimeValue add_values(const RuntimeValue& left, const RuntimeValue& right, Span span);
RuntimeValue sub_values(const RuntimeValue& left, const RuntimeValue& right, Span span);
RuntimeValue mul_values(const RuntimeValue& left, const RuntimeValue& right, Span span);
RuntimeValue div_values(const RuntimeValue& left, const RuntimeValue& right, Span span);
RuntimeValue rem_values(const RuntimeValue& left, const RuntimeValue& right, Span span);
RuntimeValue pow_values(const RuntimeValue& left, const RuntimeValue& right, Span span);
RuntimeValue regex_match(const RuntimeValue& left, const RuntimeValue& right, Span span);

}  // namespace zelkra::query::exec
