// What the harness reads from and asks of the kernel around the runs: the
// page cache a program's file comes from, and the peak RSS in /proc.

#ifndef IDIOMS_BENCH_HARNESS_KERNEL_STATE_HPP
#define IDIOMS_BENCH_HARNESS_KERNEL_STATE_HPP

#include <string>

namespace idioms::bench {

// Writes the file at `path` out and drops its pages from the page cache,
// so that the next run of it reads it back from the disk. How much of a
// program's file the kernel maps as it runs, and so its RSS and part of its
// time, depends on how the file's pages came into the cache: the pages a
// linker has just written map differently from pages read from the disk.
// Starting every measurement from the disk makes its figures repeatable.
// Throws std::system_error when the file cannot be opened or dropped.
void dropFromPageCache(const std::string& path);

// Returns the peak RSS (VmHWM) in KiB that the /proc status file at
// `statusPath` reports, or 0 when it reports none. Throws std::system_error
// when the file cannot be read.
long peakRssKiB(const std::string& statusPath);

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_HARNESS_KERNEL_STATE_HPP
