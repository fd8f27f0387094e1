// The exact peak RSS of a run, read at its exit stop under ptrace.

#ifndef IDIOMS_BENCH_HARNESS_TRACED_PEAK_HPP
#define IDIOMS_BENCH_HARNESS_TRACED_PEAK_HPP

#include <optional>
#include <string>

namespace idioms::bench {

// Runs `path` with no arguments, its standard input and output on
// /dev/null, traced so that it stops as its main thread exits, and returns
// its peak RSS in KiB as /proc reports it at that stop (VmHWM). The stop
// comes before the kernel takes the program's memory down, and /proc adds
// up the per-CPU parts of the kernel's RSS counters, which the rusage of a
// waited-for child leaves out: for a short program whose threads ran on
// several CPUs, that rusage can read a few hundred KiB low. Such a run must
// ask to be traced between fork and exec, so it is started here, not by the
// runner of testing/process.hpp. Returns nullopt when this system does not
// let a process trace its child; throws when the program cannot be started
// or does not exit with 0.
std::optional<long> peakRssAtExitKiB(const std::string& path);

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_HARNESS_TRACED_PEAK_HPP
