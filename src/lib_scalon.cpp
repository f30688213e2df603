// Gaussian smoothing of single-precision image planes: DCT domain, DFT
// domain, sampled separable kernel and Lindeberg's explicit discrete
// diffusion.
//
// Every rounding point is deliberate. Values written as (double)a op b are
// formed in double precision from single-precision operands; a cast to float
// marks the single rounding to single precision. The build forbids fused
// multiply-add contraction, so each line below gives the same bits on every
// x86-64 or other IEEE-754 target with a correctly rounding libm exp().
#include "lib_scalon.h"

#include <fftw3.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Decimal value of pi used by both transform methods.
constexpr double kPi = 3.14159265359;

// Width of the mirrored margin of the Lindeberg padded copy.
constexpr int kMargin = 50;

const char kModule[] = "src/lib_scalon";

// One line on standard error for a failed precondition.
void check_failed(const char *check, const char *function) {
  std::fprintf(stderr, "%s: %s: check failed: %s\n", kModule, function, check);
}

// One line on standard error for a call that cannot be carried out.
void refuse(const char *function, const char *why) {
  std::fprintf(stderr, "%s: %s: %s\n", kModule, function, why);
}

// a*b in size_t, or 0 when it does not fit (a, b > 0).
std::size_t mul_size(std::size_t a, std::size_t b) {
  if (a != 0 && b > SIZE_MAX / a) return 0;
  return a * b;
}

// Scratch blocks taken with xmalloc and released with xfree when the holder
// goes out of scope.
struct ScratchBlock {
  void *p = nullptr;
  explicit ScratchBlock(std::size_t bytes) : p(xmalloc(bytes)) {}
  ~ScratchBlock() {
    if (p) xfree(p);
  }
  ScratchBlock(const ScratchBlock &) = delete;
  ScratchBlock &operator=(const ScratchBlock &) = delete;
  float *f() const { return static_cast<float *>(p); }
};

// FFTW arrays, released with fftwf_free.
struct FftwBlock {
  fftwf_complex *p;
  explicit FftwBlock(std::size_t bytes)
      : p(static_cast<fftwf_complex *>(fftwf_malloc(bytes))) {}
  ~FftwBlock() {
    if (p) fftwf_free(p);
  }
  FftwBlock(const FftwBlock &) = delete;
  FftwBlock &operator=(const FftwBlock &) = delete;
};

// Executes a plan, then destroys it and drops FFTW's accumulated planning
// state, so that no plan outlives the transform that made it. Returns false
// when the planner gave no plan.
bool run_plan_once(fftwf_plan plan) {
  if (!plan) return false;
  fftwf_execute(plan);
  fftwf_destroy_plan(plan);
  fftwf_cleanup();
  return true;
}

}  // namespace

int mirror(long long s, int n) {
  const long long period = 2LL * n;
  long long m = s % period;
  if (m < 0) m += period;
  if (m >= n) m = period - 1 - m;
  return static_cast<int>(m);
}

void *xmalloc(std::size_t size) {
  if (size == 0) std::fprintf(stderr, "xmalloc: zero size");
  void *p = std::malloc(size);
  if (!p) {
    const float mb = static_cast<float>(static_cast<double>(size) * (1.0 / 1048576.0));
    std::fprintf(stderr, "xmalloc: out of memory when requesting %zu bytes (%gMB)",
                 size, static_cast<double>(mb));
  }
  return p;
}

void xfree(void *p) {
  if (!p) std::fprintf(stderr, "trying to free a null pointer");
  std::free(p);
}

std::size_t scalon_plane_samples(int w, int h) {
  if (w <= 0 || h <= 0) return 0;
  const std::size_t n = mul_size(static_cast<std::size_t>(w), static_cast<std::size_t>(h));
  if (n == 0 || mul_size(n, 4 * sizeof(float)) == 0) return 0;
  return n;
}

// ---------------------------------------------------------------------------
// DCT-domain Gaussian convolution.

int scalon_dct(const float *in, float *out, int w, int h, float sigma) {
  const std::size_t n = scalon_plane_samples(w, h);
  if (n == 0) {
    refuse("scalon_dct", "plane size out of range");
    return -1;
  }

  // 1. Coefficient plane, then weighted plane.
  ScratchBlock coef_block(n * sizeof(float));
  ScratchBlock weighted_block(n * sizeof(float));
  float *coef = coef_block.f();
  float *weighted = weighted_block.f();
  if (!coef || !weighted) {
    refuse("scalon_dct", "out of memory");
    return -1;
  }

  // 2. Unnormalised DCT-II along both axes (first dimension h, second w).
  //    FFTW_ESTIMATE plans neither measure nor touch the arrays, and an
  //    out-of-place r2r transform leaves its input unchanged.
  // 3-4. Remove the factor 4*w*h that DCT-II followed by DCT-III brings.
  if (!run_plan_once(fftwf_plan_r2r_2d(h, w, const_cast<float *>(in), coef,
                                       FFTW_REDFT10, FFTW_REDFT10, FFTW_ESTIMATE))) {
    refuse("scalon_dct", "no FFTW plan for the forward transform");
    return -1;
  }
  const float d = static_cast<float>(4 * n);
  for (std::size_t i = 0; i < n; ++i) coef[i] = coef[i] / d;

  // 5. c = sigma^2 pi^2 / 2, in double, rounded to single precision.
  const float c = static_cast<float>(static_cast<double>(sigma) * sigma * kPi * kPi * 0.5);

  // 6. Weight exp(-c (fx^2 + fy^2)) with fx = j/w, fy = i/h in single
  //    precision; the squares, the sum and the product with the coefficient
  //    in double, one rounding when stored.
  for (int i = 0; i < h; ++i) {
    const float fy = static_cast<float>(i) / static_cast<float>(h);
    const std::size_t row = static_cast<std::size_t>(i) * static_cast<std::size_t>(w);
    for (int j = 0; j < w; ++j) {
      const float fx = static_cast<float>(j) / static_cast<float>(w);
      const double e = -static_cast<double>(c) *
                       (static_cast<double>(fx) * fx + static_cast<double>(fy) * fy);
      const double weight = std::exp(e);
      weighted[row + j] = static_cast<float>(static_cast<double>(coef[row + j]) * weight);
    }
  }

  // 7. DCT-III back into the caller's plane.
  if (!run_plan_once(fftwf_plan_r2r_2d(h, w, weighted, out, FFTW_REDFT01,
                                       FFTW_REDFT01, FFTW_ESTIMATE))) {
    refuse("scalon_dct", "no FFTW plan for the inverse transform");
    return -1;
  }
  // 8. Release the coefficient plane, then the weighted plane (the holders
  //    alone would free them in the reverse order).
  xfree(coef_block.p);
  coef_block.p = nullptr;
  xfree(weighted_block.p);
  weighted_block.p = nullptr;
  return 0;
}

// ---------------------------------------------------------------------------
// DFT-domain Gaussian convolution.

int scalon_dft_frequency(int i, int n) { return i < n - n / 2 ? i : i - n; }

int scalon_dft(const float *in, float *out, int w, int h, float sigma) {
  const std::size_t n = scalon_plane_samples(w, h);
  if (n == 0) {
    refuse("scalon_dft", "plane size out of range");
    return -1;
  }

  // 1. h rows of m + 1 complex values, the spectrum then the filtered one.
  const int m = w / 2;
  const std::size_t ncoef = static_cast<std::size_t>(h) * static_cast<std::size_t>(m + 1);
  FftwBlock spectrum_block(ncoef * sizeof(fftwf_complex));
  FftwBlock filtered_block(ncoef * sizeof(fftwf_complex));
  fftwf_complex *spectrum = spectrum_block.p;
  fftwf_complex *filtered = filtered_block.p;
  if (!spectrum || !filtered) {
    refuse("scalon_dft", "out of memory");
    return -1;
  }

  // 2. Unnormalised forward real-to-complex DFT (the input is preserved).
  // 3-4. Divide real and imaginary parts by w*h before the weighting.
  if (!run_plan_once(fftwf_plan_dft_r2c_2d(h, w, const_cast<float *>(in), spectrum,
                                           FFTW_ESTIMATE))) {
    refuse("scalon_dft", "no FFTW plan for the forward transform");
    return -1;
  }
  const float d = static_cast<float>(n);
  for (std::size_t i = 0; i < ncoef; ++i) {
    spectrum[i][0] = spectrum[i][0] / d;
    spectrum[i][1] = spectrum[i][1] / d;
  }

  // 5. c = 2 sigma^2 pi^2, formed as sigma * (2 sigma) * pi * pi.
  const float c = static_cast<float>(static_cast<double>(sigma) * (2.0 * sigma) * kPi * kPi);

  // 6. Signed frequencies (the Nyquist index of an even size negative), the
  //    weight rounded to single precision, then two single-precision products.
  for (int i = 0; i < h; ++i) {
    const float fy = static_cast<float>(scalon_dft_frequency(i, h)) / static_cast<float>(h);
    const std::size_t row = static_cast<std::size_t>(i) * static_cast<std::size_t>(m + 1);
    for (int j = 0; j <= m; ++j) {
      const float fx = static_cast<float>(scalon_dft_frequency(j, w)) / static_cast<float>(w);
      const double e = -static_cast<double>(c) *
                       (static_cast<double>(fx) * fx + static_cast<double>(fy) * fy);
      const float weight = static_cast<float>(std::exp(e));
      filtered[row + j][0] = weight * spectrum[row + j][0];
      filtered[row + j][1] = weight * spectrum[row + j][1];
    }
  }

  // 7. Complex-to-real inverse into the caller's plane (overwrites filtered).
  if (!run_plan_once(fftwf_plan_dft_c2r_2d(h, w, filtered, out, FFTW_ESTIMATE))) {
    refuse("scalon_dft", "no FFTW plan for the inverse transform");
    return -1;
  }
  // 8. Release the spectrum, then the filtered spectrum (the holders alone
  //    would free them in the reverse order).
  fftwf_free(spectrum_block.p);
  spectrum_block.p = nullptr;
  fftwf_free(filtered_block.p);
  filtered_block.p = nullptr;
  return 0;
}

// ---------------------------------------------------------------------------
// Sampled Gaussian kernel convolution.

int scalon_sampled_kernel_radius(float sigma, int k, int *r) {
  // The product of two single-precision values is exact in double, so the
  // truncation sees sigma*k unrounded (sigma = 0.7, k = 10 gives 6).
  const double product = static_cast<double>(sigma) * static_cast<double>(static_cast<float>(k));
  const double t = std::trunc(product);
  // The radius must be an int. Only the non-zero central weights are stored,
  // so a long zero tail (sigma = 0.5 with a huge k) is accepted.
  if (!(t <= INT_MAX)) {
    refuse("scalon_sampled_kernel", "kernel radius sigma*k too large");
    return -1;
  }
  *r = t < INT_MIN / 2 ? INT_MIN / 2 : static_cast<int>(t);
  return 0;
}

// Unnormalised weight exp(((-0.5 i) i) / sigma / sigma) in single precision.
static float gaussian_weight(float sigma, int i) {
  const double e = ((-0.5 * i) * i) / static_cast<double>(sigma) / static_cast<double>(sigma);
  return static_cast<float>(std::exp(e));
}

// Largest offset e <= r whose weight is not 0 in single precision; the
// weights beyond it (exp underflowing) are exactly 0. The weight is
// decreasing in |i|, so a scan from the centre finds it.
static int nonzero_radius(float sigma, int r) {
  if (r <= 0 || sigma == 0.0f) return r < 0 ? r : 0;
  int e = 0;
  while (e < r && gaussian_weight(sigma, e + 1) != 0.0f) ++e;
  return e;
}

// The 2e + 1 central weights of the kernel of radius r whose weights beyond
// offset e are 0: the running sum in single precision over i = -r .. r in
// order gains nothing from the zero weights, so summing the central ones in
// the same order gives the same sum.
static void central_kernel(float sigma, int e, float *K) {
  if (sigma == 0.0f) {
    K[0] = 1.0f;
    return;
  }
  float s = 0.0f;
  for (long long i = -e; i <= e; ++i) {
    K[i + e] = gaussian_weight(sigma, static_cast<int>(i));
    s = s + K[i + e];
  }
  for (long long l = 0; l <= 2LL * e; ++l) K[l] = K[l] / s;
}

void scalon_gaussian_kernel(float sigma, int r, float *K) {
  if (r < 0) return;
  const int e = nonzero_radius(sigma, r);
  for (long long l = 0; l <= 2LL * r; ++l) K[l] = 0.0f;
  central_kernel(sigma, e, K + (r - e));
}

static bool all_finite(const float *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(p[i])) return false;
  return true;
}

// One pass of the separable convolution along one axis. For output position
// (x, y) the taps l = 0 .. 2r read src at the position p + r - l along the
// axis (p is x or y), through the mirror rule, and accumulate
// acc = float(double(acc) + double(sample) * double(K[l])).
//
// Only the 2e + 1 central taps can have a non-zero weight (Kc holds them).
// For finite samples a tap of weight 0 adds +0 or -0 and leaves acc as it
// is, except that -0 + +0 is +0: acc starts at +0, so the leading zero taps
// never change it, and the trailing ones matter only when acc has become -0.
// Planes holding an infinity or NaN take every tap (0 times those is NaN).
static void convolve_pass(const float *src, float *dst, int w, int h, int r,
                          int e, const float *Kc, bool vertical) {
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  const bool finite = all_finite(src, n);
  const int len = vertical ? h : w;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const long long p = vertical ? y : x;
      auto sample = [&](long long pos) -> float {
        const int m = mirror(pos, len);
        return vertical ? src[static_cast<std::size_t>(m) * w + x]
                        : src[static_cast<std::size_t>(y) * w + m];
      };
      float acc = 0.0f;
      if (r < 0) {
        // No weights: an empty sum.
      } else if (!finite) {
        for (long long l = 0; l <= 2LL * r; ++l) {
          const long long i = l - r;
          const float k = (i >= -e && i <= e) ? Kc[i + e] : 0.0f;
          acc = static_cast<float>(static_cast<double>(acc) +
                                   static_cast<double>(sample(p + r - l)) * k);
        }
      } else {
        for (int i = e; i >= -e; --i)  // tap l = r - i reads position p + i
          acc = static_cast<float>(static_cast<double>(acc) +
                                   static_cast<double>(sample(p + i)) * Kc[e - i]);
        // From -0, a zero tap on a sample whose sign bit is clear gives +0,
        // which no later zero tap changes; 2*len consecutive positions read
        // every sample of the line, so no further tap can change acc.
        if (acc == 0.0f && std::signbit(acc)) {
          const long long line_end = -static_cast<long long>(e) - 2LL * len;
          const long long last = line_end > -static_cast<long long>(r) ? line_end : -r;
          for (long long i = -static_cast<long long>(e) - 1; i >= last && std::signbit(acc); --i)
            acc = static_cast<float>(static_cast<double>(acc) +
                                     static_cast<double>(sample(p + i)) * 0.0);
        }
      }
      dst[static_cast<std::size_t>(y) * w + x] = acc;
    }
  }
}

int scalon_sampled_kernel(const float *in, float *out, int w, int h,
                          float sigma, int k) {
  // 1. Precondition, before anything else.
  if (!(sigma >= 0.0f)) {
    check_failed("sigma>=0", "scalon_sampled_kernel");
    return -1;
  }
  // 2. Radius r = trunc(sigma*k).
  int r = 0;
  if (scalon_sampled_kernel_radius(sigma, k, &r)) return -1;
  const std::size_t n = scalon_plane_samples(w, h);
  if (n == 0) {
    refuse("scalon_sampled_kernel", "plane size out of range");
    return -1;
  }
  // 3. Kernel: the weights beyond offset e are exactly 0 and are not stored.
  const int e = nonzero_radius(sigma, r);
  ScratchBlock kernel_block(e >= 0 ? (2 * static_cast<std::size_t>(e) + 1) * sizeof(float)
                                   : sizeof(float));
  float *Kc = kernel_block.f();
  // 4. Scratch plane for the vertical pass.
  ScratchBlock scratch_block(n * sizeof(float));
  float *scratch = scratch_block.f();
  if (!Kc || !scratch) {
    refuse("scalon_sampled_kernel", "out of memory");
    return -1;
  }
  if (e >= 0) central_kernel(sigma, e, Kc);
  // 6. Vertical pass into the scratch plane; 7. horizontal pass into out.
  //    The input is read only by the first pass, so in may equal out.
  convolve_pass(in, scratch, w, h, r, e, Kc, true);
  convolve_pass(scratch, out, w, h, r, e, Kc, false);
  // 8. The holders release the scratch plane, then the kernel.
  return 0;
}

// ---------------------------------------------------------------------------
// Lindeberg discrete scale-space.

int scalon_lindeberg_steps(float sigma, float gamma, int *n, float *dt) {
  if (std::isnan(sigma)) {
    refuse("scalon_lindeberg", "sigma is not a number");
    return -1;
  }
  if (std::isnan(gamma)) {
    check_failed("(0 <= gamma)&&( gamma <= 1)", "compute_laplacian_scheme");
    return -1;
  }
  // n = 4 trunc(((1 - gamma*0.5)*8)*sigma*sigma + 1), in double, in this order.
  double q = (1.0 - static_cast<double>(gamma) * 0.5) * 8.0;
  q = q * sigma;
  q = q * sigma;
  q = q + 1.0;
  if (std::isnan(q)) {
    refuse("scalon_lindeberg", "step count is not a number");
    return -1;
  }
  q = std::trunc(q);
  if (q > INT_MAX / 4) {
    refuse("scalon_lindeberg", "step count does not fit an int (sigma too large)");
    return -1;
  }
  // Counts of 0 or less take no step; very negative ones are held at the
  // most negative multiple of 4 that fits.
  const int qi = q < -(INT_MAX / 4) ? -(INT_MAX / 4) : static_cast<int>(q);
  *n = 4 * qi;
  // dt = (sigma*sigma*0.5) / float(n), rounded to single precision.
  *dt = static_cast<float>((static_cast<double>(sigma) * sigma * 0.5) /
                           static_cast<double>(static_cast<float>(*n)));
  return 0;
}

int compute_laplacian_scheme(const float *u, float *lap, int w, int h,
                             float gamma) {
  // 1. Precondition.
  if (!((0 <= gamma) && (gamma <= 1))) {
    check_failed("(0 <= gamma)&&( gamma <= 1)", "compute_laplacian_scheme");
    return -1;
  }
  const std::size_t pw = static_cast<std::size_t>(w) + 2 * kMargin;
  const std::size_t ph = static_cast<std::size_t>(h) + 2 * kMargin;
  const std::size_t pn = mul_size(pw, ph);
  if (w <= 0 || h <= 0 || pn == 0 || mul_size(pn, sizeof(float)) == 0) {
    refuse("compute_laplacian_scheme", "plane size out of range");
    return -1;
  }
  // 2. Padded copy, 50 samples beyond each border.
  ScratchBlock padded_block(pn * sizeof(float));
  float *P = padded_block.f();
  if (!P) {
    refuse("compute_laplacian_scheme", "out of memory");
    return -1;
  }
  // 3. Fill it through the mirror rule (several periods for small planes).
  for (int y = -kMargin; y < h + kMargin; ++y) {
    const std::size_t srow = static_cast<std::size_t>(mirror(y, h)) * w;
    float *prow = P + static_cast<std::size_t>(y + kMargin) * pw;
    for (int x = -kMargin; x < w + kMargin; ++x) prow[x + kMargin] = u[srow + mirror(x, w)];
  }
  // 4. Both stencils at every sample, blended once.
  const double g = gamma;
  const double one_minus_g = 1.0 - g;
  for (int y = 0; y < h; ++y) {
    const float *above = P + static_cast<std::size_t>(y + kMargin - 1) * pw + kMargin;
    const float *row = above + pw;
    const float *below = row + pw;
    for (int x = 0; x < w; ++x) {
      const double c4 = 4.0 * row[x];
      const float f5 = static_cast<float>(
          ((static_cast<double>(above[x]) + below[x]) + row[x + 1]) + row[x - 1] - c4);
      const float fx = static_cast<float>(
          0.5 * (((((static_cast<double>(above[x + 1]) + below[x + 1]) + below[x - 1]) +
                   above[x - 1]) -
                  c4)));
      lap[static_cast<std::size_t>(y) * w + x] =
          static_cast<float>(g * f5 + one_minus_g * fx);
    }
  }
  // 5. The holder releases the padded copy.
  return 0;
}

int scalon_lindeberg(const float *in, float *out, int w, int h, float sigma,
                     float gamma) {
  const std::size_t n = scalon_plane_samples(w, h);
  if (n == 0) {
    refuse("scalon_lindeberg", "plane size out of range");
    return -1;
  }
  // 1. Laplacian plane.
  ScratchBlock lap_block(n * sizeof(float));
  float *L = lap_block.f();
  if (!L) {
    refuse("scalon_lindeberg", "out of memory");
    return -1;
  }
  // 2-3. Step count and time step.
  int steps = 0;
  float dt = 0.0f;
  if (scalon_lindeberg_steps(sigma, gamma, &steps, &dt)) return -1;
  // 4. Start from the input (in may be out).
  if (out != in) std::memcpy(out, in, n * sizeof(float));
  // 5-6. Explicit Euler steps; gamma is tested by the first one.
  for (int s = 0; s < steps; ++s) {
    if (compute_laplacian_scheme(out, L, w, h, gamma)) return -1;
    for (std::size_t i = 0; i < n; ++i)
      out[i] = static_cast<float>(static_cast<double>(out[i]) +
                                  static_cast<double>(dt) * static_cast<double>(L[i]));
  }
  // 7. The holder releases the Laplacian plane.
  return 0;
}
