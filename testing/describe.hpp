// Text that names a test case: a GoogleTest name made from a hyphenated one,
// and a command line shown for SCOPED_TRACE.

#ifndef IDIOMS_TESTING_DESCRIBE_HPP
#define IDIOMS_TESTING_DESCRIBE_HPP

#include <string>
#include <string_view>

namespace idioms_testing {

// Turns "full-jitter" into "FullJitter", for test names: each letter after a
// hyphen (and the first) in capitals, the hyphens left out. Expects lower
// case letters and digits between the hyphens.
inline std::string camelCase(std::string_view name) {
  std::string result;
  bool upper = true;
  for (const char c : name) {
    if (c == '-') {
      upper = true;
    } else {
      result += upper ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    }
  }
  return result;
}

// Returns `arguments`, each in brackets after a space (" [--seed] [1]"), so
// that an empty argument and one with spaces show.
template <typename Arguments>
std::string shownArguments(const Arguments& arguments) {
  std::string text;
  for (const auto& argument : arguments) {
    text += " [" + std::string(argument) + "]";
  }
  return text;
}

}  // namespace idioms_testing

#endif  // IDIOMS_TESTING_DESCRIBE_HPP
