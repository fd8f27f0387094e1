// The floor of a retry: the scenario's attempts and waits made with the bare
// primitives and nothing else, one steady_timer per chain, no
// classification, no cancellation, no completion handler. A chain frees
// itself, through the slot that owns it, when its last attempt succeeds, as
// a retry's operation does. With `OnStrand`, each chain also makes a strand
// and runs every step on it, as a retry given a strand does, so that an
// io_context run by several threads never runs two steps of one operation
// at once: that floor shows what a strand costs.

#ifndef IDIOMS_BENCH_ASYNC_TIMER_CHAIN_HPP
#define IDIOMS_BENCH_ASYNC_TIMER_CHAIN_HPP

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <type_traits>
#include <vector>

#include "bench/async/retry_scenario.hpp"

namespace idioms::bench {

template <bool OnStrand>
class TimerChain {
 public:
  TimerChain(asio::io_context& io, RetryScenario& scenario,
             std::chrono::nanoseconds wait, std::unique_ptr<TimerChain>& owner)
      : scenario_(scenario),
        strand_(makeStrand(io)),
        timer_(io),
        wait_(wait),
        owner_(owner) {}

  // Makes a chain in `slot` and starts its first attempt.
  static void start(asio::io_context& io, RetryScenario& scenario,
                    std::chrono::nanoseconds wait,
                    std::unique_ptr<TimerChain>& slot) {
    slot = std::make_unique<TimerChain>(io, scenario, wait, slot);
    slot->attempt();
  }

 private:
  struct NoStrand {};
  using Strand = std::conditional_t<
      OnStrand, asio::strand<asio::io_context::executor_type>, NoStrand>;

  static Strand makeStrand(asio::io_context& io) {
    if constexpr (OnStrand) {
      return asio::make_strand(io);
    } else {
      return {};
    }
  }

  void attempt() {
    ++attempts_;
    scenario_.attempt(attempts_, [this](std::error_code code) {
      if constexpr (OnStrand) {
        asio::dispatch(strand_, [this, code] { attemptEnded(code); });
      } else {
        attemptEnded(code);
      }
    });
  }

  void attemptEnded(std::error_code code) {
    if (!code) {
      scenario_.ended(code);
      owner_.reset();  // this chain is gone: nothing of it is touched after
      return;
    }
    timer_.expires_after(wait_);
    const auto waited = [this](std::error_code waitCode) {
      if (!waitCode) {
        attempt();
      }
    };
    if constexpr (OnStrand) {
      timer_.async_wait(asio::bind_executor(strand_, waited));
    } else {
      timer_.async_wait(waited);
    }
  }

  RetryScenario& scenario_;
  Strand strand_;
  asio::steady_timer timer_;
  std::chrono::nanoseconds wait_;
  std::unique_ptr<TimerChain>& owner_;
  std::uint32_t attempts_ = 0;
};

// Starts one chain in each slot of `chains`, which must outlive them.
template <bool OnStrand>
void startChains(asio::io_context& io, RetryScenario& scenario,
                 std::chrono::nanoseconds wait,
                 std::vector<std::unique_ptr<TimerChain<OnStrand>>>& chains) {
  for (auto& slot : chains) {
    TimerChain<OnStrand>::start(io, scenario, wait, slot);
  }
}

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_ASYNC_TIMER_CHAIN_HPP
