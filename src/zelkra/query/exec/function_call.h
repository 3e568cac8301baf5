// call_function: the built-in function table behind the FunctionCall expression. The name
// arrives lower-cased with its dotted parts joined by "."; the arguments are evaluated.
//
// This build has `coalesce` and `range`; any other name fails with
// "function `{}` is not supported in v0" (EvalError of kind Unsupported).
//
// range(start, end[, step]) holds its element count to the row cap in force before it
// allocates anything, and looks at cancellation and the deadline every 1024 elements
// ("expression evaluation interrupted", kind Cancelled or Timeout).
#pragma once

#include <string_view>
#include <vector>

#include "zelkra/query/exec/runtime_value.h"
#include "zelkra/query/parser/span.h"

namespace zelkra::query::exec {

// Throws plan::EvalError.
RuntimeValue call_function(std::string_view name, std::vector<RuntimeValue> args,
                           parser::Span span);

}  // namespace zelkra::query::exec
