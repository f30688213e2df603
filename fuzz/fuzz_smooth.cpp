// Fuzz target: the four smoothing functions on small random planes and
// parameters, checking what must hold for every finite input.
//
// Input layout: byte 0 the method (mod 4: DCT, DFT, sampled kernel,
// Lindeberg); bytes 1 and 2 the width and height - 1 (mod 24); bytes 3-4 the
// magnitude of sigma, 0 to 4 pixels (3 for Lindeberg, whose step count grows
// with sigma^2); byte 5 bit 7 makes sigma negative for the methods that use
// only sigma^2, byte 5 low bits k = -2..6; bytes 6-7 gamma in [0, 1]; byte 8
// the value scale (1, 255, 1e-3 or 1e4) and whether samples may be
// negative; then two bytes a sample (a short input repeats them).
//
// Properties:
// - the call succeeds (every parameter here is valid);
// - the input plane is unchanged, bit for bit;
// - every output sample is written: the output is first filled with a NaN of
//   a payload of its own, which no computation produces, and none may remain;
// - the output is finite;
// - the transform and diffusion methods, and the sampled kernel with a
//   positive radius, preserve the mean (mirrored or periodic borders lose
//   nothing): |mean(out) - mean(in)| <= 1e-4 * max|in|, the largest
//   magnitude bounding the value range; single-precision rounding over these
//   sizes and step counts stays orders of magnitude below that;
// - the sampled kernel with a positive radius and the Lindeberg scheme (whose
//   steps are small enough to keep every stencil weight positive) stay within
//   [min(in), max(in)] up to the same tolerance; the kernel with radius 0
//   copies the input and with a negative radius gives zeros;
// - methods that use only sigma^2 give the same bits for -sigma as for sigma;
// - the sampled kernel and the Lindeberg method may smooth in place (input
//   and output the same plane) with the same bits as into another plane.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include <scalon/lib_scalon.h>
#include "scalon_cli.h"

namespace {

// A quiet NaN with a payload that no arithmetic produces (the default NaN
// of x86 has payload 0).
constexpr std::uint32_t kSentinelBits = 0x7fc0dead;

float sentinel() {
  float f;
  std::memcpy(&f, &kSentinelBits, sizeof f);
  return f;
}

bool is_sentinel(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits == kSentinelBits;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Through the dispatcher the programs use: method 0 .. 3 is DCT, DFT,
// sampled kernel, Lindeberg.
static_assert(SCALON_METHOD_DCT == 0 && SCALON_METHOD_DFT == 1 &&
                  SCALON_METHOD_SAMPLED_KERNEL == 2 && SCALON_METHOD_LINDEBERG == 3,
              "the input layout numbers the methods in this order");
int smooth(int method, const float *in, float *out, int w, int h, float sigma,
           int k, float gamma) {
  return scalon_smooth_with(static_cast<scalon_method>(method), in, out, w, h, sigma, k, gamma,
                            nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 9) return 0;
  const int method = data[0] % 4;
  const int w = 1 + data[1] % 24;
  const int h = 1 + data[2] % 24;
  const double max_sigma = method == 3 ? 3.0 : 4.0;
  float sigma = static_cast<float>(((data[3] << 8) | data[4]) / 65535.0 * max_sigma);
  if ((data[5] & 0x80) && method != 2) sigma = -sigma;
  const int k = (data[5] & 0x7f) % 9 - 2;
  const float gamma = static_cast<float>(((data[6] << 8) | data[7]) / 65535.0);
  static const float scales[4] = {1.0f, 255.0f, 1e-3f, 1e4f};
  const float scale = scales[data[8] & 3];
  const bool signed_samples = (data[8] & 4) != 0;

  const std::uint8_t *bytes = data + 9;
  const std::size_t nbytes = size - 9;
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::vector<float> in(n);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    if (nbytes > 0) v = (unsigned{bytes[(2 * i) % nbytes]} << 8) | bytes[(2 * i + 1) % nbytes];
    double u = v / 65535.0;
    if (signed_samples) u = 2.0 * u - 1.0;
    in[i] = static_cast<float>(u * scale);
  }
  const std::vector<float> original = in;

  std::vector<float> out(n, sentinel());
  FUZZ_CHECK(smooth(method, in.data(), out.data(), w, h, sigma, k, gamma) == 0);
  FUZZ_CHECK(same_bits(in, original));
  for (float v : out) {
    FUZZ_CHECK(!is_sentinel(v));
    FUZZ_CHECK(std::isfinite(v));
  }

  double lo = in[0], hi = in[0], magnitude = 0.0, sum_in = 0.0, sum_out = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    lo = std::min(lo, static_cast<double>(in[i]));
    hi = std::max(hi, static_cast<double>(in[i]));
    magnitude = std::max(magnitude, std::fabs(static_cast<double>(in[i])));
    sum_in += in[i];
    sum_out += out[i];
  }
  const double tol = 1e-4 * magnitude;
  const double mean_in = sum_in / static_cast<double>(n);
  const double mean_out = sum_out / static_cast<double>(n);

  // The kernel radius as the sampled kernel forms it: trunc(sigma*k), the
  // product exact in double.
  const double radius = std::trunc(static_cast<double>(sigma) * k);
  if (method == 2 && radius == 0.0) {
    FUZZ_CHECK(same_bits(out, in));
  } else if (method == 2 && radius < 0.0) {
    for (float v : out) FUZZ_CHECK(v == 0.0f);
  } else {
    FUZZ_CHECK(std::fabs(mean_out - mean_in) <= tol);
    if (method >= 2)
      for (float v : out) FUZZ_CHECK(v >= lo - tol && v <= hi + tol);
  }

  if (method != 2) {
    // The same output plane again, so that the transforms see the same
    // alignment.
    const std::vector<float> first = out;
    std::fill(out.begin(), out.end(), sentinel());
    FUZZ_CHECK(smooth(method, in.data(), out.data(), w, h, -sigma, k, gamma) == 0);
    FUZZ_CHECK(same_bits(out, first));
  }
  if (method >= 2) {
    std::vector<float> inplace = in;
    FUZZ_CHECK(smooth(method, inplace.data(), inplace.data(), w, h, sigma, k, gamma) == 0);
    FUZZ_CHECK(same_bits(inplace, out));
  }
  return 0;
}
