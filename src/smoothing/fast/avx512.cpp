// The sampled kernel's split taps with AVX-512 (see kernels.h): the same
// lanes as the AVX2 loops, eight doubles to an instruction instead of four.
// A tap through the split rounding is four dependent operations (an add,
// a multiply and two subtractions, about 12 cycles), so the loops are
// bound by how many independent chains they keep in flight: twice the
// samples per chain is twice the samples a cycle, on processors that run
// 512-bit operations at full width. Compiled function by function for
// AVX-512 F (never FMA); the other loops of the set are the AVX2 ones. On
// other targets the set is the AVX2 one.
#include "smoothing/fast/kernels.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>

#define SCALON_AVX512 __attribute__((target("avx512f")))

namespace {

// The conversions between eight floats and eight doubles (GCC 12's plain
// forms of these intrinsics start from an undefined register, which its
// own warnings then flag; the zero-masked forms with every lane selected
// are the same instructions).
SCALON_AVX512 inline __m512d widen8(__m256 v) { return _mm512_maskz_cvtps_pd(0xff, v); }
SCALON_AVX512 inline __m256 narrow8(__m512d v) { return _mm512_maskz_cvtpd_ps(0xff, v); }

SCALON_AVX512 inline __m512d split_tap8(__m512d acc, __m512d s, __m512d k, __m512d split) {
  const __m512d x = _mm512_add_pd(acc, _mm512_mul_pd(s, k));
  const __m512d p = _mm512_mul_pd(x, split);
  return _mm512_sub_pd(p, _mm512_sub_pd(p, x));
}

template <int kChains>
SCALON_AVX512 inline void split_taps_block(const double *const *src, const double *K,
                                           std::size_t ntaps, float *dst, int x) {
  const __m512d split = _mm512_set1_pd(536870913.0);
  __m512d a[kChains];
  for (int i = 0; i < kChains; ++i) a[i] = _mm512_setzero_pd();
  for (std::size_t t = 0; t < ntaps; ++t) {
    const __m512d k = _mm512_set1_pd(K[t]);
    const double *s = src[t] + x;
    for (int i = 0; i < kChains; ++i) a[i] = split_tap8(a[i], _mm512_loadu_pd(s + 8 * i), k, split);
  }
  // Each accumulator holds a float: the conversion is exact.
  for (int i = 0; i < kChains; ++i) _mm256_storeu_ps(dst + x + 8 * i, narrow8(a[i]));
}

}  // namespace

// 128 samples at a time (sixteen chains of eight), then 32 and 8, then one at a
// time.
SCALON_AVX512 void scalon_avx512_kernels::taps_run_split(const double *const *src,
                                                         const double *K, std::size_t ntaps,
                                                         float *dst, int n) {
  int x = 0;
  for (; n - x >= 128; x += 128) split_taps_block<16>(src, K, ntaps, dst, x);
  for (; n - x >= 32; x += 32) split_taps_block<4>(src, K, ntaps, dst, x);
  for (; n - x >= 8; x += 8) split_taps_block<1>(src, K, ntaps, dst, x);
  for (; x < n; ++x) {
    double acc = 0.0;
    for (std::size_t t = 0; t < ntaps; ++t) acc = scalon_split_round(acc + src[t][x] * K[t]);
    dst[x] = static_cast<float>(acc);
  }
}

// Sixteen columns of the up to four scratch rows at a time (eight
// accumulators of eight), the last columns through the AVX2 loop.
SCALON_AVX512 void scalon_avx512_kernels::vertical_rows_split(const float *const *rows,
                                                              const double *K, std::size_t ntaps,
                                                              int nb, float *const *dst, int x0,
                                                              int w) {
  const std::size_t nrows = ntaps + static_cast<std::size_t>(nb) - 1;
  const __m512d split = _mm512_set1_pd(536870913.0);
  std::size_t lead[4];
  for (int b = 0; b < 4; ++b) lead[b] = b < nb ? static_cast<std::size_t>(nb - 1 - b) : nrows;
  int x = x0;
  for (; w - x >= 16; x += 16) {
    __m512d a00 = _mm512_setzero_pd(), a01 = a00, a10 = a00, a11 = a00, a20 = a00, a21 = a00,
            a30 = a00, a31 = a00;
    for (std::size_t i = 0; i < nrows; ++i) {
      const __m512d s0 = widen8(_mm256_loadu_ps(rows[i] + x));
      const __m512d s1 = widen8(_mm256_loadu_ps(rows[i] + x + 8));
      if (i >= lead[0] && i - lead[0] < ntaps) {
        const __m512d k = _mm512_set1_pd(K[i - lead[0]]);
        a00 = split_tap8(a00, s0, k, split);
        a01 = split_tap8(a01, s1, k, split);
      }
      if (i >= lead[1] && i - lead[1] < ntaps) {
        const __m512d k = _mm512_set1_pd(K[i - lead[1]]);
        a10 = split_tap8(a10, s0, k, split);
        a11 = split_tap8(a11, s1, k, split);
      }
      if (i >= lead[2] && i - lead[2] < ntaps) {
        const __m512d k = _mm512_set1_pd(K[i - lead[2]]);
        a20 = split_tap8(a20, s0, k, split);
        a21 = split_tap8(a21, s1, k, split);
      }
      if (i >= lead[3] && i - lead[3] < ntaps) {
        const __m512d k = _mm512_set1_pd(K[i - lead[3]]);
        a30 = split_tap8(a30, s0, k, split);
        a31 = split_tap8(a31, s1, k, split);
      }
    }
    const __m512d lo[4] = {a00, a10, a20, a30}, hi[4] = {a01, a11, a21, a31};
    for (int b = 0; b < nb; ++b) {
      _mm256_storeu_ps(dst[b] + x, narrow8(lo[b]));
      _mm256_storeu_ps(dst[b] + x + 8, narrow8(hi[b]));
    }
  }
  if (x < w) scalon_avx2_kernels::vertical_rows_split(rows, K, ntaps, nb, dst, x, w);
}

#else

void scalon_avx512_kernels::taps_run_split(const double *const *src, const double *K,
                                           std::size_t ntaps, float *dst, int n) {
  scalon_avx2_kernels::taps_run_split(src, K, ntaps, dst, n);
}
void scalon_avx512_kernels::vertical_rows_split(const float *const *rows, const double *K,
                                                std::size_t ntaps, int nb, float *const *dst,
                                                int x0, int w) {
  scalon_avx2_kernels::vertical_rows_split(rows, K, ntaps, nb, dst, x0, w);
}

#endif
