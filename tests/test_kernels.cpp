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
#include <scalon/lib_scalon.h>
#include "smoothing/internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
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

// ---------------------------------------------------------------------------
// The split rounding and its range.

float float_of(std::uint32_t b) {
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

std::uint64_t double_bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Doubles the conversion to float must round: random mantissas of 53 bits,
// the exact ties between neighbouring floats (mantissas of either parity),
// and the doubles one unit on each side of every tie, at exponents from
// FLT_MIN's to 2^102's and at both ends of each binade; zeros of both signs.
std::vector<double> rounding_cases(std::mt19937_64 &gen) {
  std::vector<double> v;
  for (int e = -126; e <= 101; ++e) {
    for (int i = 0; i < 64; ++i) {
      const double m = 1.0 + static_cast<double>(gen() >> 11) * 0x1p-53;  // [1, 2)
      v.push_back(std::ldexp(m, e));
      // f + half an ulp of f: a tie; f's last bit alternates with i.
      const std::uint32_t fm = static_cast<std::uint32_t>(gen() & 0x7fffffu);
      const double f = std::ldexp(1.0 + static_cast<double>(fm) * 0x1p-23, e);
      const double tie = f + std::ldexp(1.0, e - 24);
      v.push_back(tie);
      v.push_back(std::nextafter(tie, 0.0));
      v.push_back(std::nextafter(tie, 4.0 * tie));
    }
    v.push_back(std::ldexp(1.0, e));
    v.push_back(std::nextafter(std::ldexp(2.0, e), 0.0));  // rounds up into the next binade
    v.push_back(std::ldexp(2.0 - 0x1p-24, e));             // a tie to the next binade
  }
  v.push_back(0x1p102);
  v.push_back(0.0);
  return v;
}

// The row pass that widens a row to doubles and says what it holds: every
// length through two blocks of eight and a tail, one awkward sample at each
// position among ordinary ones, against the flags written out here from
// what each sample is; the doubles are the samples.
TEST(WidenRow, FlagsAndDoublesAtEveryPositionOfEveryLength) {
  const std::vector<double> K = gaussian_weights(2.0f, 6);
  const std::uint32_t lo = scalon_split_low(K.data(), K.size());
  ASSERT_NE(lo, 0u);
  float lo_f;
  std::memcpy(&lo_f, &lo, sizeof lo_f);
  struct Odd {
    float v;
    unsigned flags;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Odd odd[] = {{1.5f, 0},
                     {0.0f, 0},
                     {lo_f, 0},
                     {0x1p100f, 0},
                     {std::nextafter(lo_f, 0.0f), kScalonRowNoSplit},
                     {std::nextafter(0x1p100f, inf), kScalonRowNoSplit},
                     {-1.0f, kScalonRowNoSplit},
                     {0x1p-140f, kScalonRowNoSplit},
                     {-0.0f, kScalonRowNoSplit | kScalonRowNegativeZero},
                     {inf, kScalonRowNoSplit | kScalonRowNonFinite},
                     {-inf, kScalonRowNoSplit | kScalonRowNonFinite},
                     {std::numeric_limits<float>::quiet_NaN(),
                      kScalonRowNoSplit | kScalonRowNonFinite}};
  for (int n = 1; n <= 19; ++n)
    for (int at = 0; at < n; ++at)
      for (const Odd &o : odd) {
        std::vector<float> row(static_cast<std::size_t>(n), 3.25f);
        row[static_cast<std::size_t>(at)] = o.v;
        SCOPED_TRACE("length " + std::to_string(n) + ", " + hex_bits(o.v) + " at " +
                     std::to_string(at));
        EXPECT_EQ(scalon_scan_row(row.data(), row.size(), lo), o.flags);
        // Without split weights the split flag is always set.
        EXPECT_EQ(scalon_scan_row(row.data(), row.size(), 0), o.flags | kScalonRowNoSplit);
        std::vector<double> wide(static_cast<std::size_t>(n) + 1, -9.0);
        EXPECT_EQ(scalon_portable_kernels::widen_row(row.data(), wide.data(), n, lo), o.flags);
        if (scalon_path_available(scalon_path_avx2)) {
          std::fill(wide.begin(), wide.end(), -9.0);
          EXPECT_EQ(scalon_avx2_kernels::widen_row(row.data(), wide.data(), n, lo), o.flags);
          EXPECT_EQ(scalon_avx2_kernels::widen_row(row.data(), wide.data(), n, 0),
                    o.flags | kScalonRowNoSplit);
        }
        for (int x = 0; x < n; ++x) {
          const float back = static_cast<float>(wide[static_cast<std::size_t>(x)]);
          EXPECT_EQ(bits_of(back),
                    bits_of(row[static_cast<std::size_t>(x)]) |
                        (std::isnan(row[static_cast<std::size_t>(x)]) ? 0x00400000u : 0u))
              << "sample " << x;
        }
        EXPECT_EQ(wide[static_cast<std::size_t>(n)], -9.0) << "written past the row";
      }
}

TEST(SplitRounding, MatchesTheConversionOverItsRange) {
  std::mt19937_64 gen(21);
  int tested = 0;
  for (const double x : rounding_cases(gen)) {
    ASSERT_TRUE(x == 0.0 || (x >= FLT_MIN && x <= 0x1p102)) << x;
    for (const double y : {x, -x}) {
      const volatile double in = y;
      const double want = static_cast<double>(static_cast<float>(in));
      ASSERT_EQ(double_bits(want), double_bits(scalon_split_round(in))) << std::hexfloat << y;
      ++tested;
    }
  }
  EXPECT_GT(tested, 100000);
}

// Outside the range the split differs from the conversion, which is why the
// kernels only take it after scalon_split_ok has passed every sample.
TEST(SplitRounding, DiffersFromTheConversionOutsideItsRange) {
  const struct {
    const char *what;
    double x;
  } cases[] = {
      {"a subnormal result", 0x1.00000ap-140},
      {"just above half of FLT_MIN", 0x1p-127 + 0x1p-150 + 0x1p-160},
      {"overflow to infinity", 0x1p128},
      {"FLT_MAX plus a little more than half an ulp", 0x1.ffffff2p127},
  };
  for (const auto &c : cases) {
    const volatile double in = c.x;
    EXPECT_NE(double_bits(static_cast<double>(static_cast<float>(in))),
              double_bits(scalon_split_round(in)))
        << c.what;
  }
  // A NaN stays a NaN, but nothing holds its payload to the conversion's.
  const volatile double nan = std::nan("0x5");
  EXPECT_TRUE(std::isnan(scalon_split_round(nan)));
}

TEST(SplitRounding, RangeTestTakesOnlyZeroAndTheRange) {
  const std::uint32_t lo = bits_of(0x1.8p-120f);
  const struct {
    float v;
    bool ok;
  } cases[] = {
      {0.0f, true},
      {-0.0f, false},
      {0x1.8p-120f, true},
      {std::nextafter(0x1.8p-120f, 0.0f), false},
      {FLT_MIN, false},
      {0x1p-149f, false},
      {1.0f, true},
      {0x1p100f, true},
      {std::nextafter(0x1p100f, FLT_MAX), false},
      {FLT_MAX, false},
      {std::numeric_limits<float>::infinity(), false},
      {-1.0f, false},
      {-0x1.8p-120f, false},
      {-std::numeric_limits<float>::infinity(), false},
      {float_of(0x7fc00001u), false},
      {float_of(0x7f800001u), false},
      {float_of(0xffc00000u), false},
  };
  for (const auto &c : cases) EXPECT_EQ(scalon_split_ok(bits_of(c.v), lo), c.ok) << hex_bits(c.v);
}

TEST(SplitRounding, LeastSampleKeepsEveryProductNormal) {
  for (const Weights &wt : kWeights) {
    const std::vector<double> K = gaussian_weights(wt.sigma, wt.e);
    const std::uint32_t lo = scalon_split_low(K.data(), K.size());
    ASSERT_NE(lo, 0u) << "sigma " << wt.sigma;
    double kmin = 1.0;
    for (double k : K) kmin = k < kmin ? k : kmin;
    // Products of two floats are exact in double: lo is within two floats
    // of the least sample whose product with the least weight is normal.
    EXPECT_GE(static_cast<double>(float_of(lo)) * kmin, static_cast<double>(FLT_MIN));
    EXPECT_LT(static_cast<double>(float_of(lo - 2)) * kmin, static_cast<double>(FLT_MIN));
  }
  const double zero_weight[] = {0.25, 0.0, 0.25};
  const double heavy[] = {0.5, 0.75, 0.5};
  const double negative[] = {-0.125, 1.0, 0.125};
  EXPECT_EQ(scalon_split_low(zero_weight, 3), 0u);
  EXPECT_EQ(scalon_split_low(heavy, 3), 0u);
  EXPECT_EQ(scalon_split_low(negative, 3), 0u);
}


// Samples in the split range for weights whose least split sample is lo:
// +0, lo and its neighbour above, 2^100, values spread over lo .. 2^100 and
// values in [0, 1), so that sums fall near FLT_MIN, near 2^101 and on ties.
float split_sample(std::mt19937 &gen, float lo) {
  const float edge[] = {0.0f, lo, std::nextafter(lo, 1.0f), 0x1p100f,
                        std::nextafter(0x1p100f, 0.0f)};
  switch (gen() % 8) {
    case 0:
      return edge[gen() % 5];
    case 1:
    case 2: {
      std::uniform_real_distribution<float> u(0.0f, 1.0f);
      return u(gen);
    }
    default: {
      const int elo = std::ilogb(lo) + 1;
      std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
      return std::ldexp(mantissa(gen),
                        elo + static_cast<int>(gen() % static_cast<unsigned>(100 - elo)));
    }
  }
}

// The AVX2 set's split taps, and the AVX-512 set's where the CPU has it
// (blocks of 128, 32 and 8 samples and of 16 columns), against the AVX2
// plain taps.
TEST_F(Avx2Kernels, SplitTapsMatchThePlainOnesInTheirRange) {
  const bool avx512 = scalon_path_available(scalon_path_avx512);
  std::mt19937 gen(13);
  for (const Weights &wt : kWeights) {
    const std::vector<double> K = gaussian_weights(wt.sigma, wt.e);
    const std::size_t ntaps = K.size();
    const float lo = float_of(scalon_split_low(K.data(), ntaps));
    for (int n = 0; n <= 300; n += (n < 70 ? 1 : 7)) {
      SCOPED_TRACE("sigma " + std::to_string(wt.sigma) + ", n = " + std::to_string(n));
      std::vector<double> row(static_cast<std::size_t>(n) + ntaps);
      for (double &v : row) v = split_sample(gen, lo);
      std::vector<const double *> src(ntaps);
      for (std::size_t t = 0; t < ntaps; ++t) src[t] = row.data() + (ntaps - 1 - t);
      std::vector<float> want(static_cast<std::size_t>(n) + 1, -7.0f), got(want.size(), -7.0f);
      scalon_avx2_kernels::taps_run(src.data(), K.data(), ntaps, want.data(), n);
      scalon_avx2_kernels::taps_run_split(src.data(), K.data(), ntaps, got.data(), n);
      ASSERT_TRUE(SameBits(want.data(), got.data(), n + 1));
      if (avx512) {
        std::fill(got.begin(), got.end(), -7.0f);
        scalon_avx512_kernels::taps_run_split(src.data(), K.data(), ntaps, got.data(), n);
        ASSERT_TRUE(SameBits(want.data(), got.data(), n + 1)) << "avx512";
      }
    }
    const int w = 61;
    for (int nb = 1; nb <= 4; ++nb)
      for (int x0 : {0, 5, 60}) {
        SCOPED_TRACE("sigma " + std::to_string(wt.sigma) + ", nb = " + std::to_string(nb) +
                     ", x0 = " + std::to_string(x0));
        const std::size_t nrows = ntaps + static_cast<std::size_t>(nb) - 1;
        std::vector<std::vector<float>> src(nrows, std::vector<float>(w));
        for (auto &r : src)
          for (float &v : r) v = split_sample(gen, lo);
        std::vector<const float *> rows(nrows);
        for (std::size_t i = 0; i < nrows; ++i) rows[i] = src[i].data();
        std::vector<std::vector<float>> want(4, std::vector<float>(w, -7.0f)), got = want;
        float *dw[4], *dg[4];
        for (int b = 0; b < 4; ++b) {
          dw[b] = want[static_cast<std::size_t>(b)].data();
          dg[b] = got[static_cast<std::size_t>(b)].data();
        }
        scalon_avx2_kernels::vertical_rows(rows.data(), K.data(), ntaps, nb, dw, x0, w);
        scalon_avx2_kernels::vertical_rows_split(rows.data(), K.data(), ntaps, nb, dg, x0, w);
        for (int b = 0; b < 4; ++b) ASSERT_TRUE(SameBits(dw[b], dg[b], w)) << "scratch row " << b;
        if (!avx512) continue;
        for (auto &g : got) std::fill(g.begin(), g.end(), -7.0f);
        scalon_avx512_kernels::vertical_rows_split(rows.data(), K.data(), ntaps, nb, dg, x0, w);
        for (int b = 0; b < 4; ++b)
          ASSERT_TRUE(SameBits(dw[b], dg[b], w)) << "avx512 scratch row " << b;
      }
  }
}

}  // namespace
