// The transforms of the DCT and DFT methods as passes over bands, and the
// Lindeberg steps in blocks: the pieces from which an image too large for
// one machine is smoothed on many, with the bits of the whole-plane call.
//
// A 2-D transform of a w x h plane (h rows of w samples) is, in the
// library's FFTW plans, a pass of 1-D transforms over the rows followed by
// a pass over the columns (the complex-to-real inverse runs its column
// pass first). Each pass is a set of independent 1-D transforms, so a band
// of whole rows, or of whole columns, can be transformed on its own, on any
// machine, and give exactly the samples the whole plane's plan gives there,
// provided FFTW solves the band by the algorithm it chose for the whole:
// scalon_passes_split says whether it does for a plane size and band
// width, and every pass call checks it again for its own band (FFTW's
// planner on another machine may decide otherwise) and refuses a band
// solved otherwise (scalon_no_plan) rather than give other bits.
//
// Bands: a band holds `rows` whole rows (row passes) or `columns` whole
// columns (column passes) of the plane, row-major and contiguous; bands
// start at multiples of 8 rows or columns of the plane (SIMD codelets pair
// neighbouring transforms, and must pair the same ones), the last band
// holding what is left. Arrays need no particular alignment.
// - DCT, forward and inverse: real samples both ways; a row band is
//   rows x w floats, a column band h x columns floats.
// - DFT forward: a row band of rows x w real samples gives rows x (w/2 + 1)
//   complex values (interleaved re, im floats); the column pass runs over
//   the w/2 + 1 complex columns of the spectrum, a band h x columns complex.
// - DFT inverse: the column pass first (complex, backward), then the row
//   pass from rows x (w/2 + 1) complex values to rows x w real samples.
// The DCT method is then: forward rows; forward columns and
// scalon_dct_weight_columns; inverse rows; inverse columns. The DFT method:
// forward rows; forward columns, scalon_dft_weight_columns and inverse
// columns; inverse rows. Between a row pass and a column pass the plane
// changes hands (a transpose of the band layout).
//
// Every call returns 0, or -1 refused as the calls with options of
// lib_scalon.h report (opt may be null: a line on standard error). They may
// run in several threads at once; their FFTW planning takes the library's
// FFTW lock, their execution runs outside it.
#ifndef SCALON_PASSES_H
#define SCALON_PASSES_H

#include <scalon/lib_scalon.h>

// The four transforms of the methods.
enum scalon_pass_kind {
  scalon_pass_dct_forward = 0,  // DCT-II (FFTW's REDFT10) along rows and columns
  scalon_pass_dct_inverse = 1,  // DCT-III (REDFT01)
  scalon_pass_dft_forward = 2,  // real to complex
  scalon_pass_dft_inverse = 3   // complex to real
};

// Whether transform t of a w x h plane, cut into bands of `band` rows and
// of `band` columns (a positive multiple of 8; the last band of each pass
// shorter), gives the bits of the whole-plane call: *split is 1 when every
// band is solved as in the plane's own 2-D plan, 0 when not (the plane must
// then be transformed whole for those bits). Plans only (FFTW_ESTIMATE),
// on address space that is reserved and never touched: no memory of the
// plane's size is needed.
SCALON_API int scalon_passes_split(scalon_pass_kind t, int w, int h, int band, int *split,
                                   const scalon_options *opt);

// The row pass of transform t over a band of `rows` whole rows of a w x h
// plane (layouts above); in is not modified.
SCALON_API int scalon_pass_rows(scalon_pass_kind t, int w, int h, int rows, const float *in,
                                float *out, const scalon_options *opt);

// The column pass of transform t over a band of `columns` whole columns
// (DFT: complex columns of the spectrum); in is not modified, in == out
// allowed.
SCALON_API int scalon_pass_columns(scalon_pass_kind t, int w, int h, int columns,
                                   const float *in, float *out, const scalon_options *opt);

// The Gaussian's weights on a column band of the forward transform's
// coefficients, from column first_column of the plane on, with the
// normalisation of the whole-plane call: DCT, weighted = float(double(coef
// / float(4wh)) * exp(-c (fx^2 + fy^2))), c = sigma^2 pi^2 / 2; DFT, each
// part becomes float(exp(...)) * (part / float(wh)) at the signed
// frequencies, c = 2 sigma^2 pi^2 (see scalon_dct and scalon_dft). Refuses
// a NaN sigma and a band outside the plane. in == out allowed.
SCALON_API int scalon_dct_weight_columns(const float *coef, float *weighted, int w, int h,
                                         float sigma, int first_column, int columns,
                                         const scalon_options *opt);
SCALON_API int scalon_dft_weight_columns(const float *spectrum, float *filtered, int w, int h,
                                         float sigma, int first_column, int columns,
                                         const scalon_options *opt);

// `steps` explicit Euler steps of Lindeberg's scheme with time step dt on
// a w x h plane (its borders mirrored at every step), steps a multiple of 4
// (as scalon_lindeberg_steps gives): the same bits as that many of the
// steps of scalon_lindeberg, so that n steps in blocks of s (each block on
// a tile widened by s samples, the widening then cut off) give the bits of
// the whole call. in and out may be the same plane.
SCALON_API int scalon_lindeberg_run_steps(const float *in, float *out, int w, int h, int steps,
                                          float dt, float gamma, const scalon_options *opt);

#endif
