// What an exception from the caller's code does to asyncRetry, under each
// C++17 completion token (the coroutine's is in asio_coroutine_test): it
// passes out of the io_context's run, the observer sees exactly one gaveUp
// event, the handler is never called, and nothing stays behind once what
// the operation started has come back.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/bind_allocator.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "idioms/retry/asio.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using idioms_testing::AllocationCounts;
using idioms_testing::completeLater;
using idioms_testing::CountingAllocator;

const std::error_code kRefused = asio::error::connection_refused;

// Who throws, and when.
enum class Thrower : std::uint8_t {
  initiationFirst,        // the first initiation, before handing on
  initiationAfterHandOn,  // an initiation that handed its handler on
  initiationLater,        // the third initiation
  observer,               // on the second attempt's failure
  classifier,             // on the first failure
};

enum class Token : std::uint8_t {
  callback,
  callbackWithSlot,
  future,
  deferred
};

struct Case {
  const char* name = "";
  Thrower thrower = Thrower::initiationFirst;
};

const Case kCases[] = {
    {"initiationFirst", Thrower::initiationFirst},
    {"initiationAfterHandingItsHandlerOn", Thrower::initiationAfterHandOn},
    {"initiationLater", Thrower::initiationLater},
    {"observer", Thrower::observer},
    {"classifier", Thrower::classifier},
};

const char* nameOf(Token token) {
  switch (token) {
    case Token::callback:
      return "callback";
    case Token::callbackWithSlot:
      return "callbackWithSlot";
    case Token::future:
      return "future";
    case Token::deferred:
      return "deferred";
  }
  return "";
}

TEST(AsioRetryExceptions, PassOutOfRunWithOneGaveUpAndNoCompletion) {
  for (const Case& c : kCases) {
    for (const Token token : {Token::callback, Token::callbackWithSlot,
                              Token::future, Token::deferred}) {
      SCOPED_TRACE(std::string(c.name) + " under " + nameOf(token));
      asio::io_context io;
      idioms::RetryPolicy policy;
      policy.maxAttempts = 5;
      policy.backoff = idioms::fixedWait(1ms);
      idioms::RetryOptions options;
      options.retryOnError = idioms::retryOnTransientNetworkErrors();
      if (c.thrower == Thrower::classifier) {
        options.retryOnError =
            [](const std::error_code&) -> idioms::RetryDecision {
          throw std::runtime_error("thrown");
        };
      }
      std::vector<idioms::RetryEvent::Kind> events;
      options.observer = [&](const idioms::RetryEvent& event) {
        events.push_back(event.kind);
        if (c.thrower == Thrower::observer &&
            event.kind == idioms::RetryEvent::Kind::attemptFailed &&
            event.attempt == 2) {
          throw std::runtime_error("thrown");
        }
      };
      int attemptsCompleted = 0;
      const auto initiation = [&](const idioms::Attempt& attempt,
                                  auto handler) {
        const bool throws =
            (c.thrower == Thrower::initiationFirst && attempt.number == 1) ||
            (c.thrower == Thrower::initiationLater && attempt.number == 3);
        if (throws) {
          throw std::runtime_error("thrown");
        }
        completeLater(io, kRefused,
                      [&attemptsCompleted,
                       h = std::move(handler)](std::error_code code) mutable {
                        ++attemptsCompleted;
                        std::move(h)(code);
                      });
        if (c.thrower == Thrower::initiationAfterHandOn) {
          throw std::runtime_error("thrown");
        }
      };

      auto handlerAlive = std::make_shared<int>(0);
      bool called = false;
      const auto callback = [&] {
        return
            [&called, alive = handlerAlive](
                std::error_code, const idioms::RetryReport&) { called = true; };
      };
      asio::cancellation_signal signal;
      std::future<idioms::RetryReport> future;
      switch (token) {
        case Token::callback:
          idioms::asyncRetry(io, initiation, policy, options, callback());
          break;
        case Token::callbackWithSlot:
          idioms::asyncRetry(
              io, initiation, policy, options,
              asio::bind_cancellation_slot(signal.slot(), callback()));
          break;
        case Token::future:
          future = idioms::asyncRetry(io, initiation, policy, options,
                                      asio::use_future);
          break;
        case Token::deferred:
          idioms::asyncRetry(io, initiation, policy, options,
                             asio::experimental::deferred)(callback());
          break;
      }
      // Nothing of the caller's runs inside the call.
      EXPECT_TRUE(events.empty());
      std::optional<std::string> thrown;
      try {
        io.run_for(5s);
      } catch (const std::runtime_error& error) {
        thrown = error.what();
      }
      ASSERT_EQ(thrown, "thrown");
      ASSERT_FALSE(events.empty());
      // The final event ends the run; an observer that threw is not called
      // again, so its last event is the one it threw on.
      const bool observerThrew = c.thrower == Thrower::observer;
      const std::ptrdiff_t finalEvents = observerThrew ? 0 : 1;
      EXPECT_EQ(events.back(), observerThrew
                                   ? idioms::RetryEvent::Kind::attemptFailed
                                   : idioms::RetryEvent::Kind::gaveUp);
      EXPECT_EQ(std::count(events.begin(), events.end(),
                           idioms::RetryEvent::Kind::gaveUp),
                finalEvents);
      const std::size_t eventsAtTheThrow = events.size();
      EXPECT_FALSE(signal.slot().has_handler());

      // What the operation handed on comes back, and then it is gone: the
      // io_context runs out of work, never calls the handler, and has freed
      // it (a future's promise is broken).
      io.restart();
      io.run_for(5s);
      EXPECT_TRUE(io.stopped()) << "work left behind";
      EXPECT_FALSE(called);
      EXPECT_EQ(handlerAlive.use_count(), 1);
      if (token == Token::future) {
        ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
        EXPECT_THROW(future.get(), std::future_error);
      }
      // The observer may have been called again while the io_context ran.
      // cppcheck-suppress knownConditionTrueFalse
      EXPECT_EQ(events.size(), eventsAtTheThrow)
          << "no event after the exception";
      if (c.thrower == Thrower::initiationAfterHandOn) {
        EXPECT_EQ(attemptsCompleted, 1);
      }
    }
  }
}

// Memory that runs out at any allocation of the operation (its state, its
// first step, a wait or an attempt's timeout) ends it as any exception
// does: std::bad_alloc passes out of asyncRetry or of run(), the observer
// sees at most one final event, the handler is never called, and every
// block comes back. Each wait and timeout hands the step's own reference
// to the timer's handler, which async_wait drops as it throws: the step
// must still hold the operation (AddressSanitizer sees it if not).
TEST(AsioRetryExceptions, MemoryRunningOutAtAnyAllocationFreesEverything) {
  bool completedOnce = false;
  for (int failAt = 1; failAt <= 40 && !completedOnce; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " fails");
    AllocationCounts counts;
    counts.failAt = failAt;
    {
      bool called = false;
      int finalEvents = 0;
      asio::io_context io;
      idioms::RetryPolicy policy;
      policy.maxAttempts = 4;
      policy.backoff = idioms::fixedWait(1ms);
      policy.attemptTimeout = 10s;  // every attempt arms a timeout
      idioms::RetryOptions options;
      options.retryOnError = idioms::retryOnTransientNetworkErrors();
      options.observer = [&](const idioms::RetryEvent& event) {
        if (event.kind == idioms::RetryEvent::Kind::gaveUp ||
            event.kind == idioms::RetryEvent::Kind::succeeded) {
          ++finalEvents;
        }
      };
      bool startFailed = false;
      try {
        idioms::asyncRetry(
            io, idioms_testing::ScriptedAttempt{&io, {kRefused, kRefused}},
            policy, options,
            asio::bind_allocator(
                CountingAllocator<void>(&counts),
                [&](std::error_code, const idioms::RetryReport&) {
                  called = true;
                }));
      } catch (const std::bad_alloc&) {
        startFailed = true;
      }
      bool ranOut = false;
      while (!io.stopped()) {
        try {
          io.run_for(5s);
          break;
        } catch (const std::bad_alloc&) {
          EXPECT_FALSE(ranOut) << "memory ran out once only";
          ranOut = true;
          io.restart();
        }
      }
      EXPECT_TRUE(io.stopped()) << "work left behind";
      EXPECT_LE(finalEvents, 1);
      if (startFailed || ranOut) {
        EXPECT_FALSE(called);
      } else {
        EXPECT_TRUE(called);
        EXPECT_EQ(finalEvents, 1);
        completedOnce = true;
      }
    }
    EXPECT_EQ(counts.blocks.load(), 0) << "blocks not given back";
  }
  EXPECT_TRUE(completedOnce) << "some allocation of the run failed always";
}

}  // namespace
