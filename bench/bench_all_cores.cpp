// One thread against all cores, side by side in one run, on 4096 x 4096
// planes: the sampled kernel (sigma 2, k 3), a whole Lindeberg run (sigma 4,
// gamma 0.5: 388 steps) and the DCT and DFT methods (sigma 4), each through
// the calls with options (threads 1, then 0: the default, every CPU unless
// OMP_NUM_THREADS says otherwise). For the transforms, the weighting alone
// is timed on one thread and on all (the fused DCT weighting over the whole
// plane); the transforms alone are timed by bench_transforms.
//
// Usage: bench_all_cores [N] [REPEATS] [WORD]   (default 4096, 3; WORD: only
// the methods whose name holds it)
// Prints medians in milliseconds and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <scalon/lib_scalon.h>
#include "smoothing/internal.h"
#include "smoothing/threads.h"
#include "median.h"

int main(int argc, char **argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 4096;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  if (n < 1 || reps < 1) return 2;
  std::vector<float> in(static_cast<std::size_t>(n) * n), out(in.size());
  unsigned s = 1;
  for (float &v : in) v = static_cast<float>((s = s * 1103515245u + 12345u) >> 8) / 16777216.0f;
  struct Case {
    const char *name;
    std::function<int(const scalon_options *)> call;
  };
  const Case cases[] = {
      {"sampled_kernel sigma 2 k 3",
       [&](const scalon_options *o) {
         return scalon_sampled_kernel_with(in.data(), out.data(), n, n, 2.0f, 3, o);
       }},
      {"lindeberg sigma 4 gamma 0.5",
       [&](const scalon_options *o) {
         return scalon_lindeberg_with(in.data(), out.data(), n, n, 4.0f, 0.5f, o);
       }},
      {"dct sigma 4",
       [&](const scalon_options *o) {
         return scalon_dct_with(in.data(), out.data(), n, n, 4.0f, o);
       }},
      {"dft sigma 4",
       [&](const scalon_options *o) {
         return scalon_dft_with(in.data(), out.data(), n, n, 4.0f, o);
       }},
  };
  std::printf("%dx%d, medians of %d runs\n", n, n, reps);
  std::printf("%-30s %12s %12s %8s\n", "method", "1 thread ms", "all ms", "ratio");
  const char *only = argc > 3 ? argv[3] : "";
  for (const Case &c : cases) {
    if (!std::strstr(c.name, only)) continue;
    const scalon_options one{1, nullptr}, all{0, nullptr};
    const double t1 = median_ms(reps, [&] { c.call(&one); });
    const double tn = median_ms(reps, [&] { c.call(&all); });
    std::printf("%-30s %12.1f %12.1f %8.2f\n", c.name, t1, tn, t1 / tn);
  }
  // The DCT weighting alone, the transform methods' part besides FFTW.
  std::vector<double> fx2(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) {
    const float fx = static_cast<float>(j) / static_cast<float>(n);
    fx2[static_cast<std::size_t>(j)] = static_cast<double>(fx) * fx;
  }
  const float d = static_cast<float>(4.0 * n * n), c = scalon_dct_c(4.0f);
  if (!std::strstr("dct weighting", only)) return 0;
  for (int threads : {1, scalon_threads::default_threads()}) {
    const double t = median_ms(reps, [&] {
      scalon_threads::scalon_row_bands(n, threads, [&](int first, int end) {
        scalon_dct_weight_rows(in.data(), out.data(), n, n, d, c, fx2.data(), first, end);
      });
    });
    std::printf("%-30s %12.1f ms on %d thread(s)\n", "dct weighting alone", t, threads);
  }
  return 0;
}
