// An exhaustive explorer of the interleavings of a few logical threads, as a
// stateless model checker does: the code under test marks its scheduling
// points (each atomic operation, each lock and unlock), the explorer lets
// one logical thread run at a time from one point to its next, and it runs
// the whole scenario again from scratch for every schedule, depth first over
// the choice of which thread goes on at each point, until every schedule has
// run once.
//
// The logical threads are real threads (so ThreadSanitizer and
// AddressSanitizer see real code) that pass a baton: a thread runs only while
// it holds it, and gives it up at its next point or when it ends. Only
// points with two or more threads able to go on are choices; a thread about to
// take a lock held elsewhere is not able to go on until the lock is released.
// Of the schedules that differ only in the order of steps that commute, one is
// run (sleep sets). The code between two points must be deterministic (no
// clock, no random seed drawn): the explorer checks that a replayed schedule
// meets the same choices, and reports it otherwise.

#ifndef IDIOMS_TESTING_INTERLEAVINGS_HPP
#define IDIOMS_TESTING_INTERLEAVINGS_HPP

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace idioms_testing {

// How a step touches its object: reads it, changes it, or takes or
// releases it as a lock.
enum class Access : unsigned char { read, write, lock, unlock };

// Marks a scheduling point before a step that touches `object` shared with
// other logical threads: the explorer may let another thread run before the
// caller takes the step. Steps that touch different objects, or only read
// one, are taken in one order only, as the other gives the same result. A
// thread stopped before taking a lock that another holds is not scheduled
// until it is released, so a lock step never blocks. Everything the caller
// does after the step, up to its next point, must touch only its own state
// or state guarded by a lock it holds. Does nothing on a thread that no
// exploration runs, so the same code runs unscheduled in a test's set-up
// and checks. If no logical thread can go on, the schedule is reported on
// stderr and the process aborts: the code under test has deadlocked.
void schedulePoint(const void* object, Access access) noexcept;

// What an exploration did.
struct Exploration {
  // Runs checked, each an interleaving that no other run is equivalent to
  // (it differs in the order of two steps that do not commute).
  std::uint64_t schedules = 0;
  // Runs cut short as they turned out to repeat one already checked.
  std::uint64_t repeats = 0;
  std::size_t mostChoices = 0;  // the most choices in one run
  bool complete = false;        // every schedule ran and passed its check
  // Why it stopped early: a run's check failed, a logical thread threw, a
  // replay met other choices than before, or maxSchedules was reached.
  std::string stoppedBecause;
};

// The bodies of one run's logical threads (at most 32).
using ThreadBodies = std::vector<std::function<void()>>;

// Runs every interleaving once. For each, calls `makeRun` on the calling
// thread to build the scenario's state afresh and return the logical
// threads' bodies (the same number each time), runs the bodies one point at
// a time, and calls `checkRun` on the calling thread once they have all
// ended, with the schedule in words ("0 1 0 2": which thread held the baton,
// in turn), for a failure's message. Stops when `checkRun` returns false, a
// body throws, or `maxSchedules` runs have been made without covering them
// all (counting repeats). Not reentrant: one exploration at a time in a
// process.
Exploration exploreInterleavings(
    const std::function<ThreadBodies()>& makeRun,
    const std::function<bool(const std::string& schedule)>& checkRun,
    std::uint64_t maxSchedules);

}  // namespace idioms_testing

#endif  // IDIOMS_TESTING_INTERLEAVINGS_HPP
