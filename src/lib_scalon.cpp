// The public face of the smoothing library: mirror, xmalloc and xfree, the
// choice of the implementation path, and the four methods with and without
// options, each reporting through the one reporter.
//
// Where the methods live: src/smoothing/ holds one literal reference per
// method (dct.cpp, dft.cpp, sampled_kernel.cpp, lindeberg.cpp) and what the
// transforms share (transform.cpp); src/smoothing/fast/ the forms laid out
// for speed, with the instruction-set-specific loops in portable.cpp and
// avx2.cpp; src/smoothing/status.cpp the status model. Every rounding point
// is deliberate: the build forbids fused multiply-add contraction and
// reassociation, so each method gives the same bits on every x86-64 or
// other IEEE-754 target with a correctly rounding libm exp().
#include <scalon/lib_scalon.h>

#include "smoothing/fast/kernels.h"
#include "smoothing/internal.h"
#include "smoothing/threads.h"

#include <cstdio>
#include <cstdlib>

int mirror(long long s, int n) {
  const long long period = 2LL * n;
  long long m = s % period;
  if (m < 0) m += period;
  if (m >= n) m = period - 1 - m;
  return static_cast<int>(m);
}

void *xmalloc(std::size_t size) {
  if (size == 0) std::fprintf(stderr, "xmalloc: zero size");
  void *p = std::malloc(size);
  if (!p) {
    const float mb = static_cast<float>(static_cast<double>(size) * (1.0 / 1048576.0));
    std::fprintf(stderr, "xmalloc: out of memory when requesting %zu bytes (%gMB)", size,
                 static_cast<double>(mb));
  }
  return p;
}

void xfree(void *p) {
  if (!p) std::fprintf(stderr, "trying to free a null pointer");
  std::free(p);
}

std::size_t scalon_plane_samples(int w, int h) {
  std::size_t n = 0;
  return scalon_plane_size(w, h, &n) ? n : 0;
}

// ---------------------------------------------------------------------------
// Implementation paths.

bool scalon_path_available(scalon_path path) {
  switch (path) {
    case scalon_path_plain:
    case scalon_path_portable:
      return true;
    case scalon_path_avx2:
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") != 0;
#else
      return false;
#endif
  }
  return false;
}

scalon_path scalon_path_best() {
  return scalon_path_available(scalon_path_avx2) ? scalon_path_avx2 : scalon_path_portable;
}

namespace {

// What every call checks before its method: the thread count, then the
// path.
scalon_status call_checks(const char *function, scalon_path path, const scalon_options *opt,
                          scalon_refusal *r) {
  if (opt && opt->threads < 0)
    return scalon_refuse(r, scalon_bad_size, function, "thread count is negative");
  if (!scalon_path_available(path))
    return scalon_refuse(r, scalon_path_unavailable, function,
                         "the requested implementation path is not available on this CPU");
  return scalon_ok;
}

// Threads of one call: the options' count, else the default.
int call_threads(const scalon_options *opt) {
  return scalon_threads::threads_for_call(opt ? opt->threads : 0);
}

}  // namespace

int scalon_dct_path(const float *in, float *out, int w, int h, float sigma, scalon_path path,
                    const scalon_options *opt) {
  scalon_refusal r;
  scalon_status s = call_checks("scalon_dct", path, opt, &r);
  if (s == scalon_ok)
    s = path == scalon_path_plain ? scalon_dct_reference(in, out, w, h, sigma, &r)
                                  : scalon_dct_fast(in, out, w, h, sigma, &r, call_threads(opt));
  return scalon_report(s, r, opt);
}

int scalon_dft_path(const float *in, float *out, int w, int h, float sigma, scalon_path path,
                    const scalon_options *opt) {
  scalon_refusal r;
  scalon_status s = call_checks("scalon_dft", path, opt, &r);
  if (s == scalon_ok)
    s = path == scalon_path_plain ? scalon_dft_reference(in, out, w, h, sigma, &r)
                                  : scalon_dft_fast(in, out, w, h, sigma, &r, call_threads(opt));
  return scalon_report(s, r, opt);
}

int scalon_sampled_kernel_path(const float *in, float *out, int w, int h, float sigma, int k,
                               scalon_path path, const scalon_options *opt) {
  scalon_refusal r;
  scalon_status s = call_checks("scalon_sampled_kernel", path, opt, &r);
  if (s == scalon_ok) {
    switch (path) {
      case scalon_path_plain:
        s = scalon_sampled_kernel_reference(in, out, w, h, sigma, k, &r);
        break;
      case scalon_path_portable:
        s = scalon_sampled_kernel_fast<scalon_portable_kernels>(in, out, w, h, sigma, k, &r,
                                                            call_threads(opt));
        break;
      case scalon_path_avx2:
        s = scalon_sampled_kernel_fast<scalon_avx2_kernels>(in, out, w, h, sigma, k, &r,
                                                            call_threads(opt));
        break;
    }
  }
  return scalon_report(s, r, opt);
}

int scalon_lindeberg_path(const float *in, float *out, int w, int h, float sigma, float gamma,
                          scalon_path path, const scalon_options *opt) {
  scalon_refusal r;
  scalon_status s = call_checks("scalon_lindeberg", path, opt, &r);
  if (s == scalon_ok) {
    switch (path) {
      case scalon_path_plain:
        s = scalon_lindeberg_reference(in, out, w, h, sigma, gamma, &r);
        break;
      case scalon_path_portable:
        s = scalon_lindeberg_fast<scalon_portable_kernels>(in, out, w, h, sigma, gamma, &r,
                                                       call_threads(opt));
        break;
      case scalon_path_avx2:
        s = scalon_lindeberg_fast<scalon_avx2_kernels>(in, out, w, h, sigma, gamma, &r,
                                                       call_threads(opt));
        break;
    }
  }
  return scalon_report(s, r, opt);
}

int compute_laplacian_scheme_path(const float *u, float *lap, int w, int h, float gamma,
                                  scalon_path path, const scalon_options *opt) {
  scalon_refusal r;
  scalon_status s = call_checks("compute_laplacian_scheme", path, opt, &r);
  if (s == scalon_ok) {
    switch (path) {
      case scalon_path_plain:
        s = scalon_laplacian_reference(u, lap, w, h, gamma, &r);
        break;
      case scalon_path_portable:
        s = scalon_laplacian_fast<scalon_portable_kernels>(u, lap, w, h, gamma, &r, call_threads(opt));
        break;
      case scalon_path_avx2:
        s = scalon_laplacian_fast<scalon_avx2_kernels>(u, lap, w, h, gamma, &r, call_threads(opt));
        break;
    }
  }
  return scalon_report(s, r, opt);
}

// ---------------------------------------------------------------------------
// The public functions: the best path, with or without options.

int scalon_dct_with(const float *in, float *out, int w, int h, float sigma,
                    const scalon_options *opt) {
  return scalon_dct_path(in, out, w, h, sigma, scalon_path_best(), opt);
}

int scalon_dft_with(const float *in, float *out, int w, int h, float sigma,
                    const scalon_options *opt) {
  return scalon_dft_path(in, out, w, h, sigma, scalon_path_best(), opt);
}

int scalon_sampled_kernel_with(const float *in, float *out, int w, int h, float sigma, int k,
                               const scalon_options *opt) {
  return scalon_sampled_kernel_path(in, out, w, h, sigma, k, scalon_path_best(), opt);
}

int scalon_lindeberg_with(const float *in, float *out, int w, int h, float sigma, float gamma,
                          const scalon_options *opt) {
  return scalon_lindeberg_path(in, out, w, h, sigma, gamma, scalon_path_best(), opt);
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
  int r = 0;
  if (w >= 0 && h >= 0 && (w == 0 || h == 0) && sigma >= 0.0f &&
      scalon_sampled_kernel_radius(sigma, k, &r, &unused) == scalon_ok) {
    xfree(xmalloc(0));
    return 0;
  }
  return scalon_sampled_kernel_with(in, out, w, h, sigma, k, nullptr);
}

int scalon_lindeberg(const float *in, float *out, int w, int h, float sigma, float gamma) {
  return scalon_lindeberg_with(in, out, w, h, sigma, gamma, nullptr);
}

int compute_laplacian_scheme(const float *u, float *lap, int w, int h, float gamma) {
  return compute_laplacian_scheme_path(u, lap, w, h, gamma, scalon_path_best(), nullptr);
}

// ---------------------------------------------------------------------------
// Test hooks that report on standard error.

int scalon_lindeberg_steps(float sigma, float gamma, int *n, float *dt) {
  scalon_refusal r;
  return scalon_report(scalon_lindeberg_steps(sigma, gamma, n, dt, &r), r, nullptr);
}

int scalon_sampled_kernel_radius(float sigma, int k, int *r) {
  scalon_refusal why;
  return scalon_report(scalon_sampled_kernel_radius(sigma, k, r, &why), why, nullptr);
}
