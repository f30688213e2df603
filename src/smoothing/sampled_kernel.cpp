// Sampled Gaussian kernel convolution, the literal reference.
//
// Computes the separable convolution of a w x h plane (columns first, into
// a scratch plane, then rows) with the sampled Gaussian of standard
// deviation sigma cut off at the radius r = trunc(sigma*k) and normalised
// to sum 1: 2r + 1 weights exp(-i^2 / (2 sigma^2)), i = -r .. r.
// Borders: half-sample symmetric extension (mirror), period 2N, however far
// a tap reaches.
// Cost: 2 (2r + 1) taps a sample, every one taken; a kernel of 2r + 1
// floats and a scratch plane. A radius too large to allocate is refused
// (no memory); the fast form (fast/sampled_kernel.cpp) serves it.
// Result: scalon_ok with every output sample written, or a refusal
// (sigma < 0 or NaN, a radius that does not fit an int, sizes out of
// range, no memory). r = 0 copies the plane; r < 0 (k < 0 with
// trunc(k*sigma) < 0) gives all zeros. in and out may be the same plane.
#include "smoothing/internal.h"

#include <climits>
#include <cmath>
#include <cstdlib>

scalon_status scalon_sampled_kernel_radius(float sigma, int k, int *r, scalon_refusal *why) {
  // The product of two single-precision values is exact in double, so the
  // truncation sees sigma*k unrounded (sigma = 0.7, k = 10 gives 6).
  const double product = static_cast<double>(sigma) * static_cast<double>(static_cast<float>(k));
  const double t = std::trunc(product);
  if (!(t <= INT_MAX))
    return scalon_refuse(why, scalon_bad_size, "scalon_sampled_kernel",
                         "kernel radius sigma*k too large");
  *r = t < INT_MIN / 2 ? INT_MIN / 2 : static_cast<int>(t);
  return scalon_ok;
}

float scalon_gaussian_weight(float sigma, long long i) {
  const double di = static_cast<double>(i);
  const double e = ((-0.5 * di) * di) / static_cast<double>(sigma) / static_cast<double>(sigma);
  return static_cast<float>(std::exp(e));
}

scalon_status scalon_sampled_kernel_checks(float sigma, int k, int w, int h, int *r,
                                           std::size_t *n, scalon_refusal *why) {
  if (!(sigma >= 0.0f))
    return scalon_refuse_check(why, scalon_bad_sigma, "scalon_sampled_kernel", "sigma>=0");
  if (const scalon_status s = scalon_sampled_kernel_radius(sigma, k, r, why)) return s;
  if (!scalon_plane_size(w, h, n))
    return scalon_refuse(why, scalon_bad_size, "scalon_sampled_kernel", "plane size out of range");
  return scalon_ok;
}

namespace {

// One pass along one axis: for output position (x, y) with p = y (vertical)
// or x (horizontal), acc = +0, then for l = 0 .. 2r in order
// acc = float(double(acc) + double(src at mirror(p + r - l)) * double(K[l])).
void convolve_pass(const float *src, float *dst, int w, int h, int r, const float *K,
                   bool vertical) {
  const int len = vertical ? h : w;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const long long p = vertical ? y : x;
      float acc = 0.0f;
      for (long long l = 0; l <= 2LL * r; ++l) {
        const int m = mirror(p + r - l, len);
        const float s = vertical ? src[static_cast<std::size_t>(m) * w + x]
                                 : src[static_cast<std::size_t>(y) * w + m];
        acc = static_cast<float>(static_cast<double>(acc) +
                                 static_cast<double>(s) * static_cast<double>(K[l]));
      }
      dst[static_cast<std::size_t>(y) * w + x] = acc;
    }
  }
}

}  // namespace

scalon_status scalon_sampled_kernel_reference(const float *in, float *out, int w, int h,
                                              float sigma, int k, scalon_refusal *why) {
  // 1. Precondition, before anything else; 2. radius r = trunc(sigma*k).
  int r = 0;
  std::size_t n = 0;
  if (const scalon_status s = scalon_sampled_kernel_checks(sigma, k, w, h, &r, &n, why)) return s;
  // 3. Kernel of 2r + 1 weights (none for r < 0; one slot is taken anyway).
  const std::size_t taps = r >= 0 ? 2 * static_cast<std::size_t>(r) + 1 : 1;
  float *K = static_cast<float *>(std::malloc(taps * sizeof(float)));
  if (!K) return scalon_refuse_memory(why, "scalon_sampled_kernel", taps * sizeof(float));
  if (r >= 0 && sigma > 0.0f) {
    float S = 0.0f;
    for (long long i = -r; i <= r; ++i) {
      K[i + r] = scalon_gaussian_weight(sigma, i);
      S = S + K[i + r];
    }
    for (long long l = 0; l <= 2LL * r; ++l) K[l] = K[l] / S;
  } else if (r >= 0) {
    for (long long l = 0; l <= 2LL * r; ++l) K[l] = 0.0f;
    K[r] = 1.0f;
  }
  // 4. Scratch plane.
  float *scratch = static_cast<float *>(std::malloc(n * sizeof(float)));
  if (!scratch) {
    std::free(K);
    return scalon_refuse_memory(why, "scalon_sampled_kernel", n * sizeof(float));
  }
  // 5. h >= 1 here. 6. Vertical pass into the scratch plane; 7. horizontal
  //    pass into out. The input is read only by the first pass.
  convolve_pass(in, scratch, w, h, r, K, true);
  convolve_pass(scratch, out, w, h, r, K, false);
  // 8. Release the scratch plane, then the kernel.
  std::free(scratch);
  std::free(K);
  return scalon_ok;
}
