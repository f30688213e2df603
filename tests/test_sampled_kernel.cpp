// Separable convolution with a truncated, normalised sampled Gaussian.
//
// The central check is an independent reference written from the rounding
// rules with plain loops: every tap of the kernel is taken, zero weights
// included, so agreement bit for bit also proves that the library's shortcut
// (storing and visiting only the weights that are not 0 in single precision)
// changes nothing.
#include <scalon/lib_scalon.h>
#include "smoothing/internal.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using scalon_test::count_lines;
using scalon_test::expect_same_bits;
using scalon_test::kUnwritten;
using scalon_test::random_plane;
using scalon_test::ref_mirror;
using scalon_test::same_bits;
using scalon_test::StderrCapture;
using scalon_test::to_single;

namespace {

long long ref_radius(float sigma, int k) {
  return static_cast<long long>(std::trunc(static_cast<double>(sigma) *
                                           static_cast<double>(static_cast<float>(k))));
}

using scalon_test::ref_kernel;

// skip_zero_weights leaves out the taps of weight 0, as a careless shortcut
// would; it serves only to show that a fixture tells the two apart.
std::vector<float> ref_sampled_kernel(const std::vector<float> &in, int w, int h,
                                      float sigma, int k, bool skip_zero_weights = false) {
  const long long r = ref_radius(sigma, k);
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::vector<float> scratch(n), out(n);
  if (r < 0) {
    for (auto &v : out) v = 0.0f;
    return out;
  }
  const std::vector<float> K = ref_kernel(sigma, r);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float acc = 0.0f;
      for (long long l = 0; l <= 2 * r; ++l) {
        if (skip_zero_weights && K[static_cast<std::size_t>(l)] == 0.0f) continue;
        const int m = ref_mirror(y + r - l, h);
        acc = to_single(static_cast<double>(acc) +
                        static_cast<double>(in[static_cast<std::size_t>(m) * w + x]) *
                            static_cast<double>(K[static_cast<std::size_t>(l)]));
      }
      scratch[static_cast<std::size_t>(y) * w + x] = acc;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float acc = 0.0f;
      for (long long l = 0; l <= 2 * r; ++l) {
        if (skip_zero_weights && K[static_cast<std::size_t>(l)] == 0.0f) continue;
        const int m = ref_mirror(x + r - l, w);
        acc = to_single(
            static_cast<double>(acc) +
            static_cast<double>(scratch[static_cast<std::size_t>(y) * w + m]) *
                static_cast<double>(K[static_cast<std::size_t>(l)]));
      }
      out[static_cast<std::size_t>(y) * w + x] = acc;
    }
  return out;
}

// Runs the library function out of place into a plane prefilled with an
// unwritten marker; fails the test if it does not return 0.
std::vector<float> smooth(const std::vector<float> &in, int w, int h, float sigma, int k) {
  std::vector<float> out(in.size(), kUnwritten);
  EXPECT_EQ(scalon_sampled_kernel(in.data(), out.data(), w, h, sigma, k), 0)
      << "w=" << w << " h=" << h << " sigma=" << sigma << " k=" << k;
  return out;
}

struct Case {
  int w, h;
  float sigma;
  int k;
};

// Sizes that stress the boundary rule (single samples, single rows and
// columns, radii beyond twice a dimension, primes), radii from 0 to 36, the
// empty kernel, and kernels whose tails underflow to 0 in single precision.
const Case kCases[] = {
    {1, 1, 1.0f, 3},   {1, 1, 6.0f, 6},    {1, 9, 1.5f, 3},    {9, 1, 1.5f, 3},
    {1, 12, 2.2f, 4},  {16, 1, 6.0f, 2},   {3, 2, 2.0f, 3},    {2, 3, 0.8f, 5},
    {13, 7, 0.7f, 10}, {13, 7, 6.0f, 3},   {13, 7, 1.0f, 3},   {3, 3, 4.0f, 3},
    {7, 5, 2.5f, 6},   {2, 17, 3.3f, 4},   {20, 12, 1.2f, 4},  {11, 6, 1.0f, -1},
    {5, 4, 0.5f, 1},   {8, 8, 0.0f, 5},    {6, 5, 1.0f, 0},    {5, 5, 0.3f, 6},
    {13, 7, 0.5f, 40}, {4, 3, 0.5f, 40},   {30, 2, 0.25f, 60}, {9, 11, 0.05f, 100},
    {17, 13, 5.9f, 6}, {5, 7, 1e-3f, 3000}, {9, 4, 2.48920655f, 12}};

TEST(SampledKernel, MatchesRoundingRulesBitForBit) {
  std::uint32_t seed = 1;
  for (const Case &c : kCases) {
    for (int rep = 0; rep < 2; ++rep) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " sigma=" << c.sigma
                                      << " k=" << c.k << " seed=" << seed);
      const auto in = random_plane(c.w, c.h, seed++, -1.0f, 1.0f);
      expect_same_bits(smooth(in, c.w, c.h, c.sigma, c.k),
                       ref_sampled_kernel(in, c.w, c.h, c.sigma, c.k));
    }
  }
}

// Planes holding a NaN or infinities take every tap (0 times an infinity is a
// NaN); each plane produces NaNs of a single kind, so the bits are defined.
TEST(SampledKernel, NonFinitePlanesMatchBitForBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Plane {
    const char *name;
    std::vector<std::pair<std::size_t, float>> specials;
  };
  const Plane planes[] = {{"nan", {{17, nan}}},
                          {"+inf", {{40, inf}}},
                          {"+inf,-inf", {{3, inf}, {60, -inf}}}};
  const Case cases[] = {{13, 7, 1.0f, 3},   {13, 7, 0.5f, 40}, {9, 8, 0.0f, 4},
                        {13, 7, 1.0f, -1},  {11, 9, 2.0f, 1},  {13, 7, 0.25f, 30}};
  for (const Plane &p : planes) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << p.name << " " << c.w << "x" << c.h
                                      << " sigma=" << c.sigma << " k=" << c.k);
      auto in = random_plane(c.w, c.h, 7, -1.0f, 1.0f);
      for (const auto &s : p.specials) in[s.first % in.size()] = s.second;
      const auto got = smooth(in, c.w, c.h, c.sigma, c.k);
      expect_same_bits(got, ref_sampled_kernel(in, c.w, c.h, c.sigma, c.k));
      if (ref_radius(c.sigma, c.k) > 0) {
        std::size_t spread = 0;
        for (float v : got) spread += !std::isfinite(v);
        EXPECT_GT(spread, 1u) << "the special value did not spread";
      }
    }
  }
}

// A finite plane of the largest floats whose vertical pass rounds up to an
// infinity: the horizontal pass then has to take the zero taps as well
// (0 times that infinity is a NaN), although the input was all finite.
TEST(SampledKernel, OverflowInFirstPassReachesZeroTaps) {
  const float big = std::numeric_limits<float>::max();
  bool overflowed = false;
  for (float sigma : {0.8f, 1.1f, 1.2f, 1.3f, 1.4f, 1.9f}) {
    SCOPED_TRACE(testing::Message() << "sigma=" << sigma);
    std::vector<float> in(9 * 4, big);
    in[5] = -big;
    const auto want = ref_sampled_kernel(in, 9, 4, sigma, 20);
    expect_same_bits(smooth(in, 9, 4, sigma, 20), want);
    for (float v : want) overflowed = overflowed || std::isnan(v);
  }
  EXPECT_TRUE(overflowed) << "no case overflowed in the vertical pass";
}

// Planes of a few multiples of the smallest subnormal: products underflow,
// running sums become -0, and the zero-weight taps that follow turn -0 into
// +0 or not depending on the signs of the samples they read. The skipped
// taps must still decide the sign of such a zero.
TEST(SampledKernel, SignedZerosFromUnderflowMatchBitForBit) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  // Zero tails (weights 0 beyond about 14.4 sigma), small and large centres.
  const Case cases[] = {{13, 7, 1.0f, 20}, {4, 3, 1.0f, 20},  {6, 6, 1.0f, 1000},
                        {5, 9, 1.5f, 15},  {13, 7, 0.5f, 40}, {5, 1, 0.8f, 40},
                        {1, 4, 1.0f, 30},  {13, 7, 1.0f, 3}};
  std::uint32_t seed = 100;
  bool shortcut_caught = false;
  for (const Case &c : cases) {
    for (int rep = 0; rep < 4; ++rep) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " sigma=" << c.sigma
                                      << " k=" << c.k << " seed=" << seed);
      std::vector<float> in = random_plane(c.w, c.h, seed++, 0.0f, 1.0f);
      for (float &v : in) {
        const int m = static_cast<int>(v * 11.0f) - 5;  // -5 .. 5
        v = m == 0 ? (v < 0.5f ? -0.0f : 0.0f) : static_cast<float>(m) * tiny;
      }
      const auto want = ref_sampled_kernel(in, c.w, c.h, c.sigma, c.k);
      expect_same_bits(smooth(in, c.w, c.h, c.sigma, c.k), want);
      if (!same_bits(ref_sampled_kernel(in, c.w, c.h, c.sigma, c.k, true), want))
        shortcut_caught = true;
    }
  }
  EXPECT_TRUE(shortcut_caught) << "no plane tells skipped zero taps from taken ones";
}

TEST(SampledKernel, WorkedExampleKernel) {
  int r = -7;
  ASSERT_EQ(scalon_sampled_kernel_radius(1.0f, 3, &r), 0);
  ASSERT_EQ(r, 3);
  float K[7];
  scalon_gaussian_kernel(1.0f, 3, K);
  const double expected[7] = {0.004433, 0.054006, 0.242036, 0.399050,
                              0.242036, 0.054006, 0.004433};
  double sum = 0.0;
  for (int l = 0; l < 7; ++l) {
    EXPECT_NEAR(K[l], expected[l], 1e-6) << "l=" << l;
    EXPECT_EQ(std::memcmp(&K[l], &K[6 - l], sizeof(float)), 0) << "l=" << l;
    sum += K[l];
  }
  EXPECT_NEAR(sum, 1.0, 4e-7);
  // The single-precision sum before normalisation is about 2.50595.
  EXPECT_NEAR(1.0 / K[3], 2.50595, 1e-5);
}

TEST(SampledKernel, KernelWeightsMatchRoundingRules) {
  struct KernelCase {
    float sigma;
    int r;
  };
  // Includes radii whose outer weights are exactly 0 in single precision.
  const KernelCase cases[] = {{1.0f, 3},  {0.7f, 6},   {2.5f, 7},   {6.0f, 36},
                              {0.5f, 20}, {0.3f, 10},  {1e-3f, 5},  {0.0f, 0},
                              {3.3f, 0},  {10.0f, 150}, {0.25f, 60},
                              // sigma divided twice differs here from sigma^2 once
                              {2.48920655f, 29}, {2.80727482f, 35}};
  for (const KernelCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "sigma=" << c.sigma << " r=" << c.r);
    std::vector<float> K(static_cast<std::size_t>(2 * c.r + 1), kUnwritten);
    scalon_gaussian_kernel(c.sigma, c.r, K.data());
    expect_same_bits(K, ref_kernel(c.sigma, c.r));
  }
  // sigma = 0.5 reaches 0 in single precision before offset 8.
  std::vector<float> K(41);
  scalon_gaussian_kernel(0.5f, 20, K.data());
  EXPECT_GT(K[20 + 7], 0.0f);
  EXPECT_EQ(K[20 + 8], 0.0f);
  EXPECT_EQ(K[20 - 8], 0.0f);
}

TEST(SampledKernel, RadiusIsTruncatedExactProduct) {
  struct RadiusCase {
    float sigma;
    int k;
    int r;
  };
  const RadiusCase cases[] = {
      {0.7f, 10, 6},  // 0.699999988 * 10 lies just below 7
      {1.0f, 3, 3},      {0.5f, 1, 0},     {2.5f, 3, 7},       {1.0f, -1, -1},
      {2.5f, -3, -7},    {0.0f, -5, 0},    {0.0f, INT_MAX, 0}, {0.1f, 30, 3},
      {0.5f, INT_MAX, 1073741824},  // float(INT_MAX) is 2^31
  };
  for (const RadiusCase &c : cases) {
    int r = 12345;
    EXPECT_EQ(scalon_sampled_kernel_radius(c.sigma, c.k, &r), 0)
        << "sigma=" << c.sigma << " k=" << c.k;
    EXPECT_EQ(r, c.r) << "sigma=" << c.sigma << " k=" << c.k;
  }
  // Radii that do not fit an int are refused.
  const RadiusCase refused[] = {{1.0f, INT_MAX, 0}, {1e30f, 3, 0}, {1e10f, 1, 0}};
  for (const RadiusCase &c : refused) {
    StderrCapture cap;
    int r = 0;
    EXPECT_EQ(scalon_sampled_kernel_radius(c.sigma, c.k, &r), -1)
        << "sigma=" << c.sigma << " k=" << c.k;
    EXPECT_EQ(count_lines(cap.text()), 1u) << cap.text();
  }
}

// A single 1 far from the borders spreads into the outer product of the
// kernel with itself, each value rounded once.
TEST(SampledKernel, ImpulseGivesOuterProductOfKernel) {
  const Case cases[] = {{15, 13, 1.0f, 3}, {21, 19, 1.7f, 2}, {45, 43, 0.5f, 40},
                        {9, 9, 4.0f, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "sigma=" << c.sigma << " k=" << c.k);
    int r = 0;
    ASSERT_EQ(scalon_sampled_kernel_radius(c.sigma, c.k, &r), 0);
    std::vector<float> K(static_cast<std::size_t>(2 * r + 1));
    scalon_gaussian_kernel(c.sigma, r, K.data());
    const int x0 = c.w / 2, y0 = c.h / 2;
    ASSERT_TRUE(x0 >= r && c.w - 1 - x0 >= r && y0 >= r && c.h - 1 - y0 >= r);
    std::vector<float> in(static_cast<std::size_t>(c.w * c.h), 0.0f);
    in[static_cast<std::size_t>(y0 * c.w + x0)] = 1.0f;
    const auto out = smooth(in, c.w, c.h, c.sigma, c.k);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const int dx = x - x0, dy = y - y0;
        float want = 0.0f;
        if (std::abs(dx) <= r && std::abs(dy) <= r)
          want = to_single(static_cast<double>(K[static_cast<std::size_t>(r + dx)]) *
                           static_cast<double>(K[static_cast<std::size_t>(r + dy)]));
        const float got = out[static_cast<std::size_t>(y * c.w + x)];
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
            << "dx=" << dx << " dy=" << dy << " got " << got << " want " << want;
      }
  }
}

// Whatever the radius, every tap of a 1 x 1 plane reads its only sample.
TEST(SampledKernel, SingleSampleKeepsItsValue) {
  const Case cases[] = {{1, 1, 1.0f, 3},  {1, 1, 4.0f, 3},  {1, 1, 6.0f, 6},
                        {1, 1, 0.5f, 40}, {1, 1, 20.0f, 5}, {1, 1, 0.3f, 1}};
  for (const Case &c : cases) {
    for (float v : {0.75f, -3.5f, 1e-3f}) {
      const std::vector<float> in{v};
      const auto out = smooth(in, 1, 1, c.sigma, c.k);
      EXPECT_NEAR(out[0], v, 1e-5 * std::fabs(v)) << "sigma=" << c.sigma << " k=" << c.k;
    }
  }
}

// With one row the vertical pass returns each sample up to rounding, so the
// result is the horizontal smoothing of the row alone (and alike for one
// column).
TEST(SampledKernel, SingleRowOrColumnIsOneDimensionalSmoothing) {
  const int n = 23;
  const float sigma = 2.0f;
  const int k = 3;
  const auto line = random_plane(n, 1, 5, 0.0f, 1.0f);
  const long long r = ref_radius(sigma, k);
  const auto K = ref_kernel(sigma, r);
  std::vector<double> want(n);
  for (int x = 0; x < n; ++x) {
    double acc = 0.0;
    for (long long l = 0; l <= 2 * r; ++l)
      acc += static_cast<double>(line[static_cast<std::size_t>(ref_mirror(x + r - l, n))]) *
             K[static_cast<std::size_t>(l)];
    want[static_cast<std::size_t>(x)] = acc;
  }
  const auto row = smooth(line, n, 1, sigma, k);
  const auto column = smooth(line, 1, n, sigma, k);
  for (int x = 0; x < n; ++x) {
    EXPECT_NEAR(row[static_cast<std::size_t>(x)], want[static_cast<std::size_t>(x)], 2e-6) << x;
    EXPECT_NEAR(column[static_cast<std::size_t>(x)], want[static_cast<std::size_t>(x)], 2e-6) << x;
  }
}

// A radius of 0 copies the input sample for sample.
TEST(SampledKernel, ZeroRadiusCopiesInput) {
  const Case cases[] = {{13, 7, 0.0f, 3},  {13, 7, 0.0f, 0},  {13, 7, 0.0f, -1},
                        {13, 7, 0.0f, -1000}, {13, 7, 0.0f, INT_MAX}, {13, 7, 0.0f, INT_MIN},
                        {13, 7, 0.5f, 1},  {13, 7, 0.09f, 10}, {1, 1, 0.0f, 7},
                        {1, 5, 0.9f, 1}};
  for (const Case &c : cases) {
    const auto in = random_plane(c.w, c.h, 11, -2.0f, 2.0f);
    const auto out = smooth(in, c.w, c.h, c.sigma, c.k);
    std::string why;
    EXPECT_TRUE(same_bits(out, in, &why)) << "sigma=" << c.sigma << " k=" << c.k << ": " << why;
  }
}

// A negative radius leaves every sum empty: all +0, whatever the plane holds.
TEST(SampledKernel, NegativeRadiusGivesZeros) {
  const Case cases[] = {{11, 6, 1.0f, -1}, {4, 9, 2.5f, -3}, {5, 5, 0.5f, INT_MIN},
                        {5, 5, 1.0f, INT_MIN}};
  for (const Case &c : cases) {
    auto in = random_plane(c.w, c.h, 3, -1.0f, 1.0f);
    in[2] = std::numeric_limits<float>::quiet_NaN();
    in[4] = std::numeric_limits<float>::infinity();
    const auto out = smooth(in, c.w, c.h, c.sigma, c.k);
    for (float v : out) EXPECT_TRUE(v == 0.0f && !std::signbit(v)) << v;
  }
}

TEST(SampledKernel, InPlaceEqualsOutOfPlace) {
  const Case cases[] = {{13, 7, 1.0f, 3}, {3, 3, 4.0f, 3},  {13, 7, 0.5f, 40},
                        {1, 9, 1.5f, 3},  {11, 6, 1.0f, -1}, {8, 8, 0.0f, 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " sigma=" << c.sigma
                                    << " k=" << c.k);
    auto in = random_plane(c.w, c.h, 21, -1.0f, 1.0f);
    const auto copy = in;
    const auto separate = smooth(in, c.w, c.h, c.sigma, c.k);
    expect_same_bits(in, copy);  // the input plane is not modified
    ASSERT_EQ(scalon_sampled_kernel(in.data(), in.data(), c.w, c.h, c.sigma, c.k), 0);
    expect_same_bits(in, separate);
  }
}

// A long zero tail costs nothing and changes nothing: k = INT_MAX gives a
// radius of 2^30 for sigma = 0.5, whose weights beyond offset 7 are all 0.
TEST(SampledKernel, HugeRadiusWithZeroTailEqualsShortKernel) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  struct Size {
    int w, h;
  };
  for (const Size s : {Size{13, 7}, Size{1, 1}, Size{2, 5}, Size{64, 3}}) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
    const auto in = random_plane(s.w, s.h, 9, -1.0f, 1.0f);
    expect_same_bits(smooth(in, s.w, s.h, 0.5f, INT_MAX), smooth(in, s.w, s.h, 0.5f, 40));
  }
  // Underflowing products leave -0 sums, whose sign the whole tail decides;
  // on planes of at most 6 samples per side, positions 8 to 20 from the
  // centre already read every sample of a line, as the 2^30 positions do.
  for (std::uint32_t seed = 13; seed < 17; ++seed) {
    auto in = random_plane(6, 5, seed, 0.0f, 1.0f);
    for (float &v : in) v = static_cast<float>(static_cast<int>(v * 7.0f) - 3) * tiny;
    expect_same_bits(smooth(in, 6, 5, 0.5f, INT_MAX), smooth(in, 6, 5, 0.5f, 40));
  }
}

TEST(SampledKernel, NegativeOrNanSigmaIsRefused) {
  const float bad[] = {-1.0f, std::numeric_limits<float>::quiet_NaN(),
                       -std::numeric_limits<float>::infinity(), -1e-30f};
  for (float sigma : bad) {
    const auto in = random_plane(5, 4, 1);
    std::vector<float> out(in.size(), kUnwritten);
    const std::vector<float> untouched = out;
    StderrCapture cap;
    const int rc = scalon_sampled_kernel(in.data(), out.data(), 5, 4, sigma, 3);
    const std::string err = cap.text();
    EXPECT_EQ(rc, -1) << "sigma=" << sigma;
    EXPECT_NE(err.find("sigma>=0"), std::string::npos) << err;
    EXPECT_NE(err.find("src/lib_scalon"), std::string::npos) << err;
    EXPECT_NE(err.find("scalon_sampled_kernel"), std::string::npos) << err;
    EXPECT_EQ(count_lines(err), 1u) << err;
    EXPECT_EQ(err.find("xmalloc"), std::string::npos) << "checked after allocating: " << err;
    expect_same_bits(out, untouched);
  }
}

// Radii that do not fit an int are refused at once, before any kernel weight
// is computed or any memory is requested for them.
TEST(SampledKernel, UnrepresentableRadiusIsRefused) {
  const Case cases[] = {{5, 4, 1e30f, 3}, {5, 4, 1.0f, INT_MAX},
                        {5, 4, std::numeric_limits<float>::infinity(), 1},
                        {5, 4, std::numeric_limits<float>::infinity(), 0}};
  for (const Case &c : cases) {
    const auto in = random_plane(c.w, c.h, 1);
    std::vector<float> out(in.size());
    StderrCapture cap;
    EXPECT_EQ(scalon_sampled_kernel(in.data(), out.data(), c.w, c.h, c.sigma, c.k), -1)
        << "sigma=" << c.sigma << " k=" << c.k;
    const std::string err = cap.text();
    EXPECT_EQ(count_lines(err), 1u) << err;
    EXPECT_NE(err.find("scalon_sampled_kernel"), std::string::npos) << err;
  }
}

// An empty plane: the scratch request for 0 bytes is reported by xmalloc and
// nothing is read or written (the σ check still comes first); a negative
// width or height, whose byte count would wrap around, is refused. The calls
// with options refuse an empty plane as well.
TEST(SampledKernel, EmptyPlaneIsAZeroRequestAndNegativeSizeIsRefused) {
  const float sample = 0.5f;
  for (const auto &wh : {std::pair<int, int>{0, 3}, {3, 0}, {0, 0}}) {
    SCOPED_TRACE(testing::Message() << wh.first << "x" << wh.second);
    float out = 7.0f;
    {
      StderrCapture cap;
      EXPECT_EQ(scalon_sampled_kernel(&sample, &out, wh.first, wh.second, 1.0f, 3), 0);
      EXPECT_EQ(cap.text(), "xmalloc: zero size");
    }
    EXPECT_EQ(out, 7.0f);
    StderrCapture cap;
    EXPECT_EQ(scalon_sampled_kernel(&sample, &out, wh.first, wh.second, -1.0f, 3), -1);
    EXPECT_NE(cap.text().find("sigma>=0"), std::string::npos) << cap.text();
    scalon_error error{};
    const scalon_options opt{0, &error};
    EXPECT_EQ(scalon_sampled_kernel_with(&sample, &out, wh.first, wh.second, 1.0f, 3, &opt), -1);
    EXPECT_EQ(error.status, scalon_bad_size);
  }
  for (const auto &wh : {std::pair<int, int>{-2, 4}, {4, -1}, {0, -1}}) {
    StderrCapture cap;
    float out = 0.0f;
    EXPECT_EQ(scalon_sampled_kernel(&sample, &out, wh.first, wh.second, 1.0f, 3), -1)
        << wh.first << "x" << wh.second;
    EXPECT_NE(cap.text().find("plane size out of range"), std::string::npos) << cap.text();
  }
}

TEST(SampledKernel, BoundaryRuleExample) {
  // For 3 samples the positions -4 .. 6 read 2, 2, 1, 0, 0, 1, 2, 2, 1, 0, 0.
  const int want[] = {2, 2, 1, 0, 0, 1, 2, 2, 1, 0, 0};
  for (int s = -4; s <= 6; ++s) {
    EXPECT_EQ(mirror(s, 3), want[s + 4]) << s;
    EXPECT_EQ(ref_mirror(s, 3), want[s + 4]) << s;
  }
  // Far outside the plane, and with period 2n.
  EXPECT_EQ(mirror(-1000000000007LL, 1), 0);
  EXPECT_EQ(mirror(6000000000LL + 5, 3), ref_mirror(6000000000LL + 5, 3));
  EXPECT_EQ(mirror(-6000000000LL - 1, 3), 0);
}

}  // namespace
