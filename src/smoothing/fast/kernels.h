// The instruction-set-specific inner loops of the fast forms, one set per
// file (portable.cpp, avx2.cpp). The fast forms are templates over a kernel
// set; src/lib_scalon.cpp picks the set once, from the path.
//
// Every loop gives the same bits in every set: each lane is one sample,
// with that sample's operations in the order of the reference and rounded
// to float at the same points; multiplies and adds are never fused.
#ifndef SCALON_SMOOTHING_FAST_KERNELS_H
#define SCALON_SMOOTHING_FAST_KERNELS_H

#include <cstddef>
#include <cstdint>

// Time-step coefficients of a Lindeberg row.
struct scalon_lindeberg_coefs {
  double g;            // gamma
  double one_minus_g;  // 1 - gamma
  double dt;           // time step
};

// The split rounding: float(x) as a double, computed in double arithmetic
// (Veltkamp's split with 2^29 + 1 keeps the leading 24 bits of x, rounded
// to nearest, ties to even). It gives the bits of the plain conversion
// whenever x is 0 (of either sign) or |x| lies in [FLT_MIN, 2^102] (normal
// floats, so no subnormal rounding and no overflow); it does not for
// subnormal results or overflow to infinity, nor keep a NaN's payload. It costs a multiply and two
// subtractions where the conversion to float and back costs two
// conversions of longer latency.
inline double scalon_split_round(double x) {
  const double p = x * 536870913.0;
  return p - (p - x);
}

// Samples for which the split taps below give the bits of the plain ones:
// the taps of a run of weights K >= 0 (none 0) summing to at most 2 add
// products s * k >= 0 of samples s that are +0 or in [lo, 2^100], with lo
// at least FLT_MIN / min K; each rounded sum is then +0 or in
// [FLT_MIN, 2^102], where the split rounds as the conversion does.
// split_low gives the bits of the least such lo as a float, or 0 when the
// weights admit no split (a weight too small, or a sum above 2).
std::uint32_t scalon_split_low(const double *K, std::size_t ntaps);
constexpr std::uint32_t kScalonSplitHigh = 0x71800000u;  // bits of 2^100
// Whether the float of bits b lies in the split range [lo, 2^100] or is +0
// (lo the bits from scalon_split_low; any negative, -0, NaN or infinity
// fails).
inline bool scalon_split_ok(std::uint32_t b, std::uint32_t lo) {
  return b == 0 || (b - lo <= kScalonSplitHigh - lo);
}

// What widen_row and scan_row find in a row: a sample that fails
// scalon_split_ok (always set when lo is 0), an infinity or NaN, a -0.
constexpr unsigned kScalonRowNoSplit = 1u;
constexpr unsigned kScalonRowNonFinite = 2u;
constexpr unsigned kScalonRowNegativeZero = 4u;

// The flags of n samples (kScalonRow*).
inline unsigned scalon_scan_row(const float *src, std::size_t n, std::uint32_t lo) {
  std::uint32_t fail = 0, nonfinite = 0, negative_zero = 0;
  for (std::size_t x = 0; x < n; ++x) {
    std::uint32_t b;
    __builtin_memcpy(&b, src + x, sizeof b);
    fail |= !scalon_split_ok(b, lo);
    nonfinite |= (b & 0x7f800000u) == 0x7f800000u;
    negative_zero |= b == 0x80000000u;
  }
  return (fail || lo == 0 ? kScalonRowNoSplit : 0u) | (nonfinite ? kScalonRowNonFinite : 0u) |
         (negative_zero ? kScalonRowNegativeZero : 0u);
}

// The portable set, in standard C++ for any CPU. The AVX2 set below has
// the same members with the same contracts.
struct scalon_portable_kernels {
  // Horizontal taps: dst[x] for x in [0, n) is acc = +0, then for t = 0 ..
  // ntaps - 1 in order acc = float(double(acc) + src[t][x] * K[t]), where
  // src[t][x] is a float held in a double and K holds the float weights as
  // doubles.
  static void taps_run(const double *const *src, const double *K, std::size_t ntaps, float *dst,
                       int n);
  // Vertical taps for nb <= 4 consecutive scratch rows y0 .. y0 + nb - 1 at
  // once. rows[i], i = 0 .. ntaps + nb - 2, is the source row
  // y0 + nb - 1 + e - i (through the boundary rule); scratch row y0 + b takes
  // tap t from rows[i] with i = nb - 1 - b + t, so each source sample is
  // read once for up to four scratch rows. Columns x0 .. w - 1 are computed;
  // rows[i] and dst[b] point at column 0.
  static void vertical_rows(const float *const *rows, const double *K, std::size_t ntaps, int nb,
                            float *const *dst, int x0, int w);
  // The same two loops with the accumulator rounded by scalon_split_round:
  // the same bits as taps_run and vertical_rows when every sample read
  // passes scalon_split_ok for scalon_split_low(K, ntaps) != 0 (the caller
  // checks), anything otherwise.
  static void taps_run_split(const double *const *src, const double *K, std::size_t ntaps,
                             float *dst, int n);
  static void vertical_rows_split(const float *const *rows, const double *K, std::size_t ntaps,
                                  int nb, float *const *dst, int x0, int w);
  // dst[x] = src[x] as doubles for x in [0, n), and the flags of the
  // samples (scalon_scan_row), in one pass.
  static unsigned widen_row(const float *src, double *dst, int n, std::uint32_t lo);
  // One row of one Lindeberg step. above, row and below point at x = 0 of
  // rows held as doubles (each a float) whose entries -1 and w hold the
  // mirrored neighbours. dst gets the Laplacian (update false) or the
  // updated samples float(u + dt * L) (update true); the ring form stores
  // them widened to doubles, tmp holding w floats of scratch.
  static void lindeberg_row(bool update, const double *above, const double *row,
                            const double *below, float *dst, int w,
                            const scalon_lindeberg_coefs &c);
  static void lindeberg_ring_row(bool update, const double *above, const double *row,
                                 const double *below, double *dst, float *tmp, int w,
                                 const scalon_lindeberg_coefs &c);
};

// AVX2 (x86-64): four doubles per instruction, compiled function by
// function for AVX2 (never FMA) and chosen only where the CPU has it; on
// other targets these are the portable loops.
struct scalon_avx2_kernels {
  static void taps_run(const double *const *src, const double *K, std::size_t ntaps, float *dst,
                       int n);
  static void vertical_rows(const float *const *rows, const double *K, std::size_t ntaps, int nb,
                            float *const *dst, int x0, int w);
  static void taps_run_split(const double *const *src, const double *K, std::size_t ntaps,
                             float *dst, int n);
  static void vertical_rows_split(const float *const *rows, const double *K, std::size_t ntaps,
                                  int nb, float *const *dst, int x0, int w);
  static unsigned widen_row(const float *src, double *dst, int n, std::uint32_t lo);
  static void lindeberg_row(bool update, const double *above, const double *row,
                            const double *below, float *dst, int w,
                            const scalon_lindeberg_coefs &c);
  static void lindeberg_ring_row(bool update, const double *above, const double *row,
                                 const double *below, double *dst, float *tmp, int w,
                                 const scalon_lindeberg_coefs &c);
};

// AVX-512 (x86-64): the split taps and the Lindeberg rows eight doubles to
// an instruction (avx512.cpp), chosen only where the CPU has AVX-512 F;
// every other loop, and on other targets every loop, is the AVX2 set's.
struct scalon_avx512_kernels {
  static void taps_run(const double *const *src, const double *K, std::size_t ntaps, float *dst,
                       int n) {
    scalon_avx2_kernels::taps_run(src, K, ntaps, dst, n);
  }
  static void vertical_rows(const float *const *rows, const double *K, std::size_t ntaps, int nb,
                            float *const *dst, int x0, int w) {
    scalon_avx2_kernels::vertical_rows(rows, K, ntaps, nb, dst, x0, w);
  }
  static void taps_run_split(const double *const *src, const double *K, std::size_t ntaps,
                             float *dst, int n);
  static void vertical_rows_split(const float *const *rows, const double *K, std::size_t ntaps,
                                  int nb, float *const *dst, int x0, int w);
  static unsigned widen_row(const float *src, double *dst, int n, std::uint32_t lo) {
    return scalon_avx2_kernels::widen_row(src, dst, n, lo);
  }
  static void lindeberg_row(bool update, const double *above, const double *row,
                            const double *below, float *dst, int w,
                            const scalon_lindeberg_coefs &c);
  static void lindeberg_ring_row(bool update, const double *above, const double *row,
                                 const double *below, double *dst, float *tmp, int w,
                                 const scalon_lindeberg_coefs &c);
};

#endif
