// A discrete-event simulation of many clients updating one record with
// optimistic concurrency, each backing off with its own BackoffSchedule when
// its write is rejected: the model that shows what jitter buys.
//
// The model:
// - One server holds a record whose version starts at 0. A read returns the
//   current version; a write carries the version its client last read and is
//   accepted only while that version is still current, which then adds 1 to
//   it; otherwise it is rejected. The server answers at once.
// - Every message (read request, read reply, write request, write reply)
//   takes its own network delay of |X| ms, X ~ Normal(10, 2).
// - Every client starts at time 0 with a read request and, on the read
//   reply, sends a write with the version read. Accepted, it is done.
//   Rejected, it waits its schedule's next wait, counted from the arrival of
//   the reply, and then sends a new read request.
//
// Everything runs in simulated time, on one thread, and a seed fixes the
// whole run.

#ifndef IDIOMS_CONTENTION_SIMULATION_HPP
#define IDIOMS_CONTENTION_SIMULATION_HPP

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "idioms/retry/backoff.hpp"

namespace idioms::contention {

// One way of backing off, under the name the CSV gives it.
struct Strategy {
  std::string_view name;
  Backoff backoff;
};

// The strategies compared, in the order the CSV lists them, with base 5 ms
// and cap 2000 ms: no-wait (always 0), exponential (min(cap, 5 ms × 2^n)
// after the n-th rejection), equal-jitter and full-jitter (the same nominal
// waits, jittered) and decorrelated-jitter (min(cap, uniform in [5 ms, 3 ×
// the previous wait]), starting from 5 ms).
inline constexpr std::size_t kStrategyCount = 5;
const std::array<Strategy, kStrategyCount>& strategies();

// The network's delays: |X| ms with X ~ Normal(10, 2), rounded to the
// nanosecond. The normal draws are Box–Muller over a splitmix64 generator of
// our own, so that a seed gives the same delays with every standard library;
// only the last bit of std::log, std::cos and std::sin, which the C library
// computes, could differ between platforms.
class NetworkDelays {
 public:
  explicit NetworkDelays(std::uint64_t seed);

  // Returns the delay of the next message.
  std::chrono::nanoseconds next();

 private:
  // Returns a draw from the standard normal distribution.
  double standardNormal();

  std::uint64_t random_;  // the generator's state
  double spare_ = 0.0;    // Box–Muller's second draw, not yet handed out
  bool hasSpare_ = false;
};

// What one trial leaves behind.
struct TrialResult {
  std::uint64_t calls = 0;  // write requests that reached the server
  // When the last client received its accepted reply.
  std::chrono::nanoseconds completion{};
  std::int64_t finalVersion = 0;    // the record's version at the end
  std::size_t finishedClients = 0;  // clients whose write was accepted
};

// Runs one trial of `clients` clients backing off with `backoff` until every
// one of them is done. `seed` fixes the network's delays and the clients'
// schedules, each seeded differently. Zero clients make an empty trial.
TrialResult simulate(const Backoff& backoff, std::size_t clients,
                     std::uint64_t seed);

// The means over the trials of one strategy and number of clients.
struct Measurement {
  double calls = 0.0;
  double completionMs = 0.0;
};

// Runs `trials` trials and returns the means (both 0 for no trials). Trial t
// runs with a seed made from `seed`, `clients` and t alone, so that every
// strategy meets the same seeds and a figure does not depend on which other
// figures the same run computes.
Measurement measure(const Strategy& strategy, std::size_t clients,
                    std::size_t trials, std::uint64_t seed);

}  // namespace idioms::contention

#endif  // IDIOMS_CONTENTION_SIMULATION_HPP
