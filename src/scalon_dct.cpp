// scalon_dct: Smooths a PNG image by Gaussian convolution in the DCT domain (mirrored borders).
#include <cstdio>
#include <cstdlib>

#include "scalon_cli.h"

static void print_usage() {
  std::fputs("smoothing via DCT convolution:  \n", stderr);
  std::fputs("    scalon_dct IN SIGMA OUT  \n", stderr);
}

int main(int argc, char **argv) {
  if (argc != 4) {
    print_usage();
    return -1;
  }
  // Numeric arguments in command-line order, before the image is read.
  const float sigma = static_cast<float>(std::atof(argv[2]));
  return scalon_smoothing_command(SCALON_METHOD_DCT, argv[1], argv[3], sigma, 0, 0.0f);
}
