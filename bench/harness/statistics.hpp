// Order statistics over the samples the benchmarks collect.

#ifndef IDIOMS_BENCH_HARNESS_STATISTICS_HPP
#define IDIOMS_BENCH_HARNESS_STATISTICS_HPP

#include <algorithm>
#include <cstddef>
#include <vector>

namespace idioms::bench {

// Returns the value below which a `fraction` of `values` lie, taking the
// mean of the two middle values for the median of an even count; 0 when
// there are none.
inline double quantile(std::vector<double> values, double fraction) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const double position = fraction * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(position);
  const std::size_t above = std::min(below + 1, values.size() - 1);
  const double weight = position - static_cast<double>(below);
  return values[below] * (1 - weight) + values[above] * weight;
}

inline double median(const std::vector<double>& values) {
  return quantile(values, 0.5);
}

// Returns the largest of `values`, or 0 when there are none.
inline double maximum(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_HARNESS_STATISTICS_HPP
