// What the property tests share: a seeded generator with the few draws they
// use, and the loop that plays many random cases, each from a seed of its
// own, so that a failure names the one seed that replays it.
//
// The first seed differs from run to run, so that every run of CI explores
// new cases; setting the test's environment variable to a seed that a
// failure printed plays that case alone.

#ifndef IDIOMS_RETRY_TESTS_PROPERTY_CASES_HPP
#define IDIOMS_RETRY_TESTS_PROPERTY_CASES_HPP

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <random>
#include <string>

namespace idioms_property {

// The draws of one case, all from one std::mt19937_64.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}

  // A uniform draw from [low, high].
  std::int64_t between(std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(engine_);
  }
  // True with the given chance, in percent.
  bool percent(int chance) { return between(0, 99) < chance; }
  // One of the `count` entries of `table`.
  template <class T, std::size_t count>
  const T& pick(const T (&table)[count]) {
    return table[static_cast<std::size_t>(
        between(0, static_cast<std::int64_t>(count) - 1))];
  }
  // A uniform double from [low, high).
  double real(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(engine_);
  }
  // An exponential draw with the given mean.
  double exponential(double mean) {
    return std::exponential_distribution<double>(1.0 / mean)(engine_);
  }
  std::uint64_t bits() { return engine_(); }

 private:
  std::mt19937_64 engine_;
};

// Plays `count` cases from seeds that follow one another, or the one case
// whose seed is in environment variable `replayVariable`. A case returns ""
// when it holds, or what went wrong (the inputs up to the failure), or
// throws; the first failure ends the test with its seed and how to replay
// it.
inline void playCases(const char* replayVariable, std::uint64_t count,
                      const std::function<std::string(std::uint64_t)>& play) {
  std::uint64_t first =
      std::random_device{}() ^
      static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
  // Read on the test's only thread.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (const char* replay = std::getenv(replayVariable)) {
    first = std::stoull(replay);
    count = 1;
  }
  for (std::uint64_t seed = first; seed != first + count; ++seed) {
    std::string failure;
    // What the code under test throws where it should not is a failure of
    // the case too, and must name its seed.
    try {
      failure = play(seed);
    } catch (const std::exception& error) {
      failure = std::string("threw: ") + error.what();
    }
    if (!failure.empty()) {
      FAIL() << "seed " << seed << " (" << replayVariable << "=" << seed
             << " replays it):\n"
             << failure;
    }
  }
}

}  // namespace idioms_property

#endif  // IDIOMS_RETRY_TESTS_PROPERTY_CASES_HPP
