// A discrete-event simulation of one server under a passing overload and the
// clients that retry against it: the model that shows a metastable failure,
// where the retries keep the server down after the overload has passed, and
// what a retry budget and a circuit breaker do about it.
//
// The model (every figure is a field of Model):
// - One server serves attempts one at a time, first come first served. Each
//   attempt brings work drawn from an exponential distribution of mean 1 ms
//   at the server's full speed, so that it carries 1000 attempts a second.
//   It serves every attempt that reaches it, also one whose client has given
//   up on it: that is wasted work.
// - New requests arrive as a Poisson stream of 700 a second. An attempt
//   reaches the server the moment it is sent; the model has no network.
// - The client gives up on an attempt 200 ms after sending it: an answer
//   that comes before then succeeds, any later one is wasted.
// - A request whose attempt timed out is retried by its strategy, up to 3
//   attempts in all, the first included.
// - A strategy behind a breaker asks one CircuitBreaker, shared by all the
//   requests (Model::breaker), before every attempt, first or retry. A
//   rejected attempt fails at once and never reaches the server; it counts
//   as one of the request's attempts. Under Breaker::waitOut a retry after
//   it waits the rejection's retryAfter exactly, or gives up when that is
//   longer than the backoff's cap; it waits the backoff's wait when the
//   rejection names no time (waitAfterRejection). Under Breaker::failFast a
//   rejection ends the request. An admitted
//   attempt is reported a success when answered within its timeout, a
//   failure at its timeout otherwise.
// - The trigger: from 10 s to 15 s the server works at 30% of its full
//   speed. An attempt in service when the speed changes goes on at the new
//   speed with the work it has left.
// - The run lasts 60 s.
//
// Everything runs in simulated time, on one thread, and a seed fixes the
// whole run. Every strategy meets the same arrivals.

#ifndef IDIOMS_OVERLOAD_SIMULATION_HPP
#define IDIOMS_OVERLOAD_SIMULATION_HPP

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "idioms/retry/backoff.hpp"
#include "idioms/retry/budget.hpp"
#include "idioms/retry/circuit_breaker.hpp"

namespace idioms::overload {

// How a strategy retries a timed-out attempt.
enum class Retries {
  none,       // never
  immediate,  // at once
  backoff,    // after its request's BackoffSchedule's next wait
};

// Which budget, shared by all the requests, a strategy asks before a retry.
enum class Budget { none, tokenBucket, ratio };

// Whether every attempt of a strategy first asks a CircuitBreaker shared by
// all the requests, and what a request does when its attempt is rejected.
enum class Breaker {
  none,      // no breaker
  waitOut,   // retries after the rejection's retryAfter (waitAfterRejection)
  failFast,  // ends at its first rejection
};

// One way of retrying, under the name the CSV gives it.
struct Strategy {
  std::string_view name;
  Retries retries = Retries::none;
  Budget budget = Budget::none;
  Breaker breaker = Breaker::none;
};

// The strategies compared, in the order the CSV lists them: no-retry,
// immediate, full-jitter (Model::backoff), full-jitter-budget (the same with
// a TokenBucketBudget), ratio-budget (the same with a RatioBudget), breaker
// (no retries, every attempt behind a CircuitBreaker), full-jitter-breaker
// (full-jitter's retries, every attempt behind one, a rejected one retried
// after the break) and full-jitter-breaker-fail-fast (the same, but a
// rejection ends the request).
inline constexpr std::size_t kStrategyCount = 8;
const std::array<Strategy, kStrategyCount>& strategies();

// Returns the strategy named `name`, or nullptr when there is none.
const Strategy* findStrategy(std::string_view name);

// The model's figures; the defaults are the run docs/budgets.md shows.
struct Model {
  double arrivalRate = 700.0;  // new requests per second
  std::chrono::nanoseconds meanService = std::chrono::milliseconds(1);
  std::chrono::nanoseconds timeout = std::chrono::milliseconds(200);
  std::uint32_t attempts = 3;  // per request in all, the first included
  std::chrono::nanoseconds triggerStart = std::chrono::seconds(10);
  std::chrono::nanoseconds triggerEnd = std::chrono::seconds(15);
  double triggerSpeed = 0.3;  // the share of full speed during the trigger
  std::chrono::seconds duration{60};
  // The waits of the backoff strategies: 10 ms, ×2, full jitter, capped at
  // 1 s (which 3 attempts never reach).
  Backoff backoff{std::chrono::milliseconds(10), 2.0, std::chrono::seconds(1),
                  Jitter::full};
  TokenBucketBudget::Options tokenBucket;  // 100 tokens, ratio 0.1
  RatioBudget::Options ratio;              // 20%, 10 a second, over 10 s
  // The breakers' policy, the library's defaults; each run draws the seed
  // of its breaks' jitter from its own seed (breakerPolicy).
  CircuitBreakerPolicy breaker;
  // The shards of the shard scenario (shards.hpp); shard 0 is the one that
  // goes down during the trigger.
  std::uint32_t shards = 10;
};

// The most attempts a run may send for one strategy: arrival rate ×
// duration × attempts. It bounds the run's time (well under a minute) and
// its memory (the queue of the strategies that never recover).
inline constexpr double kMostAttempts = 1e7;

// Throws std::invalid_argument, saying what is wrong, unless: the arrival
// rate is finite and above 0; the mean service time and the timeout are
// above 0; the attempts lie in [1, 100]; the trigger starts at or after 0
// and ends at or after its start and no later than the end of the run; its
// speed lies in [0, 1]; the duration lies in [1 s, 1 day]; the backoff's
// initial wait is not negative and its multiplier finite and at least 1; the
// budgets' options are finite and not negative, the ratio budget's window
// above 0; the breaker's policy is one CircuitBreaker accepts; the shards
// lie in [2, 1000]; and the run would send at most kMostAttempts attempts.
void checkModel(const Model& model);

// What one second of a run counts (attempts, requests, retries) and its
// queue at the end.
struct Second {
  std::uint64_t offered = 0;   // attempts that reached the server
  std::uint64_t goodput = 0;   // requests answered within their timeout
  std::uint64_t served = 0;    // attempts the server finished
  std::uint64_t wasted = 0;    // of those, answered after the timeout
  std::uint64_t timedOut = 0;  // attempts the client gave up on
  std::uint64_t retries = 0;   // retries scheduled
  std::uint64_t refused = 0;   // retries the budget refused
  std::uint64_t rejected = 0;  // attempts the breaker rejected
  std::size_t queue = 0;       // attempts at the server, waiting or in service
};

// Whether an attempt sent at `sent` and finished at `finished` was answered:
// strictly before its timeout, since its client gives up at the timeout
// itself, and an answer then comes to nobody.
constexpr bool answeredInTime(std::chrono::nanoseconds sent,
                              std::chrono::nanoseconds finished,
                              std::chrono::nanoseconds timeout) {
  return finished < sent + timeout;
}

// One attempt, for the tests: what happened to it.
struct AttemptRecord {
  std::uint64_t request = 0;  // numbered from 0 in order of arrival
  std::uint32_t attempt = 0;  // from 1
  std::chrono::nanoseconds sent{};
  // When the server finished it; nanoseconds::max() when it had not by the
  // end of the run.
  std::chrono::nanoseconds finished{};
  bool answered = false;  // finished before sent + timeout
  // Rejected by the breaker at `sent`: it never reached the server, and
  // `finished` is nanoseconds::max().
  bool rejected = false;
};

// What one run leaves behind.
struct RunResult {
  std::vector<Second> seconds;  // one per second of the duration, in order
  std::uint64_t requests = 0;   // new requests that arrived
  // The failures the clients told their retry budget (none without one):
  // every attempt that timed out, the last of a request included.
  std::uint64_t failuresTold = 0;
};

// Runs `strategy` on `model` for the model's duration; `seed` fixes the
// arrivals, the work of each attempt and the jitter. When `trace` is given,
// appends to it one record for every attempt sent, in the order the server
// finished them, then those it had not finished, then those the breaker
// rejected, in the order of their rejection. Throws what checkModel
// throws, and std::bad_alloc when memory runs out.
RunResult simulate(const Strategy& strategy, const Model& model,
                   std::uint64_t seed,
                   std::vector<AttemptRecord>* trace = nullptr);

}  // namespace idioms::overload

#endif  // IDIOMS_OVERLOAD_SIMULATION_HPP
