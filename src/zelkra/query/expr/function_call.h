// call_function: the built-in function table behind the FunctionCall expression. The name
// arrives lower-cased with its dotted parts joined by "."; the arguments are evaluated.
//
// The table is matched on the name's length, then its bytes, with no allocation before a body
// runs. One-argument functions fail any other count with "`{}` expects exactly 1 argument";
// the rest check their own arguments. Any other name fails with
// "function `{}` is not supported in v0" (EvalError of kind Unsupported).
//
// Bodies: scalar_functions.h (graph, list, map, number), text_functions.h,
// conversion_functions.h, date_functions.h, vector_functions.h, bm25_function.h,
// range_function.h; coalesce, __path and __label_eq live here.
#pragma once

#include <string_view>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/span.h"

namespace zelkra::query::exec {

// Throws plan::EvalError.
RuntimeValue call_function(std::string_view name, std::vector<RuntimeValue> args,
                           parser::Span span);

}  // namespace zelkra::query::exec
