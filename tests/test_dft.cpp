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

using scalon_test::transform_tolerance;

// Runs scalon_dft into an output plane prefilled with NaN, so that a sample
// left unwritten fails every comparison.
Plane run_dft(const Plane &in, int w, int h, float sigma) {
  Plane out(in.size(), std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(0, scalon_dft(in.data(), out.data(), w, h, sigma));
  return out;
}

// Frequency of index k along n samples, folded into (-n/2, n/2].
int centred(int k, int n) { return 2 * k <= n ? k : k - n; }

using Complex = std::complex<double>;

// dst(r, q) = sum over p of src(r, p) e^(sign 2 pi i q p / len) for every row
// r of len samples: one axis of a separable transform, as sums of scaled
// table rows so that the innermost loop runs along q. The table holds
// e^(sign 2 pi i (q p mod len) / len), each angle reduced exactly. The
// first pass reads real samples and the last keeps only real parts:
// real_in skips the imaginary products of the source, real_out those of the
// destination.
void rows_times(const std::vector<Complex> &src, std::vector<Complex> &dst, int rows, int len,
                double sign, bool real_in = false, bool real_out = false) {
  std::vector<double> re(samples(len, len)), im(samples(len, len));
  for (int p = 0; p < len; ++p)
    for (int q = 0; q < len; ++q) {
      const long long k = static_cast<long long>(p) * q % len;
      re[at(q, p, len)] = std::cos(2.0 * kPi * static_cast<double>(k) / len);
      im[at(q, p, len)] = sign * std::sin(2.0 * kPi * static_cast<double>(k) / len);
    }
  std::vector<double> dre(samples(len, rows), 0.0), dim(samples(len, rows), 0.0);
  // Rows in blocks of 16, so that each table row is read once a block.
  for (int r0 = 0; r0 < rows; r0 += 16)
    for (int p = 0; p < len; ++p) {
      const double *tr = &re[at(0, p, len)], *ti = &im[at(0, p, len)];
      for (int r = r0; r < rows && r < r0 + 16; ++r) {
        double *dr = &dre[at(0, r, len)], *di = &dim[at(0, r, len)];
        const double vr = src[at(p, r, len)].real(), vi = src[at(p, r, len)].imag();
        if (real_in) {
          for (int q = 0; q < len; ++q) dr[q] += vr * tr[q];
          for (int q = 0; q < len; ++q) di[q] += vr * ti[q];
        } else if (real_out) {
          for (int q = 0; q < len; ++q) dr[q] += vr * tr[q] - vi * ti[q];
        } else {
          for (int q = 0; q < len; ++q) {
            dr[q] += vr * tr[q] - vi * ti[q];
            di[q] += vr * ti[q] + vi * tr[q];
          }
        }
      }
    }
  dst.resize(dre.size());
  for (std::size_t n = 0; n < dst.size(); ++n) dst[n] = Complex(dre[n], dim[n]);
}

std::vector<Complex> transposed(const std::vector<Complex> &m, int rows, int cols) {
  std::vector<Complex> t(m.size());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) t[at(r, c, rows)] = m[at(c, r, cols)];
  return t;
}

// Periodic Gaussian smoothing in double precision by complex sums over the
// full spectrum, each coefficient damped by
// exp(-2 sigma^2 pi^2 ((kj/w)^2 + (ki/h)^2)). The sums run one axis at a time
// (separable, O(w h (w + h))), so planes of a million samples are checked too.
std::vector<double> reference_dft(const Plane &in, int w, int h, double sigma) {
  std::vector<Complex> a(in.begin(), in.end()), b;
  rows_times(a, b, h, w, -1.0, true);              // b(y, j)
  rows_times(transposed(b, h, w), a, w, h, -1.0);  // a(j, i)
  for (int j = 0; j < w; ++j)
    for (int i = 0; i < h; ++i) {
      const double fx = static_cast<double>(centred(j, w)) / w;
      const double fy = static_cast<double>(centred(i, h)) / h;
      a[at(i, j, h)] *= std::exp(-2.0 * sigma * sigma * kPi * kPi * (fx * fx + fy * fy));
    }
  rows_times(a, b, w, h, 1.0);                     // b(j, y)
  rows_times(transposed(b, w, h), a, h, w, 1.0, false, true);  // a(y, x)
  std::vector<double> out(samples(w, h));
  for (std::size_t n = 0; n < out.size(); ++n) out[n] = a[n].real() / (static_cast<double>(w) * h);
  return out;
}

TEST(ScalonDft, MatchesDirectComplexSums) {
  struct Case {
    int w, h;
    float sigma;
  };
  const Case cases[] = {{5, 3, 0.7f},     {7, 7, 1.2f},      {4, 6, 0.5f},   {8, 5, 2.0f},
                        {1, 6, 0.9f},     {6, 1, 0.9f},      {2, 2, 0.4f},   {3, 8, 0.25f},
                        {257, 255, 0.7f}, {1024, 1023, 2.0f}, {1000, 1, 0.5f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) +
                 ", sigma = " + std::to_string(c.sigma));
    const Plane in = random_plane(c.w, c.h, static_cast<std::uint32_t>(c.w * 17 + c.h));
    EXPECT_LE(max_abs_diff(run_dft(in, c.w, c.h, c.sigma), reference_dft(in, c.w, c.h, c.sigma)),
              transform_tolerance(c.w, c.h));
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
    EXPECT_LE(max_abs_diff(run_dft(shifted, w, h, sigma), expected),
              transform_tolerance(w, h));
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
