// DCT-domain Gaussian convolution, the literal reference.
//
// Computes the convolution of a w x h plane with a Gaussian of standard
// deviation sigma by weighting its DCT-II coefficients with the Gaussian's
// transfer function exp(-c (fx^2 + fy^2)), c = sigma^2 pi^2 / 2, fx = j/w,
// fy = i/h, and transforming back with DCT-III.
// Borders: half-sample symmetric extension at every edge (the DCT's own),
// so nothing wraps around. sigma enters only through sigma^2.
// Cost: two FFTW transforms of w x h samples, O(wh log wh), and one exp()
// a coefficient; scratch of two planes.
// Result: scalon_ok with every output sample written, or a refusal (NaN
// sigma, sizes out of range, no memory, no FFTW plan).
//
// The steps below follow the algorithm in its order; the fast form
// (fast/transforms.cpp) fuses steps 3 and 6.
#include "smoothing/internal.h"
#include "smoothing/transform.h"

#include <cmath>
#include <cstdlib>

scalon_status scalon_dct_reference(const float *in, float *out, int w, int h, float sigma,
                                   scalon_refusal *r) {
  std::size_t n = 0;
  if (const scalon_status refused = scalon_transform_arguments("scalon_dct", w, h, sigma, &n, r))
    return refused;

  // 1. Coefficient plane, then weighted plane.
  float *coef = static_cast<float *>(std::malloc(n * sizeof(float)));
  if (!coef) return scalon_refuse_memory(r, "scalon_dct", n * sizeof(float));
  float *weighted = static_cast<float *>(std::malloc(n * sizeof(float)));
  if (!weighted) {
    std::free(coef);
    return scalon_refuse_memory(r, "scalon_dct", n * sizeof(float));
  }

  // The caller's planes as FFTW sees them: FFTW_ESTIMATE picks its
  // algorithm partly from the arrays' alignment, so a plane that is not at a
  // 16-byte boundary goes through an aligned copy and gives the same bits.
  scalon_fftw::AlignedInput ain(in, n);
  scalon_fftw::AlignedOutput aout(out, n);
  if (!ain.get() || !aout.get()) {
    std::free(coef);
    std::free(weighted);
    return scalon_refuse_memory(r, "scalon_dct", n * sizeof(float));
  }

  // 2. Unnormalised DCT-II along both axes (first dimension h, second w).
  //    FFTW_ESTIMATE plans neither measure nor touch the arrays, and an
  //    out-of-place r2r transform leaves its input unchanged.
  scalon_status status =
      scalon_run_transform(r, "scalon_dct", scalon_forward, w, h, [&] {
        return fftwf_plan_r2r_2d(h, w, const_cast<float *>(ain.get()), coef, FFTW_REDFT10,
                                 FFTW_REDFT10, FFTW_ESTIMATE);
      });
  if (status == scalon_ok) {
    // 3-4. Remove the factor 4*w*h that DCT-II followed by DCT-III brings:
    //      a division in single precision.
    const float d = static_cast<float>(4 * n);
    for (std::size_t i = 0; i < n; ++i) coef[i] = coef[i] / d;

    // 5. c = sigma^2 pi^2 / 2, in double, rounded to single precision.
    const float c = scalon_dct_c(sigma);

    // 6. Weight exp(-c (fx^2 + fy^2)) with fx = j/w, fy = i/h in single
    //    precision; the squares, the sum, exp and the product with the
    //    coefficient in double, one rounding when stored.
    for (int i = 0; i < h; ++i) {
      const float fy = static_cast<float>(i) / static_cast<float>(h);
      const std::size_t row = static_cast<std::size_t>(i) * static_cast<std::size_t>(w);
      for (int j = 0; j < w; ++j) {
        const float fx = static_cast<float>(j) / static_cast<float>(w);
        const double weight = scalon_gaussian_transfer(
            -static_cast<double>(c), static_cast<double>(fx) * fx + static_cast<double>(fy) * fy);
        weighted[row + j] = static_cast<float>(static_cast<double>(coef[row + j]) * weight);
      }
    }

    // 7. DCT-III back into the caller's plane.
    status = scalon_run_transform(r, "scalon_dct", scalon_inverse, w, h, [&] {
      return fftwf_plan_r2r_2d(h, w, weighted, aout.get(), FFTW_REDFT01, FFTW_REDFT01,
                               FFTW_ESTIMATE);
    });
    if (status == scalon_ok) aout.finish();
  }
  // 8. Release the coefficient plane, then the weighted plane.
  std::free(coef);
  std::free(weighted);
  return status;
}
