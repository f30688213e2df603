// The properties that the two transform methods share, as one table over
// both: scalon_dct (mirrored borders) and scalon_dft (periodic borders) are
// both a convolution with a Gaussian whose transfer function keeps the mean
// and depends on sigma only through sigma^2. Their references and what
// tells them apart are in test_transform_methods.cpp; their rounding points
// in test_rounding_points.cpp.
#include <scalon/lib_scalon.h>
#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using Plane = std::vector<float>;
using scalon_test::max_abs_diff;
using scalon_test::random_plane;
using scalon_test::same_bits;
using scalon_test::samples;
using scalon_test::sum;

using scalon_test::transform_tolerance;

struct Transform {
  const char *name;
  int (*smooth)(const float *, float *, int, int, float);
};

class Transforms : public ::testing::TestWithParam<Transform> {
 protected:
  // Runs the method into an output plane prefilled with NaN, so that a
  // sample left unwritten fails every comparison.
  Plane run(const Plane &in, int w, int h, float sigma) const {
    Plane out(in.size(), std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(0, GetParam().smooth(in.data(), out.data(), w, h, sigma));
    return out;
  }
};

std::string method_name(const ::testing::TestParamInfo<Transform> &p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(Methods, Transforms,
                         ::testing::Values(Transform{"dct", scalon_dct},
                                           Transform{"dft", scalon_dft}),
                         method_name);

TEST_P(Transforms, SigmaZeroReturnsInput) {
  const int sizes[][2] = {{5, 3}, {5, 7}, {7, 7}, {16, 9}, {1, 10}, {13, 1}};
  for (const auto &s : sizes) {
    SCOPED_TRACE(std::to_string(s[0]) + "x" + std::to_string(s[1]));
    const Plane in = random_plane(s[0], s[1], 8u);
    EXPECT_LE(max_abs_diff(run(in, s[0], s[1], 0.0f), in), transform_tolerance(s[0], s[1]));
  }
}

TEST_P(Transforms, NegativeSigmaActsAsItsMagnitude) {
  for (const auto &s : {std::pair<int, int>{13, 10}, {12, 9}}) {
    const Plane in = random_plane(s.first, s.second, 11u);
    for (float sigma : {2.0f, 0.7f, 5.5f}) {
      SCOPED_TRACE("sigma = " + std::to_string(sigma));
      std::string why;
      EXPECT_TRUE(same_bits(run(in, s.first, s.second, sigma), run(in, s.first, s.second, -sigma),
                            &why))
          << why;
    }
  }
}

TEST_P(Transforms, ConstantPlaneStaysConstantAndSumIsKept) {
  for (const auto &s : {std::pair<int, int>{11, 8}, {10, 7}}) {
    const int w = s.first, h = s.second;
    const Plane flat(samples(w, h), 0.37f);
    const Plane noisy = random_plane(w, h, 5u);
    for (float sigma : {0.0f, 0.5f, 1.0f, 3.0f, 40.0f}) {
      SCOPED_TRACE("sigma = " + std::to_string(sigma));
      EXPECT_LE(max_abs_diff(run(flat, w, h, sigma), Plane(flat.size(), 0.37f)),
                transform_tolerance(w, h));
      EXPECT_NEAR(sum(noisy), sum(run(noisy, w, h, sigma)), 5e-5);
    }
  }
}

TEST_P(Transforms, SingleSampleIsReturnedUnchanged) {
  for (float v : {0.0f, 0.25f, 0.8f, 1.0f, -3.5f, 1234.5f}) {
    for (float sigma : {0.0f, 0.5f, 3.0f, 1000.0f, -2.0f}) {
      SCOPED_TRACE("v = " + std::to_string(v) + ", sigma = " + std::to_string(sigma));
      EXPECT_EQ(v, run(Plane{v}, 1, 1, sigma)[0]);
    }
  }
}

TEST_P(Transforms, HugeSigmaGivesTheMean) {
  const int w = 6, h = 5;
  const Plane in = random_plane(w, h, 9u);
  const double mean = sum(in) / (w * h);
  EXPECT_LE(max_abs_diff(run(in, w, h, 200.0f), std::vector<double>(in.size(), mean)),
            transform_tolerance(w, h));
}

TEST_P(Transforms, InputIsLeftUnchanged) {
  for (int w : {9, 8}) {
    const Plane in = random_plane(w, 7, 14u);
    const Plane copy = in;
    run(in, w, 7, 1.3f);
    std::string why;
    EXPECT_TRUE(same_bits(copy, in, &why)) << "w = " << w << ": " << why;
  }
}

TEST_P(Transforms, RefusesSizesOutOfRange) {
  const int sizes[][2] = {{0, 5}, {5, 0}, {4, -1}, {-3, -3}};
  for (const auto &s : sizes) {
    SCOPED_TRACE(std::to_string(s[0]) + "x" + std::to_string(s[1]));
    Plane in(4, 0.5f), out(4, 0.0f);
    EXPECT_EQ(-1, GetParam().smooth(in.data(), out.data(), s[0], s[1], 1.0f));
  }
}

// A sigma so large that c overflows to infinity still keeps the mean (the
// zero frequency's weight stays 1, every other weight is 0); a NaN sigma is
// refused rather than turning the plane into NaN.
TEST_P(Transforms, InfiniteCoefficientKeepsTheMeanAndNaNSigmaIsRefused) {
  const int w = 6, h = 5;
  const Plane in = random_plane(w, h, 21u);
  const std::vector<double> mean(in.size(), sum(in) / (w * h));
  for (float sigma : {1e20f, 1e30f, std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(sigma);
    EXPECT_LE(max_abs_diff(run(in, w, h, sigma), mean), transform_tolerance(w, h));
  }
  Plane out(in.size(), 0.0f);
  EXPECT_EQ(-1, GetParam().smooth(in.data(), out.data(), w, h,
                                  std::numeric_limits<float>::quiet_NaN()));
}

}  // namespace
