// The interleavings explorer on the smallest races: it must reach the lost
// update of an unguarded read-then-write, never reach it once a mutex guards
// the pair, and stop on a scenario that does not replay the same way.

#include "testing/interleavings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "testing/interleaved_sync.hpp"

namespace {

using idioms_testing::Exploration;
using idioms_testing::exploreInterleavings;
using idioms_testing::InterleavedAtomic;
using idioms_testing::InterleavedMutex;
using idioms_testing::ThreadBodies;

constexpr std::uint64_t kMaxSchedules = 10'000;

struct Counter {
  InterleavedAtomic<int> value{0};
  InterleavedMutex mutex;

  void increment() {
    const int seen = value.load(std::memory_order_relaxed);
    value.store(seen + 1, std::memory_order_relaxed);
  }
};

// Explores `threads` threads that each run `body` on one counter, and
// returns the final values that the runs reached.
template <typename Body>
std::set<int> finalValues(int threads, Body body, Exploration& exploration) {
  std::unique_ptr<Counter> counter;
  std::set<int> values;
  exploration = exploreInterleavings(
      [&counter, &body, threads] {
        counter = std::make_unique<Counter>();
        ThreadBodies bodies;
        for (int thread = 0; thread < threads; ++thread) {
          bodies.emplace_back([&counter, &body] { body(*counter); });
        }
        return bodies;
      },
      [&counter, &values](const std::string& /*schedule*/) {
        values.insert(counter->value.load(std::memory_order_relaxed));
        return true;
      },
      kMaxSchedules);
  return values;
}

TEST(Interleavings, FindTheLostUpdate) {
  Exploration exploration;
  const std::set<int> values = finalValues(
      3, [](Counter& counter) { counter.increment(); }, exploration);
  EXPECT_TRUE(exploration.complete) << exploration.stoppedBecause;
  EXPECT_EQ(values, (std::set<int>{1, 2, 3}));
}

TEST(Interleavings, NeverLoseAnUpdateUnderTheMutex) {
  Exploration exploration;
  const std::set<int> values = finalValues(
      3,
      [](Counter& counter) {
        counter.mutex.lock();
        counter.increment();
        counter.mutex.unlock();
      },
      exploration);
  EXPECT_TRUE(exploration.complete) << exploration.stoppedBecause;
  EXPECT_EQ(values, (std::set<int>{3}));
  // Three threads take the mutex in any of 3! orders.
  EXPECT_EQ(exploration.schedules, 6U);
}

TEST(Interleavings, StopOnAScenarioThatDoesNotReplay) {
  // The second thread takes a step on the counter only in the first run, so
  // the replay of the second schedule ends before its choices do.
  int runs = 0;
  std::unique_ptr<Counter> counter;
  const Exploration exploration = exploreInterleavings(
      [&counter, &runs] {
        counter = std::make_unique<Counter>();
        const bool touches = runs++ == 0;
        return ThreadBodies{[&counter] { counter->increment(); },
                            [&counter, touches] {
                              if (touches) {
                                counter->increment();
                              }
                            }};
      },
      [](const std::string& /*schedule*/) { return true; }, kMaxSchedules);
  EXPECT_FALSE(exploration.complete);
  EXPECT_NE(exploration.stoppedBecause.find("replayed schedule"),
            std::string::npos)
      << exploration.stoppedBecause;
}

}  // namespace
