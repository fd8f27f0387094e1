#include "allocation_counter.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// The count is the whole program's, and operator new must come to malloc
// without a new of its own: a global and malloc are what this file is for.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables,cppcoreguidelines-no-malloc)
namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

namespace idioms_property {

bool allocationsCounted() noexcept {
#ifdef IDIOMS_ALLOCATIONS_UNCOUNTED
  return false;
#else
  return true;
#endif
}

std::uint64_t allocationsSoFar() noexcept {
  return allocations.load(std::memory_order_relaxed);
}

}  // namespace idioms_property

#ifndef IDIOMS_ALLOCATIONS_UNCOUNTED
// The other forms of new and delete (arrays, nothrow) come to these.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}
#endif
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables,cppcoreguidelines-no-malloc)
