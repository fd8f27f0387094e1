#include "tools/contention/simulation.hpp"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <queue>
#include <vector>

#include "tools/common/events.hpp"
#include "tools/common/random.hpp"

namespace idioms::contention {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr milliseconds kBase{5};
constexpr milliseconds kCap{2000};

using tools::nextRandom;

// Returns the seed of one trial, mixing in each input in turn so that
// neighbouring values of any of them give unrelated seeds.
std::uint64_t trialSeed(std::uint64_t seed, std::size_t clients,
                        std::size_t trial) {
  std::uint64_t state = seed;
  state = nextRandom(state) ^ static_cast<std::uint64_t>(clients);
  state = nextRandom(state) ^ static_cast<std::uint64_t>(trial);
  return nextRandom(state);
}

enum class Arrival { readRequest, readReply, writeRequest, writeReply };

// A message arriving at the server (requests) or at a client (replies).
struct Event {
  nanoseconds time;
  std::uint64_t sequence;  // the order of sending: breaks ties in time
  std::size_t client;
  Arrival arrival;
  std::int64_t version;  // the version read, or the one written against
  bool accepted;         // for a write reply
};

// One trial: the server's record, the clients' schedules and the messages in
// flight.
class Trial {
 public:
  // `seed` starts a stream of seeds: the first for the network, then one for
  // each client's schedule.
  Trial(const Backoff& backoff, std::size_t clients, std::uint64_t seed)
      : delays_(nextRandom(seed)) {
    schedules_.reserve(clients);
    for (std::size_t client = 0; client < clients; ++client) {
      schedules_.emplace_back(backoff, nextRandom(seed));
    }
  }

  TrialResult run() {
    for (std::size_t client = 0; client < schedules_.size(); ++client) {
      send(nanoseconds{0}, client, Arrival::readRequest, 0, false);
    }
    while (!queue_.empty()) {
      const Event event = queue_.top();
      queue_.pop();
      handle(event);
    }
    result_.finalVersion = version_;
    return result_;
  }

 private:
  // Sends a message at `now`; it arrives one network delay later.
  void send(nanoseconds now, std::size_t client, Arrival arrival,
            std::int64_t version, bool accepted) {
    queue_.push(Event{now + delays_.next(), sequence_++, client, arrival,
                      version, accepted});
  }

  void handle(const Event& event) {
    switch (event.arrival) {
      case Arrival::readRequest:
        send(event.time, event.client, Arrival::readReply, version_, false);
        break;
      case Arrival::readReply:
        send(event.time, event.client, Arrival::writeRequest, event.version,
             false);
        break;
      case Arrival::writeRequest: {
        ++result_.calls;
        const bool accepted = event.version == version_;
        if (accepted) {
          ++version_;
        }
        send(event.time, event.client, Arrival::writeReply, version_, accepted);
        break;
      }
      case Arrival::writeReply:
        if (event.accepted) {
          ++result_.finishedClients;
          result_.completion = event.time;
        } else {
          // The new read request leaves when the wait is over.
          const nanoseconds wait = schedules_[event.client].next();
          send(event.time + wait, event.client, Arrival::readRequest, 0, false);
        }
        break;
    }
  }

  NetworkDelays delays_;
  std::vector<BackoffSchedule> schedules_;  // one per client
  std::priority_queue<Event, std::vector<Event>, tools::Later> queue_;
  std::uint64_t sequence_ = 0;
  std::int64_t version_ = 0;  // the record's, held by the server
  TrialResult result_;
};

}  // namespace

const std::array<Strategy, kStrategyCount>& strategies() {
  // The n-th nominal wait is initial × 2^(n−1), so an initial wait of twice
  // the base gives base × 2^n. Decorrelated jitter uses no multiplier.
  static const std::array<Strategy, kStrategyCount> kStrategies{{
      {"no-wait", fixedWait(nanoseconds{0})},
      {"exponential", Backoff{2 * kBase, 2.0, kCap, Jitter::none}},
      {"equal-jitter", Backoff{2 * kBase, 2.0, kCap, Jitter::equal}},
      {"full-jitter", Backoff{2 * kBase, 2.0, kCap, Jitter::full}},
      {"decorrelated-jitter", Backoff{kBase, 1.0, kCap, Jitter::decorrelated}},
  }};
  return kStrategies;
}

NetworkDelays::NetworkDelays(std::uint64_t seed) : random_(seed) {}

double NetworkDelays::standardNormal() {
  if (hasSpare_) {
    hasSpare_ = false;
    return spare_;
  }
  // 53 random bits make each uniform; the first lies in (0, 1], so that its
  // logarithm is finite, the second in [0, 1).
  constexpr double kUnit = 1.0 / 9007199254740992.0;  // 2^-53
  const double u1 =
      static_cast<double>((nextRandom(random_) >> 11U) + 1U) * kUnit;
  const double u2 = static_cast<double>(nextRandom(random_) >> 11U) * kUnit;
  constexpr double kTwoPi = 6.283185307179586;
  const double radius = std::sqrt(-2.0 * std::log(u1));
  spare_ = radius * std::sin(kTwoPi * u2);
  hasSpare_ = true;
  return radius * std::cos(kTwoPi * u2);
}

nanoseconds NetworkDelays::next() {
  constexpr double kMeanMs = 10.0;
  constexpr double kDeviationMs = 2.0;
  constexpr double kNanosecondsPerMs = 1e6;
  const double delayMs = std::abs(kMeanMs + kDeviationMs * standardNormal());
  return nanoseconds{std::llround(delayMs * kNanosecondsPerMs)};
}

TrialResult simulate(const Backoff& backoff, std::size_t clients,
                     std::uint64_t seed) {
  return Trial(backoff, clients, seed).run();
}

Measurement measure(const Strategy& strategy, std::size_t clients,
                    std::size_t trials, std::uint64_t seed) {
  if (trials == 0) {
    return Measurement{};
  }
  double calls = 0.0;
  double completionMs = 0.0;
  for (std::size_t trial = 0; trial < trials; ++trial) {
    const TrialResult result =
        simulate(strategy.backoff, clients, trialSeed(seed, clients, trial));
    calls += static_cast<double>(result.calls);
    completionMs +=
        std::chrono::duration<double, std::milli>(result.completion).count();
  }
  const auto count = static_cast<double>(trials);
  return Measurement{calls / count, completionMs / count};
}

}  // namespace idioms::contention
