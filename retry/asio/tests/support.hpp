// What the asynchronous retry tests share besides their servers: a bounded
// run of an io_context, an io_context that several threads run, an
// allocator that counts what it holds, and attempts that complete without a
// network.

#ifndef IDIOMS_RETRY_ASIO_TESTS_SUPPORT_HPP
#define IDIOMS_RETRY_ASIO_TESTS_SUPPORT_HPP

#include <asio/associated_cancellation_slot.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "idioms/retry/attempt.hpp"

namespace idioms_testing {

// Runs `io` until `done` holds or `limit` passes; returns whether it held.
template <class Done>
bool runUntil(asio::io_context& io, Done done,
              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (io.stopped()) {
      io.restart();
    }
    io.run_for(std::chrono::milliseconds(10));
  }
  return done();
}

// An io_context run by `count` threads until the pool is destroyed.
class ThreadPool {
 public:
  explicit ThreadPool(int count) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ThreadPool(ThreadPool&&) = delete;
  ThreadPool& operator=(ThreadPool&&) = delete;
  ~ThreadPool() {
    work_.reset();
    io_.stop();
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Counts the bytes and blocks live in the allocator a handler is bound to;
// copies share the counts. With `failAt` set, the allocation of that number
// (counted from 1) throws std::bad_alloc, as memory running out would.
struct AllocationCounts {
  std::atomic<std::size_t> bytes{0};
  std::atomic<int> blocks{0};
  std::atomic<int> made{0};
  int failAt = 0;
};

template <class T>
struct CountingAllocator {
  using value_type = T;
  AllocationCounts* counts;

  explicit CountingAllocator(AllocationCounts* c) : counts(c) {}
  template <class U>
  explicit CountingAllocator(const CountingAllocator<U>& other)
      : counts(other.counts) {}

  // allocate and deallocate are only ever instantiated for object types,
  // never for the CountingAllocator<void> that the handler is bound to.
  T* allocate(std::size_t n) {
    if (++counts->made == counts->failAt) {
      throw std::bad_alloc();
    }
    // cppcheck-suppress sizeofVoid
    counts->bytes += n * sizeof(T);
    ++counts->blocks;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    // cppcheck-suppress sizeofVoid
    counts->bytes -= n * sizeof(T);
    --counts->blocks;
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CountingAllocator<U>& other) const {
    return counts == other.counts;
  }
  template <class U>
  bool operator!=(const CountingAllocator<U>& other) const {
    return counts != other.counts;
  }
};

// An attempt that completes through a post to `io`, with `code`, as an
// operation completed by the reactor would: its handler is called from
// whichever thread runs the io_context, not through its executor.
template <class Handler>
void completeLater(asio::io_context& io, std::error_code code,
                   Handler&& handler) {
  asio::post(io, [code, h = std::forward<Handler>(handler)]() mutable {
    std::move(h)(code);
  });
}

// An attempt whose outcome its number decides, with no network: attempt n
// completes through a post with codes[n - 1] (clear past the end of the
// list), except attempt number `hangs`, which waits on a 10 s timer that the
// handler's slot cancels (an attempt timeout or a cancel does), and then
// completes with what the timer gave.
struct ScriptedAttempt {
  asio::io_context* io = nullptr;
  std::vector<std::error_code> codes;
  std::uint32_t hangs = 0;

  template <class Handler>
  void operator()(const idioms::Attempt& attempt, Handler&& handler) const {
    if (attempt.number == hangs) {
      auto timer =
          std::make_shared<asio::steady_timer>(*io, std::chrono::seconds(10));
      auto slot = asio::get_associated_cancellation_slot(handler);
      timer->async_wait(asio::bind_cancellation_slot(
          slot, [timer, h = std::forward<Handler>(handler)](
                    std::error_code code) mutable { std::move(h)(code); }));
      return;
    }
    const std::size_t index = attempt.number - 1U;
    completeLater(*io, index < codes.size() ? codes[index] : std::error_code(),
                  std::forward<Handler>(handler));
  }
};

}  // namespace idioms_testing

#endif  // IDIOMS_RETRY_ASIO_TESTS_SUPPORT_HPP
