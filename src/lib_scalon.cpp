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

// The AVX2 loops are compiled for AVX2 function by function (target
// attribute) and chosen at run time, so the file needs no special flags.
// They use separate multiplies and adds, never fused ones: the target
// attribute names avx2 and not fma.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define SCALON_AVX2_CODE 1
#include <immintrin.h>
#else
#define SCALON_AVX2_CODE 0
#endif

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
// Implementation paths and helpers of the fast loops.

bool scalon_path_available(scalon_path path) {
  switch (path) {
    case scalon_path_plain:
    case scalon_path_portable:
      return true;
    case scalon_path_avx2:
#if SCALON_AVX2_CODE
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") != 0;
#else
      return false;
#endif
  }
  return false;
}

scalon_path scalon_path_best() {
  return scalon_path_available(scalon_path_avx2) ? scalon_path_avx2 : scalon_path_portable;
}

// False, after a message, when the path cannot run here.
static bool path_runs(scalon_path path, const char *function) {
  if (scalon_path_available(path)) return true;
  refuse(function, "the requested implementation path is not available on this CPU");
  return false;
}

// Whether two planes of n samples share memory.
static bool planes_overlap(const float *a, const float *b, std::size_t n) {
  const std::uintptr_t pa = reinterpret_cast<std::uintptr_t>(a);
  const std::uintptr_t pb = reinterpret_cast<std::uintptr_t>(b);
  const std::uintptr_t bytes = n * sizeof(float);
  return pa < pb + bytes && pb < pa + bytes;
}

static std::uint32_t float_bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Exponent bits of a single-precision value.
constexpr std::uint32_t kFloatExponent = 0x7f800000u;

// Whether is_hit(bits) holds for any of the n samples. Blocks of samples are
// scanned without an early exit so that the compiler vectorises the scan.
template <class IsHit>
static bool any_sample(const float *p, std::size_t n, IsHit is_hit) {
  constexpr std::size_t kBlock = 1024;
  for (std::size_t i = 0; i < n; i += kBlock) {
    const std::size_t end = n - i < kBlock ? n : i + kBlock;
    std::uint32_t hit = 0;
    for (std::size_t j = i; j < end; ++j) hit |= is_hit(float_bits(p[j]));
    if (hit) return true;
  }
  return false;
}

// Whether any of the n samples is an infinity or NaN (exponent bits all
// set).
static bool any_nonfinite(const float *p, std::size_t n) {
  return any_sample(p, n, [](std::uint32_t b) { return (b & kFloatExponent) == kFloatExponent; });
}

// Whether any of the n samples is a NaN.
static bool any_nan(const float *p, std::size_t n) {
  return any_sample(p, n, [](std::uint32_t b) { return (b & 0x7fffffffu) > kFloatExponent; });
}

// Whether any of the n samples is -0.
static bool any_negative_zero(const float *p, std::size_t n) {
  std::uint32_t hit = 0;
  for (std::size_t j = 0; j < n; ++j) hit |= float_bits(p[j]) == 0x80000000u;
  return hit != 0;
}

// ---------------------------------------------------------------------------
// DCT-domain Gaussian convolution.

// The transfer function exp(-c f2) of a Gaussian at the squared frequency
// f2, with minus_c = -c. At f2 = 0 the product is -0 for every finite c and
// exp gives exactly 1; for a sigma so large that c overflows to infinity the
// product would be NaN, while the mean must still be kept: the weight is 1
// there in every case.
static inline double gaussian_transfer(double minus_c, double f2) {
  return f2 == 0.0 ? 1.0 : std::exp(minus_c * f2);
}

// Steps 3 and 6 as one loop: each coefficient is divided by d in single
// precision and the quotient weighted at once, exactly as the two passes of
// the reference do, with the squared frequencies (j/w)^2 formed once per
// column and (i/h)^2 once per row. False when the column table cannot be
// obtained.
static bool dct_weight_fused(const float *coef, float *weighted, int w, int h, float d,
                             float c) {
  ScratchBlock fx2_block(static_cast<std::size_t>(w) * sizeof(double));
  double *fx2 = static_cast<double *>(fx2_block.p);
  if (!fx2) return false;
  for (int j = 0; j < w; ++j) {
    const float fx = static_cast<float>(j) / static_cast<float>(w);
    fx2[j] = static_cast<double>(fx) * fx;
  }
  const double minus_c = -static_cast<double>(c);
  for (int i = 0; i < h; ++i) {
    const float fy = static_cast<float>(i) / static_cast<float>(h);
    const double fy2 = static_cast<double>(fy) * fy;
    const std::size_t row = static_cast<std::size_t>(i) * static_cast<std::size_t>(w);
    for (int j = 0; j < w; ++j) {
      const float normalised = coef[row + j] / d;
      const double weight = gaussian_transfer(minus_c, fx2[j] + fy2);
      weighted[row + j] = static_cast<float>(static_cast<double>(normalised) * weight);
    }
  }
  return true;
}

// The method in the order of the algorithm. With fused set, the
// normalisation and the weighting run as the one loop of dct_weight_fused
// (the fast path); the transforms, the scratch planes and the FFTW calls are
// the same either way.
static int dct_run(const float *in, float *out, int w, int h, float sigma, bool fused) {
  // A NaN sigma would turn every weight, the mean's too, into NaN.
  if (std::isnan(sigma)) {
    refuse("scalon_dct", "sigma is not a number");
    return -1;
  }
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
  if (!fused)
    for (std::size_t i = 0; i < n; ++i) coef[i] = coef[i] / d;

  // 5. c = sigma^2 pi^2 / 2, in double, rounded to single precision.
  const float c = static_cast<float>(static_cast<double>(sigma) * sigma * kPi * kPi * 0.5);

  // 6. Weight exp(-c (fx^2 + fy^2)) with fx = j/w, fy = i/h in single
  //    precision; the squares, the sum and the product with the coefficient
  //    in double, one rounding when stored.
  if (fused) {
    if (!dct_weight_fused(coef, weighted, w, h, d, c)) {
      refuse("scalon_dct", "out of memory");
      return -1;
    }
  } else {
    for (int i = 0; i < h; ++i) {
      const float fy = static_cast<float>(i) / static_cast<float>(h);
      const std::size_t row = static_cast<std::size_t>(i) * static_cast<std::size_t>(w);
      for (int j = 0; j < w; ++j) {
        const float fx = static_cast<float>(j) / static_cast<float>(w);
        const double weight = gaussian_transfer(
            -static_cast<double>(c), static_cast<double>(fx) * fx + static_cast<double>(fy) * fy);
        weighted[row + j] = static_cast<float>(static_cast<double>(coef[row + j]) * weight);
      }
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

int scalon_dct_path(const float *in, float *out, int w, int h, float sigma, scalon_path path) {
  if (!path_runs(path, "scalon_dct")) return -1;
  return dct_run(in, out, w, h, sigma, path != scalon_path_plain);
}

int scalon_dct(const float *in, float *out, int w, int h, float sigma) {
  return scalon_dct_path(in, out, w, h, sigma, scalon_path_best());
}

// ---------------------------------------------------------------------------
// DFT-domain Gaussian convolution.

int scalon_dft_frequency(int i, int n) { return i < n - n / 2 ? i : i - n; }

// Steps 3 and 6 as one loop: each part is divided by d in single precision
// and the quotient weighted at once, exactly as the two passes of the
// reference do; the squared column frequencies are formed once, and rows i
// and h - i, whose frequencies are i and -i (the same square), share one row
// of weights, which halves the calls of exp(). False when the tables cannot
// be obtained.
static bool dft_weight_fused(const fftwf_complex *spectrum, fftwf_complex *filtered, int w,
                             int h, float d, float c) {
  const int m = w / 2;
  const std::size_t cols = static_cast<std::size_t>(m) + 1;
  ScratchBlock fx2_block(cols * sizeof(double));
  ScratchBlock weights_block(cols * sizeof(float));
  double *fx2 = static_cast<double *>(fx2_block.p);
  float *weights = weights_block.f();
  if (!fx2 || !weights) return false;
  for (int j = 0; j <= m; ++j) {
    const float fx = static_cast<float>(scalon_dft_frequency(j, w)) / static_cast<float>(w);
    fx2[j] = static_cast<double>(fx) * fx;
  }
  const double minus_c = -static_cast<double>(c);
  auto weight_row = [&](int i) {
    const float fy = static_cast<float>(scalon_dft_frequency(i, h)) / static_cast<float>(h);
    const double fy2 = static_cast<double>(fy) * fy;
    for (int j = 0; j <= m; ++j)
      weights[j] = static_cast<float>(gaussian_transfer(minus_c, fx2[j] + fy2));
  };
  auto filter_row = [&](int i) {
    const fftwf_complex *s = spectrum + static_cast<std::size_t>(i) * cols;
    fftwf_complex *f = filtered + static_cast<std::size_t>(i) * cols;
    for (int j = 0; j <= m; ++j) {
      f[j][0] = weights[j] * (s[j][0] / d);
      f[j][1] = weights[j] * (s[j][1] / d);
    }
  };
  // Rows 0 .. ceil(h/2) - 1 have the frequencies 0, 1, ...; rows h - i the
  // frequencies -i; an even h leaves the Nyquist row h/2 alone.
  for (int i = 0; i < h - h / 2; ++i) {
    weight_row(i);
    filter_row(i);
    if (i > 0) filter_row(h - i);
  }
  if (h % 2 == 0) {
    weight_row(h / 2);
    filter_row(h / 2);
  }
  return true;
}

// The method in the order of the algorithm. With fused set, the
// normalisation and the weighting run as the one loop of dft_weight_fused
// (the fast path); the transforms, the spectra and the FFTW calls are the
// same either way.
static int dft_run(const float *in, float *out, int w, int h, float sigma, bool fused) {
  // A NaN sigma would turn every weight, the mean's too, into NaN.
  if (std::isnan(sigma)) {
    refuse("scalon_dft", "sigma is not a number");
    return -1;
  }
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
  if (!fused) {
    for (std::size_t i = 0; i < ncoef; ++i) {
      spectrum[i][0] = spectrum[i][0] / d;
      spectrum[i][1] = spectrum[i][1] / d;
    }
  }

  // 5. c = 2 sigma^2 pi^2, formed as sigma * (2 sigma) * pi * pi.
  const float c = static_cast<float>(static_cast<double>(sigma) * (2.0 * sigma) * kPi * kPi);

  // 6. Signed frequencies (the Nyquist index of an even size negative), the
  //    weight rounded to single precision, then two single-precision products.
  if (fused) {
    if (!dft_weight_fused(spectrum, filtered, w, h, d, c)) {
      refuse("scalon_dft", "out of memory");
      return -1;
    }
  } else {
    for (int i = 0; i < h; ++i) {
      const float fy = static_cast<float>(scalon_dft_frequency(i, h)) / static_cast<float>(h);
      const std::size_t row = static_cast<std::size_t>(i) * static_cast<std::size_t>(m + 1);
      for (int j = 0; j <= m; ++j) {
        const float fx = static_cast<float>(scalon_dft_frequency(j, w)) / static_cast<float>(w);
        const float weight = static_cast<float>(gaussian_transfer(
            -static_cast<double>(c), static_cast<double>(fx) * fx + static_cast<double>(fy) * fy));
        filtered[row + j][0] = weight * spectrum[row + j][0];
        filtered[row + j][1] = weight * spectrum[row + j][1];
      }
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

int scalon_dft_path(const float *in, float *out, int w, int h, float sigma, scalon_path path) {
  if (!path_runs(path, "scalon_dft")) return -1;
  return dft_run(in, out, w, h, sigma, path != scalon_path_plain);
}

int scalon_dft(const float *in, float *out, int w, int h, float sigma) {
  return scalon_dft_path(in, out, w, h, sigma, scalon_path_best());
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
  const bool finite = !any_nonfinite(src, n);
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

// The checks every path makes first, in this order: the precondition
// sigma >= 0, a radius r = trunc(sigma*k) that fits an int, a plane size in
// range. 0 with r and the number of samples n, or -1 after the message.
static int sampled_kernel_checks(float sigma, int k, int w, int h, int *r, std::size_t *n) {
  if (!(sigma >= 0.0f)) {
    check_failed("sigma>=0", "scalon_sampled_kernel");
    return -1;
  }
  if (scalon_sampled_kernel_radius(sigma, k, r)) return -1;
  *n = scalon_plane_samples(w, h);
  if (*n == 0) {
    refuse("scalon_sampled_kernel", "plane size out of range");
    return -1;
  }
  return 0;
}

// The reference: the two passes over whole planes, in the order of the
// algorithm.
static int sampled_kernel_plain(const float *in, float *out, int w, int h,
                                float sigma, int k) {
  // 1. Precondition, before anything else; 2. radius r = trunc(sigma*k).
  int r = 0;
  std::size_t n = 0;
  if (sampled_kernel_checks(sigma, k, w, h, &r, &n)) return -1;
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
// Sampled Gaussian kernel convolution: fast loops.
//
// Every output sample gets the same taps, weights and order of accumulation
// as in convolve_pass: the central taps from offset +e down to -e with the
// rounding to float after each, then, only when the accumulator is -0, the
// zero-weight tail. What changes is the layout of the work:
// - Rows are streamed. Scratch rows are computed four at a time into row
//   buffers and the four output rows from them right away, so no scratch
//   plane is needed. The source rows pass through a ring of 2e + 4 rows,
//   which stays in cache, and the four scratch rows share them: each source
//   sample is loaded and converted to double once for all four.
// - The boundary rule is applied per row, not per sample: the vertical taps
//   read whole rows chosen through mirror(), and each scratch row is widened
//   by e samples on each side, filled through mirror() and converted to
//   double once, so the horizontal taps read it without a test and without a
//   conversion.
// - The taps of neighbouring samples run side by side (with AVX2 four
//   doubles per instruction and several such groups in flight), one lane per
//   sample, so no sample's own arithmetic is reordered: every accumulator is
//   rounded to float after every tap.
// A plane holding an infinity or NaN takes the plain loops. A scratch row can
// still overflow to infinity from finite input; such a row takes every tap of
// the horizontal pass, as convolve_pass does for such planes.

// Horizontal taps: dst[x] for x in [0, n) is acc = +0, then for t = 0 ..
// ntaps - 1 in order acc = float(double(acc) + src[t][x] * K[t]), where
// src[t][x] is a float held in a double and K holds the float weights as
// doubles.
// The results are stored as floats: GCC 12 at -O3 (SLP vectorisation) has
// been seen to store the unrounded sum where such a loop nest ends in
// double(float(sum)).
static void taps_run_portable(const double *const *src, const double *K, std::size_t ntaps,
                              float *dst, int n) {
  constexpr int kLanes = 8;
  int x = 0;
  for (; n - x >= kLanes; x += kLanes) {
    float acc[kLanes] = {};
    for (std::size_t t = 0; t < ntaps; ++t) {
      const double *s = src[t] + x;
      for (int b = 0; b < kLanes; ++b)
        acc[b] = static_cast<float>(static_cast<double>(acc[b]) + s[b] * K[t]);
    }
    for (int b = 0; b < kLanes; ++b) dst[x + b] = acc[b];
  }
  for (; x < n; ++x) {
    float acc = 0.0f;
    for (std::size_t t = 0; t < ntaps; ++t)
      acc = static_cast<float>(static_cast<double>(acc) + src[t][x] * K[t]);
    dst[x] = acc;
  }
}

// Vertical taps for nb <= 4 consecutive scratch rows y0 .. y0 + nb - 1 at
// once. rows[i], i = 0 .. ntaps + nb - 2, is the source row y0 + nb - 1 + e - i
// (through the boundary rule); scratch row y0 + b takes tap t from rows[i]
// with i = nb - 1 - b + t. Each source sample is thus read (and converted to
// double) once for up to four scratch rows, and every scratch row still
// takes its taps in the order t = 0 .. ntaps - 1.
// Columns x0 .. w - 1 are computed; rows[i] and dst[b] point at column 0.
// The columns go in chunks that stay in the first-level cache; within a
// chunk each tap is one simple loop over the columns, accumulating in dst.
static void vertical_rows_portable(const float *const *rows, const double *K, std::size_t ntaps,
                                   int nb, float *const *dst, int x0, int w) {
  constexpr int kChunk = 512;
  const std::size_t nrows = ntaps + static_cast<std::size_t>(nb) - 1;
  for (int c0 = x0, c1 = x0; c0 < w; c0 = c1) {
    c1 = w - c0 < kChunk ? w : c0 + kChunk;
    for (int b = 0; b < nb; ++b)
      for (int x = c0; x < c1; ++x) dst[b][x] = 0.0f;
    for (std::size_t i = 0; i < nrows; ++i) {
      const float *s = rows[i];
      for (int b = 0; b < nb; ++b) {
        const std::size_t lead = static_cast<std::size_t>(nb - 1 - b);
        if (i < lead || i - lead >= ntaps) continue;
        const double k = K[i - lead];
        float *acc = dst[b];
        for (int x = c0; x < c1; ++x)
          acc[x] = static_cast<float>(static_cast<double>(acc[x]) + static_cast<double>(s[x]) * k);
      }
    }
  }
}

#if SCALON_AVX2_CODE
// float(acc + s * k) on four samples, returned as doubles.
__attribute__((target("avx2"))) static inline __m256d tap4_avx2(__m256d acc, __m256d s,
                                                                 __m256d k) {
  return _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(acc, _mm256_mul_pd(s, k))));
}

// taps_run_portable with AVX2: 16 samples at a time (four independent
// accumulator chains hide the latency of the conversions), then 4, then one.
__attribute__((target("avx2"))) static void taps_run_avx2(const double *const *src,
                                                          const double *K, std::size_t ntaps,
                                                          float *dst, int n) {
  int x = 0;
  for (; n - x >= 16; x += 16) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t t = 0; t < ntaps; ++t) {
      const __m256d k = _mm256_broadcast_sd(K + t);
      const double *s = src[t] + x;
      a0 = tap4_avx2(a0, _mm256_loadu_pd(s), k);
      a1 = tap4_avx2(a1, _mm256_loadu_pd(s + 4), k);
      a2 = tap4_avx2(a2, _mm256_loadu_pd(s + 8), k);
      a3 = tap4_avx2(a3, _mm256_loadu_pd(s + 12), k);
    }
    _mm_storeu_ps(dst + x, _mm256_cvtpd_ps(a0));
    _mm_storeu_ps(dst + x + 4, _mm256_cvtpd_ps(a1));
    _mm_storeu_ps(dst + x + 8, _mm256_cvtpd_ps(a2));
    _mm_storeu_ps(dst + x + 12, _mm256_cvtpd_ps(a3));
  }
  for (; n - x >= 4; x += 4) {
    __m256d a0 = _mm256_setzero_pd();
    for (std::size_t t = 0; t < ntaps; ++t)
      a0 = tap4_avx2(a0, _mm256_loadu_pd(src[t] + x), _mm256_broadcast_sd(K + t));
    _mm_storeu_ps(dst + x, _mm256_cvtpd_ps(a0));
  }
  for (; x < n; ++x) {
    float acc = 0.0f;
    for (std::size_t t = 0; t < ntaps; ++t)
      acc = static_cast<float>(static_cast<double>(acc) + src[t][x] * K[t]);
    dst[x] = acc;
  }
}

// One vertical tap on eight columns of one scratch row.
__attribute__((target("avx2"))) static inline void vertical_tap8_avx2(__m256d &lo, __m256d &hi,
                                                                       __m256d s0, __m256d s1,
                                                                       const double *k) {
  const __m256d kk = _mm256_broadcast_sd(k);
  lo = tap4_avx2(lo, s0, kk);
  hi = tap4_avx2(hi, s1, kk);
}

// vertical_rows_portable with AVX2: eight columns of the up to four
// scratch rows at a time (eight accumulators in registers), the last
// columns through the portable loop.
__attribute__((target("avx2"))) static void vertical_rows_avx2(const float *const *rows,
                                                               const double *K,
                                                               std::size_t ntaps, int nb,
                                                               float *const *dst, int w) {
  const std::size_t nrows = ntaps + static_cast<std::size_t>(nb) - 1;
  // Scratch row y0 + b takes rows[i] as its tap i - lead[b].
  std::size_t lead[4];
  for (int b = 0; b < 4; ++b) lead[b] = b < nb ? static_cast<std::size_t>(nb - 1 - b) : nrows;
  int x = 0;
  for (; w - x >= 8; x += 8) {
    __m256d a00 = _mm256_setzero_pd(), a01 = a00, a10 = a00, a11 = a00, a20 = a00, a21 = a00,
            a30 = a00, a31 = a00;
    for (std::size_t i = 0; i < nrows; ++i) {
      const __m256d s0 = _mm256_cvtps_pd(_mm_loadu_ps(rows[i] + x));
      const __m256d s1 = _mm256_cvtps_pd(_mm_loadu_ps(rows[i] + x + 4));
      if (i >= lead[0] && i - lead[0] < ntaps)
        vertical_tap8_avx2(a00, a01, s0, s1, K + (i - lead[0]));
      if (i >= lead[1] && i - lead[1] < ntaps)
        vertical_tap8_avx2(a10, a11, s0, s1, K + (i - lead[1]));
      if (i >= lead[2] && i - lead[2] < ntaps)
        vertical_tap8_avx2(a20, a21, s0, s1, K + (i - lead[2]));
      if (i >= lead[3] && i - lead[3] < ntaps)
        vertical_tap8_avx2(a30, a31, s0, s1, K + (i - lead[3]));
    }
    const __m256d lo[4] = {a00, a10, a20, a30}, hi[4] = {a01, a11, a21, a31};
    for (int b = 0; b < nb; ++b) {
      _mm_storeu_ps(dst[b] + x, _mm256_cvtpd_ps(lo[b]));
      _mm_storeu_ps(dst[b] + x + 4, _mm256_cvtpd_ps(hi[b]));
    }
  }
  if (x < w) vertical_rows_portable(rows, K, ntaps, nb, dst, x, w);
}
#endif

static void taps_run(bool avx2, const double *const *src, const double *K, std::size_t ntaps,
                     float *dst, int n) {
#if SCALON_AVX2_CODE
  if (avx2) {
    taps_run_avx2(src, K, ntaps, dst, n);
    return;
  }
#else
  (void)avx2;
#endif
  taps_run_portable(src, K, ntaps, dst, n);
}

static void vertical_rows(bool avx2, const float *const *rows, const double *K,
                          std::size_t ntaps, int nb, float *const *dst, int w) {
#if SCALON_AVX2_CODE
  if (avx2) {
    vertical_rows_avx2(rows, K, ntaps, nb, dst, w);
    return;
  }
#else
  (void)avx2;
#endif
  vertical_rows_portable(rows, K, ntaps, nb, dst, 0, w);
}

// The zero-weight taps after the central ones for an accumulator of -0, as
// in convolve_pass: positions p - e - 1, p - e - 2, ... down to p - r, at
// most 2*len of them (they then have read every sample of the line), and
// only while acc is still -0. sample(pos) reads the line through mirror().
template <typename Sample>
static float zero_tail(float acc, long long p, int r, int e, int len, Sample sample) {
  const long long line_end = -static_cast<long long>(e) - 2LL * len;
  const long long last = line_end > -static_cast<long long>(r) ? line_end : -r;
  for (long long i = -static_cast<long long>(e) - 1; i >= last && std::signbit(acc); --i)
    acc = static_cast<float>(static_cast<double>(acc) + static_cast<double>(sample(p + i)) * 0.0);
  return acc;
}

static int sampled_kernel_fast(const float *in, float *out, int w, int h, float sigma, int k,
                               bool avx2) {
  int r = 0;
  std::size_t n = 0;
  if (sampled_kernel_checks(sigma, k, w, h, &r, &n)) return -1;
  // No weights: every sum is empty, every sample +0.
  if (r < 0) {
    std::memset(out, 0, n * sizeof(float));
    return 0;
  }
  if (any_nonfinite(in, n)) return sampled_kernel_plain(in, out, w, h, sigma, k);

  constexpr int kBand = 4;  // scratch rows computed together
  const int e = nonzero_radius(sigma, r);
  const std::size_t taps = 2 * static_cast<std::size_t>(e) + 1;
  const std::size_t ws = static_cast<std::size_t>(w);
  const std::size_t row_len = ws + 2 * static_cast<std::size_t>(e);
  // The source rows of a band of scratch rows y0 .. y0 + nb - 1 lie in
  // [y0 - e, y0 + nb - 1 + e] clipped to the plane (the boundary rule maps
  // every position into that range), so a ring of taps + kBand - 1 rows
  // holds them, row j in slot j % nring. Ring rows are 64 bytes times an odd
  // number apart, so that the rows read at the same column fall into
  // different sets of the first-level cache (the rows of a plane 1024 or
  // 4096 samples wide would all meet in one).
  const std::size_t nring = taps + kBand - 1 < static_cast<std::size_t>(h)
                                ? taps + kBand - 1
                                : static_cast<std::size_t>(h);
  std::size_t ring_stride = (ws + 15) / 16 * 16;
  if ((ring_stride / 16) % 2 == 0) ring_stride += 16;
  // A ring row is taken before the output row of the same index is written,
  // so a call in place reads its source rows from the ring; but the
  // zero-weight tail reads rows beyond the ring, and a call in place that
  // has one reads a copy of the input (one sample stands in otherwise).
  const bool copy_input = r > e && planes_overlap(in, out, n);
  ScratchBlock kernel_block(taps * sizeof(float));
  ScratchBlock weights_block(taps * sizeof(double));
  ScratchBlock pointers_block((taps + kBand) * sizeof(const void *));
  ScratchBlock ring_block(mul_size(nring * sizeof(float), ring_stride));
  ScratchBlock scratch_block(mul_size(kBand * sizeof(float), ws));
  ScratchBlock row_block(row_len * sizeof(double));
  ScratchBlock copy_block((copy_input ? n : 1) * sizeof(float));
  float *Kc = kernel_block.f();
  double *Kd = static_cast<double *>(weights_block.p);
  void *pointers = pointers_block.p;
  float *ring = ring_block.f();
  float *scratch = scratch_block.f();
  double *row = static_cast<double *>(row_block.p);
  if (!Kc || !Kd || !pointers || !ring || !scratch || !row || !copy_block.p) {
    refuse("scalon_sampled_kernel", "out of memory");
    return -1;
  }
  central_kernel(sigma, e, Kc);
  for (std::size_t t = 0; t < taps; ++t) Kd[t] = Kc[t];
  const float *src = in;
  if (copy_input) {
    std::memcpy(copy_block.p, in, n * sizeof(float));
    src = copy_block.f();
  }
  auto ring_row = [&](int j) {
    return ring + static_cast<std::size_t>(j) % nring * ring_stride;
  };
  int next_row = 0;  // the first source row not yet in the ring
  // The same block holds the source rows of the vertical pass, then the
  // tap positions of the horizontal pass.
  const float **src_rows = static_cast<const float **>(pointers);
  const double **tap_rows = static_cast<const double **>(pointers);
  float *band[kBand];
  for (int b = 0; b < kBand; ++b) band[b] = scratch + static_cast<std::size_t>(b) * ws;
  row += e;  // the scratch row widened: row[-e .. w + e), the samples at [0, w)
  for (int y0 = 0; y0 < h; y0 += h - y0 < kBand ? h - y0 : kBand) {
    const int nb = h - y0 < kBand ? h - y0 : kBand;
    // Vertical pass, scratch rows y0 .. y0 + nb - 1: tap t of row y reads
    // source row y + e - t.
    const long long last_row = static_cast<long long>(y0) + nb - 1 + e;
    for (; next_row < h && next_row <= last_row; ++next_row)
      std::memcpy(ring_row(next_row), src + static_cast<std::size_t>(next_row) * ws,
                  ws * sizeof(float));
    for (std::size_t i = 0; i < taps + static_cast<std::size_t>(nb) - 1; ++i)
      src_rows[i] = ring_row(mirror(last_row - static_cast<long long>(i), h));
    vertical_rows(avx2, src_rows, Kd, taps, nb, band, w);
    for (int b = 0; b < nb; ++b) {
      const int y = y0 + b;
      float *srow = band[b];
      if (r > e && any_negative_zero(srow, ws)) {
        for (int x = 0; x < w; ++x)
          if (float_bits(srow[x]) == 0x80000000u)
            srow[x] = zero_tail(srow[x], y, r, e, h, [&](long long pos) {
              return src[static_cast<std::size_t>(mirror(pos, h)) * ws + x];
            });
      }
      // The row in doubles, with its margins through the boundary rule.
      for (int x = 0; x < w; ++x) row[x] = srow[x];
      for (long long j = 1; j <= e; ++j) {
        row[-j] = row[mirror(-j, w)];
        row[w - 1 + j] = row[mirror(w - 1 + j, w)];
      }
      // Horizontal pass: tap t reads position x + e - t.
      float *orow = out + static_cast<std::size_t>(y) * ws;
      if (!any_nonfinite(srow, ws)) {
        for (std::size_t t = 0; t < taps; ++t) tap_rows[t] = row + e - static_cast<long long>(t);
        taps_run(avx2, tap_rows, Kd, taps, orow, w);
        if (r > e && any_negative_zero(orow, ws)) {
          for (int x = 0; x < w; ++x)
            if (float_bits(orow[x]) == 0x80000000u)
              orow[x] = zero_tail(orow[x], x, r, e, w,
                                  [&](long long pos) { return srow[mirror(pos, w)]; });
        }
      } else {
        for (int x = 0; x < w; ++x) {
          float acc = 0.0f;
          for (long long l = 0; l <= 2LL * r; ++l) {
            const long long i = l - r;
            const float kl = (i >= -e && i <= e) ? Kc[i + e] : 0.0f;
            acc = static_cast<float>(static_cast<double>(acc) +
                                     static_cast<double>(srow[mirror(x + r - l, w)]) * kl);
          }
          orow[x] = acc;
        }
      }
    }
  }
  return 0;
}

int scalon_sampled_kernel_path(const float *in, float *out, int w, int h, float sigma, int k,
                               scalon_path path) {
  if (!path_runs(path, "scalon_sampled_kernel")) return -1;
  if (path == scalon_path_plain) return sampled_kernel_plain(in, out, w, h, sigma, k);
  return sampled_kernel_fast(in, out, w, h, sigma, k, path == scalon_path_avx2);
}

int scalon_sampled_kernel(const float *in, float *out, int w, int h, float sigma, int k) {
  return scalon_sampled_kernel_path(in, out, w, h, sigma, k, scalon_path_best());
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

// The reference Laplacian step: a padded copy of the plane, then both
// stencils at every sample.
static int laplacian_plain(const float *u, float *lap, int w, int h,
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

// The reference: n steps, each a Laplacian plane from a padded copy and then
// the update of every sample.
static int lindeberg_plain(const float *in, float *out, int w, int h, float sigma,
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
    if (laplacian_plain(out, L, w, h, gamma)) return -1;
    for (std::size_t i = 0; i < n; ++i)
      out[i] = static_cast<float>(static_cast<double>(out[i]) +
                                  static_cast<double>(dt) * static_cast<double>(L[i]));
  }
  // 7. The holder releases the Laplacian plane.
  return 0;
}

// ---------------------------------------------------------------------------
// Lindeberg discrete scale-space: fast loops.
//
// Every sample of every step is computed from the same nine neighbours, with
// the same sums in the same order and the same roundings as in
// laplacian_plain and lindeberg_plain. What changes is the layout:
// - No padded plane and no Laplacian plane. A sweep keeps copies of the
//   unmodified rows above, at and below the current one, each widened by one
//   sample on both sides through the boundary rule, and writes the updated
//   row straight into the plane: the Laplacian and the update are one loop.
// - Several steps share one sweep (a wavefront): step k works on row
//   y - (k - 1) while step 1 works on row y, each step reading the rows the
//   step before it has just produced, kept in three-row rings. The plane is
//   read and written once per group of steps instead of once per step, and
//   the rings stay in cache. Ring rows hold their float samples as doubles,
//   converted once when the row is stored instead of at each of the nine
//   reads.
// - Neighbouring samples of a row run side by side (AVX2: four doubles per
//   instruction), one lane per sample.
// A plane holding a NaN takes the plain loops (the payload of a NaN result
// then follows the plain code); every other plane, infinities included,
// takes the fast loops.

// Steps per sweep. The step count is always a multiple of 4.
constexpr int kLindebergSweepSteps = 4;

// Doubles per ring row of a plane w samples wide (w + 2 of them used).
// Consecutive rows start 320 bytes apart modulo 4096, so that the row a
// step stores and the rows it loads do not meet at the same offset within
// a page, which would make the loads wait for the stores.
static std::size_t lindeberg_ring_stride(int w) {
  const std::size_t bytes = (static_cast<std::size_t>(w) + 2) * sizeof(double);
  return ((bytes + 4095) / 4096 * 4096 + 320) / sizeof(double);
}

struct LindebergCoefs {
  double g;            // gamma
  double one_minus_g;  // 1 - gamma
  double dt;           // time step
};

// One row of one step. above, row and below point at x = 0 of rows of the
// previous level, held as doubles (each a float, converted once when the row
// was stored) whose entries -1 and w hold the mirrored neighbours. dst gets
// the Laplacian (kUpdate false) or the updated samples float(u + dt * L)
// (kUpdate true).
template <bool kUpdate>
static void lindeberg_row_portable(const double *above, const double *row, const double *below,
                                   float *dst, int w, const LindebergCoefs &c) {
  for (int x = 0; x < w; ++x) {
    const double c4 = 4.0 * row[x];
    const float f5 = static_cast<float>(((above[x] + below[x]) + row[x + 1]) + row[x - 1] - c4);
    const float fx = static_cast<float>(
        0.5 * (((((above[x + 1] + below[x + 1]) + below[x - 1]) + above[x - 1]) - c4)));
    const float lap = static_cast<float>(c.g * f5 + c.one_minus_g * fx);
    if (kUpdate)
      dst[x] = static_cast<float>(row[x] + c.dt * static_cast<double>(lap));
    else
      dst[x] = lap;
  }
}

#if SCALON_AVX2_CODE
__attribute__((target("avx2"))) static inline void store4(float *p, __m128 v) {
  _mm_storeu_ps(p, v);
}
__attribute__((target("avx2"))) static inline void store4(double *p, __m128 v) {
  _mm256_storeu_pd(p, _mm256_cvtps_pd(v));
}

struct LindebergCoefs4 {
  __m256d g, one_minus_g, dt, four, half;
};

// Four samples of one row of one step, as in lindeberg_row_portable.
template <bool kUpdate>
__attribute__((target("avx2"))) static inline __m128 lindeberg4_avx2(const double *above,
                                                                      const double *row,
                                                                      const double *below,
                                                                      const LindebergCoefs4 &c) {
  const __m256d centre = _mm256_loadu_pd(row);
  const __m256d c4 = _mm256_mul_pd(c.four, centre);
  // Five-point value: (((above + below) + right) + left) - 4 c.
  __m256d s = _mm256_add_pd(_mm256_loadu_pd(above), _mm256_loadu_pd(below));
  s = _mm256_add_pd(s, _mm256_loadu_pd(row + 1));
  s = _mm256_add_pd(s, _mm256_loadu_pd(row - 1));
  const __m256d f5 = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_sub_pd(s, c4)));
  // Diagonal value: 0.5 ((((above right + below right) + below left)
  // + above left) - 4 c).
  __m256d d = _mm256_add_pd(_mm256_loadu_pd(above + 1), _mm256_loadu_pd(below + 1));
  d = _mm256_add_pd(d, _mm256_loadu_pd(below - 1));
  d = _mm256_add_pd(d, _mm256_loadu_pd(above - 1));
  const __m256d fx =
      _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_mul_pd(c.half, _mm256_sub_pd(d, c4))));
  const __m128 lap =
      _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(c.g, f5), _mm256_mul_pd(c.one_minus_g, fx)));
  if (!kUpdate) return lap;
  return _mm256_cvtpd_ps(_mm256_add_pd(centre, _mm256_mul_pd(c.dt, _mm256_cvtps_pd(lap))));
}

// lindeberg_row_portable with AVX2, eight samples at a time (two groups of
// four side by side, so that the long chains of conversions overlap), then
// four, then one; dst holds the floats as floats (a plane) or as doubles (a
// ring row).
template <bool kUpdate, typename Out>
__attribute__((target("avx2"))) static void lindeberg_row_avx2(const double *above,
                                                               const double *row,
                                                               const double *below, Out *dst,
                                                               int w, const LindebergCoefs &c) {
  const LindebergCoefs4 c4 = {_mm256_set1_pd(c.g), _mm256_set1_pd(c.one_minus_g),
                              _mm256_set1_pd(c.dt), _mm256_set1_pd(4.0), _mm256_set1_pd(0.5)};
  int x = 0;
  for (; w - x >= 8; x += 8) {
    const __m128 v0 = lindeberg4_avx2<kUpdate>(above + x, row + x, below + x, c4);
    const __m128 v1 = lindeberg4_avx2<kUpdate>(above + x + 4, row + x + 4, below + x + 4, c4);
    store4(dst + x, v0);
    store4(dst + x + 4, v1);
  }
  for (; w - x >= 4; x += 4)
    store4(dst + x, lindeberg4_avx2<kUpdate>(above + x, row + x, below + x, c4));
  for (; x < w; ++x) {
    float last;
    lindeberg_row_portable<kUpdate>(above + x, row + x, below + x, &last, 1, c);
    dst[x] = last;
  }
}
#endif

template <bool kUpdate>
static void lindeberg_row(bool avx2, const double *above, const double *row, const double *below,
                          float *dst, int w, const LindebergCoefs &c) {
#if SCALON_AVX2_CODE
  if (avx2) {
    lindeberg_row_avx2<kUpdate>(above, row, below, dst, w, c);
    return;
  }
#else
  (void)avx2;
#endif
  lindeberg_row_portable<kUpdate>(above, row, below, dst, w, c);
}

// The same into a ring row of doubles. The portable loop stores floats,
// which are widened afterwards: GCC 12 at -O3 has been seen to store the
// unrounded sum where a vectorised loop ends in double(float(sum)).
template <bool kUpdate>
static void lindeberg_row(bool avx2, const double *above, const double *row, const double *below,
                          double *dst, float *tmp, int w, const LindebergCoefs &c) {
#if SCALON_AVX2_CODE
  if (avx2) {
    lindeberg_row_avx2<kUpdate>(above, row, below, dst, w, c);
    return;
  }
#else
  (void)avx2;
#endif
  lindeberg_row_portable<kUpdate>(above, row, below, tmp, w, c);
  for (int x = 0; x < w; ++x) dst[x] = tmp[x];
}

// A sweep of `levels` steps (kUpdate) or one Laplacian evaluation (levels 1,
// kUpdate false) from src into dst, which may be the same plane: a row of
// dst is written only after the rows of src it depends on have been copied.
// ring holds 3 * levels rows of w + 2 doubles: level 0 keeps copies of the
// source rows, level k the rows after step k, row y of a level in slot y % 3;
// tmp holds w floats.
// In sweep t, step k computes its row y = t - (k - 1) from rows y - 1, y and
// y + 1 of level k - 1 (the boundary rule: row -1 reads row 0, row h reads
// row h - 1), all of which exist by then; the last step writes into dst.
template <bool kUpdate>
static void lindeberg_sweep(bool avx2, const float *src, float *dst, int w, int h, int levels,
                            double *ring, float *tmp, const LindebergCoefs &c) {
  const std::size_t ws = static_cast<std::size_t>(w);
  const std::size_t pw = lindeberg_ring_stride(w);
  auto slot = [&](int level, int y) {
    return ring + (static_cast<std::size_t>(level) * 3 + static_cast<std::size_t>(y % 3)) * pw + 1;
  };
  // Column -1 reads column 0, column w reads column w - 1.
  auto widen = [&](double *b) {
    b[-1] = b[0];
    b[w] = b[w - 1];
  };
  auto load = [&](int y) {
    double *b = slot(0, y);
    const float *s = src + static_cast<std::size_t>(y) * ws;
    for (int x = 0; x < w; ++x) b[x] = s[x];
    widen(b);
  };
  load(0);
  for (long long t = 0; t < static_cast<long long>(h) + levels - 1; ++t) {
    if (t + 1 < h) load(static_cast<int>(t + 1));
    for (int k = 1; k <= levels; ++k) {
      if (t - (k - 1) < 0 || t - (k - 1) >= h) continue;
      const int y = static_cast<int>(t - (k - 1));
      const double *above = slot(k - 1, y > 0 ? y - 1 : 0);
      const double *row = slot(k - 1, y);
      const double *below = slot(k - 1, y + 1 < h ? y + 1 : h - 1);
      if (k == levels) {
        lindeberg_row<kUpdate>(avx2, above, row, below, dst + static_cast<std::size_t>(y) * ws,
                               w, c);
      } else {
        double *next = slot(k, y);
        lindeberg_row<kUpdate>(avx2, above, row, below, next, tmp, w, c);
        widen(next);
      }
    }
  }
}

static bool gamma_in_range(float gamma) {
  if ((0 <= gamma) && (gamma <= 1)) return true;
  check_failed("(0 <= gamma)&&( gamma <= 1)", "compute_laplacian_scheme");
  return false;
}

static int laplacian_fast(const float *u, float *lap, int w, int h, float gamma, bool avx2) {
  if (!gamma_in_range(gamma)) return -1;
  const std::size_t n = scalon_plane_samples(w, h);
  if (n == 0 || mul_size(lindeberg_ring_stride(w), 3 * sizeof(double)) == 0) {
    refuse("compute_laplacian_scheme", "plane size out of range");
    return -1;
  }
  if (any_nan(u, n)) return laplacian_plain(u, lap, w, h, gamma);
  ScratchBlock ring_block(3 * lindeberg_ring_stride(w) * sizeof(double));
  if (!ring_block.p) {
    refuse("compute_laplacian_scheme", "out of memory");
    return -1;
  }
  const LindebergCoefs c = {gamma, 1.0 - static_cast<double>(gamma), 0.0};
  // A single level writes straight into lap and needs no row of floats.
  lindeberg_sweep<false>(avx2, u, lap, w, h, 1, static_cast<double *>(ring_block.p), nullptr, c);
  return 0;
}

static int lindeberg_fast(const float *in, float *out, int w, int h, float sigma, float gamma,
                          bool avx2) {
  const std::size_t n = scalon_plane_samples(w, h);
  if (n == 0) {
    refuse("scalon_lindeberg", "plane size out of range");
    return -1;
  }
  if (any_nan(in, n)) return lindeberg_plain(in, out, w, h, sigma, gamma);
  int steps = 0;
  float dt = 0.0f;
  if (scalon_lindeberg_steps(sigma, gamma, &steps, &dt)) return -1;
  if (out != in) std::memmove(out, in, n * sizeof(float));
  if (steps <= 0) return 0;
  if (!gamma_in_range(gamma)) return -1;
  const std::size_t ring_rows = 3 * static_cast<std::size_t>(kLindebergSweepSteps);
  ScratchBlock ring_block(mul_size(ring_rows * sizeof(double), lindeberg_ring_stride(w)));
  ScratchBlock tmp_block(static_cast<std::size_t>(w) * sizeof(float));
  if (!ring_block.p || !tmp_block.p) {
    refuse("scalon_lindeberg", "out of memory");
    return -1;
  }
  const LindebergCoefs c = {gamma, 1.0 - static_cast<double>(gamma), dt};
  for (int s = 0; s < steps; s += kLindebergSweepSteps) {
    const int levels = steps - s < kLindebergSweepSteps ? steps - s : kLindebergSweepSteps;
    lindeberg_sweep<true>(avx2, out, out, w, h, levels, static_cast<double *>(ring_block.p),
                          tmp_block.f(), c);
  }
  return 0;
}

int compute_laplacian_scheme_path(const float *u, float *lap, int w, int h, float gamma,
                                  scalon_path path) {
  if (!path_runs(path, "compute_laplacian_scheme")) return -1;
  if (path == scalon_path_plain) return laplacian_plain(u, lap, w, h, gamma);
  return laplacian_fast(u, lap, w, h, gamma, path == scalon_path_avx2);
}

int compute_laplacian_scheme(const float *u, float *lap, int w, int h, float gamma) {
  return compute_laplacian_scheme_path(u, lap, w, h, gamma, scalon_path_best());
}

int scalon_lindeberg_path(const float *in, float *out, int w, int h, float sigma, float gamma,
                          scalon_path path) {
  if (!path_runs(path, "scalon_lindeberg")) return -1;
  if (path == scalon_path_plain) return lindeberg_plain(in, out, w, h, sigma, gamma);
  return lindeberg_fast(in, out, w, h, sigma, gamma, path == scalon_path_avx2);
}

int scalon_lindeberg(const float *in, float *out, int w, int h, float sigma, float gamma) {
  return scalon_lindeberg_path(in, out, w, h, sigma, gamma, scalon_path_best());
}
