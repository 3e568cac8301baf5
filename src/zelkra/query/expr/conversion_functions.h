// toBoolean, toFloat, toInteger and toString. A value that does not convert gives Null;
// toString of a value without a text form fails.
//
// toInteger truncates a Float toward zero; NaN, the infinities and every Float outside the
// 64-bit range give Null, as a String outside that range does (never a wrapped or clamped
// number).
#pragma once

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/span.h"

namespace zelkra::query::exec {

RuntimeValue to_boolean(const RuntimeValue& value);
RuntimeValue to_float(const RuntimeValue& value);
RuntimeValue to_integer(const RuntimeValue& value);
// Throws plan::EvalError "toString() expects a scalar value, got {}".
RuntimeValue to_string_value(const RuntimeValue& value, parser::Span span);

}  // namespace zelkra::query::exec
