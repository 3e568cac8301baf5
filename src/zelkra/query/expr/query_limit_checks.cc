/*
 * Turns the limits installed for the current thread into exceptions, and builds the limits that
 * nested scopes and new queries run under. The row, loop and cross-product checks end in one cap
 * comparison, so they share its boundary. Installed limits are looked up afresh at each check, so
 * a scope opened or closed in between takes effect at the next one.
 */
#include "zelkra/query/expr/query_limit_checks.h"

#include <limits>

#include "zelkra/core/runtime/env_settings.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {

using plan::EvalError;
using plan::EvalErrorKind;
using plan::ExecError;

std::optional<uint64_t> installed_row_cap() {
  const storage::QueryLimits* limits = storage::installed_query_limits();
  return limits ? limits->row_cap : std::nullopt;
}

void check_query_limits() {
  const storage::QueryLimits* limits = storage::installed_query_limits();
  if (limits == nullptr) return;
  if (limits->cancelled()) throw ExecError::cancelled();
  if (limits->deadline_passed()) throw ExecError::timeout();
}

void check_evaluation_interrupted(parser::Span span) {
  const storage::QueryLimits* limits = storage::installed_query_limits();
  if (limits == nullptr) return;
  if (limits->cancelled()) {
    throw EvalError("expression evaluation interrupted", span, EvalErrorKind::Cancelled);
  }
  if (limits->deadline_passed()) {
    throw EvalError("expression evaluation interrupted", span, EvalErrorKind::Timeout);
  }
}

void check_row_count(uint64_t count) {
  const std::optional<uint64_t> cap = installed_row_cap();
  if (cap && count > *cap) throw ExecError::row_cap_exceeded(*cap);
}

void check_cross_product(uint64_t left, uint64_t right) {
  uint64_t product = 0;
  // Without saturation, 2^32 by 2^32 rows would wrap to 0 and pass any cap.
  if (__builtin_mul_overflow(left, right, &product)) product = std::numeric_limits<uint64_t>::max();
  check_row_count(product);
}

void LoopLimitCheck::check_now() const {
  check_query_limits();
  check_row_count(produced_);
}

RowCapScope::RowCapScope(std::optional<uint64_t> cap) {
  // Leaves scope_ empty, so the limits already in force stay as they are.
  if (!cap) return;
  const storage::QueryLimits* outer = storage::installed_query_limits();
  storage::QueryLimits limits = outer ? *outer : storage::QueryLimits{};
  // Replaces the outer cap even when the new one is larger.
  limits.row_cap = cap;
  scope_.emplace(std::move(limits));
}

storage::QueryLimits query_limits_for_call(const QueryLimitOptions& options,
                                           std::chrono::steady_clock::time_point now) {
  storage::QueryLimits limits;
  const storage::QueryLimits* outer = storage::installed_query_limits();
  // The outer row cap is not taken over: the new query gets its own from the options or the
  // setting.
  if (outer) {
    limits.cancel = outer->cancel;
    limits.deadline = outer->deadline;
  }
  limits.row_cap = options.row_cap
                       ? *options.row_cap
                       : core::env_positive_u64("ZELKRA_QUERY_ROW_CAP", kDefaultQueryRowCap);
  std::optional<std::chrono::milliseconds> timeout = options.timeout;
  if (!timeout) {
    // The fallback 0 can only mean that the variable is unset, as a set one must be positive.
    const uint64_t ms = core::env_positive_u64("ZELKRA_QUERY_TIMEOUT_MS", 0);
    if (ms != 0) timeout = std::chrono::milliseconds(ms);
  }
  // A timeout replaces an inherited deadline, even an earlier one.
  if (timeout) {
    // A timeout of zero or less has passed already; an absurd one saturates the clock.
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::time_point::max() - now);
    if (*timeout <= std::chrono::milliseconds(0)) {
      limits.deadline = now;
    } else if (*timeout >= room) {
      limits.deadline = std::chrono::steady_clock::time_point::max();
    } else {
      // The timeout is below the room left on the clock, so this sum can't overflow.
      limits.deadline = now + *timeout;
    }
  }
  return limits;
}

}  // namespace zelkra::query::exec
