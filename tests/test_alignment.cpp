// Every method gives the same bits wherever the caller's planes lie in
// memory: input and output planes at every float offset from 0 to 60 bytes
// past a 64-byte boundary, against planes on the boundary. FFTW chooses its
// algorithm partly from the alignment of the arrays it is handed, so a
// transform method that passed an unaligned caller's plane straight to FFTW
// would give other last bits at 4- and 8-byte offsets.
#include <scalon/lib_scalon.h>
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Plane = std::vector<float>;
using scalon_test::random_plane;
using scalon_test::same_bits;

// Sizes of the planes: powers of two, products of small primes (the
// transforms' fast cases) and odd sizes, square and not.
struct Size {
  int w, h;
};
constexpr Size kSizes[] = {{16, 16}, {24, 24}, {48, 32}, {32, 48}, {40, 30},
                           {64, 64}, {96, 128}, {23, 17}, {65, 33}, {75, 100},
                           {1, 40}, {40, 1}, {64, 1}};

enum Method { kDct, kDft, kSampledKernel, kLindeberg };
constexpr Method kMethods[] = {kDct, kDft, kSampledKernel, kLindeberg};
const char *name_of(Method m) {
  switch (m) {
    case kDct: return "dct";
    case kDft: return "dft";
    case kSampledKernel: return "sampled_kernel";
    case kLindeberg: return "lindeberg";
  }
  return "?";
}

// The method with its parameters of these tests, through the plain function
// or through the call with options.
int run(Method m, bool with, const float *in, float *out, int w, int h) {
  scalon_error error{};
  const scalon_options opt{1, &error};
  switch (m) {
    case kDct:
      return with ? scalon_dct_with(in, out, w, h, 2.5f, &opt) : scalon_dct(in, out, w, h, 2.5f);
    case kDft:
      return with ? scalon_dft_with(in, out, w, h, 2.5f, &opt) : scalon_dft(in, out, w, h, 2.5f);
    case kSampledKernel:
      return with ? scalon_sampled_kernel_with(in, out, w, h, 1.5f, 3, &opt)
                  : scalon_sampled_kernel(in, out, w, h, 1.5f, 3);
    case kLindeberg:
      return with ? scalon_lindeberg_with(in, out, w, h, 0.8f, 0.5f, &opt)
                  : scalon_lindeberg(in, out, w, h, 0.8f, 0.5f);
  }
  return -1;
}

// A 64-byte aligned block holding a plane at a chosen byte offset.
class Placed {
 public:
  Placed(std::size_t n, std::size_t offset)
      : block_(static_cast<float *>(std::aligned_alloc(64, (n * sizeof(float) + 64 + 63) / 64 * 64))),
        plane_(block_ + offset / sizeof(float)),
        n_(n) {}
  ~Placed() { std::free(block_); }
  Placed(const Placed &) = delete;
  Placed &operator=(const Placed &) = delete;
  float *get() const { return plane_; }
  Plane copy() const { return Plane(plane_, plane_ + n_); }

 private:
  float *block_;
  float *plane_;
  std::size_t n_;
};

// For each method and size: the result with both planes on a 64-byte
// boundary, then the input alone, the output alone and both planes at each
// offset 4, 8, ..., 60 bytes. Every failing case is named.
void expect_alignment_independent(bool with) {
  for (Method m : kMethods) {
    std::vector<std::string> failing;
    for (const Size s : kSizes) {
      const std::size_t n = static_cast<std::size_t>(s.w) * static_cast<std::size_t>(s.h);
      const Plane data = random_plane(s.w, s.h, 7u + static_cast<std::uint32_t>(n));
      Placed in0(n, 0), out0(n, 0);
      std::memcpy(in0.get(), data.data(), n * sizeof(float));
      ASSERT_EQ(0, run(m, with, in0.get(), out0.get(), s.w, s.h));
      const Plane want = out0.copy();
      for (std::size_t offset = 4; offset <= 60; offset += 4) {
        struct Case {
          const char *what;
          std::size_t in_offset, out_offset;
        };
        const Case cases[] = {{"input", offset, 0}, {"output", 0, offset}, {"both", offset, offset}};
        for (const Case &c : cases) {
          Placed in(n, c.in_offset), out(n, c.out_offset);
          std::memcpy(in.get(), data.data(), n * sizeof(float));
          ASSERT_EQ(0, run(m, with, in.get(), out.get(), s.w, s.h));
          if (!same_bits(out.copy(), want))
            failing.push_back(std::to_string(s.w) + "x" + std::to_string(s.h) + " " + c.what +
                              " at " + std::to_string(offset));
          // The input plane is only read, wherever it lies.
          EXPECT_TRUE(same_bits(in.copy(), data)) << name_of(m) << " changed its input";
        }
      }
    }
    std::string list;
    for (const std::string &f : failing) list += "\n  " + f;
    EXPECT_TRUE(failing.empty()) << name_of(m) << ": " << failing.size()
                                 << " placements give other bits than 64-byte aligned planes:"
                                 << list;
  }
}

TEST(Alignment, PlainFunctionsGiveTheSameBitsAtEveryOffset) {
  expect_alignment_independent(false);
}

TEST(Alignment, CallsWithOptionsGiveTheSameBitsAtEveryOffset) {
  expect_alignment_independent(true);
}

}  // namespace
