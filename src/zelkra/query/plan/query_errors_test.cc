/*
 * Pins the exact error texts, since callers and users see them verbatim. Tables pair a built error
 * with its expected string, and the loops compare them through the accessors. Lower errors are
 * also checked for what() and fmt(), and for the parts they keep.
 */
#include "zelkra/query/plan/query_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace zelkra::query::plan {
namespace {

TEST(QueryErrors, LowerErrorTexts) {
  struct Case {
    LowerError error;
    std::string text;
  };
  // The edge cases matter most here: an empty message leaves two spaces before "at", a message's
  // quotes, newline and trailing space pass through untouched, and a span of 0 to 0 is still
  // printed. The last span ends at 2^64 - 1, so its offsets must print as unsigned 64-bit numbers.
  const Case cases[] = {
      {{"unknown variable `x`", {7, 8}, LowerErrorKind::BindingNotFound},
       "BindingNotFound: unknown variable `x` at [7..8)"},
      {{"binding `n` is already in scope", {0, 3}, LowerErrorKind::DoubleBinding},
       "DoubleBinding: binding `n` is already in scope at [0..3)"},
      {{"", {0, 42}, LowerErrorKind::UnsupportedFeature}, "UnsupportedFeature:  at [0..42)"},
      {{"CALL must be the first clause in a query", {0, 0}, LowerErrorKind::InvalidPattern},
       "InvalidPattern: CALL must be the first clause in a query at [0..0)"},
      {{"a \"quoted\"\nmessage ",
        {18446744073709551614ull, 18446744073709551615ull},
        LowerErrorKind::InvalidUnion},
       "InvalidUnion: a \"quoted\"\nmessage  at [18446744073709551614..18446744073709551615)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_STREQ(c.error.what(), c.text.c_str());
    // Starting from a non-empty string shows that fmt appends and does not overwrite.
    std::string sink = "> ";
    c.error.fmt(sink);
    EXPECT_EQ(sink, "> " + c.text);
  }
  const LowerError e("m", {3, 4}, LowerErrorKind::InvalidPattern);
  EXPECT_EQ(e.message(), "m");
  EXPECT_EQ(e.span(), (Span{3, 4}));
  EXPECT_EQ(e.kind(), LowerErrorKind::InvalidPattern);
}

TEST(QueryErrors, ExecErrorTexts) {
  const EvalError eval("division by zero", {4, 9});
  EXPECT_EQ(eval.text(), "EvalError: division by zero at [4..9)");
  struct Case {
    ExecError error;
    std::string text;
  };
  // An EvalError keeps its own text inside an ExecError with no further prefix, unlike a storage
  // error. A cap of 0 is printed like any other number.
  const Case cases[] = {
      {ExecError(eval), "EvalError: division by zero at [4..9)"},
      {ExecError(core::StorageError::precondition("bad")),
       "storage: " + core::StorageError::precondition("bad").text()},
      {ExecError::runtime("boom"), "runtime: boom"},
      {ExecError::runtime(""), "runtime: "},
      {ExecError::constraint_violation("unique"), "constraint violation: unique"},
      {ExecError::timeout(), "query exceeded the configured timeout"},
      {ExecError::cancelled(), "query cancelled by administrator"},
      {ExecError::row_cap_exceeded(0), "query exceeded the configured row cap of 0"},
      {ExecError::row_cap_exceeded(1000000), "query exceeded the configured row cap of 1000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
  // The storage text is prefixed once, whatever it says itself.
  const ExecError storage(core::StorageError::invariant("x"));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(storage.text().rfind("storage: ", 0), 0u);
  // Searching from index 1 skips the prefix itself; any hit would be a second copy.
  EXPECT_EQ(storage.text().find("storage: ", 1), std::string::npos);
}

}  // namespace
}  // namespace zelkra::query::plan
