// One row of one Lindeberg step in scalar C++, shared by the portable set
// and the tails of the AVX2 set: the same nine neighbours, sums in the same
// order and the same roundings as the reference's Laplacian and update.
#ifndef SCALON_SMOOTHING_FAST_LINDEBERG_ROW_H
#define SCALON_SMOOTHING_FAST_LINDEBERG_ROW_H

#include "smoothing/fast/kernels.h"

template <bool kUpdate>
inline void scalon_lindeberg_row_scalar(const double *above, const double *row,
                                        const double *below, float *dst, int w,
                                        const scalon_lindeberg_coefs &c) {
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

#endif
