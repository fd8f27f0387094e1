#include "tools/overload/simulation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <locale>
#include <memory>
#include <optional>
#include <queue>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/common/events.hpp"
#include "tools/overload/breaker_rules.hpp"
#include "tools/overload/random_draws.hpp"

namespace idioms::overload {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The independent streams of one run: the same for every strategy.
constexpr std::uint64_t kArrivalStream = 1;
// Drawn when service starts, not when an attempt is sent: the n-th attempt served gets the same
// work under every strategy, though it may belong to another request.
constexpr std::uint64_t kWorkStream = 2;
// Not drawn from in sequence: waitAfter derives one seed per request from it.
constexpr std::uint64_t kJitterStream = 3;

// One run of one strategy: the server, its queue, the requests' state and
// the events to come.
class Run {
 public:
  Run(const Strategy& strategy, const Model& model, std::uint64_t seed,
      std::vector<AttemptRecord>* trace)
      : strategy_(strategy),
        model_(model),
        trace_(trace),
        arrivals_(mix(seed, kArrivalStream)),
        work_(mix(seed, kWorkStream)),
        jitterSeed_(mix(seed, kJitterStream)) {
    if (strategy.budget == Budget::tokenBucket) {
      budget_ = std::make_unique<TokenBucketBudget>(model.tokenBucket);
    } else if (strategy.budget == Budget::ratio) {
      budget_ = std::make_unique<RatioBudget>(model.ratio);
    }
    if (strategy.breaker != Breaker::none) {
      breaker_ = std::make_unique<CircuitBreaker>(
          breakerPolicy(model.breaker, seed, 0));
    }
    result_.seconds.resize(static_cast<std::size_t>(model.duration.count()));
  }

  RunResult run() {
    if (model_.triggerEnd > model_.triggerStart) {
      schedule(model_.triggerStart, Kind::slowDown);
      schedule(model_.triggerEnd, Kind::recover);
    }
    scheduleArrival(nanoseconds{0});
    const nanoseconds end = model_.duration;
    while (!events_.empty() && events_.top().time < end) {
      const Event event = events_.top();
      events_.pop();
      closeSecondsBefore(event.time);
      handle(event);
    }
    closeSecondsBefore(end);
    if (trace_ != nullptr) {
      if (serving_) {
        record(*serving_, nanoseconds::max());
      }
      for (const Job& job : waiting_) {
        record(job, nanoseconds::max());
      }
      trace_->insert(trace_->end(), rejections_.begin(), rejections_.end());
    }
    return result_;
  }

 private:
  enum class Kind { arrival, send, timeout, finish, slowDown, recover };

  struct Event {
    nanoseconds time;
    std::uint64_t sequence;  // the order of scheduling: breaks ties in time
    Kind kind;
    std::uint64_t request;
    std::uint32_t attempt;
  };

  // An attempt at the server.
  struct Job {
    std::uint64_t request;
    std::uint32_t attempt;
    nanoseconds sent;
  };

  // Returns the event's sequence number, which is unique within the run, so that scheduleFinish
  // can tell the finish that counts from outdated ones.
  std::uint64_t schedule(nanoseconds time, Kind kind, std::uint64_t request = 0,
                         std::uint32_t attempt = 0) {
    const std::uint64_t sequence = sequence_++;
    events_.push(Event{time, sequence, kind, request, attempt});
    return sequence;
  }

  void handle(const Event& event) {
    switch (event.kind) {
      case Kind::arrival:
        arrive(event.time);
        break;
      case Kind::send:
        send(event.time, event.request, event.attempt);
        break;
      case Kind::timeout:
        timeOut(event.time, event.request, event.attempt);
        break;
      case Kind::finish:
        // A change of speed replaces the finish it had scheduled.
        if (event.sequence == finishSequence_) {
          finish(event.time);
        }
        break;
      case Kind::slowDown:
        changeSpeed(event.time, model_.triggerSpeed);
        break;
      case Kind::recover:
        changeSpeed(event.time, 1.0);
        break;
    }
  }

  Second& secondAt(nanoseconds now) {
    // The division drops the fraction: 999999999 ns falls in entry 0, 1 s in entry 1.
    return result_.seconds[static_cast<std::size_t>(now / seconds(1))];
  }

  [[nodiscard]] std::size_t queueLength() const {
    return waiting_.size() + (serving_ ? 1U : 0U);
  }

  // Writes the queue's length into every second that ends at or before
  // `time`, as the events before `time` have left it.
  void closeSecondsBefore(nanoseconds time) {
    // With closed_ at 2 and a time of 4.5 s, this writes entries 2 and 3, which end at 3 s and 4
    // s, and stops at the one that ends at 5 s.
    while (closed_ < result_.seconds.size() && seconds(closed_ + 1) <= time) {
      result_.seconds[closed_].queue = queueLength();
      ++closed_;
    }
  }

  // Only one arrival is ever pending: each one schedules the next. At 700 a second, a draw of 1
  // gives a gap of about 1428571 ns.
  void scheduleArrival(nanoseconds now) {
    constexpr double kNanosecondsPerSecond = 1e9;
    const double gap = standardExponential(arrivals_) / model_.arrivalRate *
                       kNanosecondsPerSecond;
    // A very low rate can make the gap huge or infinite; no arrival is scheduled then, which also
    // ends the stream for the rest of the run.
    if (gap < kNever) {
      schedule(now + nanoseconds{std::llround(gap)}, Kind::arrival);
    }
  }

  void arrive(nanoseconds now) {
    // The number doubles as the index into answered_, so the count and the vector must grow
    // together.
    const std::uint64_t request = result_.requests++;
    answered_.push_back(false);
    if (budget_) {
      budget_->recordRequest(now);
    }
    // The first attempt does not ask the budget; only retries do.
    send(now, request, 1);
    scheduleArrival(now);
  }

  void send(nanoseconds now, std::uint64_t request, std::uint32_t attempt) {
    if (breaker_) {
      CircuitAdmission admission = breaker_->admit(now);
      if (!admission) {
        reject(now, request, attempt, admission.rejection());
        return;
      }
      // One attempt of a request is in flight at a time: the next is sent
      // only after this one's timeout, which reports it.
      permits_.insert_or_assign(request, std::move(admission.permit()));
    }
    ++secondAt(now).offered;
    waiting_.push_back(Job{request, attempt, now});
    schedule(now + model_.timeout, Kind::timeout, request, attempt);
    startService(now);
  }

  // Returns the wait before the given attempt's retry: the attempt-th wait
  // of the request's own schedule, whose seed depends on the request alone.
  [[nodiscard]] nanoseconds waitAfter(std::uint64_t request,
                                      std::uint32_t attempt) const {
    // Builds the schedule afresh and replays it instead of storing one per request: for attempt 2
    // it draws two waits and returns the second. A request thus meets the same waits under every
    // backoff strategy.
    BackoffSchedule waits(model_.backoff, mix(jitterSeed_, request));
    nanoseconds wait{};
    for (std::uint32_t failed = 0; failed < attempt; ++failed) {
      wait = waits.next();
    }
    return wait;
  }

  void timeOut(nanoseconds now, std::uint64_t request, std::uint32_t attempt) {
    if (answered_[request]) {
      return;
    }
    Second& second = secondAt(now);
    ++second.timedOut;
    report(now, request, false);
    if (budget_) {
      budget_->recordFailure(now);
      ++result_.failuresTold;
    }
    if (strategy_.retries == Retries::none || attempt >= model_.attempts) {
      return;
    }
    if (budget_ && !budget_->tryRetry(now)) {
      ++second.refused;
      return;
    }
    ++second.retries;
    retryAfter(now, request, attempt,
               strategy_.retries == Retries::immediate
                   ? nanoseconds{0}
                   : waitAfter(request, attempt));
  }

  // Sends the attempt after `attempt` of `request` once `wait` has passed.
  void retryAfter(nanoseconds now, std::uint64_t request, std::uint32_t attempt,
                  nanoseconds wait) {
    // Always through the queue of events, also after no wait: a rejected
    // retry then cannot recurse into the next one.
    schedule(now + wait, Kind::send, request, attempt + 1);
  }

  // The breaker rejected the attempt: it fails at once, and the request
  // tries again after the wait the rejection asks for, if it has attempts
  // left, its strategy retries rejections and the wait is one it would
  // make. The
  // strategies behind a breaker have no budget, so nothing is recorded in
  // one.
  void reject(nanoseconds now, std::uint64_t request, std::uint32_t attempt,
              const CircuitRejection& rejection) {
    Second& second = secondAt(now);
    ++second.rejected;
    if (trace_ != nullptr) {
      rejections_.push_back(AttemptRecord{request, attempt, now,
                                          nanoseconds::max(), false, true});
    }
    if (strategy_.retries == Retries::none ||
        strategy_.breaker == Breaker::failFast || attempt >= model_.attempts) {
      return;
    }
    const nanoseconds backoffWait = strategy_.retries == Retries::immediate
                                        ? nanoseconds{0}
                                        : waitAfter(request, attempt);
    const std::optional<nanoseconds> wait =
        waitAfterRejection(rejection, backoffWait, model_.backoff.cap);
    if (!wait) {
      return;
    }
    ++second.retries;
    retryAfter(now, request, attempt, *wait);
  }

  // Reports the request's attempt in flight to the breaker, if it has one.
  void report(nanoseconds now, std::uint64_t request, bool succeeded) {
    const auto permit = permits_.find(request);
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

  // Called whenever an attempt arrives or leaves; does nothing while the server is busy or the
  // queue is empty.
  void startService(nanoseconds now) {
    if (serving_ || waiting_.empty()) {
      return;
    }
    serving_ = waiting_.front();
    waiting_.pop_front();
    const auto mean = static_cast<double>(model_.meanService.count());
    remaining_ = standardExponential(work_) * mean;
    lastUpdate_ = now;
    scheduleFinish(now);
  }

  // Schedules the end of the attempt in service at the present speed, in
  // place of any end scheduled before; at speed 0 it never ends.
  void scheduleFinish(nanoseconds now) {
    // Cleared first, so that a return without a new event also disowns the old one. That event
    // stays in the queue, and handle ignores it by its number.
    finishSequence_ = kNoFinish;
    if (speed_ <= 0.0) {
      return;
    }
    // 600000 ns of work at speed 0.3 takes 2000000 ns.
    const double left = remaining_ / speed_;
    if (left < kNever) {
      finishSequence_ =
          schedule(now + nanoseconds{std::llround(left)}, Kind::finish);
    }
  }

  // The work done so far must be charged at the old speed before the new one is set. Work of
  // 1000000 ns begun 400000 ns ago at full speed has 600000 ns left, whatever speed follows.
  void changeSpeed(nanoseconds now, double speed) {
    if (serving_) {
      const auto elapsed = static_cast<double>((now - lastUpdate_).count());
      // Finish times are rounded to whole nanoseconds, so the elapsed time can slightly exceed the
      // work: 10.6 ns of work ends at 11 ns, and a change at that instant would leave -0.4.
      remaining_ = std::max(0.0, remaining_ - elapsed * speed_);
      lastUpdate_ = now;
    }
    speed_ = speed;
    // An idle server only takes note of the speed; the next startService uses it.
    if (serving_) {
      scheduleFinish(now);
    }
  }

  void finish(nanoseconds now) {
    const Job job = *serving_;
    serving_.reset();
    finishSequence_ = kNoFinish;
    Second& second = secondAt(now);
    ++second.served;
    const bool answered = answeredInTime(job.sent, now, model_.timeout);
    if (answered) {
      answered_[job.request] = true;
      ++second.goodput;
      // An answer after the timeout says nothing more: the timeout has
      // reported the attempt, and the request's permit may be its next
      // attempt's by now.
      report(now, job.request, true);
      if (budget_) {
        budget_->recordSuccess(now);
      }
    } else {
      ++second.wasted;
    }
    if (trace_ != nullptr) {
      record(job, now);
    }
    startService(now);
  }

  void record(const Job& job, nanoseconds finished) {
    trace_->push_back(
        AttemptRecord{job.request, job.attempt, job.sent, finished,
                      finished != nanoseconds::max() &&
                          answeredInTime(job.sent, finished, model_.timeout)});
  }

  // Cannot match a real event, since the sequence numbers count up from 0.
  static constexpr std::uint64_t kNoFinish =
      std::numeric_limits<std::uint64_t>::max();

  const Strategy& strategy_;
  const Model& model_;
  std::vector<AttemptRecord>* trace_;
  std::unique_ptr<RetryBudget> budget_;  // shared by all the requests
  // Shared by all the requests; declared before the permits, which must
  // not outlive it.
  std::unique_ptr<CircuitBreaker> breaker_;
  std::unordered_map<std::uint64_t, CircuitPermit> permits_;  // by request
  std::vector<AttemptRecord> rejections_;                     // for the trace
  std::uint64_t arrivals_;  // the generators' states
  std::uint64_t work_;
  std::uint64_t jitterSeed_;

  std::priority_queue<Event, std::vector<Event>, tools::Later> events_;
  std::uint64_t sequence_ = 0;

  std::deque<Job> waiting_;
  std::optional<Job> serving_;
  double remaining_ = 0.0;    // the work left in service, in ns at full speed
  nanoseconds lastUpdate_{};  // when remaining_ was last brought up to date
  double speed_ = 1.0;
  std::uint64_t finishSequence_ = kNoFinish;  // the finish event that counts

  std::vector<bool> answered_;  // for each request
  std::size_t closed_ = 0;      // the seconds whose queue is written
  RunResult result_;
};

// The reason is built even when the condition holds, so checks whose message needs formatted
// figures use their own if instead.
void require(bool condition, const std::string& reason) {
  if (!condition) {
    throw std::invalid_argument(reason);
  }
}

bool finiteAndNotNegative(double value) {
  // The finiteness test refuses infinity, which the comparison alone would let through.
  return std::isfinite(value) && value >= 0.0;
}

}  // namespace

const std::array<Strategy, kStrategyCount>& strategies() {
  static const std::array<Strategy, kStrategyCount> kStrategies{{
      {"no-retry", Retries::none, Budget::none},
      {"immediate", Retries::immediate, Budget::none},
      {"full-jitter", Retries::backoff, Budget::none},
      {"full-jitter-budget", Retries::backoff, Budget::tokenBucket},
      {"ratio-budget", Retries::backoff, Budget::ratio},
      {"breaker", Retries::none, Budget::none, Breaker::failFast},
      {"full-jitter-breaker", Retries::backoff, Budget::none, Breaker::waitOut},
      {"full-jitter-breaker-fail-fast", Retries::backoff, Budget::none,
       Breaker::failFast},
  }};
  return kStrategies;
}

const Strategy* findStrategy(std::string_view name) {
  for (const Strategy& strategy : strategies()) {
    if (strategy.name == name) {
      return &strategy;
    }
  }
  return nullptr;
}

void checkModel(const Model& model) {
  constexpr std::uint32_t kMostAttemptsPerRequest = 100;
  constexpr seconds kLongestRun{86'400};
  require(std::isfinite(model.arrivalRate) && model.arrivalRate > 0.0,
          "the arrival rate must be above 0");
  require(model.meanService > nanoseconds{0},
          "the mean service time must be above 0");
  require(model.timeout > nanoseconds{0}, "the timeout must be above 0");
  require(model.attempts >= 1 && model.attempts <= kMostAttemptsPerRequest,
          "the attempts must lie in [1, 100]");
  require(model.triggerStart >= nanoseconds{0},
          "the trigger cannot start before 0");
  require(model.triggerEnd >= model.triggerStart,
          "the trigger cannot end before it starts");
  require(model.triggerSpeed >= 0.0 && model.triggerSpeed <= 1.0,
          "the trigger's capacity must lie in [0, 1]");
  require(model.duration >= seconds{1} && model.duration <= kLongestRun,
          "the duration must lie in [1 s, 86400 s]");
  if (model.triggerEnd > model.duration) {
    std::ostringstream reason;
    reason.imbue(std::locale::classic());
    reason << "the trigger must end within the run (see --trigger-start and "
              "--trigger-end): it ends at "
           << std::chrono::duration<double>(model.triggerEnd).count()
           << " s, the run at " << model.duration.count() << " s";
    throw std::invalid_argument(reason.str());
  }
  require(model.backoff.initial >= nanoseconds{0},
          "the initial wait cannot be negative");
  require(std::isfinite(model.backoff.multiplier) &&
              model.backoff.multiplier >= 1.0,
          "the multiplier must be at least 1");
  require(finiteAndNotNegative(model.tokenBucket.maxTokens) &&
              finiteAndNotNegative(model.tokenBucket.tokenRatio),
          "the token bucket's tokens and ratio must be finite and not "
          "negative");
  require(finiteAndNotNegative(model.ratio.retryRatio) &&
              finiteAndNotNegative(model.ratio.minRetriesPerSecond),
          "the ratio budget's ratio and floor must be finite and not "
          "negative");
  require(model.ratio.window > nanoseconds{0},
          "the ratio budget's window must be above 0");
  const FailureThreshold& threshold = model.breaker.failureThreshold;
  require(threshold.kind() != FailureThreshold::Kind::rate ||
              (threshold.failureRate() > 0.0 && threshold.failureRate() <= 1.0),
          "the breaker's failure rate must lie in (0, 1]");
  // The breaker's own check of the rest of its policy.
  const CircuitBreaker breaker(breakerPolicy(model.breaker, 0, 0));
  constexpr std::uint32_t kMostShards = 1000;
  require(model.shards >= 2 && model.shards <= kMostShards,
          "the shards must lie in [2, 1000]");
  const double attempts = model.arrivalRate *
                          static_cast<double>(model.duration.count()) *
                          static_cast<double>(model.attempts);
  if (!(attempts <= kMostAttempts)) {
    std::ostringstream reason;
    reason.imbue(std::locale::classic());
    reason << "the run would send up to " << attempts
           << " attempts per strategy (rate x duration x attempts), more "
              "than the 10000000 allowed";
    throw std::invalid_argument(reason.str());
  }
}

RunResult simulate(const Strategy& strategy, const Model& model,
                   std::uint64_t seed, std::vector<AttemptRecord>* trace) {
  // Repeated for models that did not come through parseOptions, before anything is allocated for
  // the run.
  checkModel(model);
  return Run(strategy, model, seed, trace).run();
}

}  // namespace idioms::overload
