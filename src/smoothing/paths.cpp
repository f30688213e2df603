// Forced implementation paths, for the tests, benchmarks and fuzzers that
// compare the paths with each other: linked into scalon_internal only, never
// into the installed library.
#include "smoothing/internal.h"

#include <cstdlib>

bool scalon_path_available(scalon_path path) {
  switch (path) {
    case scalon_path_plain:
    case scalon_path_portable:
      return true;
    case scalon_path_avx2: {
      const char *no = std::getenv("SCALON_TEST_NO_AVX2");
      return scalon_cpu_has_avx2() && !(no && *no);
    }
    case scalon_path_avx512: {
      const char *no = std::getenv("SCALON_TEST_NO_AVX512");
      return scalon_path_available(scalon_path_avx2) && scalon_cpu_has_avx512() && !(no && *no);
    }
  }
  return false;
}

scalon_path scalon_path_best() {
  return scalon_cpu_has_avx512() ? scalon_path_avx512
         : scalon_cpu_has_avx2() ? scalon_path_avx2
                                 : scalon_path_portable;
}

namespace {

// Tests the path before dispatching, because AVX2 instructions trap on a CPU without them. A
// refusal goes through scalon_report under the caller's public function name, and so returns -1.
int forced(const scalon_call &c, const char *function, scalon_path path,
           const scalon_options *opt) {
  if (!scalon_path_available(path)) {
    scalon_refusal r;
    scalon_refuse(&r, scalon_path_unavailable, function,
                  "the requested implementation path is not available on this CPU");
    return scalon_report(scalon_path_unavailable, r, opt);
  }
  return scalon_dispatch(c, path, opt);
}

}  // namespace

int scalon_dct_path(const float *in, float *out, int w, int h, float sigma, scalon_path path,
                    const scalon_options *opt) {
  // The last two values are the k and gamma slots, which this method does not take, so they are
  // zero.
  return forced({scalon_call_method::dct, in, out, w, h, sigma, 0, 0.0f}, "scalon_dct", path, opt);
}

int scalon_dft_path(const float *in, float *out, int w, int h, float sigma, scalon_path path,
                    const scalon_options *opt) {
  return forced({scalon_call_method::dft, in, out, w, h, sigma, 0, 0.0f}, "scalon_dft", path, opt);
}

int scalon_sampled_kernel_path(const float *in, float *out, int w, int h, float sigma, int k,
                               scalon_path path, const scalon_options *opt) {
  return forced({scalon_call_method::sampled_kernel, in, out, w, h, sigma, k, 0.0f},
                "scalon_sampled_kernel", path, opt);
}

int scalon_lindeberg_path(const float *in, float *out, int w, int h, float sigma, float gamma,
                          scalon_path path, const scalon_options *opt) {
  return forced({scalon_call_method::lindeberg, in, out, w, h, sigma, 0, gamma}, "scalon_lindeberg",
                path, opt);
}

int compute_laplacian_scheme_path(const float *u, float *lap, int w, int h, float gamma,
                                  scalon_path path, const scalon_options *opt) {
  // u and lap fill the input and output slots; sigma and k are zero because this call has neither.
  return forced({scalon_call_method::laplacian, u, lap, w, h, 0.0f, 0, gamma},
                "compute_laplacian_scheme", path, opt);
}
