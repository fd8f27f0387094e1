// Counts the allocations of the whole program, through a replacement of the
// global operator new (allocation_counter.cpp): a property test reads the
// count before and after the calls that must not allocate. ThreadSanitizer's
// runtime brings an operator new of its own, which a replacement would
// clash with, so its builds count nothing (IDIOMS_ALLOCATIONS_UNCOUNTED),
// and the other builds make the check.

#ifndef IDIOMS_RETRY_TESTS_ALLOCATION_COUNTER_HPP
#define IDIOMS_RETRY_TESTS_ALLOCATION_COUNTER_HPP

#include <cstdint>

namespace idioms_property {

// Whether this build counts allocations.
bool allocationsCounted() noexcept;

// The allocations through operator new so far, on every thread (0 when
// they are not counted).
std::uint64_t allocationsSoFar() noexcept;

}  // namespace idioms_property

#endif  // IDIOMS_RETRY_TESTS_ALLOCATION_COUNTER_HPP
