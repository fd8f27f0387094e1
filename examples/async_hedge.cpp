// A hedged lookup on Asio: the first copy goes to a replica that answers
// after 300 ms, the hedge, sent 20 ms later, to one that answers in 5 ms.
// The hedge wins, and the first copy is stopped at once through the slot
// its initiation handed on; the program checks both and says so.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <idioms/retry/asio_hedge.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

using namespace std::chrono_literals;

int main() {
  asio::io_context io;
  std::error_code firstCopyEnded;

  // [snippet async-hedge-initiation]
  // One copy of the lookup: a replica that answers after `latency`. The
  // initiation wraps the handler in a lambda of its own, to keep the timer
  // alive, and so binds the lambda to the handler's cancellation slot
  // again: without it the hedge could not stop a losing copy through the
  // slot (Attempt::cancel would still fire).
  auto lookUp = [&](const idioms::Attempt& attempt, auto handler) {
    const auto latency = attempt.number == 1 ? 300ms : 5ms;
    auto replica = std::make_shared<asio::steady_timer>(io, latency);
    auto slot = asio::get_associated_cancellation_slot(handler);
    replica->async_wait(asio::bind_cancellation_slot(
        slot, [replica, &firstCopyEnded, number = attempt.number,
               h = std::move(handler)](std::error_code code) mutable {
          if (number == 1) {
            firstCopyEnded = code;
          }
          std::move(h)(code, "value from replica " + std::to_string(number));
        }));
  };
  // [end snippet]

  idioms::HedgePolicy policy;
  policy.maxAttempts = 2;
  policy.delay = idioms::HedgeDelay::fixed(20ms);
  bool ok = false;
  idioms::asyncHedge<std::string>(
      io, lookUp, policy, idioms::RetryOptions(),
      [&](std::error_code code, std::optional<std::string> value,
          idioms::HedgeReport report) {
        std::cout << (code ? code.message() : *value) << " (attempt "
                  << report.winner << " won, " << report.cancelled
                  << " cancelled)\n";
        ok = !code && report.winner == 2;
      });
  io.run();
  const bool stopped = firstCopyEnded == asio::error::operation_aborted;
  std::cout << "the first copy " << (stopped ? "was stopped" : "ran to its end")
            << "\n";
  return ok && stopped ? 0 : 1;
}
