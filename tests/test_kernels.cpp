// The AVX2 inner loops against scalar loops written from their contracts in
// src/smoothing/fast/kernels.h, bit for bit.
//
// The loops go in blocks of several widths (48, 16, 4 and 1 samples for the
// horizontal taps; 8 columns, then the portable loop, for the vertical ones),
// so every length from 0 to past two of the widest blocks is run, on samples
// of spread magnitudes and both signs, with subnormal and huge values mixed
// in so that the rounding after every tap, the order of the taps and
// overflow to infinity all show.
#include "smoothing/fast/kernels.h"
#include "lib_scalon.h"
#include "smoothing/internal.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::uint32_t bits_of(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

std::string hex_bits(float v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(bits_of(v)));
  return buf;
}

// Samples over 2^-40 .. 2^40 of either sign, with one in 16 from a set of
// awkward values: zeros of both signs, subnormals, the extremes of the
// normal range.
float awkward_sample(std::mt19937 &gen) {
  static const float special[] = {0.0f,     -0.0f,     FLT_MIN,  -FLT_MIN, 0x1p-140f,
                                  -0x1p-149f, FLT_MAX, -FLT_MAX, 0x1p100f, 1.0f};
  if (gen() % 16 == 0) return special[gen() % (sizeof special / sizeof special[0])];
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  const int e = static_cast<int>(gen() % 81) - 40;
  return std::ldexp(mantissa(gen), e) * (gen() % 2 ? 1.0f : -1.0f);
}

// Weights of a normalised Gaussian of 2 e + 1 taps, as doubles holding
// floats; tiny ones at the ends when e is large.
std::vector<double> gaussian_weights(float sigma, int e) {
  std::vector<float> k(static_cast<std::size_t>(2 * e + 1));
  scalon_gaussian_kernel(sigma, e, k.data());
  return std::vector<double>(k.begin(), k.end());
}

::testing::AssertionResult SameBits(const float *want, const float *got, int n) {
  for (int i = 0; i < n; ++i)
    if (bits_of(want[i]) != bits_of(got[i]))
      return ::testing::AssertionFailure() << "index " << i << ": want " << want[i] << " ("
                                           << hex_bits(want[i]) << "), got " << got[i] << " ("
                                           << hex_bits(got[i]) << ")";
  return ::testing::AssertionSuccess();
}

class Avx2Kernels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!scalon_path_available(scalon_path_avx2)) GTEST_SKIP() << "this CPU has no AVX2";
  }
};

struct Weights {
  float sigma;
  int e;
};
const Weights kWeights[] = {{0.5f, 1}, {1.0f, 3}, {2.0f, 6}, {5.0f, 15}, {3.0f, 40}};

TEST_F(Avx2Kernels, HorizontalTapsMatchTheirContract) {
  std::mt19937 gen(11);
  for (const Weights &wt : kWeights) {
    const std::vector<double> K = gaussian_weights(wt.sigma, wt.e);
    const std::size_t ntaps = K.size();
    for (int n = 0; n <= 130; ++n) {
      SCOPED_TRACE("sigma " + std::to_string(wt.sigma) + ", " + std::to_string(ntaps) +
                   " taps, n = " + std::to_string(n));
      // A row widened by e on each side; tap t reads position x + e - t.
      std::vector<double> row(static_cast<std::size_t>(n) + ntaps);
      for (double &v : row) v = awkward_sample(gen);
      std::vector<const double *> src(ntaps);
      for (std::size_t t = 0; t < ntaps; ++t) src[t] = row.data() + (ntaps - 1 - t);
      std::vector<float> want(static_cast<std::size_t>(n) + 1), got(want.size(), -7.0f);
      for (int x = 0; x < n; ++x) {
        float acc = 0.0f;
        for (std::size_t t = 0; t < ntaps; ++t)
          acc = static_cast<float>(static_cast<double>(acc) + src[t][x] * K[t]);
        want[static_cast<std::size_t>(x)] = acc;
      }
      want[static_cast<std::size_t>(n)] = -7.0f;  // past the end: untouched
      scalon_avx2_kernels::taps_run(src.data(), K.data(), ntaps, got.data(), n);
      ASSERT_TRUE(SameBits(want.data(), got.data(), n + 1));
    }
  }
}

TEST_F(Avx2Kernels, VerticalTapsMatchTheirContract) {
  std::mt19937 gen(12);
  const int w = 61;  // 8-column blocks from every x0 below, then a remainder
  for (const Weights &wt : kWeights) {
    const std::vector<double> K = gaussian_weights(wt.sigma, wt.e);
    const std::size_t ntaps = K.size();
    for (int nb = 1; nb <= 4; ++nb)
      for (int x0 : {0, 5, 37, 60}) {
        SCOPED_TRACE(std::to_string(ntaps) + " taps, nb = " + std::to_string(nb) +
                     ", x0 = " + std::to_string(x0));
        const std::size_t nrows = ntaps + static_cast<std::size_t>(nb) - 1;
        std::vector<std::vector<float>> src(nrows, std::vector<float>(w));
        for (auto &r : src)
          for (float &v : r) v = awkward_sample(gen);
        std::vector<const float *> rows(nrows);
        for (std::size_t i = 0; i < nrows; ++i) rows[i] = src[i].data();
        std::vector<std::vector<float>> want(4, std::vector<float>(w, -7.0f)), got = want;
        float *dst[4];
        for (int b = 0; b < 4; ++b) dst[b] = got[static_cast<std::size_t>(b)].data();
        for (int b = 0; b < nb; ++b)
          for (int x = x0; x < w; ++x) {
            float acc = 0.0f;
            for (std::size_t t = 0; t < ntaps; ++t)
              acc = static_cast<float>(
                  static_cast<double>(acc) +
                  static_cast<double>(src[static_cast<std::size_t>(nb - 1 - b) + t][x]) * K[t]);
            want[static_cast<std::size_t>(b)][static_cast<std::size_t>(x)] = acc;
          }
        scalon_avx2_kernels::vertical_rows(rows.data(), K.data(), ntaps, nb, dst, x0, w);
        for (int b = 0; b < 4; ++b)
          ASSERT_TRUE(SameBits(want[static_cast<std::size_t>(b)].data(), dst[b], w))
              << "scratch row " << b;
      }
  }
}

}  // namespace
