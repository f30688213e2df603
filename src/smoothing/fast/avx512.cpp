// The sampled kernel's split taps and the Lindeberg rows with AVX-512 (see
// kernels.h): the same lanes as the AVX2 loops, eight doubles to an
// instruction instead of four.
// A tap through the split rounding is four dependent operations (an add,
// a multiply and two subtractions, about 12 cycles), so the loops are
// bound by how many independent chains they keep in flight: twice the
// samples per chain is twice the samples a cycle, on processors that run
// 512-bit operations at full width. Compiled function by function for
// AVX-512 F (never FMA); the other loops of the set are the AVX2 ones. On
// other targets the set is the AVX2 one.
#include "smoothing/fast/kernels.h"

#include "smoothing/fast/lindeberg_row.h"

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

struct Coefs8 {
  __m512d g, one_minus_g, dt, four, half;
};

// Eight samples of one row of one Lindeberg step, as in
// scalon_lindeberg_row_scalar (and the AVX2 set's four).
template <bool kUpdate>
SCALON_AVX512 inline __m256 lindeberg8(const double *above, const double *row,
                                       const double *below, const Coefs8 &c) {
  const __m512d centre = _mm512_loadu_pd(row);
  const __m512d c4 = _mm512_mul_pd(c.four, centre);
  // Five-point value: (((above + below) + right) + left) - 4 c.
  __m512d s = _mm512_add_pd(_mm512_loadu_pd(above), _mm512_loadu_pd(below));
  s = _mm512_add_pd(s, _mm512_loadu_pd(row + 1));
  s = _mm512_add_pd(s, _mm512_loadu_pd(row - 1));
  const __m512d f5 = widen8(narrow8(_mm512_sub_pd(s, c4)));
  // Diagonal value: 0.5 ((((above right + below right) + below left)
  // + above left) - 4 c).
  __m512d d = _mm512_add_pd(_mm512_loadu_pd(above + 1), _mm512_loadu_pd(below + 1));
  d = _mm512_add_pd(d, _mm512_loadu_pd(below - 1));
  d = _mm512_add_pd(d, _mm512_loadu_pd(above - 1));
  const __m512d fx = widen8(narrow8(_mm512_mul_pd(c.half, _mm512_sub_pd(d, c4))));
  const __m256 lap =
      narrow8(_mm512_add_pd(_mm512_mul_pd(c.g, f5), _mm512_mul_pd(c.one_minus_g, fx)));
  if (!kUpdate) return lap;
  return narrow8(_mm512_add_pd(centre, _mm512_mul_pd(c.dt, widen8(lap))));
}

SCALON_AVX512 inline void store8(float *p, __m256 v) { _mm256_storeu_ps(p, v); }
SCALON_AVX512 inline void store8(double *p, __m256 v) { _mm512_storeu_pd(p, widen8(v)); }

// Sixteen samples at a time (two groups of eight side by side, so that the
// long chains of conversions overlap), then eight, then one; dst holds the
// floats as floats (a plane) or as doubles (a ring row).
template <bool kUpdate, typename Out>
SCALON_AVX512 void lindeberg_row(const double *above, const double *row, const double *below,
                                 Out *dst, int w, const scalon_lindeberg_coefs &c) {
  const Coefs8 c8 = {_mm512_set1_pd(c.g), _mm512_set1_pd(c.one_minus_g), _mm512_set1_pd(c.dt),
                     _mm512_set1_pd(4.0), _mm512_set1_pd(0.5)};
  int x = 0;
  for (; w - x >= 16; x += 16) {
    const __m256 v0 = lindeberg8<kUpdate>(above + x, row + x, below + x, c8);
    const __m256 v1 = lindeberg8<kUpdate>(above + x + 8, row + x + 8, below + x + 8, c8);
    store8(dst + x, v0);
    store8(dst + x + 8, v1);
  }
  for (; w - x >= 8; x += 8)
    store8(dst + x, lindeberg8<kUpdate>(above + x, row + x, below + x, c8));
  for (; x < w; ++x) {
    float last;
    scalon_lindeberg_row_scalar<kUpdate>(above + x, row + x, below + x, &last, 1, c);
    dst[x] = last;
  }
}

}  // namespace

SCALON_AVX512 void scalon_avx512_kernels::lindeberg_row(bool update, const double *above,
                                                        const double *row, const double *below,
                                                        float *dst, int w,
                                                        const scalon_lindeberg_coefs &c) {
  if (update)
    ::lindeberg_row<true>(above, row, below, dst, w, c);
  else
    ::lindeberg_row<false>(above, row, below, dst, w, c);
}

SCALON_AVX512 void scalon_avx512_kernels::lindeberg_ring_row(bool update, const double *above,
                                                             const double *row,
                                                             const double *below, double *dst,
                                                             float *, int w,
                                                             const scalon_lindeberg_coefs &c) {
  if (update)
    ::lindeberg_row<true>(above, row, below, dst, w, c);
  else
    ::lindeberg_row<false>(above, row, below, dst, w, c);
}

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

void scalon_avx512_kernels::lindeberg_row(bool update, const double *above, const double *row,
                                          const double *below, float *dst, int w,
                                          const scalon_lindeberg_coefs &c) {
  scalon_avx2_kernels::lindeberg_row(update, above, row, below, dst, w, c);
}
void scalon_avx512_kernels::lindeberg_ring_row(bool update, const double *above,
                                               const double *row, const double *below,
                                               double *dst, float *tmp, int w,
                                               const scalon_lindeberg_coefs &c) {
  scalon_avx2_kernels::lindeberg_ring_row(update, above, row, below, dst, tmp, w, c);
}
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
