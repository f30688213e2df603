// The public face of the smoothing library: mirror, xmalloc and xfree, and
// the four methods with and without options, each handed to the one
// dispatch (smoothing/dispatch.cpp) on the fastest path this CPU runs.
// docs/architecture.md is the map of the rest.
#include <scalon/lib_scalon.h>

#include "smoothing/internal.h"

#include <cstdio>
#include <cstdlib>

// Folds any index onto [0, n) by reflection that repeats the edge sample. For n = 4, index 4 maps
// to 3, index -1 maps to 0 and index 9 maps to 1. n must be at least 1, since the remainder is
// taken by 2n.
int mirror(long long s, int n) {
  // The long long factor does the doubling in 64 bits, so an n above INT_MAX / 2 does not
  // overflow.
  const long long period = 2LL * n;
  long long m = s % period;
  // The C++ remainder keeps the sign of s. With n = 4, s = -1 gives -1 here and becomes 7.
  if (m < 0) m += period;
  // The second half of the period runs backwards: with n = 4, 7 becomes 8 - 1 - 7 = 0.
  if (m >= n) m = period - 1 - m;
  return static_cast<int>(m);
}

// Reports a failed request but does not abort, so a caller must still test the result for null. A
// zero size is reported and then passed on to malloc, which may return null or a pointer that has
// to be freed.
void *xmalloc(std::size_t size) {
  if (size == 0) std::fprintf(stderr, "xmalloc: zero size");
  void *p = std::malloc(size);
  if (!p) {
    // The unit is 2^20 bytes, so a request of 3145728 bytes prints as 3MB.
    const float mb = static_cast<float>(static_cast<double>(size) * (1.0 / 1048576.0));
    std::fprintf(stderr, "xmalloc: out of memory when requesting %zu bytes (%gMB)", size,
                 static_cast<double>(mb));
  }
  return p;
}

// A null pointer is only reported; free itself ignores it.
void xfree(void *p) {
  if (!p) std::fprintf(stderr, "trying to free a null pointer");
  std::free(p);
}

// Folds a refused size into 0, so callers can use 0 as the failure value.
std::size_t scalon_plane_samples(int w, int h) {
  std::size_t n = 0;
  return scalon_plane_size(w, h, &n) ? n : 0;
}

// ---------------------------------------------------------------------------
// The public functions: the fastest path, with or without options.

int scalon_dct_with(const float *in, float *out, int w, int h, float sigma,
                    const scalon_options *opt) {
  return scalon_dispatch({scalon_call_method::dct, in, out, w, h, sigma, 0, 0.0f}, scalon_path_fastest(), opt);
}

int scalon_dft_with(const float *in, float *out, int w, int h, float sigma,
                    const scalon_options *opt) {
  return scalon_dispatch({scalon_call_method::dft, in, out, w, h, sigma, 0, 0.0f}, scalon_path_fastest(), opt);
}

int scalon_sampled_kernel_with(const float *in, float *out, int w, int h, float sigma, int k,
                               const scalon_options *opt) {
  return scalon_dispatch({scalon_call_method::sampled_kernel, in, out, w, h, sigma, k, 0.0f},
                         scalon_path_fastest(), opt);
}

int scalon_lindeberg_with(const float *in, float *out, int w, int h, float sigma, float gamma,
                          const scalon_options *opt) {
  return scalon_dispatch({scalon_call_method::lindeberg, in, out, w, h, sigma, 0, gamma},
                         scalon_path_fastest(), opt);
}

int compute_laplacian_scheme_with(const float *u, float *lap, int w, int h, float gamma,
                                  const scalon_options *opt) {
  return scalon_dispatch({scalon_call_method::laplacian, u, lap, w, h, 0.0f, 0, gamma},
                         scalon_path_fastest(), opt);
}

int scalon_smooth_with(scalon_method method, const float *in, float *out, int w, int h,
                       float sigma, int k, float gamma, const scalon_options *opt) {
  // The call kinds of the four methods, by the method's value.
  static const scalon_call_method kinds[] = {
      scalon_call_method::dct, scalon_call_method::dft, scalon_call_method::sampled_kernel,
      scalon_call_method::lindeberg};
  const int m = static_cast<int>(method);
  if (m < 0 || m >= static_cast<int>(sizeof kinds / sizeof kinds[0])) {
    scalon_refusal r;
    return scalon_report(scalon_refuse(&r, scalon_bad_size, "scalon_smooth_with", "unknown method"),
                         r, opt);
  }
  return scalon_dispatch({kinds[m], in, out, w, h, sigma, k, gamma}, scalon_path_fastest(), opt);
}

int scalon_dct(const float *in, float *out, int w, int h, float sigma) {
  return scalon_dct_with(in, out, w, h, sigma, nullptr);
}

int scalon_dft(const float *in, float *out, int w, int h, float sigma) {
  return scalon_dft_with(in, out, w, h, sigma, nullptr);
}

int scalon_sampled_kernel(const float *in, float *out, int w, int h, float sigma, int k) {
  // An empty plane (w*h = 0) that passes the checks: the scratch request is
  // for 0 bytes, which xmalloc reports, and no sample is read or written.
  scalon_refusal unused;
  // Receives the radius, which is then discarded; only the status of the check matters.
  int r = 0;
  // For example, w = 0 and h = 5 with sigma = 1 can end here, while a negative side or a NaN sigma
  // fails the test and takes the ordinary route. The form with options has no such shortcut.
  if (w >= 0 && h >= 0 && (w == 0 || h == 0) && sigma >= 0.0f &&
      scalon_sampled_kernel_radius(sigma, k, &r, &unused) == scalon_ok) {
    // The result is freed because malloc(0) may return a real block.
    xfree(xmalloc(0));
    return 0;
  }
  return scalon_sampled_kernel_with(in, out, w, h, sigma, k, nullptr);
}

int scalon_lindeberg(const float *in, float *out, int w, int h, float sigma, float gamma) {
  return scalon_lindeberg_with(in, out, w, h, sigma, gamma, nullptr);
}

int compute_laplacian_scheme(const float *u, float *lap, int w, int h, float gamma) {
  return compute_laplacian_scheme_with(u, lap, w, h, gamma, nullptr);
}

// ---------------------------------------------------------------------------
// The methods' derived sizes.

int scalon_lindeberg_steps_with(float sigma, float gamma, int *n, float *dt,
                                const scalon_options *opt) {
  scalon_refusal r;
  // The trailing &r selects the overload that fills in a refusal. Without it the call would reach
  // the public function below, which calls back into this one.
  return scalon_report(scalon_lindeberg_steps(sigma, gamma, n, dt, &r), r, opt);
}

int scalon_lindeberg_steps(float sigma, float gamma, int *n, float *dt) {
  return scalon_lindeberg_steps_with(sigma, gamma, n, dt, nullptr);
}

int scalon_sampled_kernel_radius_with(float sigma, int k, int *r, const scalon_options *opt) {
  scalon_refusal why;
  // As with the step count, the fourth argument keeps this call from resolving to the public
  // three-argument form.
  return scalon_report(scalon_sampled_kernel_radius(sigma, k, r, &why), why, opt);
}

int scalon_sampled_kernel_radius(float sigma, int k, int *r) {
  return scalon_sampled_kernel_radius_with(sigma, k, r, nullptr);
}
