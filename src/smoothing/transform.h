// What the two transform methods share: one FFTW plan made and run under the
// library's FFTW lock, and the constant, the exponent c and the transfer
// function of the Gaussian (internal.h).
#ifndef SCALON_SMOOTHING_TRANSFORM_H
#define SCALON_SMOOTHING_TRANSFORM_H

#include "smoothing/fftw_guard.h"
#include "smoothing/internal.h"

#include <fftw3.h>

#include <cmath>
#include <cstddef>

// The arguments both transform methods refuse, in the order they check
// them: a NaN sigma (every weight, the mean's too, would be NaN), then a
// plane whose size is out of range. On success *n holds the sample count.
inline scalon_status scalon_transform_arguments(const char *function, int w, int h,
                                                float sigma, std::size_t *n,
                                                scalon_refusal *r) {
  if (std::isnan(sigma))
    return scalon_refuse(r, scalon_bad_sigma, function, "sigma is not a number");
  if (!scalon_plane_size(w, h, n))
    return scalon_refuse(r, scalon_bad_size, function, "plane size out of range");
  return scalon_ok;
}

// Which of the two transforms of a method is run, for the refusal's text.
enum scalon_transform_direction { scalon_forward, scalon_inverse };

// Under the library-wide FFTW lock: the memory reserve for a w x h plan,
// then plan() (which makes the plan, FFTW_ESTIMATE), its execution, its
// destruction and fftwf_cleanup (deferred to the last of them while other
// callers' threaded passes have plans alive, see fftw_guard.h), so that no
// plan outlives the transform that made it. The lock is released on
// return, so that the weighting between two transforms runs unlocked. Returns scalon_ok, or the refusal of `function` (fills r): no
// memory when the reserve was refused (nothing planned), no plan when the
// planner gave none.
template <class Planner>
scalon_status scalon_run_transform(scalon_refusal *r, const char *function,
                                   scalon_transform_direction direction, int w, int h,
                                   Planner plan) {
  scalon_fftw::Lock lock;
  if (!scalon_fftw::reserve_for_plan(w, h))
    return scalon_refuse_memory(r, function, scalon_fftw::plan_reserve_bytes(w, h));
  if (!scalon_fftw::run_plan_once(plan()))
    return scalon_refuse(r, scalon_no_plan, function,
                         direction == scalon_forward ? "no FFTW plan for the forward transform"
                                                     : "no FFTW plan for the inverse transform");
  return scalon_ok;
}

#endif
