// How the process benchmark prints its figures: tables of the spread of one
// figure over the runs of each program, comparisons of wall times, and the
// goals beside them.

#ifndef IDIOMS_BENCH_HARNESS_REPORT_HPP
#define IDIOMS_BENCH_HARNESS_REPORT_HPP

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "bench/harness/run.hpp"

namespace idioms::bench {

// Returns "met" or "MISSED", for a goal.
const char* verdict(bool met);

// One row of a table of spreads: a program's name and its values.
struct SpreadRow {
  const char* name;
  std::vector<double> values;
};

// Prints, after a blank line, `title` and the column heads of a table of
// spreads (min, p10, median, p90, max); a short title shares the line with
// the heads.
void printSpreadHeader(const std::string& title);

// Prints a table of spreads under `title`: one line per row, each value
// with `decimals` digits after the point.
void printSpread(const std::string& title, const std::vector<SpreadRow>& rows,
                 int decimals);

// Prints the spread of one field over the runs of each of `programs`.
template <std::size_t count, typename Field>
void printSpread(const std::string& title,
                 const std::array<Program, count>& programs,
                 Field Sample::*field, int decimals) {
  std::vector<SpreadRow> rows;
  rows.reserve(count);
  for (const Program& program : programs) {
    rows.push_back({program.name, column(program, field)});
  }
  printSpread(title, rows, decimals);
}

// Prints how `subject`'s wall time compares with `base`'s, round by round
// and over all; with a `goal` above 0, prints whether both ratios are
// within it.
void compareWallTimes(const Program& subject, const Program& base, double goal);

// Prints whether the peak RSS of every child in `programs`' samples can be
// its own: each is the larger of the child's own peak and this process's
// peak when it was started, which was at most `ownPeakKiB`.
void printOwnPeak(long ownPeakKiB, const std::vector<double>& childPeaksKiB);

template <std::size_t count>
void printOwnPeak(long ownPeakKiB, const std::array<Program, count>& programs) {
  std::vector<double> sizes;
  for (const Program& program : programs) {
    const std::vector<double> programSizes =
        column(program, &Sample::maxRssKiB);
    sizes.insert(sizes.end(), programSizes.begin(), programSizes.end());
  }
  printOwnPeak(ownPeakKiB, sizes);
}

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_HARNESS_REPORT_HPP
