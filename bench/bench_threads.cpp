// What a parallel region over rows costs against the work it spreads: the
// figures behind kMinWorkPerThread in src/smoothing/threads.h and the choice
// of a pool of sleeping threads over starting std::thread for each region.
//
// 1. An empty region of n bands through scalon_row_bands (the pool), against
//    starting and joining n std::thread for the same bands.
// 2. The sampled kernel (sigma 2, k 3) and the Lindeberg Laplacian on square
//    planes, the whole plane on one thread against the plane split into row
//    bands (each band smoothed as a plane of its own, which costs the same
//    work per row) on n threads.
//
// Usage: bench_threads [THREADS]   (default: every CPU of the affinity mask)
// Prints medians in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <scalon/lib_scalon.h>
#include "smoothing/threads.h"

namespace {

using clk = std::chrono::steady_clock;

template <class F>
double median_us(int reps, F f) {
  std::vector<double> t(static_cast<std::size_t>(reps));
  f();  // warm up: first touch, thread team creation
  for (double &x : t) {
    const auto t0 = clk::now();
    f();
    x = std::chrono::duration<double, std::micro>(clk::now() - t0).count();
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void spawn_bands(int h, int n, void (*fn)(void *, int, int), void *ctx) {
  std::vector<std::thread> pool;
  for (int b = 1; b < n; ++b)
    pool.emplace_back(fn, ctx, scalon_threads::band_start(h, n, b),
                      scalon_threads::band_start(h, n, b + 1));
  fn(ctx, 0, scalon_threads::band_start(h, n, 1));
  for (auto &t : pool) t.join();
}

}  // namespace

int main(int argc, char **argv) {
  const int cpus = argc > 1 ? std::atoi(argv[1]) : scalon_threads::cpus_available();
  std::printf("threads available: %d\n\n", cpus);

  std::printf("empty region of n bands (us, median of 2000)\n");
  std::printf("%4s %10s %14s\n", "n", "OpenMP", "std::thread");
  // The count lives behind a pointer handed to the library, so the empty
  // bands are not optimised away.
  int sink = 0;
  auto noop = [](void *ctx, int first, int end) { *static_cast<int *>(ctx) += end - first; };
  for (int n : {2, 4, 8, cpus}) {
    if (n > cpus) continue;
    const double omp = median_us(2000, [&] { scalon_threads::run_row_bands(n, n, noop, &sink); });
    const double thr = median_us(500, [&] { spawn_bands(n, n, noop, &sink); });
    std::printf("%4d %10.2f %14.2f\n", n, omp, thr);
  }

  std::printf("\nsquare planes: one thread against %d bands on %d threads (us, medians)\n", cpus,
              cpus);
  std::printf("%-22s %6s %12s %12s %8s %14s\n", "loop", "n", "1 thread", "banded", "speedup",
              "units/thread");
  for (int which = 0; which < 2; ++which) {
    for (int n : {16, 32, 64, 96, 128, 192, 256, 512, 1024, 2048}) {
      const std::size_t ns = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
      std::vector<float> in(ns), out(ns);
      for (std::size_t i = 0; i < ns; ++i) in[i] = static_cast<float>((i * 2654435761u) % 251);
      // Work units: taps of both passes (2 * 13 for r = 6) or stencil samples (9).
      const double units_per_sample = which == 0 ? 26.0 : 9.0;
      auto band = [&](int first, int end) {
        const std::size_t off = static_cast<std::size_t>(first) * static_cast<std::size_t>(n);
        if (which == 0)
          scalon_sampled_kernel(in.data() + off, out.data() + off, n, end - first, 2.0f, 3);
        else
          compute_laplacian_scheme(in.data() + off, out.data() + off, n, end - first, 0.5f);
      };
      const int reps = ns < 100000 ? 400 : 40;
      const double one = median_us(reps, [&] { band(0, n); });
      const double many = median_us(reps, [&] { scalon_threads::scalon_row_bands(n, cpus, band); });
      std::printf("%-22s %6d %12.1f %12.1f %8.2f %14.0f\n",
                  which == 0 ? "sampled kernel s=2 k=3" : "Laplacian g=0.5", n, one, many,
                  one / many, units_per_sample * static_cast<double>(ns) / std::min(cpus, n));
    }
  }
  return sink == -1 ? 1 : 0;
}
