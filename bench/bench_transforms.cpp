// The DCT's and DFT's 2-D transforms on one thread (the single 2-D plan)
// against all cores (the row and column passes over batches), side by side
// in one run, and the whole methods likewise; every threaded result is
// checked against the one-thread bits.
//
// Usage: bench_transforms [REPEATS] [WxH ...]   (default 5; 4096x4096,
// 2048x2048, 3360x2520, 2520x1680, 1000x999). Threads: every CPU, or
// OMP_NUM_THREADS. Prints medians in milliseconds, the ratios, and the
// batches each pass ran in.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fftw3.h>

#include <scalon/lib_scalon.h>
#include "smoothing/fast/passes.h"
#include "smoothing/internal.h"
#include "smoothing/threads.h"
#include "median.h"

namespace {

struct Buffer {
  explicit Buffer(std::size_t floats)
      : p(static_cast<float *>(fftwf_malloc(floats * sizeof(float)))), n(floats) {}
  ~Buffer() { fftwf_free(p); }
  float *p;
  std::size_t n;
};

}  // namespace

int main(int argc, char **argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  if (reps < 1) return 2;
  std::vector<std::pair<int, int>> sizes;
  for (int i = 2; i < argc; ++i) {
    int w = 0, h = 0;
    if (std::sscanf(argv[i], "%dx%d", &w, &h) != 2 || w < 1 || h < 1) return 2;
    sizes.emplace_back(w, h);
  }
  if (sizes.empty()) sizes = {{4096, 4096}, {2048, 2048}, {3360, 2520}, {2520, 1680}, {1000, 999}};
  const int all = scalon_threads::threads_for_call(0);
  std::printf("threads: %d, repeats: %d (medians, ms)\n", all, reps);
  std::printf("%-10s %-12s %9s %9s %7s  %s\n", "size", "transform", "1 thread", "all", "ratio",
              "batches");
  const char *names[] = {"dct forward", "dct inverse", "dft forward", "dft inverse"};
  int mismatches = 0;
  for (const auto &size_wh : sizes) {
    const int w = size_wh.first, h = size_wh.second;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const std::size_t spectrum = 2 * static_cast<std::size_t>(h) * (w / 2 + 1);
    Buffer in(n), out1(spectrum > n ? spectrum : n), outn(out1.n), cin(spectrum), cwork(spectrum);
    unsigned s = 1;
    for (std::size_t i = 0; i < n; ++i)
      in.p[i] = static_cast<float>((s = s * 1103515245u + 12345u) >> 8) / 16777216.0f;
    for (std::size_t i = 0; i < spectrum; ++i)
      cin.p[i] = static_cast<float>((s = s * 1103515245u + 12345u) >> 8) / 16777216.0f;
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    for (int t = 0; t < 4; ++t) {
      const auto kind = static_cast<scalon_pass_transform>(t);
      // The c2r transform overwrites its input: each run starts from a copy.
      const bool c2r = kind == scalon_dft_inverse;
      const std::size_t out_floats = kind == scalon_dft_forward ? spectrum : n;
      scalon_passes::Split split;
      const scalon_passes::Config config{0, &split};
      auto once = [&](int threads, float *dst) {
        scalon_refusal r;
        float *src = in.p;
        if (c2r) {
          std::memcpy(cwork.p, cin.p, spectrum * sizeof(float));
          src = cwork.p;
        }
        if (scalon_run_transform_passes(&r, "bench", kind, w, h, src, dst, threads, nullptr,
                                        &config) != scalon_ok)
          std::exit(1);
      };
      const double one = median_ms(reps, [&] { once(1, out1.p); });
      const double many = median_ms(reps, [&] { once(all, outn.p); });
      const bool same = std::memcmp(out1.p, outn.p, out_floats * sizeof(float)) == 0;
      mismatches += !same;
      std::printf("%-10s %-12s %9.1f %9.1f %6.1fx  %d, %d%s\n", size.c_str(), names[t], one, many,
                  one / many, split.first, split.second, same ? "" : "  DIFFERENT BITS");
    }
    for (int dft = 0; dft < 2; ++dft) {
      scalon_error e{};
      auto call = [&](int threads, float *dst) {
        const scalon_options o{threads, &e};
        if ((dft ? scalon_dft_with(in.p, dst, w, h, 4.0f, &o)
                 : scalon_dct_with(in.p, dst, w, h, 4.0f, &o)) != 0)
          std::exit(1);
      };
      const double one = median_ms(reps, [&] { call(1, out1.p); });
      const double many = median_ms(reps, [&] { call(0, outn.p); });
      const bool same = std::memcmp(out1.p, outn.p, n * sizeof(float)) == 0;
      mismatches += !same;
      std::printf("%-10s %-12s %9.1f %9.1f %6.1fx%s\n", size.c_str(),
                  dft ? "dft method" : "dct method", one, many, one / many,
                  same ? "" : "  DIFFERENT BITS");
    }
  }
  return mismatches ? 1 : 0;
}
