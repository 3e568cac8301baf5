// range(start, end[, step]): the integers from start in steps of step, both bounds inclusive.
// The element count is held to the row cap in force before anything is allocated, and
// cancellation and the deadline are looked at every 1024 elements ("expression evaluation
// interrupted", kind Cancelled or Timeout). Building stops without error where the next
// value would leave the 64-bit range.
#pragma once

#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/span.h"

namespace zelkra::query::exec {

RuntimeValue range_function(const std::vector<RuntimeValue>& args, parser::Span span);

}  // namespace zelkra::query::exec
