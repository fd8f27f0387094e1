/*
 * Turns samples into text on standard output. Tables take each figure from quantile, while a
 * comparison puts the ratio of two medians beside the median of per-round ratios. That pairing
 * goes by index, so both programs' samples must be in the same round order.
 */
#include "bench/harness/report.hpp"

#include <cstdio>

#include "bench/harness/statistics.hpp"

namespace idioms::bench {
namespace {

// The width of the column of names, the heads' indentation.
constexpr std::size_t kNameWidth = 24;

// Returns, for each round, `subject`'s wall time divided by `base`'s.
std::vector<double> pairRatios(const Program& subject, const Program& base) {
  // `base` needs at least as many samples as `subject`, whose count sets the loop's bounds.
  std::vector<double> ratios;
  ratios.reserve(subject.samples.size());
  for (std::size_t run = 0; run < subject.samples.size(); ++run) {
    ratios.push_back(subject.samples[run].wallUs / base.samples[run].wallUs);
  }
  return ratios;
}

}  // namespace

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

void printSpreadHeader(const std::string& title) {
  if (title.size() < kNameWidth) {
    std::printf("\n%-24s", title.c_str());
  } else {
    std::printf("\n%s\n%24s", title.c_str(), "");
  }
  std::printf("min        p10     median        p90        max\n");
}

void printSpread(const std::string& title, const std::vector<SpreadRow>& rows,
                 int decimals) {
  printSpreadHeader(title);
  for (const SpreadRow& row : rows) {
    std::printf("  %-16s", row.name);
    for (const double fraction : {0.0, 0.1, 0.5, 0.9, 1.0}) {
      std::printf(" %10.*f", decimals, quantile(row.values, fraction));
    }
    std::printf("\n");
  }
}

void compareWallTimes(const Program& subject, const Program& base,
                      double goal) {
  const double subjectMedian = median(column(subject, &Sample::wallUs));
  const double baseMedian = median(column(base, &Sample::wallUs));
  const double ratio = subjectMedian / baseMedian;
  // Pairing can change the answer: walls of 110, 180, 330 against 100, 200, 300 give medians 180 /
  // 200 = 0.9, but ratios 1.1, 0.9, 1.1, whose median is 1.1. A goal of 1.0 is then missed, since
  // both must meet it.
  const double pairRatio = median(pairRatios(subject, base));
  std::printf(
      "  %s / %s: ratio of medians %.3f, median of the ratios within each "
      "round %.3f, difference of medians %+.1f us",
      subject.name, base.name, ratio, pairRatio, subjectMedian - baseMedian);
  if (goal > 0) {
    std::printf("   goal <= %.2f: %s", goal,
                verdict(ratio <= goal && pairRatio <= goal));
  }
  std::printf("\n");
}

void printOwnPeak(long ownPeakKiB, const std::vector<double>& childPeaksKiB) {
  // With no child peaks this is 0, which selects the "NOT below" text; so does a tie, as the
  // comparison is strict.
  const double smallest = quantile(childPeaksKiB, 0.0);
  std::printf("  (this harness's own peak RSS then: %ld KiB, %s)\n", ownPeakKiB,
              static_cast<double>(ownPeakKiB) < smallest
                  ? "below every child's, so the figures are the children's"
                  : "NOT below every child's: the figures may be the "
                    "harness's own");
}

}  // namespace idioms::bench
