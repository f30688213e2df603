// Fuzz target: write a small planar array with io_png_write_u8 or
// io_png_write_f32, read it back, and check the round trip.
//
// Input layout: byte 0 width - 1 (mod 24), byte 1 height - 1 (mod 24),
// byte 2 the channel count (mod 6: 1 to 4 valid; 0 and 5 must be refused),
// byte 3 the sample kind: bit 0 clear for u8, set for f32; for f32, bit 1
// set takes each sample's four bytes as raw float bits (NaN, infinities,
// subnormals), clear takes two bytes as a multiple of 1/8 in [-64, 320),
// which hits the rounding ties. The samples follow; a short input repeats
// its sample bytes (or gives zeros when there are none).
//
// What must hold: a valid channel count writes successfully; the file is an
// 8-bit, Adam7-interlaced PNG; reading it back gives the same sizes and
// channel count, the u8 samples exactly, and for f32 the samples quantised
// to floor(x + 0.5) clamped to 0..255 (NaN as 0), in both the u8 and the f32
// reader. An invalid channel count fails and leaves an empty file.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include <scalon/io_png.h>

namespace {

// The quantisation as stated for the writer: half up in double, clamped.
unsigned char expected_level(float x) {
  if (std::isnan(x)) return 0;
  const double t = std::floor(static_cast<double>(x) + 0.5);
  if (t < 0.0) return 0;
  if (t > 255.0) return 255;
  return static_cast<unsigned char>(t);
}

std::uint32_t be32(const std::string &s, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(s[at + 3])};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t nx = 1 + data[0] % 24;
  const std::size_t ny = 1 + data[1] % 24;
  const unsigned nc_code = data[2] % 6;
  const std::size_t nc = nc_code;  // 0 and 5 are invalid counts
  const bool is_f32 = (data[3] & 1) != 0;
  const bool raw_bits = (data[3] & 2) != 0;
  const std::uint8_t *bytes = data + 4;
  const std::size_t nbytes = size - 4;
  auto byte_at = [&](std::size_t i) -> std::uint8_t {
    return nbytes == 0 ? 0 : bytes[i % nbytes];
  };

  const std::size_t n = nx * ny * (nc == 0 ? 1 : nc);
  std::vector<unsigned char> u8(n);
  std::vector<float> f32(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_f32) {
      u8[i] = byte_at(i);
    } else if (raw_bits) {
      std::uint32_t bits = 0;
      for (std::size_t b = 0; b < 4; ++b) bits |= std::uint32_t{byte_at(4 * i + b)} << (8 * b);
      std::memcpy(&f32[i], &bits, sizeof bits);
    } else {
      const unsigned v = (unsigned{byte_at(2 * i)} << 8) | byte_at(2 * i + 1);
      f32[i] = static_cast<float>(static_cast<double>(v % 3072) / 8.0 - 64.0);
    }
  }

  const std::string &path = scalon_fuzz::scratch_file("fuzz_roundtrip");
  const char *name = path.c_str();
  std::remove(name);
  const auto count = static_cast<unsigned char>(nc);
  const int written = is_f32 ? io_png_write_f32(name, f32.data(), nx, ny, count)
                             : io_png_write_u8(name, u8.data(), nx, ny, count);
  if (nc < 1 || nc > 4) {
    FUZZ_CHECK(written == -1);
    // A count of 0 is refused before anything is opened; above 4 the file
    // has been created and stays empty.
    FUZZ_CHECK(scalon_fuzz::read_bytes(path).empty());
    return 0;
  }
  FUZZ_CHECK(written == 0);

  // Signature, IHDR length and type, width, height, depth, colour type,
  // compression, filter, interlace.
  const std::string file = scalon_fuzz::read_bytes(path);
  FUZZ_CHECK(file.size() > 33);
  FUZZ_CHECK(file.compare(12, 4, "IHDR") == 0);
  FUZZ_CHECK(be32(file, 16) == nx && be32(file, 20) == ny);
  FUZZ_CHECK(file[24] == 8 && file[28] == 1);

  std::size_t rx = 0, ry = 0, rc = 0;
  unsigned char *back = io_png_read_u8(name, &rx, &ry, &rc);
  FUZZ_CHECK(back != nullptr);
  FUZZ_CHECK(rx == nx && ry == ny && rc == nc);
  std::size_t fx = 0, fy = 0, fc = 0;
  float *back_f = io_png_read_f32(name, &fx, &fy, &fc);
  FUZZ_CHECK(back_f != nullptr);
  FUZZ_CHECK(fx == nx && fy == ny && fc == nc);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char want = is_f32 ? expected_level(f32[i]) : u8[i];
    FUZZ_CHECK(back[i] == want);
    FUZZ_CHECK(back_f[i] == static_cast<float>(want));
  }
  std::free(back);
  std::free(back_f);
  return 0;
}
