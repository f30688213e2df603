// Tests of the two transform methods against independent double-precision
// evaluations and against the properties of their borders: scalon_dct, the
// Gaussian convolution in the DCT-II domain (direct cosine sums, the
// convolution of the mirrored plane), and scalon_dft, the Gaussian
// convolution in the DFT domain (direct complex sums, the periodic
// convolution). One table runs both methods against their references; the
// tests of what only one method does follow it.
#include <scalon/lib_scalon.h>
#include "smoothing/internal.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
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
using scalon_test::samples;

using scalon_test::transform_tolerance;

using Smooth = int (*)(const float *, float *, int, int, float);

// Runs a method into an output plane prefilled with NaN, so that a sample
// left unwritten fails every comparison.
Plane run(Smooth method, const Plane &in, int w, int h, float sigma) {
  Plane out(in.size(), std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(0, method(in.data(), out.data(), w, h, sigma));
  return out;
}

Plane run_dct(const Plane &in, int w, int h, float sigma) { return run(scalon_dct, in, w, h, sigma); }
Plane run_dft(const Plane &in, int w, int h, float sigma) { return run(scalon_dft, in, w, h, sigma); }

// ---------------------------------------------------------------------------
// The DCT's reference: direct cosine sums.

namespace dct_reference {

// Cosine basis cos(pi k (n + 1/2) / len), k the frequency, n the position.
std::vector<double> cosine_table(int len) {
  std::vector<double> t(samples(len, len));
  for (int k = 0; k < len; ++k)
    for (int n = 0; n < len; ++n) t[at(n, k, len)] = std::cos(kPi * k * (n + 0.5) / len);
  return t;
}

// dst(r, q) = sum over p of src(r, p) * t[p * len_out + q] for every row r:
// one axis of a separable transform, as sums of scaled table rows so that
// the innermost loop runs along q.
void rows_times(const std::vector<double> &src, std::vector<double> &dst, int rows, int len_in,
                int len_out, const std::vector<double> &t) {
  dst.assign(static_cast<std::size_t>(rows) * len_out, 0.0);
  // Rows in blocks of 16, so that each table row is read once a block.
  for (int r0 = 0; r0 < rows; r0 += 16)
    for (int p = 0; p < len_in; ++p) {
      const double *tp = &t[static_cast<std::size_t>(p) * len_out];
      for (int r = r0; r < rows && r < r0 + 16; ++r) {
        double *d = &dst[static_cast<std::size_t>(r) * len_out];
        const double v = src[static_cast<std::size_t>(r) * len_in + p];
        for (int q = 0; q < len_out; ++q) d[q] += v * tp[q];
      }
    }
}

std::vector<double> transposed(const std::vector<double> &m, int rows, int cols) {
  std::vector<double> t(m.size());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) t[at(r, c, rows)] = m[at(c, r, cols)];
  return t;
}

// Gaussian smoothing in the DCT-II domain, in double precision: the
// orthogonal-expansion coefficients (1/(w h)) sum in(y, x) cos cos, each
// damped by exp(-sigma^2 pi^2 ((j/w)^2 + (i/h)^2) / 2), summed back with the
// weights 1 for frequency 0 and 2 otherwise. The sums run one axis at a
// time (separable, O(w h (w + h))), so planes of a million samples are
// checked too.
std::vector<double> reference_dct(const Plane &in, int w, int h, double sigma) {
  // Forward: the basis by position, then frequency; back: by frequency.
  const std::vector<double> cx = transposed(cosine_table(w), w, w);
  const std::vector<double> cy = transposed(cosine_table(h), h, h);
  std::vector<double> a(in.begin(), in.end()), b;
  rows_times(a, b, h, w, w, cx);                 // b(y, j)
  rows_times(transposed(b, h, w), a, w, h, h, cy);  // a(j, i)
  for (int j = 0; j < w; ++j)
    for (int i = 0; i < h; ++i) {
      const double fx = static_cast<double>(j) / w, fy = static_cast<double>(i) / h;
      const double weight = std::exp(-sigma * sigma * kPi * kPi * (fx * fx + fy * fy) / 2.0);
      a[at(i, j, h)] *= weight / (static_cast<double>(w) * h) * (i ? 2.0 : 1.0) * (j ? 2.0 : 1.0);
    }
  const std::vector<double> cyt = cosine_table(h), cxt = cosine_table(w);
  rows_times(a, b, w, h, h, cyt);                   // b(j, y)
  rows_times(transposed(b, w, h), a, h, w, w, cxt);  // a(y, x)
  return a;
}

// The same smoothing of a one-dimensional signal of n samples.
std::vector<double> reference_dct_1d(const std::vector<double> &s, double sigma) {
  const int n = static_cast<int>(s.size());
  const std::vector<double> c = cosine_table(n);
  std::vector<double> out(s.size(), 0.0);
  for (int k = 0; k < n; ++k) {
    double a = 0.0;
    for (int p = 0; p < n; ++p) a += s[static_cast<std::size_t>(p)] * c[at(p, k, n)];
    const double f = static_cast<double>(k) / n;
    a *= (k ? 2.0 : 1.0) / n * std::exp(-sigma * sigma * kPi * kPi * f * f / 2.0);
    for (int p = 0; p < n; ++p) out[static_cast<std::size_t>(p)] += a * c[at(p, k, n)];
  }
  return out;
}

}  // namespace dct_reference

// ---------------------------------------------------------------------------
// The DFT's reference: direct complex sums.

namespace dft_reference {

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

}  // namespace dft_reference

// ---------------------------------------------------------------------------
// Both methods against their references, over sizes odd and even, prime,
// one sample wide or high, and large enough to show size-dependent error.

struct SizeCase {
  int w, h;
  float sigma;
};

struct TransformMethod {
  const char *name;
  Smooth smooth;
  std::vector<double> (*reference)(const Plane &, int, int, double);
  std::uint32_t seed_factor;  // the random plane of a case is seeded w * factor + h
  std::vector<SizeCase> cases;
};

TEST(ScalonTransforms, MatchDirectSums) {
  const TransformMethod methods[] = {
      {"scalon_dct (direct cosine sums)", scalon_dct, dct_reference::reference_dct, 31,
       {{5, 7, 0.8f}, {8, 3, 1.5f}, {7, 5, 0.35f}, {6, 6, 3.0f}, {1, 6, 1.0f}, {6, 1, 1.0f},
        {4, 9, 10.0f}, {2, 2, 0.6f}, {257, 255, 0.7f}, {1024, 1023, 2.0f}, {1000, 1, 0.5f}}},
      {"scalon_dft (direct complex sums)", scalon_dft, dft_reference::reference_dft, 17,
       {{5, 3, 0.7f}, {7, 7, 1.2f}, {4, 6, 0.5f}, {8, 5, 2.0f}, {1, 6, 0.9f}, {6, 1, 0.9f},
        {2, 2, 0.4f}, {3, 8, 0.25f}, {257, 255, 0.7f}, {1024, 1023, 2.0f}, {1000, 1, 0.5f}}},
  };
  for (const TransformMethod &m : methods)
    for (const SizeCase &c : m.cases) {
      SCOPED_TRACE(std::string(m.name) + ", " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                   ", sigma = " + std::to_string(c.sigma));
      const Plane in = random_plane(c.w, c.h, static_cast<std::uint32_t>(c.w) * m.seed_factor +
                                                  static_cast<std::uint32_t>(c.h));
      EXPECT_LE(max_abs_diff(run(m.smooth, in, c.w, c.h, c.sigma),
                             m.reference(in, c.w, c.h, c.sigma)),
                transform_tolerance(c.w, c.h));
    }
}

// ---------------------------------------------------------------------------
// What the DCT does: mirrored borders.

// A plane that varies along one axis only is smoothed along that axis only:
// every line equals the one-dimensional smoothing of the signal.
TEST(ScalonDct, SmoothsAlongOneAxisWhenTheOtherIsFlat) {
  struct Case {
    int w, h;
    bool along_x;  // the signal runs along x (every row alike)
  };
  const Case cases[] = {{1, 12, false}, {12, 1, true}, {12, 5, true}, {5, 12, false}};
  const float sigma = 1.3f;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const int n = c.along_x ? c.w : c.h;
    const Plane signal = random_plane(n, 1, 3u);
    Plane in(samples(c.w, c.h));
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        in[at(x, y, c.w)] = signal[static_cast<std::size_t>(c.along_x ? x : y)];
    const std::vector<double> ref =
        dct_reference::reference_dct_1d(std::vector<double>(signal.begin(), signal.end()), sigma);
    std::vector<double> expected(in.size());
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        expected[at(x, y, c.w)] = ref[static_cast<std::size_t>(c.along_x ? x : y)];
    EXPECT_LE(max_abs_diff(run_dct(in, c.w, c.h, sigma), expected),
              transform_tolerance(c.w, c.h));
  }
}

// A bright sample at (0, 0) spreads as a Gaussian reflected at the two
// adjacent edges: along each axis the profile is G(p) + G(p + 1), the image
// of the spot at -1 added. Nothing reaches the three other corners.
TEST(ScalonDct, CornerSpotIsMirroredNotWrapped) {
  const int w = 24, h = 20;
  const double sigma = 1.5;
  Plane in(samples(w, h), 0.0f);
  in[0] = 1.0f;
  const Plane out = run_dct(in, w, h, static_cast<float>(sigma));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) {
      const double gx = normal(x, sigma) + normal(x + 1, sigma);
      const double gy = normal(y, sigma) + normal(y + 1, sigma);
      EXPECT_NEAR(gx * gy, out[at(x, y, w)], 2e-5) << "x = " << x << ", y = " << y;
    }
  for (int dy = 0; dy < 3; ++dy)
    for (int dx = 0; dx < 3; ++dx) {
      EXPECT_NEAR(0.0, out[at(w - 1 - dx, dy, w)], 1e-6);
      EXPECT_NEAR(0.0, out[at(dx, h - 1 - dy, w)], 1e-6);
      EXPECT_NEAR(0.0, out[at(w - 1 - dx, h - 1 - dy, w)], 1e-6);
    }
}

// Smoothing with mirrored borders equals the periodic smoothing of the plane
// extended by half-sample symmetry to twice its width and height, restricted
// to the original quarter.
TEST(ScalonDct, EqualsPeriodicSmoothingOfTheMirroredExtension) {
  const int w = 7, h = 5;
  const Plane in = random_plane(w, h, 21u);
  Plane ext(samples(2 * w, 2 * h));
  for (int y = 0; y < 2 * h; ++y)
    for (int x = 0; x < 2 * w; ++x) ext[at(x, y, 2 * w)] = in[at(mirror(x, w), mirror(y, h), w)];
  for (float sigma : {0.6f, 1.7f}) {
    SCOPED_TRACE("sigma = " + std::to_string(sigma));
    Plane periodic(ext.size());
    ASSERT_EQ(0, scalon_dft(ext.data(), periodic.data(), 2 * w, 2 * h, sigma));
    std::vector<double> quarter(in.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) quarter[at(x, y, w)] = periodic[at(x, y, 2 * w)];
    EXPECT_LE(max_abs_diff(run_dct(in, w, h, sigma), quarter),
              transform_tolerance(2 * w, 2 * h));
  }
}

// ---------------------------------------------------------------------------
// What the DFT does: periodic borders, signed frequencies.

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
