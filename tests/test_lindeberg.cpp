// Lindeberg's discrete scale-space: explicit Euler steps of the diffusion
// equation with a blend of the five-point and the diagonal Laplacian.
//
// The central check is an independent reference written from the rounding
// rules (step count, time step, mirrored padded copy, the order of the
// additions of both stencils, the blend and the update), compared bit for
// bit. Physical checks that share nothing with it (moments of a spot, mass,
// constants) guard against a misreading common to both.
#include <scalon/lib_scalon.h>
#include "smoothing/internal.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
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

const char kGammaCheck[] = "(0 <= gamma)&&( gamma <= 1)";
constexpr int kMargin = 50;

// Samples of random sign and mantissa with binary exponents in [emin, emax]:
// sums of neighbours then round in double precision, so the order of the
// additions shows, and near the ends of the range the rounding to single
// precision overflows or lands among the subnormals.
std::vector<float> wide_plane(int w, int h, std::uint32_t seed, int emin, int emax) {
  const auto u = random_plane(w, h, seed, 0.0f, 1.0f);
  const auto v = random_plane(w, h, seed + 1000, 1.0f, 2.0f);
  std::vector<float> p(u.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    const int e = emin + static_cast<int>(u[i] * static_cast<float>(emax - emin + 1)) % (emax - emin + 1);
    const float sign = (i * 2654435761u) % 3 == 0 ? -1.0f : 1.0f;
    p[i] = sign * std::ldexp(v[i], e);
  }
  return p;
}

// Exponent ranges: ordinary values, sums that round in double, values that
// overflow, and subnormals.
struct Range {
  int emin, emax;
};
const Range kRanges[] = {{-30, 30}, {-60, 60}, {100, 127}, {-149, -126}};

struct Steps {
  long long n;
  float dt;
};

Steps ref_steps(float sigma, float gamma) {
  const double s = sigma;
  const double q = ((((1.0 - static_cast<double>(gamma) * 0.5) * 8.0) * s) * s) + 1.0;
  Steps st;
  st.n = 4 * static_cast<long long>(std::trunc(q));
  st.dt = to_single((s * s * 0.5) / static_cast<double>(static_cast<float>(st.n)));
  return st;
}

std::vector<float> ref_laplacian(const std::vector<float> &u, int w, int h, float gamma) {
  const int pw = w + 2 * kMargin;
  std::vector<float> P(static_cast<std::size_t>(pw) * static_cast<std::size_t>(h + 2 * kMargin));
  for (int y = -kMargin; y < h + kMargin; ++y)
    for (int x = -kMargin; x < w + kMargin; ++x)
      P[static_cast<std::size_t>((y + kMargin) * pw + x + kMargin)] =
          u[static_cast<std::size_t>(ref_mirror(y, h) * w + ref_mirror(x, w))];
  auto at = [&](int x, int y) -> double {
    return P[static_cast<std::size_t>((y + kMargin) * pw + x + kMargin)];
  };
  std::vector<float> L(u.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double c = at(x, y);
      const float f5 = to_single(
          (((at(x, y - 1) + at(x, y + 1)) + at(x + 1, y)) + at(x - 1, y)) - 4.0 * c);
      const float fx = to_single(
          0.5 * (((((at(x + 1, y - 1) + at(x + 1, y + 1)) + at(x - 1, y + 1)) +
                   at(x - 1, y - 1)) -
                  4.0 * c)));
      const double g = gamma;
      L[static_cast<std::size_t>(y * w + x)] =
          to_single(g * static_cast<double>(f5) + (1.0 - g) * static_cast<double>(fx));
    }
  return L;
}

std::vector<float> ref_lindeberg(const std::vector<float> &in, int w, int h, float sigma,
                                 float gamma) {
  const Steps st = ref_steps(sigma, gamma);
  std::vector<float> out = in;
  for (long long s = 0; s < st.n; ++s) {
    const auto L = ref_laplacian(out, w, h, gamma);
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = to_single(static_cast<double>(out[i]) +
                         static_cast<double>(st.dt) * static_cast<double>(L[i]));
  }
  return out;
}

// Runs the library function out of place into a plane prefilled with an
// unwritten marker; fails the test if it does not return 0.
std::vector<float> smooth(const std::vector<float> &in, int w, int h, float sigma, float gamma) {
  std::vector<float> out(in.size(), kUnwritten);
  EXPECT_EQ(scalon_lindeberg(in.data(), out.data(), w, h, sigma, gamma), 0)
      << w << "x" << h << " sigma=" << sigma << " gamma=" << gamma;
  return out;
}

struct Size {
  int w, h;
};
struct Params {
  float sigma, gamma;
};

TEST(Lindeberg, MatchesRoundingRulesBitForBit) {
  // Sizes below the margin, and 60 x 3 / 3 x 60 beyond it in one direction.
  const Size sizes[] = {{1, 1}, {3, 2}, {2, 3}, {7, 5}, {60, 3}, {3, 60}};
  const Params params[] = {{0.5f, 0.5f}, {1.0f, 1.0f}, {1.0f, 0.0f}, {1.3f, 0.25f}, {2.0f, 0.5f}};
  std::uint32_t seed = 1;
  for (const Size s : sizes)
    for (const Params p : params) {
      SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " sigma=" << p.sigma
                                      << " gamma=" << p.gamma);
      const auto in = random_plane(s.w, s.h, seed++, -1.0f, 1.0f);
      expect_same_bits(smooth(in, s.w, s.h, p.sigma, p.gamma),
                       ref_lindeberg(in, s.w, s.h, p.sigma, p.gamma));
    }
  // A NaN spreads through both stencils; it is the only kind of NaN present,
  // so its bits are defined.
  auto in = random_plane(7, 5, 99, -1.0f, 1.0f);
  in[12] = std::numeric_limits<float>::quiet_NaN();
  expect_same_bits(smooth(in, 7, 5, 0.6f, 0.3f), ref_lindeberg(in, 7, 5, 0.6f, 0.3f));
  // Wide ranges of magnitude; any NaN comes from an infinity minus an
  // infinity, again a single kind.
  for (const Range r : kRanges)
    for (const Params p : {Params{0.7f, 0.3f}, Params{1.0f, 0.0f}, Params{0.5f, 1.0f}}) {
      SCOPED_TRACE(testing::Message() << "exponents " << r.emin << ".." << r.emax
                                      << " sigma=" << p.sigma << " gamma=" << p.gamma);
      const auto wide = wide_plane(9, 6, seed++, r.emin, r.emax);
      expect_same_bits(smooth(wide, 9, 6, p.sigma, p.gamma),
                       ref_lindeberg(wide, 9, 6, p.sigma, p.gamma));
    }
}

// The blend weight 1 - gamma is formed in double: for gamma = 0.1 and 0.2 it
// is not a float, and the results follow the double weight bit for bit.
TEST(Lindeberg, BlendWeightOneMinusGammaIsFormedInDouble) {
  std::uint32_t seed = 500;
  for (const float gamma : {0.1f, 0.2f}) {
    ASSERT_NE(static_cast<double>(1.0f - gamma), 1.0 - static_cast<double>(gamma));
    SCOPED_TRACE(testing::Message() << "gamma=" << gamma);
    const auto u = random_plane(23, 19, seed++, -3.0f, 3.0f);
    std::vector<float> L(u.size(), kUnwritten);
    ASSERT_EQ(compute_laplacian_scheme(u.data(), L.data(), 23, 19, gamma), 0);
    expect_same_bits(L, ref_laplacian(u, 23, 19, gamma));
    const auto in = random_plane(9, 7, seed++, -1.0f, 1.0f);
    expect_same_bits(smooth(in, 9, 7, 1.0f, gamma), ref_lindeberg(in, 9, 7, 1.0f, gamma));
  }
}

TEST(Lindeberg, LaplacianMatchesRoundingRulesBitForBit) {
  const Size sizes[] = {{1, 1}, {1, 7}, {7, 1}, {3, 2}, {60, 3}, {3, 60}, {53, 51}, {101, 2}};
  const float gammas[] = {0.0f, 0.25f, 0.3f, 0.5f, 0.9f, 1.0f};
  std::uint32_t seed = 40;
  for (const Size s : sizes)
    for (float g : gammas) {
      SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " gamma=" << g);
      const auto u = random_plane(s.w, s.h, seed++, -3.0f, 3.0f);
      std::vector<float> L(u.size(), kUnwritten);
      ASSERT_EQ(compute_laplacian_scheme(u.data(), L.data(), s.w, s.h, g), 0);
      expect_same_bits(L, ref_laplacian(u, s.w, s.h, g));
    }
  for (const Range r : kRanges)
    for (float g : gammas) {
      SCOPED_TRACE(testing::Message() << "exponents " << r.emin << ".." << r.emax
                                      << " gamma=" << g);
      const auto u = wide_plane(23, 19, seed++, r.emin, r.emax);
      std::vector<float> L(u.size(), kUnwritten);
      ASSERT_EQ(compute_laplacian_scheme(u.data(), L.data(), 23, 19, g), 0);
      expect_same_bits(L, ref_laplacian(u, 23, 19, g));
    }
}

TEST(Lindeberg, StepCountAndTimeStep) {
  struct Row {
    float sigma, gamma;
    int n;
    float dt;
  };
  const Row rows[] = {
      {0.0f, 0.0f, 4, 0.0f},
      {0.0f, 0.5f, 4, 0.0f},
      {0.0f, 1.0f, 4, 0.0f},
      {0.5f, 0.5f, 8, 0.015625f},  // 1 + 1.5 = 2.5 truncated to 2
      {1.0f, 1.0f, 20, 0.025f},
      {1.0f, 0.0f, 36, static_cast<float>(0.5 / 36)},
      {2.0f, 0.5f, 100, 0.02f},
      {10.0f, 0.5f, 2404, static_cast<float>(50.0 / 2404)},
      {0.0f, 2.5f, 4, 0.0f},  // a count of 4 whatever gamma when sigma = 0
      {1.0f, 2.0f, 4, 0.125f},
      // Largest sigma with gamma = 0 whose count fits an int.
      {8191.0f, 0.0f, 2146959396,
       static_cast<float>(8191.0 * 8191.0 * 0.5 / static_cast<double>(2146959396.0f))},
  };
  for (const Row &r : rows) {
    int n = -7;
    float dt = -7.0f;
    ASSERT_EQ(scalon_lindeberg_steps(r.sigma, r.gamma, &n, &dt), 0)
        << "sigma=" << r.sigma << " gamma=" << r.gamma;
    EXPECT_EQ(n, r.n) << "sigma=" << r.sigma << " gamma=" << r.gamma;
    EXPECT_EQ(std::memcmp(&dt, &r.dt, sizeof dt), 0)
        << "sigma=" << r.sigma << " gamma=" << r.gamma << " dt=" << dt << " want " << r.dt;
  }
  // Counts of 0 or less: no step will be taken (dt is then of no use).
  const Row none[] = {{1.0f, 3.0f, -12, 0.0f}, {1.0f, 2.5f, -4, 0.0f}};
  for (const Row &r : none) {
    int n = 0;
    float dt = 0.0f;
    ASSERT_EQ(scalon_lindeberg_steps(r.sigma, r.gamma, &n, &dt), 0);
    EXPECT_EQ(n, r.n) << "sigma=" << r.sigma << " gamma=" << r.gamma;
  }
  // A sweep against the rules.
  for (float sigma = 0.05f; sigma < 12.0f; sigma += 0.37f)
    for (float gamma : {0.0f, 0.1f, 0.25f, 0.3f, 0.5f, 0.75f, 0.9f, 1.0f}) {
      int n = 0;
      float dt = 0.0f;
      ASSERT_EQ(scalon_lindeberg_steps(sigma, gamma, &n, &dt), 0);
      const Steps want = ref_steps(sigma, gamma);
      EXPECT_EQ(n, want.n) << "sigma=" << sigma << " gamma=" << gamma;
      EXPECT_EQ(std::memcmp(&dt, &want.dt, sizeof dt), 0)
          << "sigma=" << sigma << " gamma=" << gamma;
      EXPECT_NEAR(static_cast<double>(n) * dt, 0.5 * sigma * sigma, 1e-6 * sigma * sigma);
    }
}

// Counts that do not fit an int, or that are not a number, are refused by
// both the step computation and the smoothing, before any step is run.
TEST(Lindeberg, UnrepresentableStepCountIsRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Params bad[] = {{10000.0f, 0.0f}, {8192.0f, 0.0f}, {-8192.0f, 0.0f},
                        {inf, 0.5f},      {nan, 0.5f},     {1.0f, nan}};
  for (const Params p : bad) {
    SCOPED_TRACE(testing::Message() << "sigma=" << p.sigma << " gamma=" << p.gamma);
    {
      StderrCapture cap;
      int n = 0;
      float dt = 0.0f;
      EXPECT_EQ(scalon_lindeberg_steps(p.sigma, p.gamma, &n, &dt), -1);
      EXPECT_EQ(count_lines(cap.text()), 1u) << cap.text();
    }
    const auto in = random_plane(6, 4, 3);
    std::vector<float> out(in.size());
    StderrCapture cap;
    EXPECT_EQ(scalon_lindeberg(in.data(), out.data(), 6, 4, p.sigma, p.gamma), -1);
    const std::string err = cap.text();
    EXPECT_EQ(count_lines(err), 1u) << err;
    EXPECT_NE(err.find("src/lib_scalon"), std::string::npos) << err;
    if (std::isnan(p.gamma)) {
      EXPECT_NE(err.find(kGammaCheck), std::string::npos) << err;
    }
  }
}

TEST(Lindeberg, GammaOutsideUnitIntervalIsRefusedWhenStepping) {
  const float inf = std::numeric_limits<float>::infinity();
  // Each of these takes at least one step.
  const Params bad[] = {{0.0f, 2.5f}, {1.0f, 1.5f}, {1.0f, -0.1f}, {1.0f, 2.0f},
                        {0.0f, 3.0f}, {0.3f, -2.0f}, {2.0f, 1.0000001f}};
  for (const Params p : bad) {
    SCOPED_TRACE(testing::Message() << "sigma=" << p.sigma << " gamma=" << p.gamma);
    const auto in = random_plane(5, 4, 8);
    std::vector<float> out(in.size());
    StderrCapture cap;
    EXPECT_EQ(scalon_lindeberg(in.data(), out.data(), 5, 4, p.sigma, p.gamma), -1);
    const std::string err = cap.text();
    EXPECT_NE(err.find(kGammaCheck), std::string::npos) << err;
    EXPECT_NE(err.find("src/lib_scalon"), std::string::npos) << err;
    EXPECT_NE(err.find("compute_laplacian_scheme"), std::string::npos) << err;
    EXPECT_EQ(count_lines(err), 1u) << err;
  }
  for (float g : {1.5f, -0.1f, std::numeric_limits<float>::quiet_NaN(), inf, -1e-30f}) {
    const auto u = random_plane(5, 4, 8);
    std::vector<float> L(u.size());
    StderrCapture cap;
    EXPECT_EQ(compute_laplacian_scheme(u.data(), L.data(), 5, 4, g), -1) << g;
    const std::string err = cap.text();
    EXPECT_NE(err.find(kGammaCheck), std::string::npos) << err;
    EXPECT_NE(err.find("compute_laplacian_scheme"), std::string::npos) << err;
    EXPECT_EQ(count_lines(err), 1u) << err;
  }
}

// A count of 0 or less takes no step: the output is the input, gamma is not
// tested, and nothing is reported. A zero time step leaves it unchanged too.
TEST(Lindeberg, NoStepOrZeroTimeStepCopiesInput) {
  const Params copies[] = {{1.0f, 3.0f},   {1.0f, 2.5f}, {0.5f, 1000.0f},
                           {0.0f, 0.0f},   {0.0f, 0.5f}, {0.0f, 1.0f}};
  for (const Params p : copies) {
    SCOPED_TRACE(testing::Message() << "sigma=" << p.sigma << " gamma=" << p.gamma);
    auto in = random_plane(7, 5, 17, -1.0f, 1.0f);
    if (p.sigma != 0.0f) in[9] = std::numeric_limits<float>::quiet_NaN();
    StderrCapture cap;
    const auto out = smooth(in, 7, 5, p.sigma, p.gamma);
    EXPECT_EQ(cap.text(), "");
    expect_same_bits(out, in);
  }
}

TEST(Lindeberg, ConstantPlaneStaysExactlyConstant) {
  const Size sizes[] = {{1, 1}, {2, 3}, {7, 5}, {60, 3}};
  const Params params[] = {{1.3f, 0.25f}, {2.0f, 0.5f}, {1.0f, 0.0f}, {1.0f, 1.0f}, {3.0f, 0.7f}};
  for (const Size s : sizes)
    for (const Params p : params)
      for (float v : {0.3f, -2.5f, 1.0f, 1e-3f, 123456.7f}) {
        const std::vector<float> in(static_cast<std::size_t>(s.w * s.h), v);
        const auto out = smooth(in, s.w, s.h, p.sigma, p.gamma);
        std::string why;
        EXPECT_TRUE(same_bits(out, in, &why))
            << s.w << "x" << s.h << " sigma=" << p.sigma << " gamma=" << p.gamma << " v=" << v
            << ": " << why;
      }
}

TEST(Lindeberg, SingleSampleKeepsItsValue) {
  for (const Params p : {Params{0.5f, 0.5f}, Params{2.0f, 0.0f}, Params{4.0f, 1.0f}})
    for (float v : {0.37f, -8.25f, 3e-20f}) {
      const auto out = smooth({v}, 1, 1, p.sigma, p.gamma);
      EXPECT_EQ(std::memcmp(&out[0], &v, sizeof v), 0) << out[0] << " vs " << v;
    }
}

// In exact arithmetic the Laplacian of a mirrored plane sums to 0.
TEST(Lindeberg, SumIsPreservedUpToRounding) {
  const Params params[] = {{2.0f, 0.5f}, {1.5f, 0.0f}, {1.0f, 1.0f}, {3.0f, 0.3f}};
  for (const Params p : params) {
    const auto in = random_plane(31, 17, 23);
    const auto out = smooth(in, 31, 17, p.sigma, p.gamma);
    double sum_in = 0.0, sum_out = 0.0;
    for (float v : in) sum_in += v;
    for (float v : out) sum_out += v;
    EXPECT_NEAR(sum_out, sum_in, 1e-6 * sum_in) << "sigma=" << p.sigma << " gamma=" << p.gamma;
  }
}

// Both stencils are random walks whose variance grows by 2 per unit of time
// along each axis, so at t = sigma^2/2 a spot far from the borders has unit
// mass, an unmoved centre, variance sigma^2 along x and y and no covariance.
TEST(Lindeberg, SpotSpreadsWithVarianceSigmaSquared) {
  const int w = 61, h = 61, x0 = 30, y0 = 30;
  const Params params[] = {{2.5f, 0.0f}, {2.5f, 0.5f}, {2.5f, 1.0f}, {1.7f, 0.3f}};
  for (const Params p : params) {
    SCOPED_TRACE(testing::Message() << "sigma=" << p.sigma << " gamma=" << p.gamma);
    std::vector<float> in(static_cast<std::size_t>(w * h), 0.0f);
    in[static_cast<std::size_t>(y0 * w + x0)] = 1.0f;
    const auto out = smooth(in, w, h, p.sigma, p.gamma);
    double m = 0, mx = 0, my = 0, vx = 0, vy = 0, cxy = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double v = out[static_cast<std::size_t>(y * w + x)];
        const double dx = x - x0, dy = y - y0;
        m += v;
        mx += v * dx;
        my += v * dy;
        vx += v * dx * dx;
        vy += v * dy * dy;
        cxy += v * dx * dy;
      }
    const double s2 = static_cast<double>(p.sigma) * p.sigma;
    EXPECT_NEAR(m, 1.0, 1e-6);
    EXPECT_NEAR(mx, 0.0, 1e-6);
    EXPECT_NEAR(my, 0.0, 1e-6);
    EXPECT_NEAR(vx, s2, 1e-6 * s2);
    EXPECT_NEAR(vy, s2, 1e-6 * s2);
    EXPECT_NEAR(cxy, 0.0, 1e-6);
  }
}

TEST(Lindeberg, SigmaEntersOnlyThroughItsSquare) {
  for (float gamma : {0.5f, 0.25f, 1.0f}) {
    const auto in = random_plane(7, 5, 31, -1.0f, 1.0f);
    expect_same_bits(smooth(in, 7, 5, -2.0f, gamma), smooth(in, 7, 5, 2.0f, gamma));
  }
}

// The Laplacian of a single 1: gamma weighs the five-point stencil (-4 at
// the centre, 1 on the axes) and 1 - gamma the diagonal one (-2 at the
// centre, 0.5 on the diagonals).
TEST(Lindeberg, GammaBlendsFivePointAndDiagonalStencils) {
  struct Row {
    float gamma;
    float centre, axis, diagonal;
  };
  const Row rows[] = {{1.0f, -4.0f, 1.0f, 0.0f},
                      {0.0f, -2.0f, 0.0f, 0.5f},
                      {0.25f, -2.5f, 0.25f, 0.375f},
                      {0.5f, -3.0f, 0.5f, 0.25f}};
  const int w = 9, h = 9, x0 = 4, y0 = 4;
  std::vector<float> u(static_cast<std::size_t>(w * h), 0.0f);
  u[static_cast<std::size_t>(y0 * w + x0)] = 1.0f;
  for (const Row &r : rows) {
    std::vector<float> L(u.size(), kUnwritten);
    ASSERT_EQ(compute_laplacian_scheme(u.data(), L.data(), w, h, r.gamma), 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int dx = std::abs(x - x0), dy = std::abs(y - y0);
        float want = 0.0f;
        if (dx == 0 && dy == 0) want = r.centre;
        else if (dx + dy == 1) want = r.axis;
        else if (dx == 1 && dy == 1) want = r.diagonal;
        const float got = L[static_cast<std::size_t>(y * w + x)];
        EXPECT_EQ(got, want) << "gamma=" << r.gamma << " dx=" << x - x0 << " dy=" << y - y0;
      }
  }
  // Over a whole smoothing, the diagonal stencil alone never moves mass to
  // samples of the other parity of x + y; the five-point one does.
  const int n = 81, c = 40;  // 36 steps from the centre never reach a border
  std::vector<float> spot(static_cast<std::size_t>(n * n), 0.0f);
  spot[static_cast<std::size_t>(c * n + c)] = 1.0f;
  const auto diagonal = smooth(spot, n, n, 1.0f, 0.0f);
  const auto five_point = smooth(spot, n, n, 1.0f, 1.0f);
  double odd_diagonal = 0.0, odd_five_point = 0.0;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if ((x + y) % 2 == 1) {
        odd_diagonal += std::fabs(diagonal[static_cast<std::size_t>(y * n + x)]);
        odd_five_point += std::fabs(five_point[static_cast<std::size_t>(y * n + x)]);
      }
  EXPECT_EQ(odd_diagonal, 0.0);
  EXPECT_GT(odd_five_point, 0.3);
}

TEST(Lindeberg, InPlaceEqualsOutOfPlace) {
  struct Row {
    Size s;
    Params p;
  };
  const Row rows[] = {{{7, 5}, {1.0f, 0.5f}},
                      {{60, 3}, {2.0f, 0.5f}},
                      {{4, 4}, {1.0f, 3.0f}},
                      {{1, 1}, {0.5f, 0.5f}}};
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.s.w << "x" << r.s.h << " sigma=" << r.p.sigma
                                    << " gamma=" << r.p.gamma);
    auto in = random_plane(r.s.w, r.s.h, 61, -1.0f, 1.0f);
    const auto copy = in;
    const auto separate = smooth(in, r.s.w, r.s.h, r.p.sigma, r.p.gamma);
    expect_same_bits(in, copy);  // the input plane is not modified
    ASSERT_EQ(scalon_lindeberg(in.data(), in.data(), r.s.w, r.s.h, r.p.sigma, r.p.gamma), 0);
    expect_same_bits(in, separate);
  }
}

TEST(Lindeberg, EmptyOrNegativeSizeIsRefused) {
  float sample = 0.5f, out = 0.0f;
  for (const Size s : {Size{0, 3}, Size{3, 0}, Size{-2, 4}, Size{0, 0}}) {
    {
      StderrCapture cap;
      EXPECT_EQ(scalon_lindeberg(&sample, &out, s.w, s.h, 1.0f, 0.5f), -1) << s.w << "x" << s.h;
      EXPECT_FALSE(cap.text().empty());
    }
    StderrCapture cap;
    EXPECT_EQ(compute_laplacian_scheme(&sample, &out, s.w, s.h, 0.5f), -1) << s.w << "x" << s.h;
    EXPECT_FALSE(cap.text().empty());
  }
}

}  // namespace
