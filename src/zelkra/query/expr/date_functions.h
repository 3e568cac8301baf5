// The calendar functions date(), datetime(), localdatetime() and timestamp(), and the text
// readers behind them. Dates are days since 1970-01-01, DateTimes microseconds since the epoch
// in UTC; every text read is converted to UTC, and localdatetime is datetime (no local zone).
//
// A date text is YYYY-MM-DD. A datetime text is tried as, in order: RFC 3339 with an offset
// (optional fraction, truncated to microseconds; second 60 is the first instant of the next
// minute), YYYY-MM-DDThh:mm:ss and YYYY-MM-DD hh:mm:ss as UTC, then a date alone at midnight
// UTC. A fraction is read only together with an offset.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/span.h"

namespace zelkra::query::exec {

// Throw plan::EvalError "date(): could not parse `{}` as YYYY-MM-DD" and
// "datetime(): could not parse `{}` as an ISO-8601 datetime".
int32_t parse_date(std::string_view text, parser::Span span);
int64_t parse_datetime(std::string_view text, parser::Span span);

// The wall clock in microseconds since the epoch, UTC, truncated; 0 before 1970.
int64_t now_micros();

RuntimeValue date_function(const std::vector<RuntimeValue>& args, parser::Span span);
// `name` is "datetime" or "localdatetime", as called.
RuntimeValue datetime_function(std::string_view name, const std::vector<RuntimeValue>& args,
                               parser::Span span);
RuntimeValue timestamp_function(const std::vector<RuntimeValue>& args, parser::Span span);

}  // namespace zelkra::query::exec
