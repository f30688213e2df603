// Tests of scalon_dft, the Gaussian convolution in the DFT domain, against an
// independent double-precision evaluation by direct complex sums and against
// the properties of a periodic convolution.
#include <scalon/lib_scalon.h>
#include "smoothing/internal.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace {

using Plane = std::vector<float>;
using scalon_test::at;
using scalon_test::kPi;
using scalon_test::max_abs_diff;
using scalon_test::normal;
using scalon_test::random_plane;
using scalon_test::same_bits;
using scalon_test::samples;
using scalon_test::sum;

// Largest |error| a transform pair in single precision may leave on a plane
// of values in [0, 1] of the small sizes used here.
constexpr double kTol = 2e-6;

// Runs scalon_dft into an output plane prefilled with NaN, so that a sample
// left unwritten fails every comparison.
Plane run_dft(const Plane &in, int w, int h, float sigma) {
  Plane out(in.size(), std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(0, scalon_dft(in.data(), out.data(), w, h, sigma));
  return out;
}

// Frequency of index k along n samples, folded into (-n/2, n/2].
int centred(int k, int n) { return 2 * k <= n ? k : k - n; }

// Periodic Gaussian smoothing in double precision by direct complex sums over
// the full spectrum, each coefficient damped by
// exp(-2 sigma^2 pi^2 ((kj/w)^2 + (ki/h)^2)).
std::vector<double> reference_dft(const Plane &in, int w, int h, double sigma) {
  using C = std::complex<double>;
  std::vector<C> spec(samples(w, h));
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      C s = 0.0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          s += static_cast<double>(in[at(x, y, w)]) *
               std::polar(1.0, -2.0 * kPi * (static_cast<double>(i) * y / h +
                                             static_cast<double>(j) * x / w));
      const double fx = static_cast<double>(centred(j, w)) / w;
      const double fy = static_cast<double>(centred(i, h)) / h;
      spec[at(j, i, w)] = s * std::exp(-2.0 * sigma * sigma * kPi * kPi * (fx * fx + fy * fy));
    }
  std::vector<double> out(samples(w, h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      C s = 0.0;
      for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j)
          s += spec[at(j, i, w)] *
               std::polar(1.0, 2.0 * kPi * (static_cast<double>(i) * y / h +
                                            static_cast<double>(j) * x / w));
      out[at(x, y, w)] = s.real() / (static_cast<double>(w) * h);
    }
  return out;
}

TEST(ScalonDft, MatchesDirectComplexSums) {
  struct Case {
    int w, h;
    float sigma;
  };
  const Case cases[] = {{5, 3, 0.7f}, {7, 7, 1.2f}, {4, 6, 0.5f}, {8, 5, 2.0f},
                        {1, 6, 0.9f}, {6, 1, 0.9f}, {2, 2, 0.4f}, {3, 8, 0.25f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) +
                 ", sigma = " + std::to_string(c.sigma));
    const Plane in = random_plane(c.w, c.h, static_cast<std::uint32_t>(c.w * 17 + c.h));
    EXPECT_LE(max_abs_diff(run_dft(in, c.w, c.h, c.sigma), reference_dft(in, c.w, c.h, c.sigma)),
              kTol);
  }
}

// Columns 0, 1, 0, 1: the mean 0.5 stays, the Nyquist column frequency is
// damped by exp(-2 sigma^2 pi^2 (1/2)^2).
TEST(ScalonDft, AlternatingColumnsOfWidthFour) {
  for (int h : {1, 3}) {
    Plane in(samples(4, h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < 4; ++x) in[at(x, y, 4)] = static_cast<float>(x % 2);
    for (double sigma : {0.2, 0.45, 1.0}) {
      SCOPED_TRACE("h = " + std::to_string(h) + ", sigma = " + std::to_string(sigma));
      const Plane out = run_dft(in, 4, h, static_cast<float>(sigma));
      const double damp = std::exp(-sigma * sigma * kPi * kPi / 2.0);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < 4; ++x)
          EXPECT_NEAR(0.5 - 0.5 * (x % 2 ? -1.0 : 1.0) * damp, out[at(x, y, 4)], 1e-6)
              << "x = " << x << ", y = " << y;
    }
  }
}

TEST(ScalonDft, SignedFrequencies) {
  const std::vector<std::vector<int>> rows = {
      {0}, {0, -1}, {0, 1, -1}, {0, 1, -2, -1}, {0, 1, 2, -2, -1}, {0, 1, 2, -3, -2, -1}};
  // The stored columns j = 0 .. n/2 of the half spectrum.
  const std::vector<std::vector<int>> columns = {{0},       {0, -1},    {0, 1},
                                                 {0, 1, -2}, {0, 1, 2}, {0, 1, 2, -3}};
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const std::vector<int> &r = rows[static_cast<std::size_t>(n - 1)];
    const std::vector<int> &c = columns[static_cast<std::size_t>(n - 1)];
    for (int i = 0; i < n; ++i) EXPECT_EQ(r[static_cast<std::size_t>(i)], scalon_dft_frequency(i, n));
    ASSERT_EQ(static_cast<std::size_t>(n / 2 + 1), c.size());
    for (int j = 0; j <= n / 2; ++j)
      EXPECT_EQ(c[static_cast<std::size_t>(j)], scalon_dft_frequency(j, n));
  }
}

TEST(ScalonDft, CircularShiftCommutes) {
  const int w = 7, h = 5;
  const float sigma = 1.1f;
  const Plane in = random_plane(w, h, 4u);
  const Plane out = run_dft(in, w, h, sigma);
  const int shifts[][2] = {{1, 0}, {0, 2}, {3, 4}, {6, 1}};
  for (const auto &s : shifts) {
    SCOPED_TRACE("shift " + std::to_string(s[0]) + ", " + std::to_string(s[1]));
    Plane shifted(in.size()), expected(in.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::size_t to = at((x + s[0]) % w, (y + s[1]) % h, w);
        shifted[to] = in[at(x, y, w)];
        expected[to] = out[at(x, y, w)];
      }
    EXPECT_LE(max_abs_diff(run_dft(shifted, w, h, sigma), expected), kTol);
  }
}

// A bright sample at (0, 0) wraps around: the three other corners see the
// same Gaussian as the neighbours of the spot, G(1) G(0) and G(1) G(1).
TEST(ScalonDft, CornerSpotWrapsToTheOtherCorners) {
  const int w = 16, h = 12;
  const double sigma = 1.5;
  Plane in(samples(w, h), 0.0f);
  in[0] = 1.0f;
  const Plane out = run_dft(in, w, h, static_cast<float>(sigma));
  const double g0 = normal(0, sigma), g1 = normal(1, sigma);
  EXPECT_NEAR(g0 * g0, out[at(0, 0, w)], 2e-5);
  EXPECT_NEAR(g1 * g0, out[at(w - 1, 0, w)], 2e-5);
  EXPECT_NEAR(g0 * g1, out[at(0, h - 1, w)], 2e-5);
  EXPECT_NEAR(g1 * g1, out[at(w - 1, h - 1, w)], 2e-5);
  EXPECT_NEAR(out[at(1, 0, w)], out[at(w - 1, 0, w)], 1e-6);
  EXPECT_NEAR(out[at(0, 1, w)], out[at(0, h - 1, w)], 1e-6);
  EXPECT_NEAR(out[at(1, 1, w)], out[at(w - 1, h - 1, w)], 1e-6);
  EXPECT_GT(out[at(w - 1, h - 1, w)], 0.04f);
}

}  // namespace
