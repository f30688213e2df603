// Tests of scalon_dct, the Gaussian convolution in the DCT-II domain, against
// an independent double-precision evaluation by direct cosine sums and
// against the properties of a convolution of the mirrored plane.
#include <scalon/lib_scalon.h>
#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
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

// Runs scalon_dct into an output plane prefilled with NaN, so that a sample
// left unwritten fails every comparison.
Plane run_dct(const Plane &in, int w, int h, float sigma) {
  Plane out(in.size(), std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(0, scalon_dct(in.data(), out.data(), w, h, sigma));
  return out;
}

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

TEST(ScalonDct, MatchesDirectCosineSums) {
  struct Case {
    int w, h;
    float sigma;
  };
  const Case cases[] = {{5, 7, 0.8f},     {8, 3, 1.5f},      {7, 5, 0.35f},  {6, 6, 3.0f},
                        {1, 6, 1.0f},     {6, 1, 1.0f},      {4, 9, 10.0f},  {2, 2, 0.6f},
                        {257, 255, 0.7f}, {1024, 1023, 2.0f}, {1000, 1, 0.5f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) +
                 ", sigma = " + std::to_string(c.sigma));
    const Plane in = random_plane(c.w, c.h, static_cast<std::uint32_t>(c.w * 31 + c.h));
    const Plane out = run_dct(in, c.w, c.h, c.sigma);
    EXPECT_LE(max_abs_diff(out, reference_dct(in, c.w, c.h, c.sigma)),
              transform_tolerance(c.w, c.h));
  }
}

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
        reference_dct_1d(std::vector<double>(signal.begin(), signal.end()), sigma);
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

}  // namespace
