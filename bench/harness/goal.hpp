// How a benchmark prints a figure's goal beside it.

#ifndef IDIOMS_BENCH_HARNESS_GOAL_HPP
#define IDIOMS_BENCH_HARNESS_GOAL_HPP

#include <sstream>
#include <string>

namespace idioms::bench {

// "   goal <= GOAL: met" (or MISSED), to print beside a figure whose goal
// is an upper bound. A missed goal is reported, never a failure.
inline std::string goalAtMost(double value, double goal) {
  std::ostringstream text;
  text << "   goal <= " << goal << (value <= goal ? ": met" : ": MISSED");
  return text.str();
}

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_HARNESS_GOAL_HPP
