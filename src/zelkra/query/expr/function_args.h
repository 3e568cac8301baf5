// Argument helpers shared by the built-in function bodies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/span.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {

// The one argument of a one-argument function; "`{name}` expects exactly 1 argument" otherwise.
inline RuntimeValue& single_argument(std::string_view name, std::vector<RuntimeValue>& args,
                                     parser::Span span) {
  if (args.size() != 1) {
    throw plan::EvalError("`" + std::string(name) + "` expects exactly 1 argument", span);
  }
  return args[0];
}

}  // namespace zelkra::query::exec
