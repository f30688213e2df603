// scalon_lindeberg: Smooths a PNG image by Lindeberg's explicit discrete diffusion up to t = sigma^2/2.
#include <cstdio>
#include <cstdlib>

#include "scalon_cli.h"

static void print_usage() {
  std::fputs("Lindeberg convolution  \n", stderr);
  std::fputs("     scalon_lindeberg in sigma gamma(laplacian scheme) out  \n", stderr);
}

int main(int argc, char **argv) {
  if (argc != 5) {
    print_usage();
    return -1;
  }
  // Numeric arguments in command-line order, before the image is read.
  const float sigma = static_cast<float>(std::atof(argv[2]));
  const float gamma = static_cast<float>(std::atof(argv[3]));
  return scalon_smoothing_command(SCALON_METHOD_LINDEBERG, argv[1], argv[4], sigma, 0, gamma);
}
