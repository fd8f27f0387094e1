// An atomic and a mutex whose every operation is a scheduling point of the
// interleavings explorer (testing/interleavings.hpp), for a test build of
// code that names its atomics and its mutex through aliases: the explorer
// then switches logical threads at exactly the steps where they can see one
// another. Off a logical thread they behave as std::atomic and std::mutex.

#ifndef IDIOMS_TESTING_INTERLEAVED_SYNC_HPP
#define IDIOMS_TESTING_INTERLEAVED_SYNC_HPP

#include <atomic>
#include <mutex>

#include "testing/interleavings.hpp"

namespace idioms_testing {

// std::atomic<T> with a scheduling point before each operation, so that the
// explorer tries every order of the operations of different threads. Only
// the operations the code under test uses are here; value-initialised, it
// holds T{} as std::atomic<T> does.
template <typename T>
class InterleavedAtomic {
 public:
  InterleavedAtomic() = default;
  explicit InterleavedAtomic(T desired) noexcept : value_(desired) {}
  InterleavedAtomic(const InterleavedAtomic&) = delete;
  InterleavedAtomic& operator=(const InterleavedAtomic&) = delete;
  InterleavedAtomic(InterleavedAtomic&&) = delete;
  InterleavedAtomic& operator=(InterleavedAtomic&&) = delete;
  ~InterleavedAtomic() = default;

  [[nodiscard]] T load(std::memory_order order) const noexcept {
    schedulePoint(this, Access::read);
    return value_.load(order);
  }
  void store(T desired, std::memory_order order) noexcept {
    schedulePoint(this, Access::write);
    value_.store(desired, order);
  }
  T exchange(T desired, std::memory_order order) noexcept {
    schedulePoint(this, Access::write);
    return value_.exchange(desired, order);
  }
  T fetch_add(T arg, std::memory_order order) noexcept {
    schedulePoint(this, Access::write);
    return value_.fetch_add(arg, order);
  }

 private:
  std::atomic<T> value_{};
};

// A mutex whose lock() and unlock() are scheduling points: the explorer
// tries every order in which threads take it and release it, and schedules
// a thread that is about to take it only while no other holds it, so on a
// logical thread lock() never blocks.
class InterleavedMutex {
 public:
  void lock() {
    schedulePoint(this, Access::lock);
    mutex_.lock();
  }
  void unlock() {
    schedulePoint(this, Access::unlock);
    mutex_.unlock();
  }

 private:
  std::mutex mutex_;
};

}  // namespace idioms_testing

#endif  // IDIOMS_TESTING_INTERLEAVED_SYNC_HPP
