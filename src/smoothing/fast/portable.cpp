// The fast forms' inner loops in standard C++ (see kernels.h).
#include "smoothing/fast/kernels.h"

#include "smoothing/fast/lindeberg_row.h"

#include <cfloat>
#include <cmath>
#include <cstring>

// Each accumulator is a float, so the rounding after every tap is in the
// type itself. (A loop nest that ends in double(float(sum)) keeps that
// rounding too: GCC 12.2 at -O2, -O3 and -O3 -mavx2 rounds there; an older
// note here that it did not could not be reproduced.)
void scalon_portable_kernels::taps_run(const double *const *src, const double *K,
                                       std::size_t ntaps, float *dst, int n) {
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

// The columns go in chunks that stay in the first-level cache; within a
// chunk each tap is one simple loop over the columns, accumulating in dst.
void scalon_portable_kernels::vertical_rows(const float *const *rows, const double *K,
                                            std::size_t ntaps, int nb, float *const *dst, int x0,
                                            int w) {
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

// The weights' least split sample (kernels.h): the smallest float lo with
// lo * min K >= FLT_MIN, taken one float above the rounded quotient so that
// the rounding of the division cannot put it below.
std::uint32_t scalon_split_low(const double *K, std::size_t ntaps) {
  if (ntaps == 0 || ntaps > (1u << 20)) return 0;
  double kmin = 2.0, sum = 0.0;
  for (std::size_t t = 0; t < ntaps; ++t) {
    if (!(K[t] > 0.0) || !(K[t] <= 1.0)) return 0;  // NaN fails too
    kmin = K[t] < kmin ? K[t] : kmin;
    sum += K[t];
  }
  if (!(sum <= 1.5)) return 0;
  const double q = static_cast<double>(FLT_MIN) / kmin;
  if (!(q < 0x1p99)) return 0;
  float lo = static_cast<float>(q);
  while (static_cast<double>(lo) <= q) lo = std::nextafter(lo, FLT_MAX);
  std::uint32_t b;
  std::memcpy(&b, &lo, sizeof b);
  return b;
}

// No faster loop in standard C++: the split loops are the plain ones, which
// give the same bits on every sample.
void scalon_portable_kernels::taps_run_split(const double *const *src, const double *K,
                                             std::size_t ntaps, float *dst, int n) {
  taps_run(src, K, ntaps, dst, n);
}
void scalon_portable_kernels::vertical_rows_split(const float *const *rows, const double *K,
                                                  std::size_t ntaps, int nb, float *const *dst,
                                                  int x0, int w) {
  vertical_rows(rows, K, ntaps, nb, dst, x0, w);
}

unsigned scalon_portable_kernels::widen_row(const float *src, double *dst, int n,
                                            std::uint32_t lo) {
  for (int x = 0; x < n; ++x) dst[x] = src[x];
  return scalon_scan_row(src, static_cast<std::size_t>(n), lo);
}

void scalon_portable_kernels::lindeberg_row(bool update, const double *above, const double *row,
                                            const double *below, float *dst, int w,
                                            const scalon_lindeberg_coefs &c) {
  if (update)
    scalon_lindeberg_row_scalar<true>(above, row, below, dst, w, c);
  else
    scalon_lindeberg_row_scalar<false>(above, row, below, dst, w, c);
}

// The row of floats, then widened: the same scalar loop serves the plane and
// the ring rows.
void scalon_portable_kernels::lindeberg_ring_row(bool update, const double *above,
                                                 const double *row, const double *below,
                                                 double *dst, float *tmp, int w,
                                                 const scalon_lindeberg_coefs &c) {
  lindeberg_row(update, above, row, below, tmp, w, c);
  for (int x = 0; x < w; ++x) dst[x] = tmp[x];
}
