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

// Time-step coefficients of a Lindeberg row.
struct scalon_lindeberg_coefs {
  double g;            // gamma
  double one_minus_g;  // 1 - gamma
  double dt;           // time step
};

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
  static void lindeberg_row(bool update, const double *above, const double *row,
                            const double *below, float *dst, int w,
                            const scalon_lindeberg_coefs &c);
  static void lindeberg_ring_row(bool update, const double *above, const double *row,
                                 const double *below, double *dst, float *tmp, int w,
                                 const scalon_lindeberg_coefs &c);
};

#endif
