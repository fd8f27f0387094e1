// A GoogleTest check of an exception's type and message in one line, for the
// tests that would otherwise write out a try/catch to read what() back.

#ifndef IDIOMS_TESTING_EXPECT_THROW_HPP
#define IDIOMS_TESTING_EXPECT_THROW_HPP

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace idioms_testing {

// Returns the message of the exception being handled, for a report: what()
// of a std::exception, a fixed text for anything else. Call it only inside
// a catch block.
inline std::string currentExceptionMessage() {
  try {
    throw;
  } catch (const std::exception& error) {
    return std::string("an exception saying \"") + error.what() + "\"";
  } catch (...) {
    return "an exception that is no std::exception";
  }
}

// Succeeds when `actual`, the message of a caught exception, is `expected`.
inline ::testing::AssertionResult messageIs(const std::string& actual,
                                            const std::string& expected) {
  if (actual == expected) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "it threw the expected type saying \"" << actual
         << "\" instead of \"" << expected << "\"";
}

}  // namespace idioms_testing

// Expects `statement` to throw an exception of type `exception` (or derived
// from it) whose what() is exactly `message`; the failure says what it threw
// instead, or that it threw nothing. Like EXPECT_THROW, a non-fatal check:
// the test goes on. A statement that holds commas goes in parentheses. A
// macro, as GoogleTest's own checks are: it takes a statement, and its
// failure names the line of the test that made the check.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define IDIOMS_EXPECT_THROW_MSG(statement, exception, message)             \
  EXPECT_TRUE(([&]() -> ::testing::AssertionResult {                       \
    try {                                                                  \
      statement;                                                           \
    } catch (const exception& idioms_thrown) {                             \
      return ::idioms_testing::messageIs(idioms_thrown.what(), message);   \
    } catch (...) {                                                        \
      return ::testing::AssertionFailure()                                 \
             << "it threw " << ::idioms_testing::currentExceptionMessage() \
             << ", not a " #exception;                                     \
    }                                                                      \
    return ::testing::AssertionFailure() << "it threw nothing";            \
  }()))                                                                    \
      << "statement: " #statement

#endif  // IDIOMS_TESTING_EXPECT_THROW_HPP
