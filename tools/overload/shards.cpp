#include "tools/overload/shards.hpp"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include "idioms/retry/backoff.hpp"
#include "idioms/retry/circuit_breaker.hpp"
#include "tools/common/events.hpp"
#include "tools/common/random.hpp"
#include "tools/overload/breaker_rules.hpp"
#include "tools/overload/random_draws.hpp"

namespace idioms::overload {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The independent streams of one run. The calls and their shards are the
// same for every arrangement; the answers' times are drawn as attempts are
// sent, which differ.
constexpr std::uint64_t kArrivalStream = 11;
constexpr std::uint64_t kShardStream = 12;
constexpr std::uint64_t kAnswerStream = 13;
constexpr std::uint64_t kJitterStream = 14;

constexpr std::uint32_t kDownShard = 0;

// One run of one arrangement: the breakers, the calls and the events to
// come.
class ShardRun {
 public:
  ShardRun(Arrangement arrangement, const Model& model, std::uint64_t seed)
      : model_(model),
        arrivals_(mix(seed, kArrivalStream)),
        shards_(mix(seed, kShardStream)),
        answers_(mix(seed, kAnswerStream)),
        jitterSeed_(mix(seed, kJitterStream)) {
    std::size_t count = 0;
    if (arrangement == Arrangement::clientWide) {
      count = 1;
    } else if (arrangement == Arrangement::perShard) {
      count = model.shards;
    }
    for (std::size_t breaker = 0; breaker < count; ++breaker) {
      breakers_.push_back(std::make_unique<CircuitBreaker>(
          breakerPolicy(model.breaker, seed, breaker)));
    }
    result_.seconds.resize(static_cast<std::size_t>(model.duration.count()));
  }

  ShardRunResult run() {
    scheduleArrival(nanoseconds{0});
    while (!events_.empty() && events_.top().time < model_.duration) {
      const Event event = events_.top();
      events_.pop();
      handle(event);
    }
    return result_;
  }

 private:
  enum class Kind { arrival, send, answer, timeout };

  struct Event {
    nanoseconds time;
    std::uint64_t sequence;  // the order of scheduling: breaks ties in time
    Kind kind;
    std::uint64_t call;
    std::uint32_t attempt;
  };

  struct Call {
    std::uint32_t shard;
    std::uint32_t second;  // when it arrived
    bool answered;
  };

  void schedule(nanoseconds time, Kind kind, std::uint64_t call = 0,
                std::uint32_t attempt = 0) {
    events_.push(Event{time, sequence_++, kind, call, attempt});
  }

  void handle(const Event& event) {
    switch (event.kind) {
      case Kind::arrival:
        arrive(event.time);
        break;
      case Kind::send:
        send(event.time, event.call, event.attempt);
        break;
      case Kind::answer:
        answer(event.time, event.call);
        break;
      case Kind::timeout:
        timeOut(event.time, event.call, event.attempt);
        break;
    }
  }

  ShardSecond& secondAt(nanoseconds now) {
    return result_.seconds[static_cast<std::size_t>(now / seconds(1))];
  }

  [[nodiscard]] bool down(std::uint32_t shard, nanoseconds now) const {
    return shard == kDownShard && now >= model_.triggerStart &&
           now < model_.triggerEnd;
  }

  // The breaker that the calls to `shard` ask, or nullptr for none.
  CircuitBreaker* breakerOf(std::uint32_t shard) {
    if (breakers_.empty()) {
      return nullptr;
    }
    return breakers_.size() == 1 ? breakers_.front().get()
                                 : breakers_.at(shard).get();
  }

  void scheduleArrival(nanoseconds now) {
    constexpr double kNanosecondsPerSecond = 1e9;
    const double gap = standardExponential(arrivals_) / model_.arrivalRate *
                       kNanosecondsPerSecond;
    if (gap < kNever) {
      schedule(now + nanoseconds{std::llround(gap)}, Kind::arrival);
    }
  }

  void arrive(nanoseconds now) {
    const auto shard =
        static_cast<std::uint32_t>(tools::nextRandom(shards_) % model_.shards);
    ShardSecond& second = secondAt(now);
    ++(shard == kDownShard ? second.downCalls : second.healthyCalls);
    calls_.push_back(
        Call{shard, static_cast<std::uint32_t>(now / seconds(1)), false});
    send(now, calls_.size() - 1, 1);
    scheduleArrival(now);
  }

  void send(nanoseconds now, std::uint64_t call, std::uint32_t attempt) {
    const std::uint32_t shard = calls_[call].shard;
    if (CircuitBreaker* const breaker = breakerOf(shard)) {
      CircuitAdmission admission = breaker->admit(now);
      if (!admission) {
        reject(now, call, attempt, admission.rejection());
        return;
      }
      // One attempt of a call is in flight at a time: the next is sent
      // only after this one's timeout, which reports it.
      permits_.insert_or_assign(call, std::move(admission.permit()));
    }
    schedule(now + model_.timeout, Kind::timeout, call, attempt);
    if (shard == kDownShard) {
      ++secondAt(now).downAttempts;
    }
    if (down(shard, now)) {
      return;
    }
    const auto mean = static_cast<double>(model_.meanService.count());
    const double latency = standardExponential(answers_) * mean;
    if (latency < static_cast<double>(model_.timeout.count())) {
      schedule(now + nanoseconds{std::llround(latency)}, Kind::answer, call,
               attempt);
    }
  }

  void answer(nanoseconds now, std::uint64_t call) {
    Call& answered = calls_[call];
    answered.answered = true;
    ShardSecond& second = result_.seconds[answered.second];
    ++(answered.shard == kDownShard ? second.downSucceeded
                                    : second.healthySucceeded);
    report(now, call, true);
  }

  void timeOut(nanoseconds now, std::uint64_t call, std::uint32_t attempt) {
    if (calls_[call].answered) {
      return;
    }
    report(now, call, false);
    if (attempt < model_.attempts) {
      retryAfter(now, call, attempt, waitAfter(call, attempt));
    }
  }

  // The breaker rejected the attempt: it fails at once, and the call tries
  // again after the wait the rejection asks for, if it has attempts left
  // and the wait is one it would make.
  void reject(nanoseconds now, std::uint64_t call, std::uint32_t attempt,
              const CircuitRejection& rejection) {
    ++secondAt(now).rejected;
    if (attempt >= model_.attempts) {
      return;
    }
    const std::optional<nanoseconds> wait = waitAfterRejection(
        rejection, waitAfter(call, attempt), model_.backoff.cap);
    if (wait) {
      retryAfter(now, call, attempt, *wait);
    }
  }

  void retryAfter(nanoseconds now, std::uint64_t call, std::uint32_t attempt,
                  nanoseconds wait) {
    // Always through the queue of events, also after no wait: a rejected
    // retry then cannot recurse into the next one.
    schedule(now + wait, Kind::send, call, attempt + 1);
  }

  // Returns the wait after the given attempt: the attempt-th wait of the
  // call's own schedule, whose seed depends on the call alone.
  [[nodiscard]] nanoseconds waitAfter(std::uint64_t call,
                                      std::uint32_t attempt) const {
    BackoffSchedule waits(model_.backoff, mix(jitterSeed_, call));
    nanoseconds wait{};
    for (std::uint32_t failed = 0; failed < attempt; ++failed) {
      wait = waits.next();
    }
    return wait;
  }

  // Reports the call's attempt in flight to its breaker, if it has one.
  void report(nanoseconds now, std::uint64_t call, bool succeeded) {
    const auto permit = permits_.find(call);
    if (permit == permits_.end()) {
      return;
    }
    if (succeeded) {
      permit->second.succeeded(now);
    } else {
      permit->second.failed(now);
    }
    permits_.erase(permit);
  }

  const Model& model_;
  std::uint64_t arrivals_;  // the generators' states
  std::uint64_t shards_;
  std::uint64_t answers_;
  std::uint64_t jitterSeed_;

  // Declared before the permits, which must not outlive them.
  std::vector<std::unique_ptr<CircuitBreaker>> breakers_;
  std::unordered_map<std::uint64_t, CircuitPermit> permits_;  // by call

  std::priority_queue<Event, std::vector<Event>, tools::Later> events_;
  std::uint64_t sequence_ = 0;
  std::vector<Call> calls_;
  ShardRunResult result_;
};

}  // namespace

const std::array<ShardArrangement, kArrangementCount>& arrangements() {
  static const std::array<ShardArrangement, kArrangementCount> kArrangements{{
      {"none", Arrangement::none},
      {"client-wide", Arrangement::clientWide},
      {"per-shard", Arrangement::perShard},
  }};
  return kArrangements;
}

ShardRunResult simulateShards(Arrangement arrangement, const Model& model,
                              std::uint64_t seed) {
  checkModel(model);
  return ShardRun(arrangement, model, seed).run();
}

}  // namespace idioms::overload
