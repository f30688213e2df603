// The one dispatch: the only place where a call's implementation path is
// run. It checks the options, installs the caller's progress callback for
// the call, runs the literal reference or the fast forms with one
// instruction set's loops on the call's threads, and reports through the
// one reporter. The public functions (lib_scalon.cpp) pass the fastest path
// this CPU runs; the forced paths of the tests (paths.cpp) pass theirs.
#include <scalon/lib_scalon.h>

#include "smoothing/call_scope.h"
#include "smoothing/fast/kernels.h"
#include "smoothing/internal.h"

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

}  // namespace

scalon_path scalon_path_fastest() {
  static const scalon_path best = scalon_cpu_has_avx512() ? scalon_path_avx512
                                  : scalon_cpu_has_avx2() ? scalon_path_avx2
                                                          : scalon_path_portable;
  return best;
}

int scalon_dispatch(const scalon_call &c, scalon_path path, const scalon_options *opt) {
  scalon_refusal r;
  scalon_status s = scalon_ok;
  if (opt && opt->threads < 0) {
    s = scalon_refuse(&r, scalon_bad_size, function_of(c.method), "thread count is negative");
  } else {
    // The call's threads (by default following the machine as it runs)
    // and the caller's progress callback, until this call returns.
    const scalon_call_scope call(opt);
    const int threads = call.threads();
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
