// Counts the allocations of the whole program, through a replacement of the
// global operator new (allocation_counter.cpp): a property test reads the
// count before and after the calls that must not allocate.

#ifndef IDIOMS_RETRY_TESTS_ALLOCATION_COUNTER_HPP
#define IDIOMS_RETRY_TESTS_ALLOCATION_COUNTER_HPP

#include <cstdint>

namespace idioms_property {

// The allocations through operator new so far, on every thread.
std::uint64_t allocationsSoFar() noexcept;

}  // namespace idioms_property

#endif  // IDIOMS_RETRY_TESTS_ALLOCATION_COUNTER_HPP
