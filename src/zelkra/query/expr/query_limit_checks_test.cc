/*
 * Tests the limit checks by installing limits in scopes and watching which error, if any, comes
 * out. Some cases call the checks directly, others evaluate expressions whose loops poll them, and
 * the rest cover how errors are converted and how a call's limits are chosen. Scopes are closed by
 * their blocks, so the order of declarations and braces decides which limits each expectation
 * sees.
 */
#include "zelkra/query/expr/query_limit_checks.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/testing/test_runtime_values.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::query::exec {
namespace {

using plan::EvalError;
using plan::EvalErrorKind;
using plan::ExecError;
using storage::QueryLimits;
using storage::QueryLimitsScope;
using Clock = std::chrono::steady_clock;

constexpr const char* kTimeout = "query exceeded the configured timeout";
// Expected from ExecError and StorageError alike, so a test that needs to tell them apart must
// also check the exception type.
constexpr const char* kCancelled = "query cancelled by administrator";

// The flag is set from the start, so the first check under these limits throws.
QueryLimits cancelled_limits() {
  QueryLimits limits;
  limits.cancel = std::make_shared<std::atomic<bool>>(true);
  return limits;
}

QueryLimits past_deadline() {
  QueryLimits limits;
  // A full second back, so the deadline has passed at the first check without any waiting.
  limits.deadline = Clock::now() - std::chrono::seconds(1);
  return limits;
}

QueryLimits with_cap(uint64_t cap) {
  QueryLimits limits;
  limits.row_cap = cap;
  return limits;
}

// What a query step ends with: its value, or the ExecError text.
std::string run_expression(const char* text) {
  // Parsed outside the try block, so only failures of the evaluation are turned into text.
  const parser::Expr expr = testing::parse_expression(text);
  try {
    // run_query_step converts an EvalError into the ExecError caught below, so the expected
    // strings are the texts a query would end with.
    return run_query_step([&] { return testing::describe(evaluate(expr, {}, {})); });
  } catch (const ExecError& e) {
    return e.text();
  }
}

TEST(QueryLimitChecks, NothingInstalledOrNothingSetPasses) {
  EXPECT_EQ(storage::installed_query_limits(), nullptr);
  check_query_limits();
  check_row_count(std::numeric_limits<uint64_t>::max());
  // Limits are installed now but hold no flag, deadline or cap, a different path through the
  // checks from the null pointer above.
  QueryLimitsScope empty{QueryLimits{}};
  check_query_limits();
  check_row_count(std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(storage::installed_query_limits()->is_interrupted());
}

TEST(QueryLimitChecks, CancelBeatsDeadlineAndADeadlineOfNowHasPassed) {
  // Both conditions hold at once, so the message shows which is tested first.
  QueryLimits both = past_deadline();
  both.cancel = cancelled_limits().cancel;
  {
    QueryLimitsScope scope(both);
    EXPECT_THROW_MESSAGE(check_query_limits(), ExecError, kCancelled);
    EXPECT_THROW_MESSAGE(both.check_cancel_and_deadline(), core::StorageError, kCancelled);
  }
  {
    QueryLimitsScope scope(past_deadline());
    EXPECT_THROW_MESSAGE(check_query_limits(), ExecError, kTimeout);
  }
  const Clock::time_point now = Clock::now();
  QueryLimits at_now;
  at_now.deadline = now;
  EXPECT_TRUE(at_now.deadline_passed(now));
  // One clock tick before the deadline is still in time, which pins the boundary exactly.
  EXPECT_FALSE(at_now.deadline_passed(now - Clock::duration(1)));
  // The flag is shared: setting it later reaches every holder.
  QueryLimits shared;
  shared.cancel = std::make_shared<std::atomic<bool>>(false);
  // The scope gets its own copy of the limits, but the copy points to the same atomic flag.
  QueryLimitsScope scope(shared);
  check_query_limits();
  shared.cancel->store(true);
  EXPECT_THROW_MESSAGE(check_query_limits(), ExecError, kCancelled);
}

TEST(QueryLimitChecks, NestedScopesRestore) {
  {
    QueryLimitsScope outer(with_cap(10));
    EXPECT_EQ(installed_row_cap(), 10u);
    {
      QueryLimitsScope inner(cancelled_limits());
      // A plain scope replaces the limits as a whole, so the outer cap of 10 is hidden, not
      // merged.
      EXPECT_EQ(installed_row_cap(), std::nullopt);
      EXPECT_THROW_MESSAGE(check_query_limits(), ExecError, kCancelled);
      {
        // A row cap keeps the flag of the limits it nests in.
        RowCapScope cap(3);
        EXPECT_EQ(installed_row_cap(), 3u);
        EXPECT_THROW_MESSAGE(check_query_limits(), ExecError, kCancelled);
      }
      // An empty cap installs nothing, so the cancelled limits without a cap remain visible.
      RowCapScope no_cap(std::nullopt);
      EXPECT_EQ(installed_row_cap(), std::nullopt);
    }
    EXPECT_EQ(installed_row_cap(), 10u);
    // Passes only because the cancelled limits went away with the inner block.
    check_query_limits();
  }
  EXPECT_EQ(storage::installed_query_limits(), nullptr);
}

TEST(QueryLimitChecks, RowCap) {
  QueryLimitsScope scope(with_cap(12));
  // A count equal to the cap is allowed; 13 is the first to fail.
  check_row_count(12);
  EXPECT_THROW_MESSAGE(check_row_count(13), ExecError,
                       "query exceeded the configured row cap of 12");
  check_cross_product(3, 4);
  {
    // The same 12 rows that passed under the cap of 12 fail under 11, before any row exists.
    RowCapScope eleven(11);
    EXPECT_THROW_MESSAGE(check_cross_product(3, 4), ExecError,
                         "query exceeded the configured row cap of 11");
  }
  // The product of 2^64 - 1 and 2 saturates at 2^64 - 1, one above this cap. With a cap of 2^64 -
  // 1 the saturated value would pass.
  RowCapScope near_max(std::numeric_limits<uint64_t>::max() - 1);
  EXPECT_THROW_MESSAGE(check_cross_product(std::numeric_limits<uint64_t>::max(), 2), ExecError,
                       "query exceeded the configured row cap of 18446744073709551614");
}

TEST(QueryLimitChecks, LoopsCheckEvery1024Items) {
  // An UNWIND under a cap of 1,000 that would produce 5,000 rows stops at its 1,024th row.
  QueryLimitsScope scope(with_cap(1000));
  LoopLimitCheck loop;
  uint64_t produced = 0;
  // The check before item 0 sees a count of 0 and passes. The next one, before item 1024, sees
  // 1024 > 1000 and throws before the local counter moves, so that counter stays at 1024.
  try {
    for (int i = 0; i < 5000; ++i) {
      loop.before_item();
      ++produced;
    }
    ADD_FAILURE() << "no error";
  } catch (const ExecError& e) {
    EXPECT_STREQ(e.what(), "query exceeded the configured row cap of 1000");
  }
  EXPECT_EQ(produced, 1024u);

  // The check before item 0 sees cancellation.
  QueryLimitsScope cancelled(cancelled_limits());
  // Needs a new counter: its first item is number 0, which is checked at once.
  LoopLimitCheck first;
  EXPECT_THROW_MESSAGE(first.before_item(), ExecError, kCancelled);
}

TEST(QueryLimitChecks, RangeHonoursTheCapAndInterruption) {
  {
    QueryLimitsScope scope(with_cap(4));
    EXPECT_EQ(run_expression("range(0, 3)"), "[0, 1, 2, 3]");
  }
  {
    QueryLimitsScope scope(with_cap(3));
    // The call is 11 characters long and the span is 7 to 18, so offsets here start at 7 for the
    // first character of the expression.
    EXPECT_EQ(run_expression("range(0, 3)"),
              "EvalError: range() of 4 items exceeds the configured row cap of 3; use a smaller "
              "range or batch the work at [7..18)");
    // This range covers every int64_t, 2^64 items, one more than uint64_t can hold. The message
    // must show the true count, not one wrapped to 0.
    EXPECT_EQ(run_expression("range(-9223372036854775807 - 1, 9223372036854775807)"),
              "EvalError: range() of 18446744073709551616 items exceeds the configured row cap "
              "of 3; use a smaller range or batch the work at [7..59)");
    // Counting down from 0 never reaches 3, so the range is empty and the cap doesn't matter.
    EXPECT_EQ(run_expression("range(0, 3, -1)"), "[]");
  }
  {
    QueryLimitsScope scope(cancelled_limits());
    EXPECT_EQ(run_expression("range(0, 3)"), kCancelled);
    EXPECT_EQ(run_expression("range(3, 0)"), "[]");  // no element: no check
  }
  {
    QueryLimitsScope scope(past_deadline());
    EXPECT_EQ(run_expression("range(0, 3)"), kTimeout);
    try {
      // Called without run_query_step, so the EvalError arrives unconverted and its kind can be
      // checked.
      evaluate(testing::parse_expression("range(0, 3)"), {}, {});
      ADD_FAILURE() << "no error";
    } catch (const EvalError& e) {
      EXPECT_EQ(e.message(), "expression evaluation interrupted");
      EXPECT_EQ(e.kind(), EvalErrorKind::Timeout);
    }
  }
}

// The loops of an expression poll the limits from their first step on; a loop over nothing, or
// over a list made without a loop, never checks.
TEST(QueryLimitChecks, ExpressionLoopsStopWhenInterrupted) {
  struct Case {
    const char* expression;
    const char* value;
  };
  const Case cases[] = {
      {"reduce(a = 0, x IN [1, 2, 3] | a + x)", "6"},
      {"[x IN [1, 2, 3] WHERE x > 1 | x * 2]", "[4, 6]"},
      {"any(x IN [1, 2] WHERE x = 2)", "true"},
      {"none(x IN [1, 2] WHERE x = 3)", "true"},
      {"replace('abab', 'b', 'c')", "'acac'"},
      {"replace('ab', '', '-')", "'-a-b-'"},
      {"split('a,b', ',')", "['a', 'b']"},
      {"split('ab', '')", "['a', 'b']"},
  };
  for (const Case& c : cases) {
    // Run first without limits, to show that the expression is valid and that the later failures
    // come from the interruption alone.
    EXPECT_EQ(run_expression(c.expression), c.value) << c.expression;
    {
      QueryLimitsScope scope(cancelled_limits());
      EXPECT_EQ(run_expression(c.expression), kCancelled) << c.expression;
    }
    QueryLimitsScope scope(past_deadline());
    EXPECT_EQ(run_expression(c.expression), kTimeout) << c.expression;
  }
  QueryLimitsScope scope(cancelled_limits());
  // Cancelled limits are in force, yet both expressions give their values: the first loops over
  // nothing, the second has no loop.
  EXPECT_EQ(run_expression("reduce(a = 0, x IN [] | a + x)"), "0");
  EXPECT_EQ(run_expression("size([1, 2, 3])"), "3");
}

TEST(ExecErrorConversion, EvalStorageAndMemoryFailures) {
  // These two kinds keep their message, span and kind through the conversion.
  for (EvalErrorKind kind : {EvalErrorKind::General, EvalErrorKind::Unsupported}) {
    const ExecError e = into_query_error(EvalError("m", {2, 5}, kind));
    const auto* eval = std::get_if<EvalError>(&e.error());
    ASSERT_NE(eval, nullptr);
    EXPECT_EQ(eval->message(), "m");
    EXPECT_EQ(eval->span(), (parser::Span{2, 5}));
    EXPECT_EQ(eval->kind(), kind);
    EXPECT_STREQ(e.what(), "EvalError: m at [2..5)");
  }
  // The interruption kinds instead become the query's own timeout and cancellation errors, and the
  // message "m" is dropped.
  EXPECT_STREQ(into_query_error(EvalError("m", {}, EvalErrorKind::Timeout)).what(), kTimeout);
  EXPECT_STREQ(into_query_error(EvalError("m", {}, EvalErrorKind::Cancelled)).what(), kCancelled);

  // A storage read past its deadline is a timeout; a cancelled one stays a storage error.
  EXPECT_STREQ(exec_error_from_storage(core::StorageError::timeout()).what(), kTimeout);
  EXPECT_STREQ(exec_error_from_storage(core::StorageError::cancelled()).what(),
               "storage: query cancelled by administrator");

  EXPECT_THROW_MESSAGE(run_query_step([]() -> int { throw std::bad_alloc(); }), ExecError,
                       "runtime: query ran out of memory");
  EXPECT_THROW_MESSAGE(run_query_step([] {
                         RuntimeValue::List items;
                         // A reservation no machine can meet must end in the same out-of-memory
                         // error as the bad_alloc above.
                         items.reserve(std::numeric_limits<size_t>::max() / 2);
                       }),
                       ExecError, "runtime: query ran out of memory");
  // A step that succeeds hands its value through unchanged.
  EXPECT_EQ(run_query_step([] { return 7; }), 7);
}

// Sets an environment variable for one block. The destructor removes it instead of restoring an
// earlier value, so two objects for the same name must not nest. Only the name's pointer is kept,
// so the string must outlive the object, as a literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(QueryLimitChecks, LimitsOfACallComeFromOptionsThenSettings) {
  const Clock::time_point now = Clock::now();
  // Expects both variables to be unset in the environment the tests run in, and no limits to be
  // installed.
  QueryLimits defaults = query_limits_for_call({}, now);
  EXPECT_EQ(defaults.row_cap, kDefaultQueryRowCap);
  EXPECT_FALSE(defaults.deadline);
  EXPECT_FALSE(defaults.cancel);
  {
    ScopedEnv cap("ZELKRA_QUERY_ROW_CAP", "5");
    ScopedEnv timeout("ZELKRA_QUERY_TIMEOUT_MS", "250");
    const QueryLimits from_env = query_limits_for_call({}, now);
    EXPECT_EQ(from_env.row_cap, 5u);
    EXPECT_EQ(from_env.deadline, now + std::chrono::milliseconds(250));
    // Options win over the settings: 7 over the 5 and a timeout of 0 over the 250 ms.
    const QueryLimits per_call = query_limits_for_call({7, std::chrono::milliseconds(0)}, now);
    EXPECT_EQ(per_call.row_cap, 7u);
    EXPECT_EQ(per_call.deadline, now);  // zero: already passed
    EXPECT_TRUE(per_call.deadline_passed(now));
    // The cap is left out, only the timeout is given. Adding it to now would overflow the clock,
    // so the deadline stops at the clock's maximum.
    const QueryLimits huge = query_limits_for_call({{}, std::chrono::milliseconds::max()}, now);
    EXPECT_EQ(huge.deadline, Clock::time_point::max());
  }
  {
    ScopedEnv bad("ZELKRA_QUERY_ROW_CAP", "lots");
    // A malformed setting is an error and does not fall back to the default cap.
    EXPECT_THROW(query_limits_for_call({}, now), core::StorageError);
  }
  // A query inside another keeps its caller's cancellation flag.
  QueryLimitsScope outer(cancelled_limits());
  const QueryLimits inner = query_limits_for_call({}, now);
  // Compares the shared pointers, so it proves that both hold the same flag, not just equal
  // values.
  EXPECT_EQ(inner.cancel, storage::installed_query_limits()->cancel);
}

}  // namespace
}  // namespace zelkra::query::exec
