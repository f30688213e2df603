// scalon_sampled_kernel: Smooths a PNG image by separable convolution with a sampled Gaussian cut off at k*sigma.
#include <cstdio>
#include <cstdlib>

#include "scalon_cli.h"

static void print_usage() {
  std::fputs("smoothin via Sampled Gaussian kernel convolution:  \n", stderr);
  std::fputs("        scalon_sampled_kernel in sigma k(truncation) out \n", stderr);
}

int main(int argc, char **argv) {
  if (argc != 5) {
    print_usage();
    return -1;
  }
  // Numeric arguments in command-line order, before the image is read.
  const float sigma = static_cast<float>(std::atof(argv[2]));
  int k = 0;
  if (!scalon_int_argument("k", argv[3], &k)) return 1;
  return scalon_smoothing_command(SCALON_METHOD_SAMPLED_KERNEL, argv[1], argv[4], sigma, k, 0.0f);
}
