// What FFTW alone costs for a Gaussian smoothing in the DCT or DFT domain:
// the floor that the library's transform methods are measured against.
//
// One call does what either method cannot avoid: take one scratch array,
// plan the forward transform with FFTW_ESTIMATE, execute it, multiply every
// coefficient by its Gaussian weight (one double-precision exp per
// coefficient, the normalisation folded in), plan and execute the inverse
// transform into the output, destroy both plans, drop FFTW's planning state
// (fftwf_cleanup, as the library does after every transform) and release the
// scratch array. The forward transform reads the input out of place, so the
// input is left as it was.
//
// Usage: fftw_floor dct|dft W H SIGMA [REPEATS]
// Prints "median_s=<seconds> min_s=<seconds> repeats=<n>" for one call,
// after one untimed warm-up call.
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr double kPi = 3.14159265359;

void dct_call(const float *in, float *out, int w, int h, float sigma) {
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  float *coef = static_cast<float *>(fftwf_malloc(n * sizeof(float)));
  fftwf_plan fwd = fftwf_plan_r2r_2d(h, w, const_cast<float *>(in), coef, FFTW_REDFT10,
                                     FFTW_REDFT10, FFTW_ESTIMATE);
  fftwf_execute(fwd);
  fftwf_destroy_plan(fwd);
  const double c = static_cast<double>(sigma) * sigma * kPi * kPi * 0.5;
  const double scale = 1.0 / (4.0 * static_cast<double>(n));
  for (int i = 0; i < h; ++i) {
    const double fy = static_cast<double>(i) / h;
    float *row = coef + static_cast<std::size_t>(i) * static_cast<std::size_t>(w);
    for (int j = 0; j < w; ++j) {
      const double fx = static_cast<double>(j) / w;
      row[j] = static_cast<float>(row[j] * scale * std::exp(-c * (fx * fx + fy * fy)));
    }
  }
  fftwf_plan inv =
      fftwf_plan_r2r_2d(h, w, coef, out, FFTW_REDFT01, FFTW_REDFT01, FFTW_ESTIMATE);
  fftwf_execute(inv);
  fftwf_destroy_plan(inv);
  fftwf_cleanup();
  fftwf_free(coef);
}

void dft_call(const float *in, float *out, int w, int h, float sigma) {
  const int m = w / 2 + 1;
  const std::size_t nc = static_cast<std::size_t>(h) * static_cast<std::size_t>(m);
  fftwf_complex *spec = static_cast<fftwf_complex *>(fftwf_malloc(nc * sizeof(fftwf_complex)));
  fftwf_plan fwd = fftwf_plan_dft_r2c_2d(h, w, const_cast<float *>(in), spec, FFTW_ESTIMATE);
  fftwf_execute(fwd);
  fftwf_destroy_plan(fwd);
  const double c = 2.0 * static_cast<double>(sigma) * sigma * kPi * kPi;
  const double scale = 1.0 / (static_cast<double>(w) * h);
  for (int i = 0; i < h; ++i) {
    const double fy = static_cast<double>(i < h - h / 2 ? i : i - h) / h;
    fftwf_complex *row = spec + static_cast<std::size_t>(i) * static_cast<std::size_t>(m);
    for (int j = 0; j < m; ++j) {
      const double fx = static_cast<double>(j < w - w / 2 ? j : j - w) / w;
      const float wt = static_cast<float>(scale * std::exp(-c * (fx * fx + fy * fy)));
      row[j][0] *= wt;
      row[j][1] *= wt;
    }
  }
  // The complex-to-real transform overwrites its input, the spectrum.
  fftwf_plan inv = fftwf_plan_dft_c2r_2d(h, w, spec, out, FFTW_ESTIMATE);
  fftwf_execute(inv);
  fftwf_destroy_plan(inv);
  fftwf_cleanup();
  fftwf_free(spec);
}

int usage() {
  std::fprintf(stderr, "usage: fftw_floor dct|dft W H SIGMA [REPEATS]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5 && argc != 6) return usage();
  const bool dct = std::strcmp(argv[1], "dct") == 0;
  if (!dct && std::strcmp(argv[1], "dft") != 0) return usage();
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  const float sigma = static_cast<float>(std::atof(argv[4]));
  const int repeats = argc == 6 ? std::atoi(argv[5]) : 7;
  if (w < 1 || h < 1 || repeats < 1) return usage();

  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  // Fresh input and output arrays for every call, filled before the clock
  // starts: where their pages land in the caches changes the time of a
  // 2048^2 transform by a quarter, so one placement per process would bias
  // the median. Any smooth content will do: the time does not depend on
  // the values.
  float check = 0.0f;
  auto call = [&]() -> double {
    float *in = static_cast<float *>(fftwf_malloc(n * sizeof(float)));
    float *out = static_cast<float *>(fftwf_malloc(n * sizeof(float)));
    for (std::size_t i = 0; i < n; ++i) {
      in[i] = static_cast<float>(0.5 + 0.4 * std::sin(0.001 * static_cast<double>(i)));
      out[i] = 0.0f;
    }
    const auto t0 = std::chrono::steady_clock::now();
    dct ? dct_call(in, out, w, h, sigma) : dft_call(in, out, w, h, sigma);
    const std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
    check = out[n / 2];
    fftwf_free(in);
    fftwf_free(out);
    return t.count();
  };
  call();
  std::vector<double> times;
  for (int r = 0; r < repeats; ++r) times.push_back(call());
  std::sort(times.begin(), times.end());
  const double median = repeats % 2 ? times[repeats / 2]
                                    : 0.5 * (times[repeats / 2 - 1] + times[repeats / 2]);
  std::printf("median_s=%.9f min_s=%.9f repeats=%d check=%g\n", median, times[0], repeats,
              static_cast<double>(check));
  return 0;
}
