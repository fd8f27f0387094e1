#include "testing/interleavings.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace idioms_testing {
namespace {

constexpr std::size_t kMaxThreads = 32;

std::uint32_t bitOf(std::size_t thread) { return std::uint32_t{1} << thread; }

std::size_t lowestOf(std::uint32_t threads) {
  std::size_t thread = 0;
  while ((threads & bitOf(thread)) == 0) {
    ++thread;
  }
  return thread;
}

bool single(std::uint32_t threads) { return (threads & (threads - 1)) == 0; }

// A point where two or more threads could go on: which could, which of them
// were asleep there, which earlier runs have taken there, and which the
// current run takes.
struct Choice {
  std::uint32_t able = 0;
  std::uint32_t asleep = 0;
  std::uint32_t tried = 0;
  std::size_t chosen = 0;
};

// The step a thread stopped before: what it touches and how.
struct Step {
  const void* object = nullptr;
  Access access = Access::read;
};

// Two steps commute, and their order cannot matter, unless they touch one
// object and one of them changes it (taking or releasing a lock changes
// it).
bool independent(const Step& first, const Step& second) {
  return first.object != second.object ||
         (first.access == Access::read && second.access == Access::read);
}

struct LogicalThread {
  bool finished = false;
  Step next;
};

// The baton and the schedule. The controller (the thread that explores)
// counts as thread number threadCount: it holds the baton between runs.
// Everything below is guarded by mutex_; the baton passes through it, so
// each logical thread's steps happen after the previous holder's.
//
// Schedules that differ only in the order of steps that commute lead to the
// same result, and sleep sets leave all but one of them out: once a choice
// has run thread t's next step, its other branches put t to sleep, and a
// sleeping thread is not chosen until a step that does not commute with its
// own has run. A run that finds only sleeping threads able to go on repeats
// a schedule already run: it is finished without a check and not counted.
// Every point is before one step on shared state, and what a thread does
// up to its next point touches nothing another thread can touch outside a
// lock, so a thread's step tells what its whole turn touches.
class Explorer {
 public:
  explicit Explorer(std::size_t threadCount) : threads_(threadCount) {
    for (std::size_t index = 0; index <= threadCount; ++index) {
      turns_.push_back(std::make_unique<std::condition_variable>());
    }
    holder_ = controller();
    for (std::size_t index = 0; index < threadCount; ++index) {
      workers_.emplace_back([this, index] { work(index); });
    }
  }
  Explorer(const Explorer&) = delete;
  Explorer& operator=(const Explorer&) = delete;
  Explorer(Explorer&&) = delete;
  Explorer& operator=(Explorer&&) = delete;
  ~Explorer() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    for (const auto& turn : turns_) {
      turn->notify_all();
    }
    for (std::thread& worker : workers_) {
      worker.join();
    }
  }

  [[nodiscard]] std::size_t threadCount() const { return threads_.size(); }

  // Runs `bodies` under the current schedule and returns what went wrong
  // (empty if nothing); `schedule` gets the order the baton went in.
  // `repeats` tells whether it repeated a schedule already run.
  std::string runOnce(ThreadBodies bodies, std::string& schedule,
                      std::size_t& choices, bool& repeats) {
    std::unique_lock<std::mutex> lock(mutex_);
    bodies_ = std::move(bodies);
    threads_.assign(threads_.size(), LogicalThread{});
    held_.clear();
    // Thread 0 starts; each runs in turn to its first point before any
    // choice is made, as what a thread does before it touches anything
    // shared cannot matter to the others.
    started_ = 1;
    depth_ = 0;
    asleep_ = 0;
    repeats_ = false;
    schedule_ = "0";
    trouble_.clear();
    ++run_;
    holder_ = 0;
    turns_[0]->notify_one();
    turns_[controller()]->wait(lock,
                               [this] { return holder_ == controller(); });
    bodies_.clear();
    schedule = schedule_;
    choices = depth_;
    repeats = repeats_;
    return trouble_;
  }

  // Moves to the next schedule, depth first: the last choice with a thread
  // not yet tried takes it, and the runs after it go on by default. Returns
  // false once every choice has tried every thread.
  bool nextSchedule() {
    while (!choices_.empty()) {
      Choice& last = choices_.back();
      const std::uint32_t untried = last.able & ~last.tried & ~last.asleep;
      if (untried != 0) {
        last.chosen = lowestOf(untried);
        last.tried |= bitOf(last.chosen);
        replayed_ = choices_.size();
        return true;
      }
      choices_.pop_back();
    }
    return false;
  }

  void point(std::size_t self, Step step) {
    std::unique_lock<std::mutex> lock(mutex_);
    threads_[self].next = step;
    passBaton(lock, self);
  }

 private:
  [[nodiscard]] std::size_t controller() const { return threads_.size(); }

  void work(std::size_t self);

  // Gives the baton to the thread that goes on next and, unless `self` has
  // ended, waits until it comes back.
  void passBaton(std::unique_lock<std::mutex>& lock, std::size_t self) {
    const std::size_t next =
        started_ < threads_.size() ? started_++ : choose(self);
    if (next < threads_.size()) {
      // The lock step about to run takes or releases its lock now: no
      // other thread runs before it does.
      const Step& step = threads_[next].next;
      if (step.access == Access::lock) {
        held_.push_back(step.object);
      } else if (step.access == Access::unlock) {
        held_.erase(std::find(held_.begin(), held_.end(), step.object));
      }
      threads_[next].next = Step{};
    }
    if (next == self) {
      return;
    }
    schedule_ += ' ';
    schedule_ +=
        next == controller() ? std::string("end") : std::to_string(next);
    holder_ = next;
    turns_[next]->notify_one();
    if (!threads_[self].finished) {
      turns_[self]->wait(lock, [this, self] { return holder_ == self; });
    }
  }

  // Which thread goes on after `self` stopped at a point or ended: the
  // schedule's choice when it replays, and otherwise `self` if it can, so that
  // a new branch switches as little as possible.
  std::size_t choose(std::size_t self) {
    std::uint32_t able = 0;
    bool left = false;
    for (std::size_t index = 0; index < threads_.size(); ++index) {
      if (!threads_[index].finished) {
        left = true;
        const Step& step = threads_[index].next;
        if (step.access != Access::lock ||
            std::find(held_.begin(), held_.end(), step.object) == held_.end()) {
          able |= bitOf(index);
        }
      }
    }
    if (!left) {
      if (depth_ < replayed_) {
        trouble_ = "a replayed schedule ended before its choices did";
      }
      return controller();
    }
    if (able == 0) {
      std::fprintf(stderr,
                   "interleavings: every logical thread waits for a lock, "
                   "a deadlock, in schedule %s\n",
                   schedule_.c_str());
      std::abort();
    }
    const std::uint32_t awake = able & ~asleep_;
    if (repeats_ || awake == 0) {
      repeats_ = true;
      return (able & bitOf(self)) != 0 ? self : lowestOf(able);
    }
    if (single(able)) {
      return take(lowestOf(able), 0);
    }
    if (depth_ < replayed_) {
      const Choice& replay = choices_[depth_];
      if (replay.able == able && replay.asleep == asleep_) {
        ++depth_;
        return take(replay.chosen, replay.tried & ~bitOf(replay.chosen));
      }
      // The code between points did something else this time: what the
      // rest of the exploration would cover is unknown, so it stops after
      // this run.
      trouble_ = "a replayed schedule met other choices than before";
      choices_.resize(depth_);
      replayed_ = depth_;
    }
    const std::size_t chosen =
        (awake & bitOf(self)) != 0 ? self : lowestOf(awake);
    choices_.push_back(Choice{able, asleep_, bitOf(chosen), chosen});
    ++depth_;
    return take(chosen, 0);
  }

  // Lets `chosen` take its step after `before` (the threads that earlier
  // runs took at this choice) did: those, and the threads asleep already,
  // stay asleep unless their step and the chosen one's do not commute.
  std::size_t take(std::size_t chosen, std::uint32_t before) {
    const std::uint32_t candidates = asleep_ | before;
    asleep_ = 0;
    for (std::size_t index = 0; index < threads_.size(); ++index) {
      if ((candidates & bitOf(index)) != 0 &&
          independent(threads_[index].next, threads_[chosen].next)) {
        asleep_ |= bitOf(index);
      }
    }
    return chosen;
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<std::condition_variable>> turns_;
  std::vector<LogicalThread> threads_;
  std::vector<const void*> held_;  // the locks taken and not released
  std::size_t holder_ = 0;
  std::uint64_t run_ = 0;
  bool quit_ = false;
  ThreadBodies bodies_;
  std::size_t started_ = 0;
  std::vector<Choice> choices_;
  std::size_t depth_ = 0;     // choices made in this run
  std::size_t replayed_ = 0;  // choices this run takes from choices_
  std::uint32_t asleep_ = 0;  // the threads asleep before the next step
  bool repeats_ = false;      // the run repeats a schedule already run
  std::string schedule_;
  std::string trouble_;
  std::vector<std::thread> workers_;
};

// Which exploration the calling thread is a logical thread of, if any.
struct Current {
  Explorer* explorer = nullptr;
  std::size_t thread = 0;
};

Current& current() {
  thread_local Current value;
  return value;
}

void Explorer::work(std::size_t self) {
  current() = Current{this, self};
  std::uint64_t done = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    turns_[self]->wait(lock, [this, self, done] {
      return quit_ || (holder_ == self && run_ != done);
    });
    if (quit_) {
      return;
    }
    done = run_;
    lock.unlock();
    std::string thrown;
    try {
      bodies_[self]();
    } catch (const std::exception& exception) {
      thrown = exception.what();
    } catch (...) {
      thrown = "an exception of unknown type";
    }
    lock.lock();
    if (!thrown.empty()) {
      trouble_ += "thread " + std::to_string(self) + " threw: " + thrown;
    }
    threads_[self].finished = true;
    passBaton(lock, self);
  }
}

}  // namespace

void schedulePoint(const void* object, Access access) noexcept {
  const Current& caller = current();
  if (caller.explorer != nullptr) {
    caller.explorer->point(caller.thread, Step{object, access});
  }
}

Exploration exploreInterleavings(
    const std::function<ThreadBodies()>& makeRun,
    const std::function<bool(const std::string& schedule)>& checkRun,
    std::uint64_t maxSchedules) {
  ThreadBodies bodies = makeRun();
  if (bodies.empty() || bodies.size() > kMaxThreads) {
    throw std::invalid_argument(
        "exploreInterleavings: 1 to 32 logical threads");
  }
  Exploration result;
  Explorer explorer(bodies.size());
  for (;;) {
    if (bodies.size() != explorer.threadCount()) {
      throw std::invalid_argument(
          "exploreInterleavings: a run with another number of threads");
    }
    std::string schedule;
    std::size_t choices = 0;
    bool repeats = false;
    const std::string trouble =
        explorer.runOnce(std::move(bodies), schedule, choices, repeats);
    ++(repeats ? result.repeats : result.schedules);
    result.mostChoices = std::max(result.mostChoices, choices);
    if (!trouble.empty()) {
      result.stoppedBecause = trouble;
      result.stoppedBecause += ", in schedule ";
      result.stoppedBecause += schedule;
      break;
    }
    if (!repeats && !checkRun(schedule)) {
      result.stoppedBecause = "the check failed, in schedule " + schedule;
      break;
    }
    if (!explorer.nextSchedule()) {
      result.complete = true;
      break;
    }
    if (result.schedules + result.repeats >= maxSchedules) {
      result.stoppedBecause =
          "more than " + std::to_string(maxSchedules) + " schedules";
      break;
    }
    bodies = makeRun();
  }
  return result;
}

}  // namespace idioms_testing
