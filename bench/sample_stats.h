/*
 * Sorts its own copy of the samples, then reads count, median, 90th and 99th percentiles and
 * maximum; no samples give an all-zero summary.
 */
#pragma once
// Percentiles of measured samples for the benchmarks' reports.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

struct Summary {
  size_t count = 0;
  double median = 0, p90 = 0, p99 = 0, max = 0;
};

inline Summary Summarize(std::vector<double> samples) {
  Summary summary;
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  // The rank q*(n-1) is truncated, so with 4 samples the median is index 1, the lower middle.
  auto at = [&](double q) { return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))]; };
  summary.count = samples.size();
  summary.median = at(0.5);
  summary.p90 = at(0.9);
  summary.p99 = at(0.99);
  summary.max = samples.back();
  return summary;
}

}  // namespace bench
