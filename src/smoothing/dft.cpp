// DFT-domain Gaussian convolution, the literal reference.
//
// Computes the convolution of a w x h plane with a Gaussian of standard
// deviation sigma by weighting its real-to-complex DFT with the Gaussian's
// transfer function exp(-c (fx^2 + fy^2)), c = 2 sigma^2 pi^2, at the
// signed frequencies fx, fy (fractions of the size), and transforming back.
// Borders: periodic; what leaves one edge re-enters at the opposite one.
// sigma enters only through sigma^2.
// Cost: two FFTW transforms, O(wh log wh), one exp() a coefficient; two
// spectra of h (w/2 + 1) complex values from fftwf_malloc.
// Result: scalon_ok with every output sample written, or a refusal (NaN
// sigma, sizes out of range, no memory, no FFTW plan).
//
// The steps below follow the algorithm in its order; the fast form
// (fast/transforms.cpp) fuses steps 3 and 6.
#include "smoothing/internal.h"
#include "smoothing/transform.h"

#include <cmath>

scalon_status scalon_dft_reference(const float *in, float *out, int w, int h, float sigma,
                                   scalon_refusal *r) {
  std::size_t n = 0;
  if (const scalon_status refused = scalon_transform_arguments("scalon_dft", w, h, sigma, &n, r))
    return refused;

  // 1. h rows of m + 1 complex values, the spectrum then the filtered one.
  const int m = w / 2;
  const std::size_t ncoef = static_cast<std::size_t>(h) * static_cast<std::size_t>(m + 1);
  const std::size_t bytes = ncoef * sizeof(fftwf_complex);
  fftwf_complex *spectrum = static_cast<fftwf_complex *>(fftwf_malloc(bytes));
  if (!spectrum) return scalon_refuse_memory(r, "scalon_dft", bytes);
  fftwf_complex *filtered = static_cast<fftwf_complex *>(fftwf_malloc(bytes));
  if (!filtered) {
    fftwf_free(spectrum);
    return scalon_refuse_memory(r, "scalon_dft", bytes);
  }

  // The caller's planes as FFTW sees them: FFTW_ESTIMATE picks its
  // algorithm partly from the arrays' alignment, so a plane that is not at a
  // 16-byte boundary goes through an aligned copy and gives the same bits.
  scalon_fftw::AlignedInput ain(in, n);
  scalon_fftw::AlignedOutput aout(out, n);
  if (!ain.get() || !aout.get()) {
    fftwf_free(spectrum);
    fftwf_free(filtered);
    return scalon_refuse_memory(r, "scalon_dft", n * sizeof(float));
  }

  // 2. Unnormalised forward real-to-complex DFT (the input is preserved).
  scalon_status status = scalon_run_transform(r, "scalon_dft", scalon_forward, w, h, [&] {
    return fftwf_plan_dft_r2c_2d(h, w, const_cast<float *>(ain.get()), spectrum, FFTW_ESTIMATE);
  });
  if (status == scalon_ok) {
    // 3-4. Divide real and imaginary parts by w*h in single precision.
    const float d = static_cast<float>(n);
    for (std::size_t i = 0; i < ncoef; ++i) {
      spectrum[i][0] = spectrum[i][0] / d;
      spectrum[i][1] = spectrum[i][1] / d;
    }

    // 5. c = 2 sigma^2 pi^2, formed as sigma * (2 sigma) * pi * pi.
    const float c = scalon_dft_c(sigma);

    // 6. Signed frequencies (the Nyquist index of an even size negative),
    //    the weight rounded to single precision, then two single-precision
    //    products.
    for (int i = 0; i < h; ++i) {
      const float fy = static_cast<float>(scalon_dft_frequency(i, h)) / static_cast<float>(h);
      const std::size_t row = static_cast<std::size_t>(i) * static_cast<std::size_t>(m + 1);
      for (int j = 0; j <= m; ++j) {
        const float fx = static_cast<float>(scalon_dft_frequency(j, w)) / static_cast<float>(w);
        const float weight = static_cast<float>(scalon_gaussian_transfer(
            -static_cast<double>(c), static_cast<double>(fx) * fx + static_cast<double>(fy) * fy));
        filtered[row + j][0] = weight * spectrum[row + j][0];
        filtered[row + j][1] = weight * spectrum[row + j][1];
      }
    }

    // 7. Complex-to-real inverse into the caller's plane (overwrites
    //    filtered).
    status = scalon_run_transform(r, "scalon_dft", scalon_inverse, w, h, [&] {
      return fftwf_plan_dft_c2r_2d(h, w, filtered, aout.get(), FFTW_ESTIMATE);
    });
    if (status == scalon_ok) aout.finish();
  }
  // 8. Release the spectrum, then the filtered spectrum.
  fftwf_free(spectrum);
  fftwf_free(filtered);
  return status;
}
