#include "zelkra/query/expr/range_function.h"

#include <optional>
#include <string>

#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

using plan::EvalError;

// An Integer argument, none for Null; "range() expects an integer, got {}" otherwise.
std::optional<int64_t> range_integer(const RuntimeValue& v, parser::Span span) {
  if (v.is_null()) return std::nullopt;
  if (const int64_t* i = v.get_if<int64_t>()) return *i;
  throw EvalError("range() expects an integer, got " + std::string(v.type_name()), span);
}

}  // namespace

RuntimeValue range_function(const std::vector<RuntimeValue>& args, parser::Span span) {
  if (args.size() != 2 && args.size() != 3) {
    throw EvalError("range(start, end[, step]) expects two or three integers", span);
  }
  const std::optional<int64_t> start = range_integer(args[0], span);
  const std::optional<int64_t> end = range_integer(args[1], span);
  if (!start || !end) return RuntimeValue::null();
  int64_t step = 1;
  if (args.size() == 3) {
    const std::optional<int64_t> given = range_integer(args[2], span);
    if (!given) return RuntimeValue::null();
    if (*given == 0) throw EvalError("range(): step must be non-zero", span);
    step = *given;
  }
  // A start beyond the end in the step's direction gives no element. The quotient alone does
  // not show it when the distance is shorter than one step: range(10, 0, 20) has quotient 0.
  const bool empty = step > 0 ? *start > *end : *start < *end;
  const __int128 quotient = (static_cast<__int128>(*end) - *start) / step;
  const __int128 count = empty ? 0 : quotient + 1;  // at most 2^64
  if (const std::optional<uint64_t> cap = installed_row_cap();
      cap && count > static_cast<__int128>(*cap)) {
    const auto high = static_cast<uint64_t>(count >> 64);
    const auto low = static_cast<uint64_t>(count);
    // count is at most 2^64, written exactly.
    const std::string count_text = high ? "18446744073709551616" : std::to_string(low);
    throw EvalError("range() of " + count_text + " items exceeds the configured row cap of " +
                        std::to_string(*cap) + "; use a smaller range or batch the work",
                    span);
  }
  RuntimeValue::List items;
  // Below the cap the count is known to fit; without a cap the list grows as built, so a
  // huge range fails through the memory guard of the executor rather than one vast request.
  if (installed_row_cap()) items.reserve(static_cast<size_t>(count));
  for (__int128 i = 0; i < count; ++i) {
    if (i % 1024 == 0) check_evaluation_interrupted(span);
    // start + i * step stays within [start, end] for i < count, so it never overflows.
    const __int128 value = static_cast<__int128>(*start) + i * step;
    items.push_back(RuntimeValue::integer(static_cast<int64_t>(value)));
  }
  return RuntimeValue::list(std::move(items));
}

}  // namespace zelkra::query::exec
