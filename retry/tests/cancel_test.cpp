// Tests of cancellation: sources without state, and callbacks on a cancel,
// from several threads (run under ThreadSanitizer by the tsan preset). The
// threads meet through promises and futures, never through sleeps.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "idioms/retry.hpp"

namespace {

using idioms::CancelCallback;
using idioms::CancelSource;
using idioms::CancelToken;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A class that owns a source and cancels it when it ends, moved as a class
// with a defaulted move constructor is.
struct Worker {
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  Worker(Worker&&) = default;
  Worker& operator=(Worker&&) = default;
  ~Worker() { stop.cancel(); }

  CancelSource stop;
};

TEST(CancelSource, MovedFromOneHasNoStateAndCancelsNothing) {
  CancelToken ofTheMovedState;
  int calls = 0;
  {
    Worker first;
    ofTheMovedState = first.stop.token();
    Worker second = std::move(first);
    // The moved-from source is what is under test.
    // NOLINTBEGIN(bugprone-use-after-move,hicpp-invalid-access-moved)
    const CancelToken ofNothing = first.stop.token();
    const CancelCallback never(ofNothing, [&calls] { ++calls; });
    first.stop.cancel();
    first.stop.cancel();
    EXPECT_FALSE(first.stop.cancelled());
    EXPECT_FALSE(ofNothing.canBeCancelled());
    EXPECT_FALSE(ofNothing.cancelled());
    EXPECT_TRUE(ofNothing.sleepFor(nanoseconds(1)));
    // The state went with the move: cancelling the empty source left it be.
    EXPECT_FALSE(ofTheMovedState.cancelled());

    second.stop.cancel();
    EXPECT_TRUE(ofTheMovedState.cancelled());
    EXPECT_FALSE(ofNothing.cancelled());
    EXPECT_FALSE(first.stop.token().cancelled());
    // NOLINTEND(bugprone-use-after-move,hicpp-invalid-access-moved)
  }  // both destructors cancel: the moved-from one must do nothing
  EXPECT_EQ(calls, 0);

  // Moved-assigned over, a source takes the other's state.
  CancelSource target;
  const CancelToken ofTarget = target.token();
  CancelSource other;
  const CancelToken ofOther = other.token();
  target = std::move(other);
  target.cancel();
  EXPECT_TRUE(ofOther.cancelled());
  EXPECT_FALSE(ofTarget.cancelled());
}

TEST(CancelToken, SleepsWholeWaitsAndWakesOnCancel) {
  const idioms::CancelToken none;
  EXPECT_FALSE(none.canBeCancelled());
  EXPECT_FALSE(none.cancelled());
  EXPECT_TRUE(none.sleepFor(milliseconds(1)));
  EXPECT_TRUE(none.sleepFor(milliseconds(-5)));

  CancelSource source;
  const idioms::CancelToken token = source.token();
  EXPECT_TRUE(token.canBeCancelled());
  EXPECT_TRUE(token.sleepFor(milliseconds(1)));
  source.cancel();
  source.cancel();
  EXPECT_TRUE(token.cancelled());
  // Already cancelled: even the longest wait returns at once, and no wait,
  // however short, counts as passed.
  EXPECT_FALSE(token.sleepFor(nanoseconds::max()));
  EXPECT_FALSE(token.sleepFor(nanoseconds(0)));
  EXPECT_FALSE(token.sleepFor(nanoseconds(-5)));
}

TEST(CancelToken, SleepWakesWhenAnotherThreadCancels) {
  CancelSource source;
  const CancelToken token = source.token();
  std::promise<void> sleeping;
  std::future<bool> slept = std::async(std::launch::async, [&] {
    sleeping.set_value();
    return token.sleepFor(nanoseconds::max());
  });
  sleeping.get_future().wait();
  source.cancel();
  EXPECT_FALSE(slept.get());
}

TEST(CancelCallback, RunsOnceOnTheCancellingThread) {
  CancelSource source;
  int calls = 0;
  std::thread::id ranOn;
  const CancelCallback callback(source.token(), [&] {
    ++calls;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(calls, 0);

  std::thread::id cancelledOn;
  std::thread canceller([&] {
    cancelledOn = std::this_thread::get_id();
    source.cancel();
    source.cancel();
  });
  canceller.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ranOn, cancelledOn);
  source.cancel();
  EXPECT_EQ(calls, 1);
}

TEST(CancelCallback, RunsAtOnceWhenAlreadyCancelled) {
  CancelSource source;
  source.cancel();
  int calls = 0;
  std::thread::id ranOn;
  {
    const CancelCallback callback(source.token(), [&] {
      ++calls;
      ranOn = std::this_thread::get_id();
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    source.cancel();
  }
  EXPECT_EQ(calls, 1);
}

TEST(CancelCallback, NeverRunsWithoutASourceOrACallable) {
  int calls = 0;
  {
    const CancelCallback onNothing(CancelToken(), [&calls] { ++calls; });
  }
  CancelSource source;
  const CancelCallback empty(source.token(), std::function<void()>());
  source.cancel();
  const CancelCallback emptyAfter(source.token(), std::function<void()>());
  EXPECT_EQ(calls, 0);
}

// Three callbacks registered, one destroyed before the cancel: only the
// other two run, wherever the destroyed one stood in the source's list.
TEST(CancelCallback, DestroyedBeforeTheCancelNeverRuns) {
  for (std::size_t destroyed = 0; destroyed < 3; ++destroyed) {
    SCOPED_TRACE(destroyed);
    CancelSource source;
    std::array<int, 3> calls{};
    std::array<std::optional<CancelCallback>, 3> callbacks;
    for (std::size_t i = 0; i < callbacks.size(); ++i) {
      callbacks.at(i).emplace(source.token(), [&calls, i] { ++calls.at(i); });
    }
    callbacks.at(destroyed).reset();
    source.cancel();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls.at(i), i == destroyed ? 0 : 1) << "callback " << i;
    }
  }
}

TEST(CancelCallback, DestructorWaitsForTheCallbackRunningElsewhere) {
  // Repeated, so that the destructor meets the running callback in most
  // rounds whatever the scheduler does; each round's check holds in every
  // interleaving, and TSan sees a race on `written` if the destructor
  // returns early.
  for (int round = 0; round < 20; ++round) {
    CancelSource source;
    std::promise<void> running;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int written = 0;
    std::optional<CancelCallback> callback;
    callback.emplace(source.token(), [&] {
      running.set_value();
      released.wait();
      written = 1;
    });
    std::thread canceller([&source] { source.cancel(); });
    running.get_future().wait();

    std::promise<void> destroying;
    std::future<int> seen = std::async(std::launch::async, [&] {
      destroying.set_value();
      callback.reset();
      return written;
    });
    destroying.get_future().wait();
    release.set_value();
    EXPECT_EQ(seen.get(), 1);
    canceller.join();
  }
}

TEST(CancelCallback, MayDestroyItselfAndTheSource) {
  auto source = std::make_unique<CancelSource>();
  const CancelToken token = source->token();
  std::optional<CancelCallback> self;
  int calls = 0;
  const CancelCallback before(token, [&calls] { ++calls; });
  self.emplace(token, [&] {
    ++calls;
    self.reset();    // its own destructor, from inside: must not wait
    source.reset();  // the source whose cancel() is running
  });
  const CancelCallback after(token, [&calls] { ++calls; });
  source->cancel();
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(self.has_value());
  EXPECT_EQ(source, nullptr);
  EXPECT_TRUE(token.cancelled());
}

// Threads register and unregister callbacks while another thread cancels.
// Each callback runs at most once, and one still registered when cancel()
// returns has run exactly once by then.
TEST(CancelCallback, RegistersAndCancelsFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kShortLived = 50;
  CancelSource source;
  const CancelToken token = source.token();
  std::promise<void> go;
  const std::shared_future<void> started = go.get_future().share();
  std::promise<void> cancelled;
  const std::shared_future<void> cancelDone = cancelled.get_future().share();

  std::vector<std::future<bool>> results;
  results.reserve(kThreads);
  std::vector<std::promise<void>> kept(kThreads);
  std::vector<std::future<void>> keptRegistered;
  keptRegistered.reserve(kThreads);
  for (std::promise<void>& promise : kept) {
    keptRegistered.push_back(promise.get_future());
  }
  for (int t = 0; t < kThreads; ++t) {
    results.push_back(std::async(std::launch::async, [&, t] {
      started.wait();
      std::atomic<int> keptCalls{0};
      const CancelCallback keep(token, [&keptCalls] { ++keptCalls; });
      kept.at(static_cast<std::size_t>(t)).set_value();
      bool atMostOnce = true;
      for (int i = 0; i < kShortLived; ++i) {
        std::atomic<int> calls{0};
        {
          const CancelCallback brief(token, [&calls] { ++calls; });
        }
        atMostOnce = atMostOnce && calls.load() <= 1;
      }
      cancelDone.wait();
      return atMostOnce && keptCalls.load() == 1;
    }));
  }
  go.set_value();
  for (std::future<void>& registered : keptRegistered) {
    registered.wait();
  }
  source.cancel();
  cancelled.set_value();
  for (std::future<bool>& result : results) {
    EXPECT_TRUE(result.get());
  }
}

}  // namespace
