// The RMSE of the semigroup demonstrations, bit for bit against its rounding
// rules, on planes where each rounding point changes the result.
#include <gtest/gtest.h>
#include <scalon/lib_scalon.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "scalon_cli.h"
#include "test_util.h"

namespace {

using namespace scalon_test;

enum class Sum { kRule, kProductInFloat, kSumInDouble };

// The rule: a float running sum; d = float(a - b); d*d and the add in long
// double, one rounding to float a sample; quotient by float(n) in double;
// square root rounded to float. The other two forms are the faults a
// careless version would make: the product rounded to float before the add,
// and a double running sum.
float ref_rmse(const std::vector<float> &a, const std::vector<float> &b, Sum form = Sum::kRule) {
  volatile float sum = 0.0f;
  double wide = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const volatile float d = a[i] - b[i];
    const long double dd = static_cast<long double>(d) * static_cast<long double>(d);
    if (form == Sum::kProductInFloat)
      sum = static_cast<float>(sum + static_cast<float>(d * d));
    else if (form == Sum::kSumInDouble)
      wide += static_cast<double>(dd);
    else
      sum = static_cast<float>(static_cast<long double>(sum) + dd);
  }
  const double total = form == Sum::kSumInDouble ? wide : static_cast<double>(sum);
  const volatile double q = total / static_cast<double>(static_cast<float>(a.size()));
  return static_cast<float>(std::sqrt(q));
}

// Three differences on which each rounding point shows in the result: the
// rule gives 0x1.da9922p-2, d*d rounded to float before the add gives
// 0x1.da991ep-2, a double running sum 0x1.da992p-2.
TEST(Rmse, ProductAndSumRoundOncePerSample) {
  const std::vector<float> a = {0x1.925f32p-2f, 0x1.63d0b8p+0f, 0x1.66f00ep-1f};
  const std::vector<float> b = {0x1.925f32p-3f, 0x1.63d0b8p-1f, 0x1.66f00ep-2f};
  const float got = scalon_rmse(a.data(), b.data(), a.size());
  EXPECT_EQ(got, ref_rmse(a, b));
  EXPECT_EQ(got, 0x1.da9922p-2f);
  EXPECT_EQ(rmse(a.data(), b.data(), static_cast<int>(a.size())), got);
  // A sum of d*d rounded first, or summed in double, gives other bits here.
  EXPECT_NE(got, ref_rmse(a, b, Sum::kProductInFloat));
  EXPECT_NE(got, ref_rmse(a, b, Sum::kSumInDouble));
}

// Random differences of demonstration size: the rule bit for bit on every
// plane, and the two faulty forms each differ from it on some of them, in
// the printed "%g" text too.
TEST(Rmse, RandomPlanesFollowTheRuleBitForBit) {
  int product_differs = 0, double_differs = 0, text_differs = 0;
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    const std::vector<float> a = random_plane(16, 16, seed, 0.0f, 1.0f);
    const std::vector<float> b = random_plane(16, 16, seed + 1000, 0.0f, 1.0f);
    const float got = scalon_rmse(a.data(), b.data(), a.size());
    ASSERT_EQ(got, ref_rmse(a, b)) << "seed " << seed;
    const float in_float = ref_rmse(a, b, Sum::kProductInFloat);
    product_differs += in_float != got;
    double_differs += ref_rmse(a, b, Sum::kSumInDouble) != got;
    char x[32], y[32];
    std::snprintf(x, sizeof x, "%g", static_cast<double>(got));
    std::snprintf(y, sizeof y, "%g", static_cast<double>(in_float));
    text_differs += std::string(x) != y;
  }
  EXPECT_GT(product_differs, 0);
  EXPECT_GT(double_differs, 0);
  EXPECT_GT(text_differs, 0);
}

TEST(Rmse, EmptyAndEqualPlanes) {
  const std::vector<float> a = {0.5f, -2.0f, 3.0f};
  EXPECT_EQ(scalon_rmse(a.data(), a.data(), a.size()), 0.0f);
  EXPECT_TRUE(std::isnan(scalon_rmse(a.data(), a.data(), 0)));
  EXPECT_TRUE(std::isnan(rmse(a.data(), a.data(), -1)));
}

}  // namespace
