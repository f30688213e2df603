// Gaussian smoothing of single-precision image planes by four methods.
//
// Image plane: a contiguous array of `float`, w columns by h rows, row-major;
// the sample at column x and row y is at index y*w + x. Values are nominally
// in [0, 1] but any finite value is accepted.
//
// Every smoothing function takes, in this order, the input plane, the output
// plane, the width w, the height h, the standard deviation sigma in pixels and
// then the method's own parameter where it has one. It writes every sample of
// the output plane (allocated by the caller, w*h floats) and never modifies
// the input plane. Scratch memory is taken and released within the call; no
// pointer is kept after it returns. Results are reproducible bit for bit for
// the same inputs on the same build (see DETERMINISM in the README).
//
// Result: 0 after the output plane has been written; -1 when the call was
// refused (a failed precondition, sizes that cannot be represented, scratch
// memory that cannot be obtained). A refusal has already written one line on
// standard error saying why; the output plane is then unspecified.
//
// Threads: the sampled kernel, the Lindeberg steps and the transforms'
// weighting split their rows across threads of a pool the library keeps.
// By default a call uses the CPUs the process may run on (its affinity mask
// and cgroup CPU quota) that other runnable threads leave free, or
// SCALON_NUM_THREADS (else OMP_NUM_THREADS) when that holds a positive count,
// held to those CPUs; scalon_options::threads sets the count for one call,
// held to the CPUs online. Planes too small to gain run on the calling
// thread; a thread that cannot be started (process limits, ulimit -v)
// leaves its bands to the others. The thread count never changes the
// result, nor does the address of the planes: the same bits on one thread
// or many.
//
// Concurrency: every function here may be called from several threads at
// once, on different planes (an output plane must not be another call's
// input or output while that call runs; in == out of one call is allowed
// where stated). The transform methods (scalon_dct, scalon_dft) make,
// execute and destroy single-threaded FFTW plans and call fftwf_cleanup()
// under one lock inside the library, so they serialise with each other but
// not with FFTW calls of the caller's own: a caller that uses FFTW itself
// must not do so while a transform method runs in another thread, and must
// not rely on a plan of its own surviving one (fftwf_cleanup destroys FFTW's
// accumulated planning state). The weighting between the two transforms runs
// outside the lock.
#ifndef SCALON_LIB_SCALON_H
#define SCALON_LIB_SCALON_H

#include <scalon/status.h>

#include <cstddef>

// Half-sample symmetric extension: the index inside [0, n) that position s
// (any integer, however far outside) reads along a dimension of n >= 1
// samples. -1 reads 0, n reads n - 1, 2n reads 0 again. Period 2n.
SCALON_API int mirror(long long s, int n);

// malloc with messages. A request of 0 bytes writes "xmalloc: zero size" to
// standard error and still calls malloc. When malloc fails it writes
// "xmalloc: out of memory when requesting %zu bytes (%gMB)" and returns the
// null pointer. Neither message ends with a newline; xmalloc never exits.
SCALON_API void *xmalloc(std::size_t size);

// free that writes "trying to free a null pointer" (no newline) to standard
// error when given the null pointer, then calls free in every case.
SCALON_API void xfree(void *p);

// Number of samples w*h of a plane, or 0 with errno-free failure when w or h
// is not positive or w*h*sizeof(float) does not fit in size_t.
SCALON_API std::size_t scalon_plane_samples(int w, int h);

// Root-mean-square of a - b over n samples (a and b only read; nothing
// allocated): a float running sum, d = float(a[i] - b[i]), d*d and the add
// in extended precision rounded to float once per sample, the sum divided by
// float(n) in double, its square root rounded to float. n = 0 gives NaN.
SCALON_API float scalon_rmse(const float *a, const float *b, std::size_t n);

// Gaussian convolution in the DCT-II domain: the plane is extended by
// half-sample symmetry at every edge, so nothing wraps around. sigma enters
// only through sigma^2 (a negative sigma acts as |sigma|).
// Preconditions: w >= 1, h >= 1.
SCALON_API int scalon_dct(const float *in, float *out, int w, int h, float sigma);

// Gaussian convolution in the DFT domain: the plane is treated as periodic,
// so what leaves one edge re-enters at the opposite one. sigma enters only
// through sigma^2. Preconditions: w >= 1, h >= 1.
SCALON_API int scalon_dft(const float *in, float *out, int w, int h, float sigma);

// Separable convolution (columns, then rows) with a sampled Gaussian cut off
// at radius r = trunc(sigma*k) (the product exact, in double) and normalised
// to sum 1, with half-sample symmetric extension at the borders. Requires
// sigma >= 0 (refused with the check text "sigma>=0" otherwise) and an r
// that fits an int. r < 0, which needs k < 0 and sigma*|k| >= 1, gives an
// all-zero output; r = 0 (sigma = 0, or sigma*|k| < 1 whatever the sign of
// k) copies the input. Only the weights that are not 0 in single precision
// cost time: a long zero tail (sigma = 0.5 with a huge k) costs a few taps
// a sample, whatever the samples. in and out may be the same plane. An
// empty plane (w or h 0, neither negative) reads and writes nothing and
// returns 0 after xmalloc's "xmalloc: zero size" (scalon_sampled_kernel_with
// refuses it as scalon_bad_size).
SCALON_API int scalon_sampled_kernel(const float *in, float *out, int w, int h,
                          float sigma, int k);

// Lindeberg's discrete scale-space: n explicit Euler steps of the diffusion
// equation up to t = sigma^2/2 with a Laplacian that blends the five-point
// stencil (weight gamma) and the diagonal stencil (weight 1 - gamma).
// Requires 0 <= gamma <= 1 whenever a step is taken (check text
// "(0 <= gamma)&&( gamma <= 1)"). in and out may be the same plane.
SCALON_API int scalon_lindeberg(const float *in, float *out, int w, int h, float sigma,
                     float gamma);

// One Laplacian evaluation of the Lindeberg scheme: reads the w x h plane u
// through a 50-sample mirrored margin and writes every sample of lap.
// Refuses (-1, with the check text) a gamma outside [0, 1] or not a number.
SCALON_API int compute_laplacian_scheme(const float *u, float *lap, int w, int h,
                             float gamma);

// ---------------------------------------------------------------------------
// Calls with options: the same methods, the same bits, with a thread count
// chosen for this call alone and failures reported to the caller instead of
// standard error.

// Options of one call. A null options pointer, or all fields zero, gives the
// plain function's behaviour.
struct scalon_options {
  // Threads for this call: 0 takes the default (SCALON_NUM_THREADS or
  // OMP_NUM_THREADS when set, else the CPUs that the machine's other work
  // leaves free, decided again as the call runs); n >= 1 uses at most n,
  // and at most the CPUs online (small planes take fewer); a negative count
  // is refused. The result is the same
  // bits for every count.
  int threads;
  // Where a refusal is reported: null writes the plain function's messages
  // on standard error; otherwise nothing is written there and *error
  // receives the reason and the text (status scalon_ok after success).
  scalon_error *error;
  // Progress of a long call: null, or called on the calling thread between
  // stretches of the work with the units done and the call's total (the
  // Lindeberg method: after every sweep of four steps, in steps; the
  // transforms and the sampled kernel: between their bands and batches, at
  // most every 10 ms, 0 of 1, and 1 of 1 at the end). A return of 0
  // stops the call, which is then refused with scalon_cancelled ("stopped
  // by its caller"), its output plane unspecified. progress_ctx is passed
  // back unchanged.
  int (*progress)(void *progress_ctx, long long done, long long total) = nullptr;
  void *progress_ctx = nullptr;
};

SCALON_API int scalon_dct_with(const float *in, float *out, int w, int h, float sigma,
                    const scalon_options *opt);
SCALON_API int scalon_dft_with(const float *in, float *out, int w, int h, float sigma,
                    const scalon_options *opt);
SCALON_API int scalon_sampled_kernel_with(const float *in, float *out, int w, int h,
                               float sigma, int k, const scalon_options *opt);
SCALON_API int scalon_lindeberg_with(const float *in, float *out, int w, int h,
                          float sigma, float gamma, const scalon_options *opt);

// The four methods by name, for callers that choose one at run time (the
// scalon command, the Python package): one enumeration from the command
// line to the smoothing call (an int underneath, so that any value a caller
// passes is defined and a value outside the four is refused).
enum scalon_method : int {
  SCALON_METHOD_DCT,
  SCALON_METHOD_DFT,
  SCALON_METHOD_SAMPLED_KERNEL,
  SCALON_METHOD_LINDEBERG
};

// The method's call with options: k is used by the sampled kernel only,
// gamma by the Lindeberg method only. Same result, refusals and return as
// the method's own _with call; a method outside the enumeration is refused
// as an argument out of range (scalon_bad_size, "unknown method").
SCALON_API int scalon_smooth_with(enum scalon_method method, const float *in, float *out, int w,
                                  int h, float sigma, int k, float gamma,
                                  const scalon_options *opt);

// compute_laplacian_scheme with options, as the calls above.
SCALON_API int compute_laplacian_scheme_with(const float *u, float *lap, int w, int h,
                                             float gamma, const scalon_options *opt);

// ---------------------------------------------------------------------------
// What the methods derive from their parameters, for callers that show or
// plan a call (the same values the methods use).

// Radius r = trunc(sigma*k) of the sampled kernel, the product formed in
// double from sigma and k; the kernel has 2r + 1 weights. Returns 0 and
// stores *r, or -1 (refused with a line on standard error, *r untouched)
// when r does not fit an int.
SCALON_API int scalon_sampled_kernel_radius(float sigma, int k, int *r);
// scalon_sampled_kernel_radius reporting as the calls with options do.
SCALON_API int scalon_sampled_kernel_radius_with(float sigma, int k, int *r,
                                                 const scalon_options *opt);

// Step count n = 4*trunc(((1 - gamma*0.5)*8)*sigma*sigma + 1) and time step
// dt = (sigma*sigma*0.5)/n of scalon_lindeberg (n <= 0 takes no step).
// Returns 0 and stores both, or -1 (a line on standard error, nothing
// stored) for a sigma or gamma that is not a number or a count beyond int.
SCALON_API int scalon_lindeberg_steps(float sigma, float gamma, int *n, float *dt);
// scalon_lindeberg_steps reporting as the calls with options do.
SCALON_API int scalon_lindeberg_steps_with(float sigma, float gamma, int *n, float *dt,
                                           const scalon_options *opt);

// ---------------------------------------------------------------------------
// Threads for several calls at once: a caller that smooths many planes side
// by side (one file a worker, say) shares this budget out among its calls,
// each given its part in scalon_options::threads.

// requested >= 1 gives requested (held to 1024, the most any call uses);
// 0 gives the count one call would take by default (SCALON_NUM_THREADS,
// else OMP_NUM_THREADS, held to the CPUs available; else the CPUs that other
// runnable threads leave free), at least 1; a negative count gives -1.
SCALON_API int scalon_thread_budget(int requested);

#endif
