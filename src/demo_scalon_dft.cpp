// demo_scalon_dft: Semigroup demonstration of DFT-domain smoothing: N smoothings with sigma against one with sigma*sqrt(N).
#include <cstdio>
#include <cstdlib>

#include "scalon_cli.h"

static void print_usage() {
  std::fputs("DEMO semigroup DFT convolution     \n", stderr);
  std::fputs("scalon_dft in sigma N outlabel  \n", stderr);
  std::fputs("          N - number of iterations \n", stderr);
}

int main(int argc, char **argv) {
  if (argc != 5) {
    print_usage();
    return -1;
  }
  // Numeric arguments in command-line order, before the image is read; N
  // is read by the demonstration flow, which refuses anything but a count.
  const float sigma = static_cast<float>(std::atof(argv[2]));
  return scalon_semigroup_demo(SCALON_METHOD_DFT, argv[1], argv[4], sigma, 0, 0.0f, argv[3]);
}
