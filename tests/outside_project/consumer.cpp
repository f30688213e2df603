// Smooths a small plane with every method and writes it, through the
// installed headers and library.
#include <scalon/lib_io_scalon.h>
#include <scalon/lib_scalon.h>

#include <cmath>
#include <cstdio>
#include <vector>

int main(int argc, char **argv) {
  const int w = 16, h = 9;
  std::vector<float> in(w * h, 0.0f), out(w * h);
  in[4 * w + 8] = 1.0f;
  if (scalon_dct(in.data(), out.data(), w, h, 1.5f)) return 1;
  if (scalon_dft(in.data(), out.data(), w, h, 1.5f)) return 1;
  if (scalon_sampled_kernel(in.data(), out.data(), w, h, 1.5f, 3)) return 1;
  if (scalon_lindeberg(in.data(), out.data(), w, h, 1.5f, 0.5f)) return 1;
  double sum = 0;
  for (float v : out) sum += v;
  if (std::fabs(sum - 1.0) > 1e-5) return 1;
  if (argc > 1 && printImage(out.data(), w, h, argv[1])) return 1;
  std::puts("consumer ok");
  return 0;
}
