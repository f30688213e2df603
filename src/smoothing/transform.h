// What the two transform methods share: one FFTW plan made and run under the
// library's FFTW lock, and the constant, the exponent c and the transfer
// function of the Gaussian (internal.h).
#ifndef SCALON_SMOOTHING_TRANSFORM_H
#define SCALON_SMOOTHING_TRANSFORM_H

#include "smoothing/fftw_guard.h"

#include <fftw3.h>

// How one transform went.
enum scalon_plan_outcome {
  scalon_plan_ran,        // planned, executed, destroyed, FFTW cleaned up
  scalon_plan_no_memory,  // the memory reserve was refused: nothing planned
  scalon_plan_none        // the planner gave no plan
};

// Under the library-wide FFTW lock: the memory reserve for a w x h plan,
// then plan() (which makes the plan, FFTW_ESTIMATE), its execution, its
// destruction and fftwf_cleanup, so that no plan outlives the transform
// that made it and no two threads are ever inside FFTW at once. The lock is
// released on return, so that the weighting between two transforms runs
// unlocked.
template <class Planner>
scalon_plan_outcome scalon_run_transform(int w, int h, Planner plan) {
  scalon_fftw::Lock lock;
  if (!scalon_fftw::reserve_for_plan(w, h)) return scalon_plan_no_memory;
  return scalon_fftw::run_plan_once(plan()) ? scalon_plan_ran : scalon_plan_none;
}

#endif
