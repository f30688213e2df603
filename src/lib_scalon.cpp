// The public face of the smoothing library: mirror, xmalloc and xfree, the
// one place where a call's implementation path is chosen, and the four
// methods with and without options, each reporting through the one
// reporter. docs/architecture.md is the map of the rest.
#include <scalon/lib_scalon.h>

#include "smoothing/fast/kernels.h"
#include "smoothing/internal.h"
#include "smoothing/progress.h"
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
// The one dispatch.

bool scalon_cpu_has_avx2() {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

bool scalon_cpu_has_avx512() {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
  __builtin_cpu_init();
  return scalon_cpu_has_avx2() && __builtin_cpu_supports("avx512f") != 0;
#else
  return false;
#endif
}

namespace {

// The fast forms of a call with one instruction set's loops.
template <class Kernels>
scalon_status run_fast(const scalon_call &c, int threads, scalon_refusal *r) {
  switch (c.method) {
    case scalon_call_method::dct:
      return scalon_dct_fast(c.in, c.out, c.w, c.h, c.sigma, r, threads);
    case scalon_call_method::dft:
      return scalon_dft_fast(c.in, c.out, c.w, c.h, c.sigma, r, threads);
    case scalon_call_method::sampled_kernel:
      return scalon_sampled_kernel_fast<Kernels>(c.in, c.out, c.w, c.h, c.sigma, c.k, r, threads);
    case scalon_call_method::lindeberg:
      return scalon_lindeberg_fast<Kernels>(c.in, c.out, c.w, c.h, c.sigma, c.gamma, r, threads);
    case scalon_call_method::laplacian:
      return scalon_laplacian_fast<Kernels>(c.in, c.out, c.w, c.h, c.gamma, r, threads);
  }
  return scalon_ok;
}

// The literal references, on the calling thread.
scalon_status run_reference(const scalon_call &c, scalon_refusal *r) {
  switch (c.method) {
    case scalon_call_method::dct:
      return scalon_dct_reference(c.in, c.out, c.w, c.h, c.sigma, r);
    case scalon_call_method::dft:
      return scalon_dft_reference(c.in, c.out, c.w, c.h, c.sigma, r);
    case scalon_call_method::sampled_kernel:
      return scalon_sampled_kernel_reference(c.in, c.out, c.w, c.h, c.sigma, c.k, r);
    case scalon_call_method::lindeberg:
      return scalon_lindeberg_reference(c.in, c.out, c.w, c.h, c.sigma, c.gamma, r);
    case scalon_call_method::laplacian:
      return scalon_laplacian_reference(c.in, c.out, c.w, c.h, c.gamma, r);
  }
  return scalon_ok;
}

const char *function_of(scalon_call_method m) {
  switch (m) {
    case scalon_call_method::dct: return "scalon_dct";
    case scalon_call_method::dft: return "scalon_dft";
    case scalon_call_method::sampled_kernel: return "scalon_sampled_kernel";
    case scalon_call_method::lindeberg: return "scalon_lindeberg";
    case scalon_call_method::laplacian: return "compute_laplacian_scheme";
  }
  return "";
}

// The fastest path this CPU runs, found once.
scalon_path fastest_path() {
  static const scalon_path best = scalon_cpu_has_avx512() ? scalon_path_avx512
                                  : scalon_cpu_has_avx2() ? scalon_path_avx2
                                                          : scalon_path_portable;
  return best;
}

}  // namespace

int scalon_dispatch(const scalon_call &c, scalon_path path, const scalon_options *opt) {
  scalon_refusal r;
  scalon_status s = scalon_ok;
  if (opt && opt->threads < 0) {
    s = scalon_refuse(&r, scalon_bad_size, function_of(c.method), "thread count is negative");
  } else {
    const int threads = scalon_threads::threads_for_call(opt ? opt->threads : 0);
    // The caller's progress callback, for the calls this thread makes until
    // this one returns.
    const scalon_progress_hook hook{
        [](void *ctx, long long done, long long total) {
          const scalon_options *o = static_cast<const scalon_options *>(ctx);
          return o->progress(o->progress_ctx, done, total) != 0;
        },
        const_cast<scalon_options *>(opt)};
    const scalon_progress_scope scope(opt && opt->progress ? &hook : nullptr);
    switch (path) {
      case scalon_path_plain:
        s = run_reference(c, &r);
        break;
      case scalon_path_portable:
        s = run_fast<scalon_portable_kernels>(c, threads, &r);
        break;
      case scalon_path_avx2:
        s = run_fast<scalon_avx2_kernels>(c, threads, &r);
        break;
      case scalon_path_avx512:
        s = run_fast<scalon_avx512_kernels>(c, threads, &r);
        break;
    }
  }
  return scalon_report(s, r, opt);
}

// ---------------------------------------------------------------------------
// The public functions: the fastest path, with or without options.

int scalon_dct_with(const float *in, float *out, int w, int h, float sigma,
                    const scalon_options *opt) {
  return scalon_dispatch({scalon_call_method::dct, in, out, w, h, sigma, 0, 0.0f}, fastest_path(), opt);
}

int scalon_dft_with(const float *in, float *out, int w, int h, float sigma,
                    const scalon_options *opt) {
  return scalon_dispatch({scalon_call_method::dft, in, out, w, h, sigma, 0, 0.0f}, fastest_path(), opt);
}

int scalon_sampled_kernel_with(const float *in, float *out, int w, int h, float sigma, int k,
                               const scalon_options *opt) {
  return scalon_dispatch({scalon_call_method::sampled_kernel, in, out, w, h, sigma, k, 0.0f},
                         fastest_path(), opt);
}

int scalon_lindeberg_with(const float *in, float *out, int w, int h, float sigma, float gamma,
                          const scalon_options *opt) {
  return scalon_dispatch({scalon_call_method::lindeberg, in, out, w, h, sigma, 0, gamma},
                         fastest_path(), opt);
}

int compute_laplacian_scheme_with(const float *u, float *lap, int w, int h, float gamma,
                                  const scalon_options *opt) {
  return scalon_dispatch({scalon_call_method::laplacian, u, lap, w, h, 0.0f, 0, gamma},
                         fastest_path(), opt);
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
  return compute_laplacian_scheme_with(u, lap, w, h, gamma, nullptr);
}

// ---------------------------------------------------------------------------
// The methods' derived sizes.

int scalon_lindeberg_steps_with(float sigma, float gamma, int *n, float *dt,
                                const scalon_options *opt) {
  scalon_refusal r;
  return scalon_report(scalon_lindeberg_steps(sigma, gamma, n, dt, &r), r, opt);
}

int scalon_lindeberg_steps(float sigma, float gamma, int *n, float *dt) {
  return scalon_lindeberg_steps_with(sigma, gamma, n, dt, nullptr);
}

int scalon_sampled_kernel_radius_with(float sigma, int k, int *r, const scalon_options *opt) {
  scalon_refusal why;
  return scalon_report(scalon_sampled_kernel_radius(sigma, k, r, &why), why, opt);
}

int scalon_sampled_kernel_radius(float sigma, int k, int *r) {
  return scalon_sampled_kernel_radius_with(sigma, k, r, nullptr);
}
