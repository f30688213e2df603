// The root-mean-square difference of two planes, as the semigroup
// demonstrations print it.
#include <scalon/lib_scalon.h>

#include <cmath>
#include <cstddef>

float scalon_rmse(const float *a, const float *b, std::size_t n) {
  // A single-precision running sum; d rounded to float, d*d and the add in
  // extended precision with one rounding to float per sample.
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    sum = static_cast<float>(static_cast<long double>(sum) +
                             static_cast<long double>(d) * static_cast<long double>(d));
  }
  // The quotient by float(n) in double, its square root rounded to float.
  const double quotient = static_cast<double>(sum) / static_cast<double>(static_cast<float>(n));
  return static_cast<float>(std::sqrt(quotient));
}
