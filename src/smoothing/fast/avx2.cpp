// The fast forms' inner loops with AVX2 (see kernels.h). Compiled for AVX2
// function by function (target attribute), so the file needs no special
// flags; they use separate multiplies and adds, never fused ones: the
// target attribute names avx2 and not fma. On other targets the set is the
// portable one.
#include "smoothing/fast/kernels.h"

#include "smoothing/fast/lindeberg_row.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>

namespace {

// float(acc + s * k) on four samples, returned as doubles.
__attribute__((target("avx2"))) inline __m256d tap4(__m256d acc, __m256d s, __m256d k) {
  return _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(acc, _mm256_mul_pd(s, k))));
}

// The same through the split rounding (scalon_split_round), for samples in
// its range: a multiply and two subtractions instead of two conversions.
__attribute__((target("avx2"))) inline __m256d split_tap4(__m256d acc, __m256d s, __m256d k,
                                                          __m256d split) {
  const __m256d x = _mm256_add_pd(acc, _mm256_mul_pd(s, k));
  const __m256d p = _mm256_mul_pd(x, split);
  return _mm256_sub_pd(p, _mm256_sub_pd(p, x));
}

// One vertical tap on eight columns of one scratch row.
__attribute__((target("avx2"))) inline void vertical_tap8(__m256d &lo, __m256d &hi, __m256d s0,
                                                          __m256d s1, const double *k) {
  const __m256d kk = _mm256_broadcast_sd(k);
  lo = tap4(lo, s0, kk);
  hi = tap4(hi, s1, kk);
}

__attribute__((target("avx2"))) inline void split_tap8(__m256d &lo, __m256d &hi, __m256d s0,
                                                        __m256d s1, const double *k,
                                                        __m256d split) {
  const __m256d kk = _mm256_broadcast_sd(k);
  lo = split_tap4(lo, s0, kk, split);
  hi = split_tap4(hi, s1, kk, split);
}

__attribute__((target("avx2"))) inline void store4(float *p, __m128 v) { _mm_storeu_ps(p, v); }
__attribute__((target("avx2"))) inline void store4(double *p, __m128 v) {
  _mm256_storeu_pd(p, _mm256_cvtps_pd(v));
}

struct Coefs4 {
  __m256d g, one_minus_g, dt, four, half;
};

// Four samples of one row of one step, as in scalon_lindeberg_row_scalar.
template <bool kUpdate>
__attribute__((target("avx2"))) inline __m128 lindeberg4(const double *above, const double *row,
                                                         const double *below, const Coefs4 &c) {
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

// Eight samples at a time (two groups of four side by side, so that the
// long chains of conversions overlap), then four, then one; dst holds the
// floats as floats (a plane) or as doubles (a ring row).
template <bool kUpdate, typename Out>
__attribute__((target("avx2"))) void lindeberg_row(const double *above, const double *row,
                                                   const double *below, Out *dst, int w,
                                                   const scalon_lindeberg_coefs &c) {
  const Coefs4 c4 = {_mm256_set1_pd(c.g), _mm256_set1_pd(c.one_minus_g), _mm256_set1_pd(c.dt),
                     _mm256_set1_pd(4.0), _mm256_set1_pd(0.5)};
  int x = 0;
  for (; w - x >= 8; x += 8) {
    const __m128 v0 = lindeberg4<kUpdate>(above + x, row + x, below + x, c4);
    const __m128 v1 = lindeberg4<kUpdate>(above + x + 4, row + x + 4, below + x + 4, c4);
    store4(dst + x, v0);
    store4(dst + x + 4, v1);
  }
  for (; w - x >= 4; x += 4)
    store4(dst + x, lindeberg4<kUpdate>(above + x, row + x, below + x, c4));
  for (; x < w; ++x) {
    float last;
    scalon_lindeberg_row_scalar<kUpdate>(above + x, row + x, below + x, &last, 1, c);
    dst[x] = last;
  }
}

}  // namespace

namespace {

// kChains groups of four samples side by side over all the taps, from
// column x: the chains are independent, so the latency of one tap (add,
// then the two conversions) overlaps the others'.
template <int kChains>
__attribute__((target("avx2"))) inline void taps_block(const double *const *src, const double *K,
                                                       std::size_t ntaps, float *dst, int x) {
  __m256d a[kChains];
  for (int i = 0; i < kChains; ++i) a[i] = _mm256_setzero_pd();
  for (std::size_t t = 0; t < ntaps; ++t) {
    const __m256d k = _mm256_broadcast_sd(K + t);
    const double *s = src[t] + x;
    for (int i = 0; i < kChains; ++i) a[i] = tap4(a[i], _mm256_loadu_pd(s + 4 * i), k);
  }
  for (int i = 0; i < kChains; ++i) _mm_storeu_ps(dst + x + 4 * i, _mm256_cvtpd_ps(a[i]));
}

template <int kChains>
__attribute__((target("avx2"))) inline void split_taps_block(const double *const *src,
                                                             const double *K, std::size_t ntaps,
                                                             float *dst, int x) {
  const __m256d split = _mm256_set1_pd(536870913.0);
  __m256d a[kChains];
  for (int i = 0; i < kChains; ++i) a[i] = _mm256_setzero_pd();
  for (std::size_t t = 0; t < ntaps; ++t) {
    const __m256d k = _mm256_broadcast_sd(K + t);
    const double *s = src[t] + x;
    for (int i = 0; i < kChains; ++i) a[i] = split_tap4(a[i], _mm256_loadu_pd(s + 4 * i), k, split);
  }
  // Each accumulator holds a float: the conversion is exact.
  for (int i = 0; i < kChains; ++i) _mm_storeu_ps(dst + x + 4 * i, _mm256_cvtpd_ps(a[i]));
}

}  // namespace

// 48 samples at a time: the add and the two conversions of a tap take about
// 13 cycles one after the other and the conversions issue about one a
// cycle, so twelve chains keep them busy (eight leave a third of the cycles
// idle, sixteen gain nothing more). Then 16, 4 and one.
__attribute__((target("avx2"))) void scalon_avx2_kernels::taps_run(const double *const *src,
                                                                   const double *K,
                                                                   std::size_t ntaps, float *dst,
                                                                   int n) {
  int x = 0;
  for (; n - x >= 48; x += 48) taps_block<12>(src, K, ntaps, dst, x);
  for (; n - x >= 16; x += 16) taps_block<4>(src, K, ntaps, dst, x);
  for (; n - x >= 4; x += 4) taps_block<1>(src, K, ntaps, dst, x);
  for (; x < n; ++x) {
    float acc = 0.0f;
    for (std::size_t t = 0; t < ntaps; ++t)
      acc = static_cast<float>(static_cast<double>(acc) + src[t][x] * K[t]);
    dst[x] = acc;
  }
}

// Eight columns of the up to four scratch rows at a time (eight
// accumulators in registers), the last columns through the portable loop.
__attribute__((target("avx2"))) void scalon_avx2_kernels::vertical_rows(
    const float *const *rows, const double *K, std::size_t ntaps, int nb, float *const *dst,
    int x0, int w) {
  const std::size_t nrows = ntaps + static_cast<std::size_t>(nb) - 1;
  // Scratch row y0 + b takes rows[i] as its tap i - lead[b].
  std::size_t lead[4];
  for (int b = 0; b < 4; ++b) lead[b] = b < nb ? static_cast<std::size_t>(nb - 1 - b) : nrows;
  int x = x0;
  for (; w - x >= 8; x += 8) {
    __m256d a00 = _mm256_setzero_pd(), a01 = a00, a10 = a00, a11 = a00, a20 = a00, a21 = a00,
            a30 = a00, a31 = a00;
    for (std::size_t i = 0; i < nrows; ++i) {
      const __m256d s0 = _mm256_cvtps_pd(_mm_loadu_ps(rows[i] + x));
      const __m256d s1 = _mm256_cvtps_pd(_mm_loadu_ps(rows[i] + x + 4));
      if (i >= lead[0] && i - lead[0] < ntaps) vertical_tap8(a00, a01, s0, s1, K + (i - lead[0]));
      if (i >= lead[1] && i - lead[1] < ntaps) vertical_tap8(a10, a11, s0, s1, K + (i - lead[1]));
      if (i >= lead[2] && i - lead[2] < ntaps) vertical_tap8(a20, a21, s0, s1, K + (i - lead[2]));
      if (i >= lead[3] && i - lead[3] < ntaps) vertical_tap8(a30, a31, s0, s1, K + (i - lead[3]));
    }
    const __m256d lo[4] = {a00, a10, a20, a30}, hi[4] = {a01, a11, a21, a31};
    for (int b = 0; b < nb; ++b) {
      _mm_storeu_ps(dst[b] + x, _mm256_cvtpd_ps(lo[b]));
      _mm_storeu_ps(dst[b] + x + 4, _mm256_cvtpd_ps(hi[b]));
    }
  }
  if (x < w) scalon_portable_kernels::vertical_rows(rows, K, ntaps, nb, dst, x, w);
}

// 32 samples at a time: a tap through the split rounding is four dependent
// operations of about 4 cycles each, and eight chains keep the adders
// busy (twelve were slower at 7 and 13 taps, no faster at 61). Then 16, 4
// and one.
__attribute__((target("avx2"))) void scalon_avx2_kernels::taps_run_split(
    const double *const *src, const double *K, std::size_t ntaps, float *dst, int n) {
  int x = 0;
  for (; n - x >= 32; x += 32) split_taps_block<8>(src, K, ntaps, dst, x);
  for (; n - x >= 16; x += 16) split_taps_block<4>(src, K, ntaps, dst, x);
  for (; n - x >= 4; x += 4) split_taps_block<1>(src, K, ntaps, dst, x);
  for (; x < n; ++x) {
    double acc = 0.0;
    for (std::size_t t = 0; t < ntaps; ++t) acc = scalon_split_round(acc + src[t][x] * K[t]);
    dst[x] = static_cast<float>(acc);
  }
}

// As vertical_rows, with the split rounding.
__attribute__((target("avx2"))) void scalon_avx2_kernels::vertical_rows_split(
    const float *const *rows, const double *K, std::size_t ntaps, int nb, float *const *dst,
    int x0, int w) {
  const std::size_t nrows = ntaps + static_cast<std::size_t>(nb) - 1;
  const __m256d split = _mm256_set1_pd(536870913.0);
  std::size_t lead[4];
  for (int b = 0; b < 4; ++b) lead[b] = b < nb ? static_cast<std::size_t>(nb - 1 - b) : nrows;
  int x = x0;
  for (; w - x >= 8; x += 8) {
    __m256d a00 = _mm256_setzero_pd(), a01 = a00, a10 = a00, a11 = a00, a20 = a00, a21 = a00,
            a30 = a00, a31 = a00;
    for (std::size_t i = 0; i < nrows; ++i) {
      const __m256d s0 = _mm256_cvtps_pd(_mm_loadu_ps(rows[i] + x));
      const __m256d s1 = _mm256_cvtps_pd(_mm_loadu_ps(rows[i] + x + 4));
      if (i >= lead[0] && i - lead[0] < ntaps)
        split_tap8(a00, a01, s0, s1, K + (i - lead[0]), split);
      if (i >= lead[1] && i - lead[1] < ntaps)
        split_tap8(a10, a11, s0, s1, K + (i - lead[1]), split);
      if (i >= lead[2] && i - lead[2] < ntaps)
        split_tap8(a20, a21, s0, s1, K + (i - lead[2]), split);
      if (i >= lead[3] && i - lead[3] < ntaps)
        split_tap8(a30, a31, s0, s1, K + (i - lead[3]), split);
    }
    const __m256d lo[4] = {a00, a10, a20, a30}, hi[4] = {a01, a11, a21, a31};
    for (int b = 0; b < nb; ++b) {
      _mm_storeu_ps(dst[b] + x, _mm256_cvtpd_ps(lo[b]));
      _mm_storeu_ps(dst[b] + x + 4, _mm256_cvtpd_ps(hi[b]));
    }
  }
  if (x < w) scalon_portable_kernels::vertical_rows(rows, K, ntaps, nb, dst, x, w);
}

// Eight samples at a time: two conversions to double, and the three tests
// on the samples' bits (the split test as an unsigned comparison made
// signed by flipping the top bit).
__attribute__((target("avx2"))) unsigned scalon_avx2_kernels::widen_row(const float *src,
                                                                      double *dst, int n,
                                                                      std::uint32_t lo) {
  const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i exponent = _mm256_set1_epi32(0x7f800000);
  const __m256i vlo = _mm256_set1_epi32(static_cast<int>(lo));
  // b - lo <= high - lo, unsigned, as (b - lo) ^ sign <= (high - lo) ^ sign, signed.
  const __m256i span = _mm256_set1_epi32(static_cast<int>((kScalonSplitHigh - lo) ^ 0x80000000u));
  const __m256i zero = _mm256_setzero_si256();
  __m256i fail = zero, nonfinite = zero, negative_zero = zero;
  int x = 0;
  for (; n - x >= 8; x += 8) {
    const __m256 v = _mm256_loadu_ps(src + x);
    _mm256_storeu_pd(dst + x, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
    _mm256_storeu_pd(dst + x + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
    const __m256i b = _mm256_castps_si256(v);
    const __m256i off = _mm256_xor_si256(_mm256_sub_epi32(b, vlo), sign);
    const __m256i outside = _mm256_cmpgt_epi32(off, span);
    const __m256i is_zero = _mm256_cmpeq_epi32(b, zero);
    fail = _mm256_or_si256(fail, _mm256_andnot_si256(is_zero, outside));
    nonfinite = _mm256_or_si256(
        nonfinite, _mm256_cmpeq_epi32(_mm256_and_si256(b, exponent), exponent));
    negative_zero = _mm256_or_si256(negative_zero, _mm256_cmpeq_epi32(b, sign));
  }
  unsigned flags = (_mm256_testz_si256(fail, fail) ? 0u : kScalonRowNoSplit) |
                   (_mm256_testz_si256(nonfinite, nonfinite) ? 0u : kScalonRowNonFinite) |
                   (_mm256_testz_si256(negative_zero, negative_zero) ? 0u : kScalonRowNegativeZero);
  if (lo == 0) flags |= kScalonRowNoSplit;
  if (x == n) return flags;
  const int tail = x;
  for (; x < n; ++x) dst[x] = src[x];
  return flags | scalon_scan_row(src + tail, static_cast<std::size_t>(n - tail), lo);
}

__attribute__((target("avx2"))) void scalon_avx2_kernels::lindeberg_row(
    bool update, const double *above, const double *row, const double *below, float *dst, int w,
    const scalon_lindeberg_coefs &c) {
  if (update)
    ::lindeberg_row<true>(above, row, below, dst, w, c);
  else
    ::lindeberg_row<false>(above, row, below, dst, w, c);
}

__attribute__((target("avx2"))) void scalon_avx2_kernels::lindeberg_ring_row(
    bool update, const double *above, const double *row, const double *below, double *dst,
    float *, int w, const scalon_lindeberg_coefs &c) {
  if (update)
    ::lindeberg_row<true>(above, row, below, dst, w, c);
  else
    ::lindeberg_row<false>(above, row, below, dst, w, c);
}

#else

void scalon_avx2_kernels::taps_run(const double *const *src, const double *K, std::size_t ntaps,
                                   float *dst, int n) {
  scalon_portable_kernels::taps_run(src, K, ntaps, dst, n);
}
void scalon_avx2_kernels::vertical_rows(const float *const *rows, const double *K,
                                        std::size_t ntaps, int nb, float *const *dst, int x0,
                                        int w) {
  scalon_portable_kernels::vertical_rows(rows, K, ntaps, nb, dst, x0, w);
}
void scalon_avx2_kernels::taps_run_split(const double *const *src, const double *K,
                                         std::size_t ntaps, float *dst, int n) {
  scalon_portable_kernels::taps_run(src, K, ntaps, dst, n);
}
void scalon_avx2_kernels::vertical_rows_split(const float *const *rows, const double *K,
                                              std::size_t ntaps, int nb, float *const *dst,
                                              int x0, int w) {
  scalon_portable_kernels::vertical_rows(rows, K, ntaps, nb, dst, x0, w);
}
unsigned scalon_avx2_kernels::widen_row(const float *src, double *dst, int n, std::uint32_t lo) {
  return scalon_portable_kernels::widen_row(src, dst, n, lo);
}
void scalon_avx2_kernels::lindeberg_row(bool update, const double *above, const double *row,
                                        const double *below, float *dst, int w,
                                        const scalon_lindeberg_coefs &c) {
  scalon_portable_kernels::lindeberg_row(update, above, row, below, dst, w, c);
}
void scalon_avx2_kernels::lindeberg_ring_row(bool update, const double *above, const double *row,
                                             const double *below, double *dst, float *tmp, int w,
                                             const scalon_lindeberg_coefs &c) {
  scalon_portable_kernels::lindeberg_ring_row(update, above, row, below, dst, tmp, w, c);
}

#endif
