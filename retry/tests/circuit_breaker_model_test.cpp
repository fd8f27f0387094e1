// The circuit breaker against a model of it written here, plainly, with no
// atomics: random policies and random sequences of admissions, reports
// (success, failure, slow), ignored and dropped permits, manual changes and
// clock steps (many of them onto the edges: a break's end, maxHalfOpen, a
// bucket's end) go to both on one thread, and after each step the two must
// agree on the admission, the rejection and its retryAfter, the events and
// the snapshot. A failure prints the sequence's seed and its steps; set
// IDIOMS_BREAKER_MODEL_SEED to replay that sequence alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "idioms/retry/backoff.hpp"
#include "idioms/retry/circuit_breaker.hpp"

namespace {

using idioms::Backoff;
using idioms::BackoffSchedule;
using idioms::CircuitAdmission;
using idioms::CircuitBreaker;
using idioms::CircuitBreakerPolicy;
using idioms::CircuitEvent;
using idioms::CircuitPermit;
using idioms::CircuitSnapshot;
using idioms::CircuitState;
using idioms::CircuitWindow;
using idioms::FailureThreshold;
using idioms::Jitter;
using idioms::SlowCallThreshold;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kForever = std::numeric_limits<std::int64_t>::max();

// The breaker as its header describes it, one step at a time.
class Model {
 public:
  // The period ties a permit to the stretch of one state in which it was given out. Once the
  // breaker has changed state, report() and ignore() see a different period and leave the counts
  // alone.
  struct Permit {
    std::uint64_t period = 0;
    std::int64_t admittedAt = 0;
    bool trial = false;
  };
  // The permit means something only when admitted is true, the last two fields only when it is
  // false. A half-open rejection leaves retryAfter at 0, since no time is known at which a place
  // comes free.
  struct Admission {
    bool admitted = false;
    Permit permit;
    CircuitState rejectedBy = CircuitState::closed;
    std::int64_t retryAfter = 0;
  };

  // The seed must be set, as it is dereferenced here. The breaker gets the same one, so both draw
  // the same jittered breaks.
  explicit Model(const CircuitBreakerPolicy& policy)
      : policy_(policy), breaks_(policy.breakDuration, *policy.seed) {}

  // Changes that are due by the clock come first, then the state they leave decides on the call.
  // Time alone changes nothing: an open model stays open past its break until somebody calls this.
  Admission admit(std::int64_t now) {
    // The break's last instant already counts as over: with breakEnd_ at 5 ms, a call at 5 ms
    // half-opens, and one a nanosecond earlier is rejected with a retryAfter of 1.
    if (state_ == CircuitState::open && now >= breakEnd_) {
      enter(CircuitState::halfOpen, now, CircuitEvent::Kind::halfOpened);
      halfOpenSince_ = now;
      // Cleared on entering half-open and not on leaving it, because reopen() still reads these
      // counts to work out the event's rates.
      inFlight_ = good_ = bad_ = failedTrials_ = slowTrials_ = 0;
    } else if (state_ == CircuitState::halfOpen && halfOpenExpired(now)) {
      // The call that finds half-open expired is itself judged by the new open state, so it is
      // rejected with the whole new break as its retryAfter, and the opened event precedes the
      // rejected one.
      reopen(now);
    }
    Admission result;
    switch (state_) {
      case CircuitState::closed:
      case CircuitState::disabled:
        result.admitted = true;
        break;
      case CircuitState::open:
        result.rejectedBy = CircuitState::open;
        result.retryAfter = breakEnd_ - now;
        break;
      case CircuitState::isolated:
        result.rejectedBy = CircuitState::isolated;
        result.retryAfter = kForever;
        break;
      case CircuitState::halfOpen:
        // Reported trials keep their places. With halfOpenTrials 2, one trial in flight and one
        // that succeeded give 1 + 1 + 0 = 2, so a third call is rejected.
        if (inFlight_ + good_ + bad_ < policy_.halfOpenTrials) {
          ++inFlight_;
          result.admitted = true;
          result.permit.trial = true;
        } else {
          result.rejectedBy = CircuitState::halfOpen;
        }
        break;
    }
    if (result.admitted) {
      // Stamped after any change above, so that the trial which half-opened the breaker belongs to
      // the new period and its report counts.
      result.permit.period = period_;
      result.permit.admittedAt = now;
    } else {
      // Built here and not by enter(), since a rejection changes neither the state nor the period
      // and must not void the permits held.
      CircuitEvent event;
      event.kind = CircuitEvent::Kind::rejected;
      event.now = nanoseconds(now);
      event.state = result.rejectedBy;
      event.duration = nanoseconds(result.retryAfter);
      events_.push_back(event);
    }
    return result;
  }

  void report(const Permit& permit, std::int64_t now, bool failed) {
    // For example, a permit given while closed in period 0 and reported after an opening and a
    // half-opening meets period 2, and its outcome is dropped.
    if (permit.period != period_) {
      return;
    }
    // Slowness is measured from admission to report, is separate from failure, and includes a call
    // that took exactly the threshold.
    const bool slow =
        policy_.slowCall &&
        now - permit.admittedAt >= policy_.slowCall->duration.count();
    if (state_ == CircuitState::closed) {
      window_.push_back({now, failed, slow});
      // Only a window of calls is trimmed, from its oldest end. A timed one keeps its old calls,
      // and countsAt() passes over them.
      if (policy_.window.kind() == CircuitWindow::Kind::calls &&
          window_.size() > policy_.window.calls()) {
        window_.pop_front();
      }
      inARow_ = failed ? inARow_ + 1 : 0;
      // Counted with this report already in the window, so the report that reaches a threshold is
      // the one that opens the breaker.
      const Counts counts = countsAt(now);
      // A run of failures opens without waiting for minimumCalls; only the rates below wait for
      // it.
      bool opens = policy_.failureThreshold.kind() ==
                       FailureThreshold::Kind::consecutive &&
                   inARow_ >= policy_.failureThreshold.failures();
      // A success can open the breaker here: with minimumCalls 3 and a rate of 0.5, two failures
      // do nothing yet, then a success makes it 2 of 3, about 0.67, and it opens.
      if (counts.calls >= policy_.minimumCalls) {
        if (policy_.failureThreshold.kind() == FailureThreshold::Kind::rate &&
            rate(counts.failures, counts.calls) >=
                policy_.failureThreshold.failureRate()) {
          opens = true;
        }
        if (policy_.slowCall &&
            rate(counts.slow, counts.calls) >= policy_.slowCall->rate) {
          opens = true;
        }
      }
      if (opens) {
        open(now, rate(counts.failures, counts.calls),
             rate(counts.slow, counts.calls));
      }
    } else if (state_ == CircuitState::halfOpen) {
      // A trial reported after maxHalfOpen has run out reopens the breaker whatever its outcome,
      // and returns before being counted, so the event's rates leave it out.
      if (halfOpenExpired(now)) {
        reopen(now);
        return;
      }
      --inFlight_;
      // A slow success counts against closing just as a failure does. A trial both failed and slow
      // adds one to bad_ but appears in both rates.
      if (failed || slow) {
        ++bad_;
        failedTrials_ += failed ? 1 : 0;
        slowTrials_ += slow ? 1 : 0;
      } else {
        ++good_;
      }
      // With 3 trials and closeAfter 2, one bad trial gives 1 + 2 = 3 and waits, a second gives 4
      // and reopens. Both tests cannot hold at once, since good_ and bad_ together stay within
      // halfOpenTrials.
      if (good_ >= policy_.closeAfter) {
        close(now);
      } else if (bad_ + policy_.closeAfter > policy_.halfOpenTrials) {
        reopen(now);
      }
    }
  }

  void ignore(const Permit& permit) {
    // Only a trial of the current half-open period holds a place. Without the period check, an old
    // trial would take one from a later period's count, or wrap the unsigned count below zero.
    if (permit.trial && permit.period == period_) {
      --inFlight_;
    }
  }

  void isolate(std::int64_t now) {
    // Repeating the current state raises no event and keeps the period, so permits already out
    // stay valid. The window is kept too; only close() empties it.
    if (state_ != CircuitState::isolated) {
      enter(CircuitState::isolated, now, CircuitEvent::Kind::isolated);
    }
  }
  void disable(std::int64_t now) {
    if (state_ != CircuitState::disabled) {
      enter(CircuitState::disabled, now, CircuitEvent::Kind::disabled);
    }
  }
  // Reached both from enough good trials and from a manual change. Closing an already closed
  // breaker must leave its window and its run of failures as they are.
  void close(std::int64_t now) {
    if (state_ != CircuitState::closed) {
      window_.clear();
      inARow_ = 0;
      breaks_.reset();
      enter(CircuitState::closed, now, CircuitEvent::Kind::closed);
    }
  }

  [[nodiscard]] CircuitSnapshot snapshot(std::int64_t now) const {
    CircuitSnapshot result;
    result.state = state_;
    // Counted in every state, because the calls that led to an opening stay in the window until a
    // close clears them.
    const Counts counts = countsAt(now);
    result.callsInWindow = counts.calls;
    result.failureRate = rate(counts.failures, counts.calls);
    result.slowRate = rate(counts.slow, counts.calls);
    if (state_ == CircuitState::closed) {
      result.consecutiveFailures = inARow_;
    } else if (state_ == CircuitState::halfOpen) {
      result.trialsInFlight = inFlight_;
    } else if (state_ == CircuitState::open) {
      // Held at 0 once the break is over, since the state still reads open until the next admit().
      result.timeLeftOpen =
          nanoseconds(std::max<std::int64_t>(0, breakEnd_ - now));
    } else if (state_ == CircuitState::isolated) {
      result.timeLeftOpen = nanoseconds::max();
    }
    return result;
  }

  // The whole history since construction, never cleared, to be compared with everything the
  // observer has seen.
  std::vector<CircuitEvent>& events() { return events_; }
  [[nodiscard]] CircuitState state() const { return state_; }
  [[nodiscard]] std::int64_t breakEnd() const { return breakEnd_; }
  [[nodiscard]] std::int64_t halfOpenSince() const { return halfOpenSince_; }

 private:
  struct Call {
    std::int64_t at;
    bool failed;
    bool slow;
  };
  struct Counts {
    std::uint64_t calls = 0;
    std::uint64_t failures = 0;
    std::uint64_t slow = 0;
  };

  static double rate(std::uint64_t part, std::uint64_t whole) {
    // An empty whole does occur: half-open may expire before any trial is reported, and the
    // event's rates are then 0.
    return whole == 0 ? 0.0
                      : static_cast<double>(part) / static_cast<double>(whole);
  }

  // The calls reported in the buckets from (bucket of now) - B + 1 on.
  [[nodiscard]] Counts countsAt(std::int64_t now) const {
    Counts counts;
    const bool timed = policy_.window.kind() == CircuitWindow::Kind::time;
    const std::int64_t width =
        timed ? policy_.window.length().count() / policy_.window.buckets() : 1;
    const auto bucketOf = [width](std::int64_t at) {
      // Rounds down for negative times too, as the clock may start below zero. With a width of 2
      // ms, -1 ms falls in bucket -1; plain division would put it in bucket 0 along with +1 ms.
      return at >= 0 ? at / width : -((-at + width - 1) / width);
    };
    for (const Call& call : window_) {
      // With 2 buckets of 3 ms, at 7 ms the current bucket is 2: calls in bucket 0 are out, as 0
      // <= 2 - 2, while those from 3 ms on still count.
      if (timed &&
          bucketOf(call.at) <= bucketOf(now) - policy_.window.buckets()) {
        continue;
      }
      ++counts.calls;
      counts.failures += call.failed ? 1 : 0;
      counts.slow += call.slow ? 1 : 0;
    }
    return counts;
  }

  [[nodiscard]] bool halfOpenExpired(std::int64_t now) const {
    return policy_.maxHalfOpen &&
           now - halfOpenSince_ >= policy_.maxHalfOpen->count();
  }

  void open(std::int64_t now, double failureRate, double slowRate) {
    const std::int64_t length = breaks_.next().count();
    breakEnd_ = now + length;
    CircuitEvent& event =
        enter(CircuitState::open, now, CircuitEvent::Kind::opened);
    // The event is already in the list, and these lines complete it through the reference. Another
    // push_back before them could leave the reference dangling.
    event.failureRate = failureRate;
    event.slowRate = slowRate;
    event.duration = nanoseconds(length);
  }
  void reopen(std::int64_t now) {
    // Only reported trials make up the rates: one failure reported while two trials are still in
    // flight gives a failureRate of 1.0.
    const std::uint32_t reported = good_ + bad_;
    open(now, rate(failedTrials_, reported), rate(slowTrials_, reported));
  }

  CircuitEvent& enter(CircuitState state, std::int64_t now,
                      CircuitEvent::Kind kind) {
    CircuitEvent event;
    event.kind = kind;
    event.now = nanoseconds(now);
    // The event carries the state being left, so it must be read before state_ is overwritten.
    event.state = state_;
    state_ = state;
    // This one step voids every permit given out so far, with no need to find them.
    ++period_;
    events_.push_back(event);
    return events_.back();
  }

  CircuitBreakerPolicy policy_;
  // The schedule of breaks is the library's own, tested on its own: the
  // model draws one wait per opening from it and starts it again on
  // closing, as the breaker must.
  BackoffSchedule breaks_;
  CircuitState state_ = CircuitState::closed;
  std::uint64_t period_ = 0;
  std::deque<Call> window_;
  std::uint32_t inARow_ = 0;
  std::int64_t breakEnd_ = 0;
  std::int64_t halfOpenSince_ = 0;
  std::uint32_t inFlight_ = 0;
  std::uint32_t good_ = 0;
  std::uint32_t bad_ = 0;
  std::uint32_t failedTrials_ = 0;
  std::uint32_t slowTrials_ = 0;
  std::vector<CircuitEvent> events_;
};

// A uniform draw from [low, high].
std::int64_t draw(std::mt19937_64& random, std::int64_t low,
                  std::int64_t high) {
  // The standard fixes the generator's output but not how this distribution maps it, so a seed is
  // sure to replay its sequence only with the same standard library.
  return std::uniform_int_distribution<std::int64_t>(low, high)(random);
}

CircuitBreakerPolicy randomPolicy(std::mt19937_64& random) {
  CircuitBreakerPolicy policy;
  // Quarters are exact in binary, so counts such as 3 of 4 land exactly on a threshold and test
  // its edge.
  const double rates[] = {0.25, 0.5, 0.75, 1.0};
  policy.failureThreshold =
      draw(random, 0, 1) == 0
          ? FailureThreshold::rate(rates[draw(random, 0, 3)])
          : FailureThreshold::consecutive(
                static_cast<std::uint32_t>(draw(random, 1, 4)));
  // Caps minimumCalls so that a window of calls can hold that many: lastCalls(2) allows 1 or 2.
  // With 3, the rates would never be tested.
  std::uint32_t most = 6;
  if (draw(random, 0, 1) == 0) {
    const auto calls = static_cast<std::uint32_t>(draw(random, 1, 8));
    policy.window = CircuitWindow::lastCalls(calls);
    most = calls;
  } else {
    const auto buckets = static_cast<std::uint32_t>(draw(random, 1, 4));
    // A whole number of milliseconds per bucket makes the model's division exact and lets
    // whole-millisecond clock steps fall on bucket edges.
    policy.window = CircuitWindow::lastTime(
        milliseconds(draw(random, 1, 5) * buckets), buckets);
  }
  policy.minimumCalls = static_cast<std::uint32_t>(
      draw(random, 1, std::min<std::uint32_t>(most, 5)));
  if (draw(random, 0, 2) == 0) {
    policy.slowCall = SlowCallThreshold{milliseconds(draw(random, 1, 3)),
                                        rates[draw(random, 1, 3)]};
  }
  policy.halfOpenTrials = static_cast<std::uint32_t>(draw(random, 1, 4));
  policy.closeAfter =
      static_cast<std::uint32_t>(draw(random, 1, policy.halfOpenTrials));
  if (draw(random, 0, 1) == 0) {
    policy.maxHalfOpen = milliseconds(draw(random, 1, 10));
  }
  const Jitter jitters[] = {Jitter::none, Jitter::equal, Jitter::full};
  // Braces make the draws run from left to right. As arguments of a call in parentheses their
  // order would be unspecified, and a seed could mean another policy under another compiler.
  policy.breakDuration = Backoff{
      milliseconds(draw(random, 1, 5)), static_cast<double>(draw(random, 1, 3)),
      milliseconds(draw(random, 5, 20)), jitters[draw(random, 0, 2)]};
  policy.seed = random();
  return policy;
}

std::string nameOf(CircuitState state) {
  const char* const names[] = {"closed", "open", "halfOpen", "isolated",
                               "disabled"};
  // The enumerator's value is the index, so the names must stand in the order of CircuitState.
  return names[static_cast<int>(state)];
}

// Returns a description of how the two differ, or "" when they agree.
std::string differences(const CircuitSnapshot& mine,
                        const CircuitSnapshot& model) {
  std::ostringstream out;
  if (mine.state != model.state) {
    out << " state " << nameOf(mine.state) << " vs " << nameOf(model.state);
  }
  if (mine.callsInWindow != model.callsInWindow) {
    out << " calls " << mine.callsInWindow << " vs " << model.callsInWindow;
  }
  // Compared with no tolerance: the model's rate is a single division of two counts, and the
  // breaker must arrive at the very same double.
  if (mine.failureRate != model.failureRate) {
    out << " failureRate " << mine.failureRate << " vs " << model.failureRate;
  }
  if (mine.slowRate != model.slowRate) {
    out << " slowRate " << mine.slowRate << " vs " << model.slowRate;
  }
  if (mine.consecutiveFailures != model.consecutiveFailures) {
    out << " inARow " << mine.consecutiveFailures << " vs "
        << model.consecutiveFailures;
  }
  if (mine.trialsInFlight != model.trialsInFlight) {
    out << " trials " << mine.trialsInFlight << " vs " << model.trialsInFlight;
  }
  if (mine.timeLeftOpen != model.timeLeftOpen) {
    out << " timeLeftOpen " << mine.timeLeftOpen.count() << " vs "
        << model.timeLeftOpen.count();
  }
  return out.str();
}

std::string differences(const std::vector<CircuitEvent>& mine,
                        const std::vector<CircuitEvent>& model) {
  std::ostringstream out;
  // Returning here also keeps the loop below from reading past the shorter list.
  if (mine.size() != model.size()) {
    out << " " << mine.size() << " events vs " << model.size();
    return out.str();
  }
  for (std::size_t index = 0; index < mine.size(); ++index) {
    const CircuitEvent& a = mine[index];
    const CircuitEvent& b = model[index];
    if (a.kind != b.kind || a.now != b.now || a.state != b.state ||
        a.duration != b.duration || a.failureRate != b.failureRate ||
        a.slowRate != b.slowRate) {
      // Only the kinds are printed, so two equal kinds in a message mean that another field
      // differs, such as the duration or a rate.
      out << " event " << index << " (kind " << static_cast<int>(a.kind)
          << " vs " << static_cast<int>(b.kind) << ")";
    }
  }
  return out.str();
}

// Plays one random sequence; returns "" or the step where the two parted,
// after the steps before it.
std::string playSequence(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<CircuitEvent> seen;
  CircuitBreakerPolicy policy = randomPolicy(random);
  Model model(policy);
  // Set after the model took its copy of the policy, so only the breaker reports here.
  policy.observer = [&seen](const CircuitEvent& event) {
    seen.push_back(event);
  };
  CircuitBreaker breaker(policy);

  struct Held {
    CircuitPermit permit;
    Model::Permit modelled;
  };
  // Declared after the breaker and seen, so that permits still held at the end are destroyed while
  // both exist.
  std::vector<Held> held;
  std::int64_t now = draw(random, -20, 20) * kMs;
  std::ostringstream log;
  const int steps = static_cast<int>(draw(random, 10, 40));
  for (int step = 0; step < steps; ++step) {
    // Of 100 draws, about 30 admit, 30 report, 30 move the clock and 10 are manual changes. With
    // no permit held, a report's draw moves the clock instead.
    const std::int64_t choice = draw(random, 0, 99);
    if (choice < 30) {
      log << " admit@" << now;
      CircuitAdmission admission = breaker.admit(nanoseconds(now));
      const Model::Admission expected = model.admit(now);
      if (admission.admitted() != expected.admitted) {
        log << " admitted " << admission.admitted() << " vs "
            << expected.admitted;
        return log.str();
      }
      if (admission.admitted()) {
        if (admission.permit().trial() != expected.permit.trial) {
          log << " trial differs";
          return log.str();
        }
        if (held.size() < 6) {
          held.push_back({std::move(admission.permit()), expected.permit});
        } else {
          // The breaker's permit is still inside admission, which ends with this block, so its
          // place is back before the snapshots are compared.
          model.ignore(expected.permit);  // dropped at once
        }
      } else if (admission.rejection().state != expected.rejectedBy ||
                 admission.rejection().retryAfter.count() !=
                     expected.retryAfter) {
        log << " rejection " << nameOf(admission.rejection().state) << "/"
            << admission.rejection().retryAfter.count() << " vs "
            << nameOf(expected.rejectedBy) << "/" << expected.retryAfter;
        return log.str();
      }
    } else if (choice < 60 && !held.empty()) {
      const auto index = static_cast<std::size_t>(
          draw(random, 0, static_cast<std::int64_t>(held.size()) - 1));
      // Picked at random and not oldest first, so that reports come out of order and some permits
      // outlive the period they belong to.
      Held permit = std::move(held[index]);
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
      const std::int64_t how = draw(random, 0, 3);
      log << " report" << how << "@" << now;
      if (how == 0) {
        permit.permit.succeeded(nanoseconds(now));
        model.report(permit.modelled, now, false);
      } else if (how == 1) {
        permit.permit.failed(nanoseconds(now));
        model.report(permit.modelled, now, true);
      } else if (how == 2) {
        permit.permit.ignored();
        model.ignore(permit.modelled);
      } else {
        permit.permit = CircuitPermit();  // dropped
        model.ignore(permit.modelled);
      }
    } else if (choice < 90) {
      // The clock moves on: a little, a lot, or onto an edge.
      const std::int64_t how = draw(random, 0, 5);
      if (how == 0 && model.state() == CircuitState::open) {
        // Lands on the break's end or one nanosecond before it. The max keeps the clock from
        // running backwards when the break is already over.
        now = std::max(now, model.breakEnd() - draw(random, 0, 1));
      } else if (how == 1 && model.state() == CircuitState::halfOpen &&
                 policy.maxHalfOpen) {
        now =
            std::max(now, model.halfOpenSince() + policy.maxHalfOpen->count() -
                              draw(random, 0, 1));
      } else if (how == 2) {
        now += draw(random, 0, 3) * kMs;
      } else {
        now += draw(random, 0, 2 * kMs);
      }
      log << " clock@" << now;
    } else {
      const std::int64_t how = draw(random, 0, 3);
      log << " manual" << how << "@" << now;
      if (how == 0) {
        breaker.isolate(nanoseconds(now));
        model.isolate(now);
      } else if (how == 1) {
        breaker.disable(nanoseconds(now));
        model.disable(now);
      } else {
        // Drawn twice as often as the other two, since nothing but a manual change leads out of
        // isolated or disabled.
        breaker.close(nanoseconds(now));
        model.close(now);
      }
    }
    // Checked after clock steps too, where no call was made but buckets may have aged out of the
    // window.
    std::string differs = differences(seen, model.events());
    differs +=
        differences(breaker.snapshot(nanoseconds(now)), model.snapshot(now));
    if (!differs.empty()) {
      log << " ->" << differs;
      return log.str();
    }
  }
  return "";
}

TEST(CircuitBreakerModel, RandomSequencesAgreeWithTheModel) {
  std::uint64_t first = 20'240'601;
  std::uint64_t count = 100'000;
  // Read on the test's only thread.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (const char* replay = std::getenv("IDIOMS_BREAKER_MODEL_SEED")) {
    first = std::stoull(replay);
    count = 1;
  }
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    const std::string failure = playSequence(seed);
    if (!failure.empty()) {
      // Ends the test at the first sequence that differs, so one failure is printed and not
      // thousands.
      FAIL() << "seed " << seed << " (IDIOMS_BREAKER_MODEL_SEED=" << seed
             << " replays it):" << failure;
    }
  }
}

}  // namespace
