// The first broken invariant of one fuzzed run, kept as text: a fuzz target
// traps on it, and a regression test shows it as its failure message.

#ifndef IDIOMS_FUZZ_VIOLATIONS_HPP
#define IDIOMS_FUZZ_VIOLATIONS_HPP

#include <cstdio>
#include <string>
#include <utility>

namespace fuzzing {

class Violations {
 public:
  // Records `what` unless an earlier check broke: the first one is the
  // cause, the rest mostly its echoes.
  void expect(bool holds, const char* what) {
    if (!holds && first_.empty()) {
      first_ = what;
    }
  }
  void expect(bool holds, const std::string& what) {
    expect(holds, what.c_str());
  }

  [[nodiscard]] bool any() const noexcept { return !first_.empty(); }
  [[nodiscard]] std::string first() && { return std::move(first_); }

 private:
  std::string first_;
};

// What a fuzz target does with a run's verdict: nothing when it held, and
// otherwise a message and a trap, which libFuzzer reports as a crash and
// keeps the input of.
inline void trapOn(const std::string& violation) {
  if (!violation.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", violation.c_str());
    __builtin_trap();
  }
}

}  // namespace fuzzing

#endif  // IDIOMS_FUZZ_VIOLATIONS_HPP
