// The median wall time of a repeated call, for the benchmark programs.
#ifndef SCALON_BENCH_MEDIAN_H
#define SCALON_BENCH_MEDIAN_H

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

// Milliseconds: the median of reps calls of f, after one call that is not
// timed (page faults of the output, the start of the pool's threads).
inline double median_ms(int reps, const std::function<void()> &f) {
  std::vector<double> t;
  f();
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

#endif
