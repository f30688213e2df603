// The rounding points of the transform methods, held bit for bit.
//
// The expected planes are computed here from the formula, step by step,
// with FFTW for the transforms and every rounding to single precision
// written out; each case is chosen so that a change at any one rounding
// point (the decimal pi, the division by d, where the weight is rounded)
// changes the result, which the test checks first by computing that
// change itself.
#include <scalon/lib_scalon.h>
#include "smoothing/internal.h"
#include "test_util.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using scalon_test::expect_same_bits;
using scalon_test::random_plane;
using scalon_test::same_bits;

enum Fault {
  kNone,
  kFullPi,             // pi to double precision instead of 3.14159265359
  kReciprocal,         // normalisation as a product with 1/d
  kWeightFloat,        // DCT: the weight rounded to float before the product
  kWeightUnrounded,    // DFT: the weight left in double for the products
  kQuotientInDouble,   // DFT: the quotient by w*h kept in double for the product
  kDivisorInDouble,    // DFT: the division by w*h in double, then rounded
};

const char *fault_name(Fault f) {
  switch (f) {
    case kNone: return "none";
    case kFullPi: return "full-precision pi";
    case kReciprocal: return "product with 1/d";
    case kWeightFloat: return "weight rounded before the product";
    case kWeightUnrounded: return "weight not rounded";
    case kQuotientInDouble: return "quotient kept in double";
    case kDivisorInDouble: return "division by w*h in double";
  }
  return "?";
}

double pi_for(Fault f) { return f == kFullPi ? 3.141592653589793 : 3.14159265359; }

double transfer(double c, float fx, float fy) {
  const double f2 = static_cast<double>(fx) * fx + static_cast<double>(fy) * fy;
  return f2 == 0.0 ? 1.0 : std::exp(-c * f2);
}

// FFTW arrays: the library's planes come from malloc or its scratch, both
// aligned well enough for every codelet, and so do these.
struct Floats {
  float *p;
  explicit Floats(std::size_t n) : p(static_cast<float *>(fftwf_malloc(n * sizeof(float)))) {}
  ~Floats() { fftwf_free(p); }
};

std::vector<float> dct_expected(const std::vector<float> &in, int w, int h, float sigma,
                                Fault f) {
  const std::size_t n = in.size();
  Floats src(n), coef(n), weighted(n), out(n);
  std::memcpy(src.p, in.data(), n * sizeof(float));
  fftwf_plan p = fftwf_plan_r2r_2d(h, w, src.p, coef.p, FFTW_REDFT10, FFTW_REDFT10, FFTW_ESTIMATE);
  fftwf_execute(p);
  fftwf_destroy_plan(p);
  const float d = static_cast<float>(4 * n);
  const double pi = pi_for(f);
  const float c = static_cast<float>(static_cast<double>(sigma) * sigma * pi * pi * 0.5);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      const std::size_t at = static_cast<std::size_t>(i) * w + j;
      const float q = f == kReciprocal ? coef.p[at] * (1.0f / d) : coef.p[at] / d;
      double weight = transfer(c, static_cast<float>(j) / static_cast<float>(w),
                               static_cast<float>(i) / static_cast<float>(h));
      if (f == kWeightFloat) weight = scalon_test::to_single(weight);
      weighted.p[at] = scalon_test::to_single(static_cast<double>(q) * weight);
    }
  p = fftwf_plan_r2r_2d(h, w, weighted.p, out.p, FFTW_REDFT01, FFTW_REDFT01, FFTW_ESTIMATE);
  fftwf_execute(p);
  fftwf_destroy_plan(p);
  fftwf_cleanup();
  return std::vector<float>(out.p, out.p + n);
}

int signed_frequency(int i, int n) { return i <= (n - 1) / 2 ? i : i - n; }

std::vector<float> dft_expected(const std::vector<float> &in, int w, int h, float sigma,
                                Fault f) {
  const std::size_t n = in.size();
  const int m = w / 2 + 1;
  const std::size_t nc = static_cast<std::size_t>(h) * m;
  Floats src(n), spectrum(2 * nc), filtered(2 * nc), out(n);
  std::memcpy(src.p, in.data(), n * sizeof(float));
  fftwf_plan p = fftwf_plan_dft_r2c_2d(h, w, src.p, reinterpret_cast<fftwf_complex *>(spectrum.p),
                                       FFTW_ESTIMATE);
  fftwf_execute(p);
  fftwf_destroy_plan(p);
  const float d = static_cast<float>(n);
  const double pi = pi_for(f);
  const float c = static_cast<float>(static_cast<double>(sigma) * (2.0 * sigma) * pi * pi);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < m; ++j) {
      const double weight =
          transfer(c, static_cast<float>(signed_frequency(j, w)) / static_cast<float>(w),
                   static_cast<float>(signed_frequency(i, h)) / static_cast<float>(h));
      const float wf = scalon_test::to_single(weight);
      for (int part = 0; part < 2; ++part) {
        const std::size_t at = 2 * (static_cast<std::size_t>(i) * m + j) + part;
        const float s = spectrum.p[at];
        float v;
        if (f == kReciprocal)
          v = wf * (s * (1.0f / d));
        else if (f == kWeightUnrounded)
          v = scalon_test::to_single(weight * static_cast<double>(s / d));
        else if (f == kDivisorInDouble)
          v = wf * scalon_test::to_single(static_cast<double>(s) / static_cast<double>(n));
        else if (f == kQuotientInDouble)
          v = scalon_test::to_single(static_cast<double>(wf) *
                                     (static_cast<double>(s) / static_cast<double>(n)));
        else
          v = wf * (s / d);
        filtered.p[at] = v;
      }
    }
  p = fftwf_plan_dft_c2r_2d(h, w, reinterpret_cast<fftwf_complex *>(filtered.p), out.p,
                            FFTW_ESTIMATE);
  fftwf_execute(p);
  fftwf_destroy_plan(p);
  fftwf_cleanup();
  return std::vector<float>(out.p, out.p + n);
}

// c of the DCT (dct true) or the DFT from sigma and a value of pi.
float exponent(bool dct, float sigma, double pi) {
  const double s = sigma;
  return dct ? static_cast<float>(s * sigma * pi * pi * 0.5)
             : static_cast<float>(s * (2.0 * sigma) * pi * pi);
}

// The first sigma from 1 up for which the decimal pi and pi to double
// precision give a different c (the two differ by 1.3e-13 relative, so about
// one float in a million lies at such a boundary).
float sigma_where_pi_matters(bool dct) {
  for (float sigma = 1.0f; sigma < 2.0f; sigma = std::nextafter(sigma, 2.0f))
    if (exponent(dct, sigma, 3.14159265359) != exponent(dct, sigma, 3.141592653589793))
      return sigma;
  return 0.0f;
}

struct Method {
  const char *name;
  bool dct;
  std::vector<float> (*expected)(const std::vector<float> &, int, int, float, Fault);
  int (*smooth)(const float *, float *, int, int, float, scalon_path, const scalon_options *);
  std::vector<Fault> faults;
};

const Method kMethods[] = {
    {"dct", true, dct_expected, scalon_dct_path, {kFullPi, kReciprocal, kWeightFloat}},
    {"dft", false, dft_expected, scalon_dft_path,
     {kFullPi, kReciprocal, kWeightUnrounded, kQuotientInDouble}},
};

TEST(RoundingPoints, TransformsFollowEveryRoundingPoint) {
  // Sizes whose 4wh and wh are not powers of two, odd and even.
  const struct { int w, h; } sizes[] = {{5, 3}, {12, 7}, {30, 17}};
  for (const Method &m : kMethods) {
    const float sigma = sigma_where_pi_matters(m.dct);
    ASSERT_GT(sigma, 0.0f);
    std::set<Fault> shown;  // the faults that some size shows
    for (const auto &sz : sizes) {
      SCOPED_TRACE(std::string(m.name) + " " + std::to_string(sz.w) + "x" + std::to_string(sz.h));
      const std::vector<float> in = random_plane(sz.w, sz.h, 21, -1.0f, 1.0f);
      const std::vector<float> want = m.expected(in, sz.w, sz.h, sigma, kNone);
      for (Fault f : m.faults)
        if (!same_bits(m.expected(in, sz.w, sz.h, sigma, f), want)) shown.insert(f);
      for (scalon_path path :
           {scalon_path_plain, scalon_path_portable, scalon_path_avx2, scalon_path_avx512}) {
        if (!scalon_path_available(path)) continue;
        std::vector<float> got(in.size(), scalon_test::kUnwritten);
        ASSERT_EQ(m.smooth(in.data(), got.data(), sz.w, sz.h, sigma, path, nullptr), 0);
        expect_same_bits(got, want);
      }
    }
    for (Fault f : m.faults)
      EXPECT_EQ(shown.count(f), 1u) << m.name << ": no case shows the fault " << fault_name(f);
  }
}

// A division formed in double from two floats and rounded once to float is
// the float division, so the divisor w*h rounded to float is what tells the
// two apart: above 2^24 samples it is not w*h itself. 4235 x 3969 =
// 16808715 is odd, so not a float, and has only the small prime factors 3,
// 5, 7 and 11, for which FFTW is fast.
TEST(RoundingPoints, DftDividesByTheSizeRoundedToFloat) {
  const int w = 4235, h = 3969;
  const double n = static_cast<double>(w) * h;
  ASSERT_NE(static_cast<double>(static_cast<float>(n)), n);
  const std::vector<float> in = random_plane(w, h, 5);
  const float sigma = 0.8f;
  const std::vector<float> want = dft_expected(in, w, h, sigma, kNone);
  ASSERT_FALSE(same_bits(dft_expected(in, w, h, sigma, kDivisorInDouble), want))
      << "this case does not show the fault";
  for (scalon_path path : {scalon_path_plain, scalon_path_best()}) {
    std::vector<float> got(in.size(), scalon_test::kUnwritten);
    ASSERT_EQ(scalon_dft_path(in.data(), got.data(), w, h, sigma, path), 0);
    expect_same_bits(got, want);
  }
}

// The fused normalisation and weighting of the fast forms on their own, over
// two row bands, against the formula.
TEST(RoundingPoints, FusedWeightingMatchesTheFormula) {
  const int w = 11, h = 9;
  const float c = 0.731f;
  const float d = 4.0f * w * h;
  std::vector<float> coef = random_plane(w, h, 2, -50.0f, 50.0f);
  std::vector<double> fx2(w);
  for (int j = 0; j < w; ++j) {
    const float fx = static_cast<float>(j) / static_cast<float>(w);
    fx2[j] = static_cast<double>(fx) * fx;
  }
  std::vector<float> got(coef.size(), scalon_test::kUnwritten), want(coef.size());
  scalon_dct_weight_rows(coef.data(), got.data(), w, h, d, c, fx2.data(), 0, 4);
  scalon_dct_weight_rows(coef.data(), got.data(), w, h, d, c, fx2.data(), 4, h);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      const std::size_t at = static_cast<std::size_t>(i) * w + j;
      want[at] = scalon_test::to_single(
          static_cast<double>(coef[at] / d) *
          transfer(c, static_cast<float>(j) / static_cast<float>(w),
                   static_cast<float>(i) / static_cast<float>(h)));
    }
  expect_same_bits(got, want);

  // DFT: h rows of w/2 + 1 complex values; bands of the upper half rows.
  const int m = w / 2 + 1;
  const float dd = static_cast<float>(w * h);
  std::vector<float> spectrum = random_plane(2 * m, h, 4, -50.0f, 50.0f);
  std::vector<double> gx2(m);
  for (int j = 0; j < m; ++j) {
    const float fx = static_cast<float>(signed_frequency(j, w)) / static_cast<float>(w);
    gx2[j] = static_cast<double>(fx) * fx;
  }
  std::vector<float> weights(m), dgot(spectrum.size(), scalon_test::kUnwritten),
      dwant(spectrum.size());
  scalon_dft_weight_rows(spectrum.data(), dgot.data(), w, h, dd, c, gx2.data(), weights.data(), 0,
                         2);
  scalon_dft_weight_rows(spectrum.data(), dgot.data(), w, h, dd, c, gx2.data(), weights.data(), 2,
                         h / 2 + 1);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < m; ++j) {
      const float wf = scalon_test::to_single(
          transfer(c, static_cast<float>(signed_frequency(j, w)) / static_cast<float>(w),
                   static_cast<float>(signed_frequency(i, h)) / static_cast<float>(h)));
      for (int part = 0; part < 2; ++part) {
        const std::size_t at = 2 * (static_cast<std::size_t>(i) * m + j) + part;
        dwant[at] = wf * (spectrum[at] / dd);
      }
    }
  expect_same_bits(dgot, dwant);
}

// c of each method from the decimal pi.
TEST(RoundingPoints, ExponentUsesTheDecimalPi) {
  for (const bool dct : {true, false}) {
    const float sigma = sigma_where_pi_matters(dct);
    ASSERT_GT(sigma, 0.0f);
    EXPECT_EQ(dct ? scalon_dct_c(sigma) : scalon_dft_c(sigma), exponent(dct, sigma, 3.14159265359));
  }
}

}  // namespace
