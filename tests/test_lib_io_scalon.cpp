// Grey planes from and to PNG files: the grey reduction of every kind of PNG
// file, the 8-bit output of a plane, and the rescaled output of planes of any
// range.
#include <png.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <scalon/io_png.h>
#include <scalon/lib_io_scalon.h>
#include "test_util.h"

namespace {

using namespace scalon_test;

// A PNG file decoded by libpng itself with the reductions the tools ask for
// (16 to 8 bits, packed samples unpacked without stretching, alpha dropped,
// palette indices kept): the oracle for the grey reduction.
struct Decoded {
  std::size_t w = 0, h = 0, nc = 0;
  std::vector<unsigned char> px;  // interleaved, nc bytes a pixel
};

bool libpng_decode(const std::string &path, Decoded *d) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_png(png, info,
               PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_PACKING | PNG_TRANSFORM_STRIP_ALPHA,
               nullptr);
  d->w = png_get_image_width(png, info);
  d->h = png_get_image_height(png, info);
  d->nc = png_get_channels(png, info);
  png_bytepp rows = png_get_rows(png, info);
  d->px.clear();
  for (std::size_t y = 0; y < d->h; ++y)
    d->px.insert(d->px.end(), rows[y], rows[y] + d->w * d->nc);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return true;
}

// The grey value the tools must give a decoded pixel.
float expected_grey(const Decoded &d, std::size_t i) {
  const unsigned char *p = &d.px[i * d.nc];
  if (d.nc == 1) return static_cast<float>(p[0]) / 255.0f;
  const double luma = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
  return static_cast<float>(luma) / 255.0f;
}

std::vector<float> read_gray(const std::string &path, int *w, int *h) {
  float *g = read_image_to_gray(path.c_str(), w, h);
  if (!g) return {};
  std::vector<float> v(g, g + static_cast<std::size_t>(*w) * static_cast<std::size_t>(*h));
  std::free(g);
  return v;
}

TEST(ReadImageToGray, MatchesLibpngDecodingForEveryKindOfFile) {
  struct Case {
    const char *file;
    std::size_t channels;  // after dropping alpha
  };
  const Case cases[] = {
      {"basn0g01.png", 1}, {"basn0g02.png", 1}, {"basn0g04.png", 1},
      {"basn0g08.png", 1}, {"basn0g16.png", 1}, {"basi0g08.png", 1},
      {"basn4a08.png", 1}, {"basn3p08.png", 1}, {"basn3p02.png", 1},
      {"basn2c08.png", 3}, {"basn2c16.png", 3}, {"basi2c08.png", 3},
      {"basn6a08.png", 3}, {"basn6a16.png", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = data_path(std::string("pngsuite/") + c.file);
    Decoded d;
    ASSERT_TRUE(libpng_decode(path, &d));
    ASSERT_EQ(d.nc, c.channels);
    int w = -7, h = -7;
    const std::vector<float> g = read_gray(path, &w, &h);
    ASSERT_EQ(static_cast<std::size_t>(w), d.w);
    ASSERT_EQ(static_cast<std::size_t>(h), d.h);
    ASSERT_EQ(g.size(), d.w * d.h);
    std::vector<float> want(g.size());
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = expected_grey(d, i);
    std::string why;
    EXPECT_TRUE(same_bits(g, want, &why)) << why;
  }
}

TEST(ReadImageToGray, LowBitDepthAndPaletteAreNotStretched) {
  int w = 0, h = 0;
  // A 1-bit grey image holds levels 0 and 1, not 0 and 255.
  std::vector<float> g = read_gray(data_path("pngsuite/basn0g01.png"), &w, &h);
  ASSERT_FALSE(g.empty());
  bool seen0 = false, seen1 = false;
  for (float v : g) {
    ASSERT_TRUE(v == 0.0f || v == 1.0f / 255.0f) << v;
    seen0 |= v == 0.0f;
    seen1 |= v == 1.0f / 255.0f;
  }
  EXPECT_TRUE(seen0 && seen1);

  // A palette image gives its indices over 255, whatever the colours are.
  Decoded d;
  ASSERT_TRUE(libpng_decode(data_path("pngsuite/basn3p04.png"), &d));
  ASSERT_EQ(d.nc, 1u);
  g = read_gray(data_path("pngsuite/basn3p04.png"), &w, &h);
  ASSERT_EQ(g.size(), d.px.size());
  unsigned char largest = 0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    ASSERT_EQ(g[i], static_cast<float>(d.px[i]) / 255.0f) << i;
    if (d.px[i] > largest) largest = d.px[i];
  }
  EXPECT_LE(largest, 15);
  EXPECT_GT(largest, 1);
}

TEST(ReadImageToGray, UnreadableInputGivesNullAndLeavesSizes) {
  TempDir dir;
  const std::string png = read_file(data_path("pngsuite/basn0g08.png"));
  ASSERT_GT(png.size(), 100u);
  std::string damaged = png;
  damaged[png.size() / 2] = static_cast<char>(damaged[png.size() / 2] ^ 0x5a);
  write_file(dir.file("empty.png"), "");
  write_file(dir.file("three.png"), png.substr(0, 3));
  write_file(dir.file("text.png"), "this is not a PNG image\n");
  write_file(dir.file("truncated.png"), png.substr(0, 60));
  write_file(dir.file("damaged.png"), damaged);
  const char *names[] = {"missing.png", "empty.png", "three.png", "text.png",
                         "truncated.png", "damaged.png"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    int w = 12345, h = 54321;
    float *g = read_image_to_gray(dir.file(name).c_str(), &w, &h);
    EXPECT_EQ(g, nullptr);
    std::free(g);
    EXPECT_EQ(w, 12345);
    EXPECT_EQ(h, 54321);
  }
}

// Levels of a written grey file, read back through the 8-bit reader.
std::vector<unsigned char> read_levels(const std::string &path, std::size_t *nx,
                                       std::size_t *ny) {
  std::size_t nc = 0;
  unsigned char *p = io_png_read_u8(path.c_str(), nx, ny, &nc);
  if (!p) return {};
  EXPECT_EQ(nc, 1u);
  std::vector<unsigned char> v(p, p + *nx * *ny * nc);
  std::free(p);
  return v;
}

TEST(PrintImage, WritesRoundedClampedGreyLevels) {
  TempDir dir;
  const std::vector<float> plane = {0.0f, 0.5f, 1.0f, -0.2f, 1.7f, 0.25f};
  const std::vector<float> before = plane;
  ASSERT_EQ(printImage(plane.data(), 3, 2, dir.file("p.png").c_str()), 0);
  EXPECT_TRUE(same_bits(plane, before));
  std::size_t nx = 0, ny = 0;
  const std::vector<unsigned char> levels = read_levels(dir.file("p.png"), &nx, &ny);
  EXPECT_EQ(nx, 3u);
  EXPECT_EQ(ny, 2u);
  // 0.25 * 255 = 63.75 rounds to 64.
  EXPECT_EQ(levels, (std::vector<unsigned char>{0, 128, 255, 0, 255, 64}));
}

TEST(PrintImage, ReportsAFailedWrite) {
  TempDir dir;
  const float plane[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  EXPECT_EQ(printImage(plane, 2, 2, dir.file("nodir/p.png").c_str()), -1);
  // A folder cannot be opened as a file, whatever the permissions.
  EXPECT_EQ(printImage(plane, 2, 2, dir.path.c_str()), -1);
  EXPECT_TRUE(dir.entries().empty());
}

// The affine map to [0, 0.9]: scale = float(0.9L / (hi - lo)), offset =
// float(-lo * scale) from the float scale, each sample float(scale * v +
// offset), all in long double. A range whose float scale or offset is not
// finite (below about 2.6e-39) keeps both unrounded instead.
std::vector<float> mapped_in_long_double(const std::vector<float> &src, float lo,
                                         float hi) {
  const long double wide = 0.9L / (static_cast<long double>(hi) - lo);
  const volatile float scale = static_cast<float>(wide);
  const volatile float offset = static_cast<float>(-static_cast<long double>(lo) * scale);
  const bool finite = std::isfinite(scale) && std::isfinite(offset);
  const long double s = finite ? static_cast<long double>(scale) : wide;
  const long double o =
      finite ? static_cast<long double>(offset) : -static_cast<long double>(lo) * wide;
  std::vector<float> out;
  for (float v : src) out.push_back(static_cast<float>(s * v + o));
  return out;
}

// A plane on which the float scale decides a level: its third sample maps
// to 18/255 with the float scale and offset, to 19/255 with unrounded ones.
TEST(LinearConversion, ScaleRoundedToFloatDecidesTheLevels) {
  const std::vector<float> src = {-0x1p-4f, 0x1.7ae148p-11f, -0x1.d6401ep-5f};
  std::vector<float> dst(3);
  linear_conversion(src.data(), dst.data(), 3);
  expect_same_bits(dst, mapped_in_long_double(src, src[0], src[1]));
  EXPECT_EQ(dst[2], 0x1.292928p-4f);
  EXPECT_EQ(io_png_quantize(dst[2] * 255.0f), 18);

  TempDir dir;
  ASSERT_EQ(printImage_LinearConversion(src.data(), 3, 1, dir.file("lc.png").c_str()), 0);
  std::size_t nx = 0, ny = 0;
  EXPECT_EQ(read_levels(dir.file("lc.png"), &nx, &ny), (std::vector<unsigned char>{0, 230, 18}));
}

TEST(LinearConversion, MapsExtremesToZeroAndNineTenths) {
  const std::vector<float> src = {-1.0f, 0.0f, 1.0f};
  std::vector<float> dst(3, 7.0f);
  linear_conversion(src.data(), dst.data(), 3);
  EXPECT_TRUE(same_bits(dst, mapped_in_long_double(src, -1.0f, 1.0f)));
  EXPECT_EQ(dst[0], 0.0f);
  EXPECT_FALSE(std::signbit(dst[0]));
  EXPECT_EQ(dst[1], static_cast<float>(0.45L));
  EXPECT_EQ(dst[2], static_cast<float>(0.9L));

  // Any plane: smallest to 0, largest to 0.9 up to rounding, bit for bit.
  const std::vector<float> r = random_plane(7, 5, 11, -3.0f, 2.0f);
  float lo = r[0], hi = r[0];
  for (float v : r) {
    lo = std::fmin(lo, v);
    hi = std::fmax(hi, v);
  }
  std::vector<float> out(r.size());
  linear_conversion(r.data(), out.data(), static_cast<int>(r.size()));
  std::string why;
  EXPECT_TRUE(same_bits(out, mapped_in_long_double(r, lo, hi), &why)) << why;
}

// Ranges that overflow a float scale (below about 2.6e-39, down to one
// subnormal step) still map into [0, 0.9], extremes to 0 and to the float
// nearest 0.9; ranges whose float scale is finite, however far from 0 or
// wide, follow the float scale and offset bit for bit (far from 0 the
// offset's rounding may move every sample by up to half a level).
TEST(LinearConversion, AnyFiniteRangeMapsBitForBit) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float max = std::numeric_limits<float>::max();
  struct Case {
    std::vector<float> src;
    bool scale_overflows;
  };
  const std::vector<Case> cases = {
      {{0.0f, tiny, 0.0f}, true},
      {{-tiny, tiny, 0.0f}, true},
      {{1e-39f, 2e-39f, 1.5e-39f}, true},
      {{0.0f, 2.7e-39f, 1e-39f}, false},
      {{-1e-19f, std::nextafter(-1e-19f, 0.0f), -1e-19f}, false},
      {{1e10f, 1e10f + 1024.0f, 1e10f + 512.0f, 1e10f + 1024.0f}, false},
      {{-max, max, 0.0f}, false},
      {{max, std::nextafter(max, 0.0f)}, false},
  };
  for (const Case &c : cases) {
    const std::vector<float> &src = c.src;
    SCOPED_TRACE(testing::Message() << src[0] << " .. " << src[1]);
    std::vector<float> dst(src.size());
    linear_conversion(src.data(), dst.data(), static_cast<int>(src.size()));
    float lo = src[0], hi = src[0];
    for (float v : src) {
      lo = std::fmin(lo, v);
      hi = std::fmax(hi, v);
    }
    const float scale = static_cast<float>(0.9L / (static_cast<long double>(hi) - lo));
    EXPECT_EQ(std::isinf(scale), c.scale_overflows);
    EXPECT_TRUE(same_bits(dst, mapped_in_long_double(src, lo, hi)));
    if (!c.scale_overflows) continue;
    for (std::size_t i = 0; i < src.size(); ++i) {
      EXPECT_GE(dst[i], 0.0f) << i;
      EXPECT_LE(dst[i], 0.9f) << i;
      if (src[i] == lo) {
        EXPECT_EQ(dst[i], 0.0f) << i;
      }
      if (src[i] == hi) {
        EXPECT_EQ(dst[i], 0.9f) << i;
      }
    }
  }
}

TEST(LinearConversion, CountBelowOneLeavesDestination) {
  const float src[2] = {1.0f, 2.0f};
  for (int n : {0, -1, -1000}) {
    float dst[2] = {5.0f, 6.0f};
    linear_conversion(src, dst, n);
    EXPECT_EQ(dst[0], 5.0f);
    EXPECT_EQ(dst[1], 6.0f);
  }
}

TEST(LinearConversion, NotANumberTakesNoPartAndStays) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> src = {nan, 2.0f, 4.0f, nan, 3.0f};
  std::vector<float> dst(src.size());
  linear_conversion(src.data(), dst.data(), 5);
  const std::vector<float> want = mapped_in_long_double({2.0f, 4.0f, 3.0f}, 2.0f, 4.0f);
  EXPECT_TRUE(std::isnan(dst[0]));
  EXPECT_TRUE(std::isnan(dst[3]));
  EXPECT_EQ(dst[1], want[0]);
  EXPECT_EQ(dst[2], want[1]);
  EXPECT_EQ(dst[4], want[2]);
  EXPECT_EQ(dst[1], 0.0f);
}

TEST(LinearConversion, InPlaceEqualsOutOfPlace) {
  const std::vector<float> src = random_plane(9, 4, 3, -0.01f, 0.02f);
  std::vector<float> out(src.size());
  linear_conversion(src.data(), out.data(), static_cast<int>(src.size()));
  std::vector<float> same = src;
  linear_conversion(same.data(), same.data(), static_cast<int>(same.size()));
  std::string why;
  EXPECT_TRUE(same_bits(same, out, &why)) << why;
}

TEST(LinearConversion, ConstantPlaneMapsToZero) {
  for (float c : {0.0f, 0.25f, -3.5f}) {
    const std::vector<float> src(6, c);
    std::vector<float> dst(6, 9.0f);
    linear_conversion(src.data(), dst.data(), 6);
    for (float v : dst) EXPECT_EQ(v, 0.0f) << "constant " << c;
  }
}

TEST(PrintImageLinearConversion, WritesTheMappedPlaneAndKeepsTheCallers) {
  TempDir dir;
  const int w = 5, h = 3;
  const std::vector<float> plane = random_plane(w, h, 5, -0.002f, 0.001f);
  const std::vector<float> before = plane;
  ASSERT_EQ(printImage_LinearConversion(plane.data(), w, h, dir.file("lc.png").c_str()), 0);
  EXPECT_TRUE(same_bits(plane, before));

  std::vector<float> mapped(plane.size());
  linear_conversion(plane.data(), mapped.data(), w * h);
  ASSERT_EQ(printImage(mapped.data(), w, h, dir.file("ref.png").c_str()), 0);
  EXPECT_EQ(read_file(dir.file("lc.png")), read_file(dir.file("ref.png")));
  std::size_t nx = 0, ny = 0;
  const std::vector<unsigned char> levels = read_levels(dir.file("lc.png"), &nx, &ny);
  ASSERT_EQ(levels.size(), plane.size());
  unsigned char lo = 255, hi = 0;
  for (unsigned char l : levels) {
    lo = l < lo ? l : lo;
    hi = l > hi ? l : hi;
  }
  EXPECT_EQ(lo, 0);
  EXPECT_GE(hi, 229);  // the largest sample maps to 0.9: 229.5 before rounding
  EXPECT_LE(hi, 230);

  // A constant plane is written black.
  const std::vector<float> flat(plane.size(), 0.125f);
  ASSERT_EQ(printImage_LinearConversion(flat.data(), w, h, dir.file("flat.png").c_str()), 0);
  EXPECT_EQ(read_levels(dir.file("flat.png"), &nx, &ny),
            std::vector<unsigned char>(plane.size(), 0));
}

}  // namespace
