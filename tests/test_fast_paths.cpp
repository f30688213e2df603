// The fast implementation paths against the plain loops, bit for bit.
//
// The plain loops follow the algorithm step by step; the portable and AVX2
// paths stream rows, fuse passes and evaluate neighbouring samples side by
// side. Each test forces one fast path (the AVX2 one is skipped on a CPU
// without AVX2) and compares its output with the plain path's with memcmp, on
// planes whose sizes hit every remainder of the vector loops and every
// boundary case of the mirror rule (planes narrower than the kernel radius,
// single rows and columns), and on values that make the zero-weight taps,
// signed zeros, subnormals, overflow and non-finite samples matter.
#include <scalon/lib_scalon.h>
#include "smoothing/internal.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using scalon_test::random_plane;

namespace {

struct Size {
  int w, h;
};

std::string path_name(scalon_path p) {
  switch (p) {
    case scalon_path_plain:
      return "plain";
    case scalon_path_portable:
      return "portable";
    case scalon_path_avx2:
      return "avx2";
    case scalon_path_avx512:
      return "avx512";
  }
  return "?";
}

std::uint32_t bits_of(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Samples of random sign and magnitudes spread over 2^-40 .. 2^40: sums of
// such values are inexact even in double precision, so they tell apart any
// two orders of summation (values in [0, 1) mostly add exactly).
std::vector<float> wide_plane(int w, int h, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  std::vector<float> v(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (float &x : v) {
    const int e = static_cast<int>(gen() % 81) - 40;
    x = std::ldexp(mantissa(gen), e) * (gen() % 2 ? 1.0f : -1.0f);
  }
  return v;
}

// Samples from {+-2^60, +-1, +-2^-60, 0}: neighbours of 2^60 and -2^60
// cancel exactly, so a small term survives a sum or is absorbed depending
// on the order in which the terms are added, even in double precision.
std::vector<float> cancelling_plane(int w, int h, std::uint32_t seed) {
  const float values[] = {0x1p60f, -0x1p60f, 1.0f, -1.0f, 0x1p-60f, -0x1p-60f, 0.0f};
  std::mt19937 gen(seed);
  std::vector<float> v(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (float &x : v) x = values[gen() % 7];
  return v;
}

// A plane from one of the generators, chosen by the seed.
std::vector<float> mixed_plane(int w, int h, std::uint32_t seed) {
  switch (seed % 3) {
    case 0:
      return random_plane(w, h, seed, -1.0f, 1.0f);
    case 1:
      return wide_plane(w, h, seed);
    default:
      return cancelling_plane(w, h, seed);
  }
}

// memcmp of two planes; on a difference, says where and what.
::testing::AssertionResult SameBits(const std::vector<float> &want, const std::vector<float> &got) {
  if (want.size() != got.size()) return ::testing::AssertionFailure() << "sizes differ";
  if (std::memcmp(want.data(), got.data(), want.size() * sizeof(float)) == 0)
    return ::testing::AssertionSuccess();
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (bits_of(want[i]) != bits_of(got[i]))
      return ::testing::AssertionFailure()
             << "first difference at index " << i << ": plain " << want[i] << " (0x" << std::hex
             << bits_of(want[i]) << "), fast " << std::dec << got[i] << " (0x" << std::hex
             << bits_of(got[i]) << ")";
  }
  return ::testing::AssertionFailure() << "memcmp differs";
}

class FastPath : public ::testing::TestWithParam<scalon_path> {
 protected:
  void SetUp() override {
    if (!scalon_path_available(GetParam()))
      GTEST_SKIP() << "this CPU lacks " << path_name(GetParam());
  }
  scalon_path path() const { return GetParam(); }

  // Runs the plain path and the tested one on the same input, checks that
  // both succeed, that the input is unchanged and that the outputs agree
  // bit for bit; then the tested path once more in place (out == in).
  template <typename F>
  void ExpectSame(const std::vector<float> &in, int w, int h, F call, const std::string &what) {
    SCOPED_TRACE(what + " on " + std::to_string(w) + "x" + std::to_string(h));
    const std::vector<float> original = in;
    std::vector<float> want(in.size()), got(in.size(), -7.0f);
    ASSERT_EQ(call(in.data(), want.data(), w, h, scalon_path_plain), 0);
    ASSERT_EQ(call(in.data(), got.data(), w, h, path()), 0);
    EXPECT_TRUE(SameBits(original, in)) << "the input plane was modified";
    EXPECT_TRUE(SameBits(want, got));
    std::vector<float> same = in;
    ASSERT_EQ(call(same.data(), same.data(), w, h, path()), 0);
    EXPECT_TRUE(SameBits(want, same)) << "in place";
  }
};

std::string ParamName(const ::testing::TestParamInfo<scalon_path> &info) {
  return path_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Paths, FastPath,
                         ::testing::Values(scalon_path_portable, scalon_path_avx2,
                                           scalon_path_avx512),
                         ParamName);

// ---------------------------------------------------------------------------
// Sampled kernel.

struct KernelCase {
  std::vector<Size> sizes;
  std::vector<float> sigmas;
  std::vector<int> ks;
};

TEST_P(FastPath, SampledKernelMatchesPlainOnRandomPlanes) {
  // Large radii only on small planes, so the plain loops stay quick.
  const KernelCase cases[] = {
      // Tiny planes: every tap wraps through the mirror rule, several times.
      {{{1, 1}, {1, 9}, {9, 1}, {3, 2}, {2, 3}, {5, 5}},
       {0.0f, 0.3f, 0.5f, 0.7f, 1.0f, 2.0f, 3.5f, 7.0f, 12.0f},
       {-1, 0, 1, 2, 3, 4, 6}},
      // Widths around the vector block sizes (4 and 16 samples).
      {{{3, 7}, {4, 6}, {15, 4}, {16, 3}, {17, 5}, {19, 2}, {20, 3}, {33, 4}, {37, 23}},
       {0.5f, 1.0f, 2.0f, 12.0f},
       {1, 3, 6}},
      // Prime sizes of a few hundred samples, moderate radii.
      {{{257, 131}, {13, 251}, {131, 1}, {1, 131}}, {0.7f, 1.0f, 2.0f, 3.5f}, {-1, 0, 3, 4}},
  };
  std::uint32_t seed = 1;
  for (const KernelCase &c : cases)
    for (const Size s : c.sizes)
      for (const float sigma : c.sigmas)
        for (const int k : c.ks) {
          const std::vector<float> in = mixed_plane(s.w, s.h, seed);
          ++seed;
          ExpectSame(
              in, s.w, s.h,
              [&](const float *i, float *o, int w, int h, scalon_path p) {
                return scalon_sampled_kernel_path(i, o, w, h, sigma, k, p);
              },
              "sigma " + std::to_string(sigma) + " k " + std::to_string(k));
        }
}

// A sample whose central taps end at -0 takes the zero-weight taps after
// them: -0 stays -0 only while every further sample has its sign bit set.
// Samples of a few times -FLT_TRUE_MIN, -0, +0 and FLT_TRUE_MIN give
// products that round to zero of either sign. With sigma 1 the weights
// beyond offset 14 are 0 in single precision, so k = 20, 40, 96 and 200
// differ only in their zero-weight taps (6, 26, 82 and 186 on each side)
// and must still give different planes. 82 = 2 * 41 taps read every sample
// of a row once, the most the fast form ever walks; 186 taps run through
// each line's mirrored period more than twice, as any longer tail does.
TEST_P(FastPath, SampledKernelZeroWeightTailKeepsTheSignOfZero) {
  const int w = 41, h = 37;
  for (const std::uint32_t seed : {0u, 3u}) {
    std::mt19937 gen(seed);
    std::vector<float> in(static_cast<std::size_t>(w) * h);
    for (float &v : in) {
      const unsigned pick = gen() % 8;
      v = pick < 5 ? -FLT_TRUE_MIN * static_cast<float>(1 + gen() % 3)
                   : pick < 7 ? -0.0f : (seed & 1 ? 0.0f : FLT_TRUE_MIN);
    }
    std::vector<std::vector<float>> plain;
    for (const int k : {20, 40, 96, 200}) {
      plain.emplace_back(in.size());
      ASSERT_EQ(scalon_sampled_kernel_path(in.data(), plain.back().data(), w, h, 1.0f, k,
                                           scalon_path_plain),
                0);
      ExpectSame(
          in, w, h,
          [&](const float *i, float *o, int ww, int hh, scalon_path p) {
            return scalon_sampled_kernel_path(i, o, ww, hh, 1.0f, k, p);
          },
          "seed " + std::to_string(seed) + " k " + std::to_string(k));
    }
    ASSERT_FALSE(SameBits(plain[0], plain[1])) << "the fixture no longer depends on the tail";
  }
}

TEST_P(FastPath, SampledKernelMatchesPlainOnExtremeValues) {
  const int w = 29, h = 18;
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Plane {
    const char *name;
    std::vector<float> values;
  };
  std::vector<Plane> planes;
  planes.push_back({"subnormal", random_plane(w, h, 11, -1e-39f, 1e-39f)});
  planes.push_back({"huge", random_plane(w, h, 12, -3e38f, 3e38f)});
  planes.push_back({"infinity", random_plane(w, h, 13)});
  planes.back().values[100] = inf;
  planes.back().values[300] = -inf;
  planes.push_back({"nan", random_plane(w, h, 14)});
  planes.back().values[200] = nan;
  for (const Plane &pl : planes)
    for (const float sigma : {0.5f, 1.0f, 3.0f})
      for (const int k : {3, 30}) {
        ExpectSame(
            pl.values, w, h,
            [&](const float *i, float *o, int ww, int hh, scalon_path p) {
              return scalon_sampled_kernel_path(i, o, ww, hh, sigma, k, p);
            },
            std::string(pl.name) + " sigma " + std::to_string(sigma) + " k " + std::to_string(k));
      }
}

// Planes that do not share memory with the output are tested for
// infinities and NaN row by row as the bands stream them in: a non-finite
// sample in the first row, the last, a band's edge or a last column (the
// tail of the row scan), found by whichever thread reads it first, stops
// every band, and the line passes give the plain path's bits for every
// thread count.
TEST_P(FastPath, SampledKernelNonFiniteRowsFoundWhileStreaming) {
  const int w = 37, h = 301;
  const float inf = std::numeric_limits<float>::infinity();
  const std::size_t ws = static_cast<std::size_t>(w);
  const std::size_t at[] = {0, ws * (h - 1) + 5, ws * 150 + 3, ws * 76 - 1, ws * h - 1};
  for (const std::size_t where : at)
    for (const float v : {inf, -inf, std::numeric_limits<float>::quiet_NaN()}) {
      std::vector<float> in = random_plane(w, h, 31u, 0.0f, 255.0f);
      in[where] = v;
      std::vector<float> want(in.size());
      ASSERT_EQ(scalon_sampled_kernel_path(in.data(), want.data(), w, h, 1.0f, 30,
                                           scalon_path_plain),
                0);
      for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE("sample " + std::to_string(where) + " = " + std::to_string(v) + " on " +
                     std::to_string(threads) + " threads");
        scalon_error error{};
        const scalon_options opt{threads, &error};
        std::vector<float> got(in.size(), -7.0f);
        ASSERT_EQ(scalon_sampled_kernel_path(in.data(), got.data(), w, h, 1.0f, 30, path(), &opt),
                  0)
            << error.text;
        EXPECT_TRUE(SameBits(want, got));
      }
    }
}

// Non-negative planes take the split rounding in the rows whose samples all
// lie in its range (+0 or [FLT_MIN / least weight, 2^100]) and the plain
// taps elsewhere. The split differs from the conversion only where a sum is
// subnormal or beyond FLT_MAX, so the samples just outside the range (a
// -0, a negative, FLT_MIN, a subnormal, the float above 2^100, +-FLT_MAX)
// sit in a block of zeros of a plane of spread magnitudes, where the sums
// near them are theirs alone: as one sample and as a whole row of the
// block, so that both the vertical pass (source rows) and the horizontal
// one (scratch rows) switch from one loop to the other from row to row.
TEST_P(FastPath, SampledKernelSplitRangeEdgesMatchPlain) {
  const int w = 67, h = 41;
  std::mt19937 gen(31);
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  std::vector<float> spread(static_cast<std::size_t>(w) * h);
  for (float &x : spread)
    x = gen() % 9 == 0 ? 0.0f : std::ldexp(mantissa(gen), static_cast<int>(gen() % 81) - 40);
  auto at = [&](std::vector<float> &v, int y, int x) -> float & {
    return v[static_cast<std::size_t>(y) * w + x];
  };
  for (int y = 8; y < 30; ++y)
    for (int x = 10; x < 50; ++x) at(spread, y, x) = 0.0f;
  struct Plane {
    std::string name;
    std::vector<float> values;
  };
  std::vector<Plane> planes;
  planes.push_back({"spread", spread});
  const float outside[] = {-0.0f, -1.0f, FLT_MIN, 0x1p-140f, std::nextafter(0x1p100f, FLT_MAX)};
  for (const float v : outside) {
    char name[32];
    std::snprintf(name, sizeof name, "%a", static_cast<double>(v));
    Plane one{std::string("one sample ") + name, spread};
    at(one.values, 17, 30) = v;
    planes.push_back(one);
    Plane row{std::string("a row of ") + name, spread};
    for (int x = 10; x < 50; ++x) at(row.values, 19, x) = v;
    planes.push_back(row);
  }
  // Partial sums beyond FLT_MAX that a later negative term would bring back.
  Plane huge{"FLT_MAX and -FLT_MAX", spread};
  for (int y = 12; y < 26; ++y)
    for (int x = 10; x < 50; ++x) at(huge.values, y, x) = x % 4 == 0 ? -FLT_MAX : FLT_MAX;
  planes.push_back(huge);
  // Samples at the top of the range: sums up to 2^101.
  Plane top{"2^100", spread};
  for (std::size_t i = 0; i < top.values.size(); i += 3) top.values[i] = 0x1p100f;
  planes.push_back(top);
  for (const Plane &pl : planes)
    for (const float sigma : {0.5f, 1.0f, 2.0f, 5.0f})
      for (const int k : {3, 30}) {
        ExpectSame(
            pl.values, w, h,
            [&](const float *i, float *o, int ww, int hh, scalon_path p) {
              return scalon_sampled_kernel_path(i, o, ww, hh, sigma, k, p);
            },
            pl.name + " sigma " + std::to_string(sigma) + " k " + std::to_string(k));
      }
}

// Finite input whose vertical sums overflow: rows of FLT_MAX over rows of
// 0.5. For these sigma the weights sum to a little more than 1, so the
// scratch rows near the top become infinite and take every tap of the
// horizontal pass (inf times a zero weight is NaN); the rows below stay
// finite and take the central taps.
TEST_P(FastPath, SampledKernelScratchOverflowTakesEveryTap) {
  const int w = 21, h = 30;
  std::vector<float> in(static_cast<std::size_t>(w) * h, 0.5f);
  std::fill(in.begin(), in.begin() + w * (h / 2), FLT_MAX);
  bool saw_nan = false;
  for (const float sigma : {0.6f, 0.95f, 1.05f}) {
    std::vector<float> plain(in.size());
    ASSERT_EQ(scalon_sampled_kernel_path(in.data(), plain.data(), w, h, sigma, 20,
                                         scalon_path_plain),
              0);
    saw_nan = saw_nan || std::isnan(plain.front());
    EXPECT_TRUE(std::isfinite(plain.back()));
    ExpectSame(
        in, w, h,
        [&](const float *i, float *o, int ww, int hh, scalon_path p) {
          return scalon_sampled_kernel_path(i, o, ww, hh, sigma, 20, p);
        },
        "sigma " + std::to_string(sigma));
  }
  ASSERT_TRUE(saw_nan) << "the fixture no longer overflows";
}

// Planes of infinities of both signs, NaNs of several payloads (quiet and
// signalling, both signs), -0 and finite samples, under kernels whose zero
// tails are longer than the planes: the fast path evaluates only the first
// zero tap on a non-finite sample of each tail, which holds only if a NaN
// accumulator stays the same NaN under every add that follows it in the
// reference's loop. The plain path takes every tap.
TEST_P(FastPath, SampledKernelNonFiniteZeroTailsMatchEveryTap) {
  const std::uint32_t specials[] = {0x7f800000u, 0xff800000u, 0x7fc00001u, 0xffc12345u,
                                    0x7f800001u, 0xff9abcdeu, 0x80000000u, 0x00000000u};
  std::mt19937 gen(11);
  for (const Size s : std::vector<Size>{{4, 4}, {5, 3}, {1, 7}, {9, 2}, {17, 6}}) {
    std::vector<float> in = random_plane(s.w, s.h, 5, -1.0f, 1.0f);
    for (int i = 0; i < 3; ++i) {
      const std::uint32_t b = specials[gen() % 8];
      std::memcpy(&in[gen() % in.size()], &b, sizeof b);
    }
    for (const int k : {2, 5, 9, 30, 41}) {
      ExpectSame(
          in, s.w, s.h,
          [&](const float *i, float *o, int ww, int hh, scalon_path p) {
            return scalon_sampled_kernel_path(i, o, ww, hh, 1.0f, k, p);
          },
          "k " + std::to_string(k));
    }
  }
}

// The radius (among those that fit an int, from k) whose taps read the same
// samples as radius r on lines of w and h samples: the tails of radii
// r - e >= 2N differ only in where they start within the period 2N.
int equivalent_k(float sigma, int r, int e, int w, int h) {
  const long long period = 2LL * std::max(w, h) * (w == h ? 1 : std::min(w, h));
  for (int k = 1; k < 1 << 20; ++k) {
    int rk = 0;
    if (scalon_sampled_kernel_radius(sigma, k, &rk) != 0) break;
    if (rk - e >= period && (rk - r) % period == 0) return k;
  }
  return -1;
}

// A tail of a hundred million zero taps over an infinity, and over a plane
// whose vertical pass overflows (FLT_MAX everywhere): the same bits as the
// literal reference at a radius with the same phase. The reference at the
// full radius would take minutes.
TEST_P(FastPath, SampledKernelHugeTailsOverNonFiniteData) {
  struct Case {
    int w, h;
    float sigma;
    int e;  // the last offset whose weight is not 0 in single precision
    bool flt_max;
  };
  for (const Case c : {Case{4, 4, 1.0f, 14, false}, Case{16, 16, 0.301f, 4, true}}) {
    std::vector<float> in = c.flt_max ? std::vector<float>(16 * 16, FLT_MAX)
                                      : random_plane(c.w, c.h, 3);
    if (!c.flt_max) in[5] = std::numeric_limits<float>::infinity();
    const int k = 100000000;
    int r = 0;
    ASSERT_EQ(scalon_sampled_kernel_radius(c.sigma, k, &r), 0);
    ASSERT_GT(scalon_gaussian_weight(c.sigma, c.e), 0.0f);
    ASSERT_EQ(scalon_gaussian_weight(c.sigma, c.e + 1), 0.0f);
    const int k2 = equivalent_k(c.sigma, r, c.e, c.w, c.h);
    ASSERT_GT(k2, 0);
    std::vector<float> want(in.size()), got(in.size(), -7.0f);
    ASSERT_EQ(scalon_sampled_kernel_path(in.data(), want.data(), c.w, c.h, c.sigma, k2,
                                         scalon_path_plain),
              0);
    ASSERT_EQ(scalon_sampled_kernel_path(in.data(), got.data(), c.w, c.h, c.sigma, k, path()), 0);
    EXPECT_TRUE(SameBits(want, got));
    EXPECT_TRUE(std::isnan(got[0])) << "the fixture no longer reaches a non-finite sample";
  }
}

// ---------------------------------------------------------------------------
// Lindeberg.

struct DiffusionCase {
  std::vector<Size> sizes;
  std::vector<float> sigmas;
};

TEST_P(FastPath, LindebergMatchesPlainOnRandomPlanes) {
  // The plain loops copy a padded plane at every step, and the step count
  // grows as sigma^2: large sigma only on tiny planes.
  const DiffusionCase cases[] = {
      {{{1, 1}, {3, 2}}, {0.0f, 0.5f, 1.0f, 3.5f, 7.0f, 12.0f}},
      {{{1, 7}, {7, 1}, {2, 3}, {4, 4}, {5, 3}, {17, 9}, {21, 6}, {25, 5}},
       {0.0f, 0.5f, 1.0f, 2.0f}},
      {{{13, 251}, {257, 131}}, {0.5f, 1.0f}},
  };
  std::uint32_t seed = 100;
  for (const DiffusionCase &c : cases)
    for (const Size s : c.sizes)
      for (const float sigma : c.sigmas)
        for (const float gamma : {0.0f, 0.25f, 0.5f, 1.0f}) {
          // sigma 12 is thousands of steps: only with gamma 1 (fewest steps).
          if (sigma > 4.0f && gamma != 1.0f && s.w * s.h > 1) continue;
          const std::vector<float> in =
              mixed_plane(s.w, s.h, seed);
          ++seed;
          ExpectSame(
              in, s.w, s.h,
              [&](const float *i, float *o, int w, int h, scalon_path p) {
                return scalon_lindeberg_path(i, o, w, h, sigma, gamma, p);
              },
              "sigma " + std::to_string(sigma) + " gamma " + std::to_string(gamma));
        }
}

// 1 - gamma is formed in double: for gamma = 0.1 (and 0.2) it is not a
// float, so a blend weight rounded to float changes some Laplacian values.
TEST_P(FastPath, LindebergBlendWeightOneMinusGammaIsADouble) {
  for (const float gamma : {0.1f, 0.2f}) {
    ASSERT_NE(static_cast<double>(1.0f - gamma), 1.0 - static_cast<double>(gamma));
    for (const Size s : {Size{17, 9}, Size{257, 131}}) {
      const std::vector<float> in = mixed_plane(s.w, s.h, 300);
      ExpectSame(
          in, s.w, s.h,
          [&](const float *i, float *o, int w, int h, scalon_path p) {
            return scalon_lindeberg_path(i, o, w, h, 1.0f, gamma, p);
          },
          "gamma " + std::to_string(gamma));
    }
  }
}

TEST_P(FastPath, LaplacianMatchesPlain) {
  std::uint32_t seed = 200;
  for (const Size s : {Size{1, 1}, Size{1, 5}, Size{5, 1}, Size{3, 2}, Size{4, 9}, Size{17, 3},
                       Size{257, 131}, Size{13, 251}})
    for (const float gamma : {0.0f, 0.25f, 0.5f, 1.0f}) {
      const std::vector<float> in =
          mixed_plane(s.w, s.h, seed);
      ++seed;
      ExpectSame(
          in, s.w, s.h,
          [&](const float *i, float *o, int w, int h, scalon_path p) {
            return compute_laplacian_scheme_path(i, o, w, h, gamma, p);
          },
          "gamma " + std::to_string(gamma));
    }
}

TEST_P(FastPath, LindebergMatchesPlainOnExtremeValues) {
  const int w = 23, h = 11;
  const float inf = std::numeric_limits<float>::infinity();
  struct Plane {
    const char *name;
    std::vector<float> values;
  };
  std::vector<Plane> planes;
  planes.push_back({"subnormal", random_plane(w, h, 21, -1e-39f, 1e-39f)});
  // Neighbouring samples near +-FLT_MAX: the stencil sums overflow single
  // precision, infinities meet and give NaN.
  planes.push_back({"huge", random_plane(w, h, 22, -FLT_MAX, FLT_MAX)});
  planes.push_back({"infinity", random_plane(w, h, 23)});
  planes.back().values[40] = inf;
  planes.back().values[41] = -inf;
  planes.push_back({"nan", random_plane(w, h, 24)});
  planes.back().values[60] = std::numeric_limits<float>::quiet_NaN();
  for (const Plane &pl : planes)
    for (const float gamma : {0.0f, 0.5f, 1.0f}) {
      ExpectSame(
          pl.values, w, h,
          [&](const float *i, float *o, int ww, int hh, scalon_path p) {
            return scalon_lindeberg_path(i, o, ww, hh, 1.0f, gamma, p);
          },
          std::string(pl.name) + " gamma " + std::to_string(gamma));
    }
}

// ---------------------------------------------------------------------------
// Refusals: the fast paths check what the plain loops check.

TEST_P(FastPath, RefusesWhatThePlainPathRefuses) {
  const std::vector<float> in = random_plane(6, 5, 300);
  std::vector<float> out(in.size());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(scalon_sampled_kernel_path(in.data(), out.data(), 6, 5, -1.0f, 3, path()), -1);
  EXPECT_EQ(scalon_lindeberg_path(in.data(), out.data(), 6, 5, 1.0f, 1.5f, path()), -1);
  EXPECT_EQ(scalon_lindeberg_path(in.data(), out.data(), 6, 5, 0.0f, 2.5f, path()), -1);
  EXPECT_EQ(compute_laplacian_scheme_path(in.data(), out.data(), 6, 5, -0.1f, path()), -1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("scalon_sampled_kernel: check failed: sigma>=0"), std::string::npos) << err;
  EXPECT_NE(err.find("compute_laplacian_scheme: check failed: (0 <= gamma)&&( gamma <= 1)"),
            std::string::npos)
      << err;
  // gamma 3 with sigma 1 takes no step: no check, the output is the input.
  ASSERT_EQ(scalon_lindeberg_path(in.data(), out.data(), 6, 5, 1.0f, 3.0f, path()), 0);
  EXPECT_TRUE(SameBits(in, out));
}

// ---------------------------------------------------------------------------
// Transform methods. The same FFTW transforms run on arrays taken in the same
// order, so the fused normalisation and weighting must leave every bit as
// it is.

TEST_P(FastPath, TransformsMatchPlain) {
  std::uint32_t seed = 400;
  for (const Size s : {Size{1, 1}, Size{1, 8}, Size{8, 1}, Size{3, 2}, Size{2, 3}, Size{5, 4},
                       Size{16, 16}, Size{64, 63}, Size{257, 131}, Size{13, 251}})
    for (const float sigma : {0.0f, 0.5f, 2.0f, -2.0f, 12.0f}) {
      const std::vector<float> in = random_plane(s.w, s.h, seed++);
      const std::string what = "sigma " + std::to_string(sigma);
      ExpectSame(
          in, s.w, s.h,
          [&](const float *i, float *o, int w, int h, scalon_path p) {
            return scalon_dct_path(i, o, w, h, sigma, p);
          },
          "dct " + what);
      ExpectSame(
          in, s.w, s.h,
          [&](const float *i, float *o, int w, int h, scalon_path p) {
            return scalon_dft_path(i, o, w, h, sigma, p);
          },
          "dft " + what);
    }
}

// ---------------------------------------------------------------------------
// Dispatch.

// The public functions go through the one dispatch: each must run its own
// method with its own parameters (k to the sampled kernel, gamma to
// Lindeberg and the Laplacian), give the bits of every forced path, and
// refuse with the same line as a forced path does.
TEST(PathDispatch, PublicFunctionsGiveTheForcedPathsBits) {
  const int w = 37, h = 23;
  const std::vector<float> in = random_plane(w, h, 77);
  std::vector<float> pub(in.size()), forced(in.size());
  struct Call {
    const char *name;
    std::function<int(float *)> pub;
    std::function<int(float *, scalon_path)> forced;
  };
  const float *i = in.data();
  const std::vector<Call> calls = {
      {"dct", [&](float *o) { return scalon_dct(i, o, w, h, 1.5f); },
       [&](float *o, scalon_path p) { return scalon_dct_path(i, o, w, h, 1.5f, p); }},
      {"dft", [&](float *o) { return scalon_dft(i, o, w, h, 1.5f); },
       [&](float *o, scalon_path p) { return scalon_dft_path(i, o, w, h, 1.5f, p); }},
      {"sampled kernel", [&](float *o) { return scalon_sampled_kernel(i, o, w, h, 1.5f, 2); },
       [&](float *o, scalon_path p) { return scalon_sampled_kernel_path(i, o, w, h, 1.5f, 2, p); }},
      {"lindeberg", [&](float *o) { return scalon_lindeberg(i, o, w, h, 0.7f, 0.25f); },
       [&](float *o, scalon_path p) { return scalon_lindeberg_path(i, o, w, h, 0.7f, 0.25f, p); }},
      {"laplacian", [&](float *o) { return compute_laplacian_scheme(i, o, w, h, 0.25f); },
       [&](float *o, scalon_path p) {
         return compute_laplacian_scheme_path(i, o, w, h, 0.25f, p);
       }},
  };
  for (const Call &c : calls) {
    ASSERT_EQ(c.pub(pub.data()), 0) << c.name;
    for (scalon_path p :
         {scalon_path_plain, scalon_path_portable, scalon_path_avx2, scalon_path_avx512}) {
      if (!scalon_path_available(p)) continue;
      std::fill(forced.begin(), forced.end(), -1.0f);
      ASSERT_EQ(c.forced(forced.data(), p), 0) << c.name;
      EXPECT_TRUE(SameBits(forced, pub)) << c.name << " on the " << path_name(p) << " path";
    }
  }
  // Another k or gamma changes the result: the parameter reaches the method.
  std::vector<float> other(in.size());
  ASSERT_EQ(scalon_sampled_kernel(i, other.data(), w, h, 1.5f, 3), 0);
  ASSERT_EQ(scalon_sampled_kernel(i, pub.data(), w, h, 1.5f, 2), 0);
  EXPECT_FALSE(SameBits(other, pub));
  // A refusal reads the same through the public function and a forced path.
  scalon_error e1, e2;
  const scalon_options o1 = {0, &e1}, o2 = {0, &e2};
  EXPECT_EQ(scalon_lindeberg_with(i, pub.data(), w, h, 1.0f, 1.5f, &o1), -1);
  EXPECT_EQ(scalon_lindeberg_path(i, pub.data(), w, h, 1.0f, 1.5f, scalon_path_plain, &o2), -1);
  EXPECT_EQ(e1.status, scalon_bad_gamma);
  EXPECT_EQ(e1.status, e2.status);
  EXPECT_STREQ(e1.text, e2.text);
}

TEST(PathDispatch, UnavailablePathIsRefused) {
  if (scalon_path_available(scalon_path_avx2)) GTEST_SKIP() << "this CPU has AVX2";
  const std::vector<float> in = random_plane(4, 4, 500);
  std::vector<float> out(in.size());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(scalon_sampled_kernel_path(in.data(), out.data(), 4, 4, 1.0f, 3, scalon_path_avx2),
            -1);
  EXPECT_EQ(scalon_lindeberg_path(in.data(), out.data(), 4, 4, 1.0f, 0.5f, scalon_path_avx2), -1);
  EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
}

}  // namespace
