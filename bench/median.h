// The median the benchmarks report: of a set of figures, and of a task's time over many runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

// The middle figure, or the mean of the two middle ones of an even count.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The median time of f over runs runs, in milliseconds.
template <class F>
double medianMs(int runs, F f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  return median(std::move(ms));
}
