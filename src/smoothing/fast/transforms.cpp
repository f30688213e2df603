// The fast forms of the DCT and DFT methods.
//
// The same transforms, scratch and FFTW calls as the references (dct.cpp,
// dft.cpp); steps 3 and 6 run as one loop: each coefficient is divided by d
// in single precision and the quotient weighted at once, exactly as the two
// passes of the reference do, with the squared frequencies of the columns
// formed once per call, and (DFT) rows i and h - i, whose frequencies have
// the same square, sharing one row of weights, which halves the calls of
// exp(). The scratch is one block laid out up front. The weighting runs
// over row bands across threads, outside the FFTW lock; the transforms run
// as passes over batches of rows and columns across threads with the bits
// of the references' single 2-D plans (passes.h), each caller's plane
// routed to 16-byte alignment as in the references.
#include "smoothing/fast/passes.h"
#include "smoothing/fast/poll.h"
#include "smoothing/internal.h"
#include "smoothing/threads.h"
#include "smoothing/transform.h"

#include <cmath>

namespace {

// Work units of the weighting of one coefficient for threads_for_work: a
// division, a product and an exp() of about 10 ns, some 32 taps of the
// sampled kernel.
constexpr std::uint64_t kWeightWork = 32;

// Bands of the weighting of `rows` rows of `cols` coefficients on nt
// threads: a few per thread, and with a poll at most kPollBatchSamples
// coefficients a band, so that a stop is heard between two of them.
int weight_bands(int nt, int rows, std::size_t cols, bool polled) {
  const int nb = scalon_threads::bands_for(nt, rows);
  if (!polled) return nb;
  const std::uint64_t coefficients = static_cast<std::uint64_t>(rows) * cols;
  const std::uint64_t want = (coefficients + kPollBatchSamples - 1) / kPollBatchSamples;
  const int capped = want < static_cast<std::uint64_t>(rows) ? static_cast<int>(want) : rows;
  return nb > capped ? nb : capped;
}

scalon_status stopped(scalon_refusal *r, const char *function) {
  return scalon_refuse(r, scalon_cancelled, function, "stopped by its caller");
}

}  // namespace

void scalon_dct_weight_rows(const float *coef, float *weighted, int w, int h, float d, float c,
                            const double *fx2, int first_row, int last_row) {
  const double minus_c = -static_cast<double>(c);
  for (int i = first_row; i < last_row; ++i) {
    const float fy = static_cast<float>(i) / static_cast<float>(h);
    const double fy2 = static_cast<double>(fy) * fy;
    const std::size_t row = static_cast<std::size_t>(i) * static_cast<std::size_t>(w);
    for (int j = 0; j < w; ++j) {
      const float normalised = coef[row + j] / d;
      const double weight = scalon_gaussian_transfer(minus_c, fx2[j] + fy2);
      weighted[row + j] = static_cast<float>(static_cast<double>(normalised) * weight);
    }
  }
}

scalon_status scalon_dct_fast(const float *in, float *out, int w, int h, float sigma,
                              scalon_refusal *r, int threads,
                              const scalon_passes::Config *config) {
  std::size_t n = 0;
  if (const scalon_status refused = scalon_transform_arguments("scalon_dct", w, h, sigma, &n, r))
    return refused;
  scalon_scratch scratch;
  const std::size_t coef_at = scratch.add(n, sizeof(float));
  const std::size_t weighted_at = scratch.add(n, sizeof(float));
  const std::size_t fx2_at = scratch.add(static_cast<std::size_t>(w), sizeof(double));
  if (!scratch.ok())
    return scalon_refuse(r, scalon_bad_size, "scalon_dct", "plane size out of range");
  if (!scratch.take()) return scalon_refuse_memory(r, "scalon_dct", scratch.bytes());
  float *coef = scratch.at<float>(coef_at);
  float *weighted = scratch.at<float>(weighted_at);
  // The forward column pass runs in place on coef, the inverse reads
  // weighted by columns.
  scalon_prefer_huge_pages(coef, 2 * n * sizeof(float));
  double *fx2 = scratch.at<double>(fx2_at);

  scalon_fftw::AlignedInput ain(in, n);
  scalon_fftw::AlignedOutput aout(out, n);
  if (!ain.get() || !aout.get()) return scalon_refuse_memory(r, "scalon_dct", n * sizeof(float));
  const std::size_t ws = static_cast<std::size_t>(w);

  // The caller's hook is polled, and may stop the call, between batches and
  // bands.
  scalon_band_poll poll;
  const scalon_status forward =
      scalon_run_transform_passes(r, "scalon_dct", scalon_dct_forward, w, h,
                                  const_cast<float *>(ain.get()), coef, threads, &poll, config);
  if (forward != scalon_ok) return forward;
  const float d = static_cast<float>(4 * n);
  const float c = scalon_dct_c(sigma);
  for (int j = 0; j < w; ++j) {
    const float fx = static_cast<float>(j) / static_cast<float>(w);
    fx2[j] = static_cast<double>(fx) * fx;
  }
  const int nt = scalon_threads::threads_for_work(threads, h, n * kWeightWork);
  scalon_threads::scalon_shared_bands(h, weight_bands(nt, h, ws, poll.hooked()), nt,
                                      [&](int first, int end, int) {
    if (poll.stopped()) return;
    scalon_dct_weight_rows(coef, weighted, w, h, d, c, fx2, first, end);
    poll.advance();
  });
  if (poll.stopped()) return stopped(r, "scalon_dct");
  const scalon_status inverse = scalon_run_transform_passes(
      r, "scalon_dct", scalon_dct_inverse, w, h, weighted, aout.get(), threads, &poll, config);
  if (inverse != scalon_ok) return inverse;
  if (!poll.finish()) return stopped(r, "scalon_dct");
  aout.finish();
  return scalon_ok;
}

void scalon_dft_weight_rows(const float *spectrum, float *filtered, int w, int h, float d,
                            float c, const double *fx2, float *weights, int first_row,
                            int last_row) {
  const int m = w / 2;
  const std::size_t cols = static_cast<std::size_t>(m) + 1;
  const double minus_c = -static_cast<double>(c);
  auto filter_row = [&](int i) {
    const float *s = spectrum + static_cast<std::size_t>(i) * cols * 2;
    float *f = filtered + static_cast<std::size_t>(i) * cols * 2;
    for (std::size_t j = 0; j < 2 * cols; j += 2) {
      f[j] = weights[j / 2] * (s[j] / d);
      f[j + 1] = weights[j / 2] * (s[j + 1] / d);
    }
  };
  // Rows 0 .. ceil(h/2) - 1 have the frequencies 0, 1, ...; rows h - i the
  // frequencies -i; an even h leaves the Nyquist row h/2 alone.
  for (int i = first_row; i < last_row; ++i) {
    const float fy = static_cast<float>(scalon_dft_frequency(i, h)) / static_cast<float>(h);
    const double fy2 = static_cast<double>(fy) * fy;
    for (int j = 0; j <= m; ++j)
      weights[j] = static_cast<float>(scalon_gaussian_transfer(minus_c, fx2[j] + fy2));
    filter_row(i);
    if (i > 0 && h - i != i) filter_row(h - i);
  }
}

scalon_status scalon_dft_fast(const float *in, float *out, int w, int h, float sigma,
                              scalon_refusal *r, int threads,
                              const scalon_passes::Config *config) {
  std::size_t n = 0;
  if (const scalon_status refused = scalon_transform_arguments("scalon_dft", w, h, sigma, &n, r))
    return refused;
  const int m = w / 2;
  const std::size_t cols = static_cast<std::size_t>(m) + 1;
  const std::size_t ncoef = static_cast<std::size_t>(h) * cols;
  // The spectra come from fftwf_malloc (FFTW's alignment), the tables from
  // the one scratch block: the squared column frequencies, then one row of
  // weights for each thread.
  const int upper = h / 2 + 1;  // rows weighted together with their mirror rows
  const int nt = scalon_threads::threads_for_work(threads, upper, n * kWeightWork);
  scalon_scratch scratch;
  const std::size_t fx2_at = scratch.add(cols, sizeof(double));
  std::size_t weights_at = 0, weights_per = 0;
  if (!scalon_checked_mul(cols, static_cast<std::size_t>(nt), &weights_per))
    return scalon_refuse(r, scalon_bad_size, "scalon_dft", "plane size out of range");
  weights_at = scratch.add(weights_per, sizeof(float));
  if (!scratch.ok())
    return scalon_refuse(r, scalon_bad_size, "scalon_dft", "plane size out of range");
  const std::size_t bytes = ncoef * sizeof(fftwf_complex);
  fftwf_complex *spectrum = static_cast<fftwf_complex *>(fftwf_malloc(bytes));
  if (!spectrum) return scalon_refuse_memory(r, "scalon_dft", bytes);
  fftwf_complex *filtered = static_cast<fftwf_complex *>(fftwf_malloc(bytes));
  // The column passes run in place on the two spectra.
  scalon_prefer_huge_pages(spectrum, bytes);
  if (filtered) scalon_prefer_huge_pages(filtered, bytes);
  scalon_fftw::AlignedInput ain(in, n);
  scalon_fftw::AlignedOutput aout(out, n);
  scalon_status status = scalon_ok;
  // The caller's hook is polled between batches and bands, as for the DCT.
  scalon_band_poll poll;
  if (!filtered) {
    status = scalon_refuse_memory(r, "scalon_dft", bytes);
  } else if (!scratch.take()) {
    status = scalon_refuse_memory(r, "scalon_dft", scratch.bytes());
  } else if (!ain.get() || !aout.get()) {
    status = scalon_refuse_memory(r, "scalon_dft", n * sizeof(float));
  } else {
    status = scalon_run_transform_passes(r, "scalon_dft", scalon_dft_forward, w, h,
                                         const_cast<float *>(ain.get()), spectrum, threads,
                                         &poll, config);
  }
  if (status == scalon_ok) {
    double *fx2 = scratch.at<double>(fx2_at);
    for (int j = 0; j <= m; ++j) {
      const float fx = static_cast<float>(scalon_dft_frequency(j, w)) / static_cast<float>(w);
      fx2[j] = static_cast<double>(fx) * fx;
    }
    const float d = static_cast<float>(n);
    const float c = scalon_dft_c(sigma);
    float *weights = scratch.at<float>(weights_at);
    // The bands of the rows 0 .. h/2 (each with its mirror row); each
    // thread uses its own row of weights.
    scalon_threads::scalon_shared_bands(upper, weight_bands(nt, upper, 2 * cols, poll.hooked()), nt,
                                        [&](int first, int end, int worker) {
      if (poll.stopped()) return;
      scalon_dft_weight_rows(&spectrum[0][0], &filtered[0][0], w, h, d, c, fx2,
                             weights + static_cast<std::size_t>(worker) * cols, first, end);
      poll.advance();
    });
    if (poll.stopped())
      status = stopped(r, "scalon_dft");
    else
      status = scalon_run_transform_passes(r, "scalon_dft", scalon_dft_inverse, w, h, filtered,
                                           aout.get(), threads, &poll, config);
    if (status == scalon_ok && !poll.finish()) status = stopped(r, "scalon_dft");
    if (status == scalon_ok) aout.finish();
  }
  fftwf_free(spectrum);
  if (filtered) fftwf_free(filtered);
  return status;
}
