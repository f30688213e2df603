// What the two transform methods share: the FFTW plan run once, and the
// constant, the exponent c and the transfer function of the Gaussian.
#ifndef SCALON_SMOOTHING_TRANSFORM_H
#define SCALON_SMOOTHING_TRANSFORM_H

#include <fftw3.h>

// Executes a plan, then destroys it and drops FFTW's accumulated planning
// state, so that no plan outlives the transform that made it. Returns false
// when the planner gave no plan.
bool scalon_run_plan_once(fftwf_plan plan);

#endif
