// demo_scalon_sampled_kernel: Semigroup demonstration of the sampled-kernel smoothing: N smoothings with sigma against one with sigma*sqrt(N).
#include <cstdio>
#include <cstdlib>

#include "scalon_cli.h"

static void print_usage() {
  std::fputs("DEMO semigroup Sampled Gaussian kernel convolution  \n", stderr);
  std::fputs(" scalon_sampled_kernel in sigma k(truncation) N(iterations) out \n", stderr);
}

int main(int argc, char **argv) {
  if (argc != 6) {
    print_usage();
    return -1;
  }
  // Numeric arguments in command-line order, before the image is read; N
  // is read by the demonstration flow, which refuses anything but a count.
  const float sigma = static_cast<float>(std::atof(argv[2]));
  int k = 0;
  if (!scalon_int_argument("k", argv[3], &k)) return 1;
  return scalon_semigroup_demo(SCALON_METHOD_SAMPLED_KERNEL, argv[1], argv[5], sigma, k, 0.0f, argv[4]);
}
