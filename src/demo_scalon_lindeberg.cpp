// demo_scalon_lindeberg: Semigroup demonstration of Lindeberg's discrete diffusion: N smoothings with sigma against one with sigma*sqrt(N).
#include <cstdio>
#include <cstdlib>

#include "scalon_cli.h"

static void print_usage() {
  std::fputs("DEMO semigroup Lindeberg convolution  \n", stderr);
  std::fputs(" scalon_lindeberg in sigma gamma(laplacian scheme) N(iterations) out  \n", stderr);
}

int main(int argc, char **argv) {
  if (argc != 6) {
    print_usage();
    return -1;
  }
  // Numeric arguments in command-line order, before the image is read; N
  // is read by the demonstration flow, which refuses anything but a count.
  const float sigma = static_cast<float>(std::atof(argv[2]));
  const float gamma = static_cast<float>(std::atof(argv[3]));
  return scalon_semigroup_demo(SCALON_METHOD_LINDEBERG, argv[1], argv[5], sigma, 0, gamma, argv[4]);
}
