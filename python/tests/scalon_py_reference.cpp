// The plain library functions on raw planes, outside the Python binding:
//   scalon_py_reference METHOD W H SIGMA PARAM IN OUT
// METHOD is dct, dft, sampled_kernel (PARAM is k) or lindeberg (PARAM is
// gamma); IN holds W*H native float32 samples, row-major; OUT receives the
// result the same way. Exit status 0, or 1 when the call was refused or a
// file could not be read or written.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <scalon/lib_scalon.h>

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
  int result = -1;
  if (!std::strcmp(method, "dct")) result = scalon_dct(in.data(), out.data(), w, h, sigma);
  else if (!std::strcmp(method, "dft")) result = scalon_dft(in.data(), out.data(), w, h, sigma);
  else if (!std::strcmp(method, "sampled_kernel"))
    result = scalon_sampled_kernel(in.data(), out.data(), w, h, sigma, std::atoi(argv[5]));
  else if (!std::strcmp(method, "lindeberg"))
    result = scalon_lindeberg(in.data(), out.data(), w, h, sigma,
                              static_cast<float>(std::atof(argv[5])));
  if (result) return 1;
  f = std::fopen(argv[7], "wb");
  if (!f || std::fwrite(out.data(), sizeof(float), n, f) != n) return 1;
  return std::fclose(f) ? 1 : 0;
}
