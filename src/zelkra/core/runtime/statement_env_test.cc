/*
 * Checks that a scope fixes the ZELKRA_ variables for its own thread, by changing them with setenv
 * while it is open and reading them through env_value(). The steps build on each other's
 * environment changes, so their order matters.
 */
#include "zelkra/core/runtime/statement_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace zelkra::core {
namespace {

constexpr const char* kStatementVar = "ZELKRA_TEST_STATEMENT_ENV";

// Returns a string of its own, since env_value()'s pointer may not outlive the scope.
std::string statement_value_or_unset(const char* name) {
  const char* value = env_value(name);
  return value == nullptr ? "<unset>" : value;
}

TEST(StatementEnv, AScopeReadsTheVariablesAsTheyWereWhenItBegan) {
  ::setenv(kStatementVar, "first", 1);
  ::unsetenv("ZELKRA_TEST_STATEMENT_ENV_UNSET");
  {
    const StatementEnvScope scope;
    ::setenv(kStatementVar, "changed", 1);
    ::setenv("ZELKRA_TEST_STATEMENT_ENV_UNSET", "late", 1);
    EXPECT_EQ(statement_value_or_unset(kStatementVar), "first");
    // A name missing from the copy reads as unset; there is no fallback to getenv.
    EXPECT_EQ(statement_value_or_unset("ZELKRA_TEST_STATEMENT_ENV_UNSET"), "<unset>");
    // A name that is a prefix of a copied one is not found by it.
    const std::string prefix(kStatementVar, std::strlen(kStatementVar) - 4);
    EXPECT_EQ(statement_value_or_unset(prefix.c_str()), "<unset>");
    {
      const StatementEnvScope inner;
      EXPECT_EQ(statement_value_or_unset(kStatementVar), "first");
    }
    // The inner scope's end must leave the outer copy active, or this would read "changed".
    EXPECT_EQ(statement_value_or_unset(kStatementVar), "first");
    // Other names, and other threads, read the environment itself.
    EXPECT_STREQ(env_value("HOME"), std::getenv("HOME"));
    std::string seen;
    // The copy is thread-local, so the new thread has no active one.
    std::thread([&] { seen = statement_value_or_unset(kStatementVar); }).join();
    EXPECT_EQ(seen, "changed");
  }
  EXPECT_EQ(statement_value_or_unset(kStatementVar), "changed");
  {
    const StatementEnvScope next;
    EXPECT_EQ(statement_value_or_unset(kStatementVar), "changed");
    EXPECT_EQ(statement_value_or_unset("ZELKRA_TEST_STATEMENT_ENV_UNSET"), "late");
  }
  ::unsetenv(kStatementVar);
  ::unsetenv("ZELKRA_TEST_STATEMENT_ENV_UNSET");
}

}  // namespace
}  // namespace zelkra::core
