// One whole run of a smoothing program in one fresh process, with its three
// phases timed apart: the read of the input as the programs' grey plane
// (read_image_to_gray), the method, and the write of the 8-bit grey Adam7
// output (printImage), the same calls in the same order as the programs
// make them. Started once per measurement, so that each figure holds what
// a program's run holds (page faults of fresh planes, the pool's first
// start, FFTW's plans).
//
// Usage: whole_phases METHOD IN OUT SIGMA [K | GAMMA]
//   METHOD  dct, dft, sampled-kernel (K, default 3) or lindeberg (GAMMA,
//           default 0.5).
// Prints "decode_s=... smooth_s=... encode_s=... total_s=...".
#include <scalon/lib_io_scalon.h>
#include <scalon/lib_scalon.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: whole_phases dct|dft|sampled-kernel|lindeberg IN OUT SIGMA "
                         "[K|GAMMA]\n");
    return 2;
  }
  const char *method = argv[1];
  const float sigma = std::strtof(argv[4], nullptr);
  const char *extra = argc == 6 ? argv[5] : nullptr;
  using clock = std::chrono::steady_clock;

  const auto t0 = clock::now();
  int w = 0, h = 0;
  float *in = read_image_to_gray(argv[2], &w, &h);
  if (!in) {
    std::fprintf(stderr, "whole_phases: cannot read %s\n", argv[2]);
    return 1;
  }
  const auto t1 = clock::now();
  float *out = static_cast<float *>(
      std::malloc(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * sizeof(float)));
  int refused = 1;
  if (!out) {
    std::fprintf(stderr, "whole_phases: no memory for the output\n");
  } else if (std::strcmp(method, "dct") == 0) {
    refused = scalon_dct(in, out, w, h, sigma);
  } else if (std::strcmp(method, "dft") == 0) {
    refused = scalon_dft(in, out, w, h, sigma);
  } else if (std::strcmp(method, "sampled-kernel") == 0) {
    refused = scalon_sampled_kernel(in, out, w, h, sigma, extra ? std::atoi(extra) : 3);
  } else if (std::strcmp(method, "lindeberg") == 0) {
    refused = scalon_lindeberg(in, out, w, h, sigma, extra ? std::strtof(extra, nullptr) : 0.5f);
  } else {
    std::fprintf(stderr, "whole_phases: unknown method %s\n", method);
  }
  const auto t2 = clock::now();
  const int unwritten = refused ? 1 : printImage(out, w, h, argv[3]);
  const auto t3 = clock::now();
  std::free(out);
  std::free(in);
  if (refused || unwritten) {
    if (unwritten && !refused) std::fprintf(stderr, "whole_phases: cannot write %s\n", argv[3]);
    return 1;
  }
  const auto s = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf("decode_s=%.6f smooth_s=%.6f encode_s=%.6f total_s=%.6f\n", s(t1 - t0),
              s(t2 - t1), s(t3 - t2), s(t3 - t0));
  return 0;
}
