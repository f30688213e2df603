// One rung of the memory ladder of test_fftw_guard: a fresh process that
// allocates the arrays of one transform, limits its address space to what it
// uses plus EXTRA bytes, then plans, executes, destroys and cleans up the
// plan under the FFTW lock, with or without the memory reserve first.
//
// Usage: fftw_guard_probe W H r2r|r2c EXTRA guarded|unguarded
// Exit: 0 the transform ran, 3 the arrays could not be allocated, 4 the
// reserve was refused (memory reported short), 2 bad arguments or no limit.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "smoothing/fftw_guard.h"
#include "address_space.h"

using scalon_test::address_space_in_use;

int main(int argc, char **argv) {
  if (argc != 6) return 2;
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
  const bool dct = std::strcmp(argv[3], "r2r") == 0;
  const std::size_t extra = std::strtoull(argv[4], nullptr, 10);
  const bool guarded = std::strcmp(argv[5], "guarded") == 0;
  if (w < 1 || h < 1) return 2;
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  const std::size_t nc = static_cast<std::size_t>(h) * static_cast<std::size_t>(w / 2 + 1);
  float *in = static_cast<float *>(fftwf_malloc(n * sizeof(float)));
  void *out = fftwf_malloc(dct ? n * sizeof(float) : nc * sizeof(fftwf_complex));
  if (!in || !out) return 3;
  for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<float>(i % 7);
  const std::size_t used = address_space_in_use();
  if (used == 0) return 2;
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = used + extra;
  if (setrlimit(RLIMIT_AS, &lim) != 0) return 2;
  int code = 0;
  {
    scalon_fftw::Lock lock;
    if (guarded && !scalon_fftw::reserve_for_plan(w, h)) {
      code = 4;
    } else {
      fftwf_plan p = dct ? fftwf_plan_r2r_2d(h, w, in, static_cast<float *>(out), FFTW_REDFT10,
                                             FFTW_REDFT10, FFTW_ESTIMATE)
                         : fftwf_plan_dft_r2c_2d(h, w, in, static_cast<fftwf_complex *>(out),
                                                 FFTW_ESTIMATE);
      if (!scalon_fftw::run_plan_once(p)) code = 5;
    }
  }
  fftwf_free(out);
  fftwf_free(in);
  return code;
}
