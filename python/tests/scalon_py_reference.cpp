// The plain library functions on raw planes, outside the Python binding:
//   scalon_py_reference METHOD W H SIGMA PARAM IN OUT
// METHOD is dct, dft, sampled_kernel (PARAM is k) or lindeberg (PARAM is
// gamma); IN holds W*H native float32 samples, row-major; OUT receives the
// result the same way. Exit status 0, or 1 when the call was refused or a
// file could not be read or written.
// With OUT given as "--time=R" it writes nothing and prints the median
// wall-clock time of R calls in milliseconds instead (for the benchmark of
// the binding's overhead).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib_scalon.h"

int main(int argc, char **argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: scalon_py_reference METHOD W H SIGMA PARAM IN OUT\n");
    return 2;
  }
  const char *method = argv[1];
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  const float sigma = static_cast<float>(std::atof(argv[4]));
  const std::size_t n = scalon_plane_samples(w, h);
  if (n == 0) return 1;
  std::vector<float> in(n), out(n);
  std::FILE *f = std::fopen(argv[6], "rb");
  if (!f || std::fread(in.data(), sizeof(float), n, f) != n) return 1;
  std::fclose(f);
  const auto call = [&]() {
    if (!std::strcmp(method, "dct")) return scalon_dct(in.data(), out.data(), w, h, sigma);
    if (!std::strcmp(method, "dft")) return scalon_dft(in.data(), out.data(), w, h, sigma);
    if (!std::strcmp(method, "sampled_kernel"))
      return scalon_sampled_kernel(in.data(), out.data(), w, h, sigma, std::atoi(argv[5]));
    if (!std::strcmp(method, "lindeberg"))
      return scalon_lindeberg(in.data(), out.data(), w, h, sigma,
                              static_cast<float>(std::atof(argv[5])));
    return -1;
  };
  if (!std::strncmp(argv[7], "--time=", 7)) {
    const int repeats = std::atoi(argv[7] + 7);
    std::vector<double> ms;
    for (int i = 0; i < repeats; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (call()) return 1;
      const auto t1 = std::chrono::steady_clock::now();
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    if (ms.empty()) return 1;
    std::sort(ms.begin(), ms.end());
    std::printf("%.4f\n", ms[ms.size() / 2]);
    return 0;
  }
  if (call()) return 1;
  f = std::fopen(argv[7], "wb");
  if (!f || std::fwrite(out.data(), sizeof(float), n, f) != n) return 1;
  return std::fclose(f) ? 1 : 0;
}
