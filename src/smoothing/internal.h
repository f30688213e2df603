// Internals of the smoothing library, shared by its sources, its tests, its
// fuzz targets and its benchmarks; not installed. The map of the code is
// docs/architecture.md.
//
// Every internal entry point returns a scalon_status and, on a refusal,
// fills a scalon_refusal; nothing here writes on standard error. The one
// reporter (scalon_report, src/smoothing/status.cpp) turns a refusal into
// the fixed texts.
#ifndef SCALON_SMOOTHING_INTERNAL_H
#define SCALON_SMOOTHING_INTERNAL_H

#include <scalon/lib_scalon.h>

#include "checked.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Status model.

// A refused call: the reason, the public function it is reported under and
// the fixed text. check is set for a failed precondition ("check failed:
// <check>"), why otherwise. bytes is the request that malloc refused when
// status is scalon_no_memory (the reporter writes xmalloc's message for it).
struct scalon_refusal {
  scalon_status status = scalon_ok;
  const char *function = "";
  const char *check = nullptr;
  const char *why = nullptr;
  std::size_t bytes = 0;
};

// Fill *r and return its status.
scalon_status scalon_refuse(scalon_refusal *r, scalon_status status, const char *function,
                            const char *why);
scalon_status scalon_refuse_check(scalon_refusal *r, scalon_status status,
                                  const char *function, const char *check);
scalon_status scalon_refuse_memory(scalon_refusal *r, const char *function, std::size_t bytes);

// The one reporter. With opt or opt->error null: for scalon_no_memory
// xmalloc's message for the refused request, then the line
// "src/lib_scalon: <function>: <why>\n" (or "...: check failed: <check>\n")
// on standard error. Otherwise nothing is written and *opt->error gets the
// status and the line without its newline. Returns 0 for scalon_ok (after
// setting opt->error to scalon_ok and an empty text), else -1.
int scalon_report(scalon_status status, const scalon_refusal &r, const scalon_options *opt);

// The refusal text of r without newline, at most size - 1 bytes.
void scalon_refusal_text(const scalon_refusal &r, char *text, std::size_t size);

// ---------------------------------------------------------------------------
// Sizes and scratch memory.

// The scratch of one call laid out up front: add() reserves count elements
// of elem bytes at a 64-byte boundary and returns their offset; ok() says
// whether every size fitted. take() then obtains the whole block at once
// with malloc (no message; a refusal is reported by scalon_report), and the
// holder frees it when it goes out of scope.
class scalon_scratch {
 public:
  scalon_scratch() = default;
  ~scalon_scratch();
  scalon_scratch(const scalon_scratch &) = delete;
  scalon_scratch &operator=(const scalon_scratch &) = delete;
  std::size_t add(std::size_t count, std::size_t elem);
  bool ok() const { return ok_; }
  std::size_t bytes() const { return bytes_; }
  // false when malloc refused (or a size did not fit).
  bool take();
  template <class T>
  T *at(std::size_t offset) const {
    return reinterpret_cast<T *>(static_cast<unsigned char *>(block_) + offset);
  }

 private:
  void *block_ = nullptr;
  std::size_t bytes_ = 0;
  bool ok_ = true;
};

// Number of samples w*h of a plane whose 4*w*h floats' bytes fit size_t;
// false for w or h below 1 or sizes that do not fit.
bool scalon_plane_size(int w, int h, std::size_t *n);

// ---------------------------------------------------------------------------
// Implementation paths. The reference loops follow the algorithm step by
// step; the fast paths compute every sample with the same operations, in
// the same order and rounded at the same points, laid out for speed, so
// they give the same bits for every input.
enum scalon_path {
  scalon_path_plain,     // the literal reference
  scalon_path_portable,  // fast loops in standard C++, for any CPU
  scalon_path_avx2,      // the fast loops with AVX2 instructions (x86-64)
  scalon_path_avx512     // the AVX2 loops, the sampled kernel's split taps with AVX-512
};

// Whether this CPU and its operating system run AVX2 code, and AVX-512 F
// code as well.
bool scalon_cpu_has_avx2();
bool scalon_cpu_has_avx512();

// One call of a method, as the public functions receive it: which method,
// its planes, sizes and parameters (k for the sampled kernel, gamma for
// Lindeberg and the Laplacian step; the others ignore them).
enum class scalon_call_method { dct, dft, sampled_kernel, lindeberg, laplacian };
struct scalon_call {
  scalon_call_method method;
  const float *in;
  float *out;
  int w, h;
  float sigma;
  int k;
  float gamma;
};

// The one dispatch (dispatch.cpp): checks the options, runs the call on
// the given path with the call's threads, and reports through
// scalon_report. The public functions pass scalon_path_fastest().
int scalon_dispatch(const scalon_call &call, scalon_path path, const scalon_options *opt);

// The fastest path this CPU runs (avx512, else avx2 where it has it, else portable),
// found once.
scalon_path scalon_path_fastest();

// ---------------------------------------------------------------------------
// Forced paths, for tests, benchmarks and fuzzers only (paths.cpp, linked
// into scalon_internal, never into the installed library).

// Whether the path can run here: plain and portable always, avx2 when the
// CPU has it and the environment variable SCALON_TEST_NO_AVX2 is not set to
// a non-empty value (so that a machine with AVX2 can run what machines
// without it do), avx512 likewise with SCALON_TEST_NO_AVX512 (and not when
// avx2 is not).
bool scalon_path_available(scalon_path path);

// The path the public functions take (avx512 where the CPU has it, else
// avx2 where it has that, else portable), whatever SCALON_TEST_NO_AVX2 and
// SCALON_TEST_NO_AVX512 say.
scalon_path scalon_path_best();

// The status of a forced path that cannot run here; never returned by a
// public function.
constexpr scalon_status scalon_path_unavailable = static_cast<scalon_status>(15);

// The methods, and the Laplacian step, through a chosen path, reporting as
// the calls with options do (opt may be null). A path that is not available
// is refused (scalon_path_unavailable). The transform methods spend their
// time in FFTW and exp(); their avx2 path is the portable one.
int scalon_dct_path(const float *in, float *out, int w, int h, float sigma, scalon_path path,
                    const scalon_options *opt = nullptr);
int scalon_dft_path(const float *in, float *out, int w, int h, float sigma, scalon_path path,
                    const scalon_options *opt = nullptr);
int scalon_sampled_kernel_path(const float *in, float *out, int w, int h, float sigma, int k,
                               scalon_path path, const scalon_options *opt = nullptr);
int scalon_lindeberg_path(const float *in, float *out, int w, int h, float sigma, float gamma,
                          scalon_path path, const scalon_options *opt = nullptr);
int compute_laplacian_scheme_path(const float *u, float *lap, int w, int h, float gamma,
                                  scalon_path path, const scalon_options *opt = nullptr);

// ---------------------------------------------------------------------------
// The methods' pieces, each defined in its method's file.

// DCT and DFT (transform.cpp): the transfer function exp(-c f2) with
// minus_c = -c, in double; 1 at f2 = 0 whatever c.
double scalon_gaussian_transfer(double minus_c, double f2);
// Decimal value of pi used by both transform methods.
constexpr double scalon_pi = 3.14159265359;
// c of the DCT, sigma^2 pi^2 / 2 rounded to float; of the DFT, 2 sigma^2 pi^2.
float scalon_dct_c(float sigma);
float scalon_dft_c(float sigma);
// The fused normalisation and weighting of the fast transform forms, over
// the rows first_row .. last_row - 1 (a row band can be handed to a
// worker). DCT: weighted = float(double(coef / d) * exp(-c (fx^2 + fy^2)))
// with fx2[j] = double(fx) * fx for fx = float(j) / float(w). DFT: h rows of
// w/2 + 1 complex values (interleaved floats), each part becoming
// weight * (part / d) in single precision with weight = float(exp(...)) at
// the signed frequencies; rows i and h - i share their weights, so a band
// names the rows i = first_row .. last_row - 1 of the upper half
// (0 <= i <= h/2) and also does the row h - i of each. weights holds w/2 + 1
// floats of scratch.
void scalon_dct_weight_rows(const float *coef, float *weighted, int w, int h, float d, float c,
                            const double *fx2, int first_row, int last_row);
void scalon_dft_weight_rows(const float *spectrum, float *filtered, int w, int h, float d,
                            float c, const double *fx2, float *weights, int first_row,
                            int last_row);

// Signed DFT frequency of index i (0 <= i < n) along a dimension of n
// samples: i below n - n/2, else i - n (the Nyquist index of an even n is
// negative).
int scalon_dft_frequency(int i, int n);

// The literal references (dct.cpp, dft.cpp, sampled_kernel.cpp,
// lindeberg.cpp), which run on the calling thread, and the fast forms
// (fast/*.cpp), whose row loops run on at most `threads` threads (a count
// from scalon_threads::threads_for_call; small planes take fewer). The
// count never changes the bits. The fast forms hear the calling thread's
// progress hook (progress.h) between bands and batches and stop when it
// asks (scalon_cancelled); the references of the transforms and of the
// sampled kernel run to the end. config (fast/passes.h) is for tests and
// benchmarks that set the transforms' batches or learn how they ran.
namespace scalon_passes {
struct Config;
}
scalon_status scalon_dct_reference(const float *in, float *out, int w, int h, float sigma,
                                   scalon_refusal *r);
scalon_status scalon_dct_fast(const float *in, float *out, int w, int h, float sigma,
                              scalon_refusal *r, int threads = 1,
                              const scalon_passes::Config *config = nullptr);
scalon_status scalon_dft_reference(const float *in, float *out, int w, int h, float sigma,
                                   scalon_refusal *r);
scalon_status scalon_dft_fast(const float *in, float *out, int w, int h, float sigma,
                              scalon_refusal *r, int threads = 1,
                              const scalon_passes::Config *config = nullptr);

// Radius r = trunc(sigma*k) of the sampled kernel, the product formed in
// double from sigma and k converted to float. Refuses (scalon_bad_size) when
// r does not fit an int; a very negative r is held at INT_MIN / 2.
scalon_status scalon_sampled_kernel_radius(float sigma, int k, int *r, scalon_refusal *why);
// Unnormalised weight float(exp(((-0.5 i) i) / sigma / sigma)).
float scalon_gaussian_weight(float sigma, long long i);
// The checks every path makes first, in this order: sigma >= 0, a radius
// that fits an int, a plane size in range.
scalon_status scalon_sampled_kernel_checks(float sigma, int k, int w, int h, int *r,
                                           std::size_t *n, scalon_refusal *why);
scalon_status scalon_sampled_kernel_reference(const float *in, float *out, int w, int h,
                                              float sigma, int k, scalon_refusal *r);
template <class Kernels>
scalon_status scalon_sampled_kernel_fast(const float *in, float *out, int w, int h, float sigma,
                                         int k, scalon_refusal *r, int threads = 1);

// The 2r + 1 normalised weights of the sampled Gaussian for sigma >= 0 and
// r >= 0 (r = 0 when sigma = 0): K[l] is the weight of the offset l - r.
// K must hold 2r + 1 floats. The same bits as the reference's kernel.
void scalon_gaussian_kernel(float sigma, int r, float *K);

// Step count n and time step dt of the Lindeberg method for sigma and gamma:
// n = 4*trunc(((1 - gamma*0.5)*8)*sigma*sigma + 1), dt = (sigma*sigma*0.5)/n.
// Refuses a NaN sigma or gamma and a count that does not fit an int.
scalon_status scalon_lindeberg_steps(float sigma, float gamma, int *n, float *dt,
                                     scalon_refusal *r);
// The precondition 0 <= gamma <= 1 of the Laplacian step.
scalon_status scalon_laplacian_gamma_check(float gamma, scalon_refusal *r);
// The Lindeberg update float(double(u) + double(dt) * double(lap)).
float scalon_lindeberg_update(float u, float dt, float lap);
scalon_status scalon_laplacian_reference(const float *u, float *lap, int w, int h, float gamma,
                                         scalon_refusal *r);
scalon_status scalon_lindeberg_reference(const float *in, float *out, int w, int h, float sigma,
                                         float gamma, scalon_refusal *r);
template <class Kernels>
scalon_status scalon_laplacian_fast(const float *u, float *lap, int w, int h, float gamma,
                                    scalon_refusal *r, int threads = 1);
template <class Kernels>
scalon_status scalon_lindeberg_fast(const float *in, float *out, int w, int h, float sigma,
                                    float gamma, scalon_refusal *r, int threads = 1);
// `steps` of the method's steps with time step dt (the reference's loop;
// the fast form's, which needs a multiple of 4): the pieces of a run in
// blocks (scalon_lindeberg_run_steps).
scalon_status scalon_lindeberg_reference_steps(const float *in, float *out, int w, int h,
                                               int steps, float dt, float gamma,
                                               scalon_refusal *r);
template <class Kernels>
scalon_status scalon_lindeberg_fast_steps(const float *in, float *out, int w, int h, int steps,
                                          float dt, float gamma, scalon_refusal *r,
                                          int threads = 1);

// The instruction sets of the fast loops (fast/kernels.h).
struct scalon_portable_kernels;
struct scalon_avx2_kernels;
struct scalon_avx512_kernels;

// Bits of a float.
inline std::uint32_t scalon_float_bits(float v) {
  std::uint32_t b;
  __builtin_memcpy(&b, &v, sizeof b);
  return b;
}

#endif
