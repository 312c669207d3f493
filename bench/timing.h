#pragma once
// The clock readings the benchmarks share: milliseconds since a start, and
// the median of a round of runs.

#include <algorithm>
#include <chrono>
#include <vector>

namespace tavrin::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// 0 for no runs.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace tavrin::bench
