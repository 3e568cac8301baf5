// Test helper: runs a statement that must throw E and compares what() with the exact text.
#pragma once

#include <gtest/gtest.h>

#include <string>

// The statement runs inside a lambda called on the spot, whose AssertionResult feeds EXPECT_TRUE,
// so a mismatch is reported and the test goes on. The handler for E must stand before the one for
// std::exception, which would otherwise catch an E derived from it; classes derived from E match
// too. `text` is evaluated again when the messages differ, so it should have no side effects. A
// statement with a comma outside parentheses would split into extra macro arguments.
#define EXPECT_THROW_MESSAGE(statement, E, text)                                                 \
  EXPECT_TRUE([&]() -> ::testing::AssertionResult {                                              \
    try {                                                                                        \
      statement;                                                                                 \
    } catch (const E& zelkra_caught_) {                                                          \
      if (std::string(zelkra_caught_.what()) == std::string(text))                               \
        return ::testing::AssertionSuccess();                                                    \
      return ::testing::AssertionFailure()                                                       \
             << "message: \"" << zelkra_caught_.what() << "\"\n expected: \"" << (text) << "\""; \
    } catch (const std::exception& zelkra_other_) {                                              \
      return ::testing::AssertionFailure() << "other exception: " << zelkra_other_.what();       \
    }                                                                                            \
    return ::testing::AssertionFailure() << "nothing thrown";                                    \
  }())
