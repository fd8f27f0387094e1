// The shard scenario: one client calls the shards of a service and one
// shard goes down for a while. It compares one circuit breaker for the
// whole client with one breaker per shard, by what becomes of the calls to
// the shards that stayed up.
//
// The model (its figures are Model's, and the defaults are the run that
// docs/breaker.md shows):
// - New calls arrive as a Poisson stream of Model::arrivalRate (700) a
//   second, each to one of Model::shards (10) shards, drawn uniformly.
// - A shard has capacity to spare: a healthy shard answers each attempt
//   after a time drawn from an exponential distribution of mean
//   Model::meanService (1 ms), whatever else it serves. The model has no
//   queue and no network.
// - Shard 0 is down during the trigger (10 s to 15 s): an attempt sent to it
//   then is never answered, and times out. The trigger's capacity plays no
//   part here.
// - Each call follows full-jitter-breaker's rules (simulation.hpp): up to
//   Model::attempts (3) attempts, a timed-out one (after Model::timeout,
//   200 ms) retried after its backoff's wait, every attempt first asking its
//   breaker, a rejected one failing at once and retried as
//   waitAfterRejection says.
// - Three arrangements of breakers, each following Model::breaker: none,
//   one for all the shards (client-wide), one for each shard (per-shard).
// - The run lasts Model::duration (60 s).
//
// Everything runs in simulated time, on one thread, and a seed fixes the
// whole run. Every arrangement meets the same calls to the same shards.

#ifndef IDIOMS_OVERLOAD_SHARDS_HPP
#define IDIOMS_OVERLOAD_SHARDS_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tools/overload/simulation.hpp"

namespace idioms::overload {

// Which breakers the calls ask.
enum class Arrangement {
  none,        // no breaker
  clientWide,  // one breaker shared by the calls to every shard
  perShard,    // one breaker per shard, shared by the calls to it
};

// One arrangement, under the name the CSV gives it.
struct ShardArrangement {
  std::string_view name;
  Arrangement arrangement = Arrangement::none;
};

// The arrangements compared, in the order the CSV lists them: none,
// client-wide and per-shard.
inline constexpr std::size_t kArrangementCount = 3;
const std::array<ShardArrangement, kArrangementCount>& arrangements();

// What one second of a shard run counts. The calls are those that arrived
// in the second, and "succeeded" counts those of them that got an answer
// within an attempt's timeout, whenever it came (a call that had not ended
// by the end of the run did not succeed).
struct ShardSecond {
  std::uint64_t healthyCalls = 0;      // calls to the shards that stay up
  std::uint64_t healthySucceeded = 0;  // of those, answered
  std::uint64_t downCalls = 0;         // calls to shard 0
  std::uint64_t downSucceeded = 0;     // of those, answered
  std::uint64_t downAttempts = 0;      // attempts that reached shard 0 in it
  std::uint64_t rejected = 0;          // attempts a breaker rejected in it
};

// What one shard run leaves behind.
struct ShardRunResult {
  std::vector<ShardSecond> seconds;  // one per second of the duration
};

// Runs `arrangement` on `model`'s shard scenario; `seed` fixes the calls,
// their shards, the shards' answers, the retries' jitter and the breaks'.
// Throws what checkModel throws, and std::bad_alloc when memory runs out.
ShardRunResult simulateShards(Arrangement arrangement, const Model& model,
                              std::uint64_t seed);

}  // namespace idioms::overload

#endif  // IDIOMS_OVERLOAD_SHARDS_HPP
