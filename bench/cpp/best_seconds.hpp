// The timing every micro-benchmark here uses: the best of `repeat` runs.
#pragma once

#include <chrono>

template <class F>
double best_seconds(int repeat, F&& f) {
  using Clock = std::chrono::steady_clock;
  double best = 1e30;
  for (int i = 0; i < repeat; ++i) {
    const auto t0 = Clock::now();
    f();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}
