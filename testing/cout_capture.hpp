// Takes over std::cout for the length of a scope: to collect what code under
// test writes there, or to send it to a buffer of the caller's.

#ifndef IDIOMS_TESTING_COUT_CAPTURE_HPP
#define IDIOMS_TESTING_COUT_CAPTURE_HPP

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

namespace idioms_testing {

// Points std::cout at `buffer`, which the caller owns and which must outlive
// it, and puts the original buffer back when destroyed, however the scope
// ends.
class CoutRedirect {
 public:
  explicit CoutRedirect(std::streambuf* buffer)
      : saved_(std::cout.rdbuf(buffer)) {}
  CoutRedirect(const CoutRedirect&) = delete;
  CoutRedirect& operator=(const CoutRedirect&) = delete;
  CoutRedirect(CoutRedirect&&) = delete;
  CoutRedirect& operator=(CoutRedirect&&) = delete;
  ~CoutRedirect() { std::cout.rdbuf(saved_); }

 private:
  std::streambuf* saved_;
};

// Collects everything written to std::cout while it lives into a string.
class CoutCapture {
 public:
  CoutCapture() = default;

  // Returns all that was written so far.
  [[nodiscard]] std::string text() const { return captured_.str(); }

 private:
  std::ostringstream captured_;
  // Declared after the string it points std::cout at, so that std::cout
  // gets its own buffer back before that string goes.
  CoutRedirect redirect_{captured_.rdbuf()};
};

}  // namespace idioms_testing

#endif  // IDIOMS_TESTING_COUT_CAPTURE_HPP
