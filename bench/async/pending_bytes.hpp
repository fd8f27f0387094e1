// The heap that pending asynchronous operations hold, over every
// allocation: glibc's own count of the bytes in use, which sees operator
// new, malloc and aligned_alloc alike (Asio takes the memory of its handlers
// with aligned_alloc, out of operator new's sight), each block with its
// header.

#ifndef IDIOMS_BENCH_ASYNC_PENDING_BYTES_HPP
#define IDIOMS_BENCH_ASYNC_PENDING_BYTES_HPP

#include <malloc.h>

#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace idioms::bench {

// The bytes in use now: the blocks handed out from the arenas, and those
// mapped on their own (blocks above the mmap threshold).
inline double heapBytesInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
}

// Heap bytes per pending operation: makes an io_context, a Scenario on it
// (from `scenarioArguments`) and a cancellation signal per operation, calls
// `start(io, scenario, signals)`, which starts `count` operations, and runs
// the io_context until `pending(scenario)` says that every one is where it
// is to be measured (for at most 10 s); returns the growth of the heap in
// use since just before the start, divided among them. Returns nothing,
// after writing what went wrong to std::cerr under `name`, when they never
// got there. The operations are then freed, unfinished, with the
// io_context.
template <class Scenario, class Start, class Pending, class... Arguments>
std::optional<double> heapBytesPerPending(const std::string& name, int count,
                                          Start&& start, Pending&& pending,
                                          Arguments&&... scenarioArguments) {
  // Declared before the io_context, so that they outlive the operations
  // that it frees.
  std::vector<asio::cancellation_signal> signals(
      static_cast<std::size_t>(count));
  asio::io_context io(1);
  Scenario scenario(io, std::forward<Arguments>(scenarioArguments)...);
  const double before = heapBytesInUse();
  std::forward<Start>(start)(io, scenario, signals);
  io.poll();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pending(std::as_const(scenario)) &&
         std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(10));
  }
  if (!pending(std::as_const(scenario))) {
    std::cerr << name << ": " << count
              << " operations never were all pending as measured: ";
    scenario.describe(std::cerr);
    std::cerr << "\n";
    return std::nullopt;
  }
  return (heapBytesInUse() - before) / count;
}

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_ASYNC_PENDING_BYTES_HPP
