// What the DCT and DFT methods share: the decimal pi, the exponent c of the
// Gaussian's transfer function and the function itself (the FFTW plans run
// through transform.h).
#include "smoothing/transform.h"

#include "smoothing/internal.h"

#include <cmath>

// At f2 = 0 the product is -0 for every finite c and exp gives exactly 1;
// for a sigma so large that c overflows to infinity the product would be
// NaN, while the mean must still be kept: the weight is 1 there in every
// case.
double scalon_gaussian_transfer(double minus_c, double f2) {
  return f2 == 0.0 ? 1.0 : std::exp(minus_c * f2);
}

// c = sigma^2 pi^2 / 2, in double, rounded to single precision.
float scalon_dct_c(float sigma) {
  return static_cast<float>(static_cast<double>(sigma) * sigma * scalon_pi * scalon_pi * 0.5);
}

// c = 2 sigma^2 pi^2, formed as sigma * (2 sigma) * pi * pi.
float scalon_dft_c(float sigma) {
  return static_cast<float>(static_cast<double>(sigma) * (2.0 * sigma) * scalon_pi * scalon_pi);
}

int scalon_dft_frequency(int i, int n) { return i < n - n / 2 ? i : i - n; }
