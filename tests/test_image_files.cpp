// The image files of scalon/image_file.h against fixtures made here with
// libtiff: every sample type striped and tiled, contiguous and planar,
// stacks page by page, every compression at a high ratio, a hostile claim
// under an address-space cap; the .npy header grammar; the float rules of
// one channel.
#include <gtest/gtest.h>

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <csetjmp>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <scalon/image_file.h>
#include "address_space.h"
#include "formats/formats_internal.h"
#include "test_util.h"

namespace {

using scalon_test::TempDir;

// A deterministic sample of type T for index i: spans the type's range (and
// for floats, values beyond [0, 1] and of every exponent).
template <typename T> T sample_at(std::size_t i) {
  const std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
  if constexpr (sizeof(T) == 1 && std::is_integral<T>::value) return static_cast<T>(x >> 56);
  else if constexpr (std::is_integral<T>::value) return static_cast<T>(x >> 48);
  else return static_cast<T>(static_cast<double>(x >> 11) * 0x1p-50 - 1.5);
}

struct tiff_case {
  const char *name;
  int sample;   // bytes
  bool flt;
  int channels;
  bool tiled;
  bool planar;
  std::uint16_t compression;
};

template <typename T>
std::vector<T> pattern(std::size_t n, std::size_t offset = 0) {
  std::vector<T> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = sample_at<T>(i + offset);
  return v;
}

// Writes pages of interleaved samples (T) through libtiff as the case says.
template <typename T>
void write_fixture(const std::string &path, const tiff_case &c, std::uint32_t w, std::uint32_t h,
                   const std::vector<std::vector<T>> &pages) {
  TIFF *tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const std::size_t spp = static_cast<std::size_t>(c.channels);
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const std::vector<T> &px = pages[p];
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.channels);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8 * c.sample);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, c.flt ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, c.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
    if (c.channels == 2 || c.channels == 4) {
      const std::uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    const std::size_t planes = c.planar ? spp : 1, per = c.planar ? 1 : spp;
    if (c.tiled) {
      const std::uint32_t tw = 16, th = 16;
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, tw);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, th);
      std::vector<T> tile(std::size_t{tw} * th * per);
      for (std::size_t s = 0; s < planes; ++s)
        for (std::uint32_t y0 = 0; y0 < h; y0 += th)
          for (std::uint32_t x0 = 0; x0 < w; x0 += tw) {
            std::fill(tile.begin(), tile.end(), T{});
            for (std::uint32_t y = y0; y < std::min(h, y0 + th); ++y)
              for (std::uint32_t x = x0; x < std::min(w, x0 + tw); ++x)
                for (std::size_t k = 0; k < per; ++k)
                  tile[((y - y0) * tw + (x - x0)) * per + k] =
                      px[(std::size_t{y} * w + x) * spp + (c.planar ? s : k)];
            ASSERT_GE(TIFFWriteTile(tif, tile.data(), x0, y0, 0, static_cast<std::uint16_t>(s)), 0);
          }
    } else {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5);
      std::vector<T> row(std::size_t{w} * per);
      for (std::size_t s = 0; s < planes; ++s)
        for (std::uint32_t y = 0; y < h; ++y) {
          for (std::uint32_t x = 0; x < w; ++x)
            for (std::size_t k = 0; k < per; ++k)
              row[x * per + k] = px[(std::size_t{y} * w + x) * spp + (c.planar ? s : k)];
          ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, static_cast<std::uint16_t>(s)), 0);
        }
    }
    ASSERT_TRUE(TIFFWriteDirectory(tif));
  }
  TIFFClose(tif);
}

template <typename T> void check_case(const tiff_case &c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  const std::string path = dir.file("fixture.tif");
  // Sizes that are no multiple of the tiles or strips.
  const std::uint32_t w = 37, h = 23;
  const std::size_t n = std::size_t{w} * h * static_cast<std::size_t>(c.channels);
  const std::vector<std::vector<T>> pages = {pattern<T>(n), pattern<T>(n, n)};
  write_fixture(path, c, w, h, pages);
  scalon_image image;
  scalon_error error;
  ASSERT_EQ(scalon_image_read(path.c_str(), &image, &error), 0) << error.text;
  EXPECT_EQ(image.width, 37);
  EXPECT_EQ(image.height, 23);
  EXPECT_EQ(image.channels, c.channels);
  EXPECT_EQ(image.pages, 2);
  EXPECT_EQ(image.sample, c.sample);
  EXPECT_EQ(image.kind, scalon_kind_tiff);
  for (std::size_t p = 0; p < 2; ++p)
    EXPECT_EQ(0, std::memcmp(static_cast<const unsigned char *>(image.data) + p * n * sizeof(T),
                             pages[p].data(), n * sizeof(T)))
        << "page " << p;
  scalon_image_free(&image);
}

TEST(TiffReader, EverySampleTypeAndLayoutSampleExact) {
  static const tiff_case cases[] = {
      {"u8 grey striped", 1, false, 1, false, false, COMPRESSION_NONE},
      {"u8 RGB tiled", 1, false, 3, true, false, COMPRESSION_NONE},
      {"u8 RGBA tiled planar", 1, false, 4, true, true, COMPRESSION_LZW},
      {"u16 grey tiled", 2, false, 1, true, false, COMPRESSION_NONE},
      {"u16 grey+alpha striped planar", 2, false, 2, false, true, COMPRESSION_ADOBE_DEFLATE},
      {"u16 RGB tiled deflate", 2, false, 3, true, false, COMPRESSION_ADOBE_DEFLATE},
      {"f32 grey tiled", 4, true, 1, true, false, COMPRESSION_NONE},
      {"f32 RGB striped lzw", 4, true, 3, false, false, COMPRESSION_LZW},
      {"f64 grey tiled", 8, true, 1, true, false, COMPRESSION_NONE},
      {"f64 RGBA striped planar packbits", 8, true, 4, false, true, COMPRESSION_PACKBITS},
  };
  for (const tiff_case &c : cases) {
    switch (c.sample) {
      case 1: check_case<std::uint8_t>(c); break;
      case 2: check_case<std::uint16_t>(c); break;
      case 4: check_case<float>(c); break;
      default: check_case<double>(c); break;
    }
  }
}

// A constant 4096 x 4096 float plane in LZW, deflate, ZSTD and LZMA: each
// reads, every sample; ZSTD and LZMA compress it far beyond deflate's
// densest ratio (1032:1), which bounds nothing here.
TEST(TiffReader, HighRatioCompressionsRead) {
  static const struct {
    std::uint16_t compression;
    bool beyond_deflate;
  } compressions[] = {{COMPRESSION_LZW, false}, {COMPRESSION_ADOBE_DEFLATE, false},
                      {COMPRESSION_ZSTD, true}, {COMPRESSION_LZMA, true}};
  const std::uint32_t side = 4096;
  std::vector<float> row(side, 0.25f);
  for (const auto &cc : compressions) {
    const std::uint16_t comp = cc.compression;
    if (!TIFFIsCODECConfigured(comp)) continue;
    SCOPED_TRACE(comp);
    TempDir dir;
    const std::string path = dir.file("flat.tif");
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, comp);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, side);
    for (std::uint32_t y = 0; y < side; ++y) ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, 0), 0);
    TIFFClose(tif);
    const std::string bytes = scalon_test::read_file(path);
    if (cc.beyond_deflate) {
      ASSERT_LT(bytes.size() * 1032, std::size_t{side} * side * 4) << "not beyond deflate's ratio";
    }
    scalon_image image;
    scalon_error error;
    ASSERT_EQ(scalon_image_read(path.c_str(), &image, &error), 0) << error.text;
    const float *v = static_cast<const float *>(image.data);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < std::size_t{side} * side; ++i) wrong += v[i] != 0.25f;
    EXPECT_EQ(wrong, 0u);
    scalon_image_free(&image);
  }
}

// A header claiming a 60000 x 60000 float plane over a hundred bytes of
// deflate data: refused as damaged (not for memory) under a cap far below
// the claim.
TEST(TiffReader, HostileClaimRefusedWithinBoundedMemory) {
  TempDir dir;
  const std::string path = dir.file("claim.tif");
  TIFF *tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const std::uint32_t side = 60000;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, side);
  unsigned char junk[100];
  for (int i = 0; i < 100; ++i) junk[i] = static_cast<unsigned char>(i * 37);
  // A real deflate stream of a few rows' worth, then nothing.
  ASSERT_GE(TIFFWriteRawStrip(tif, 0, junk, sizeof junk), 0);
  TIFFClose(tif);
  const int status = scalon_test::in_child([&] {
    if (!scalon_test::cap_address_space(std::size_t{256} << 20)) return 2;
    scalon_image image;
    scalon_error error;
    if (scalon_image_read(path.c_str(), &image, &error) == 0) return 3;
    return error.status == scalon_not_png && std::strstr(error.text, "claim.tif") != nullptr ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
}

// JPEG-compressed YCbCr (libjpeg inside libtiff) reads as RGB: a smooth
// picture comes back close to what was written, channel by channel.
TEST(TiffReader, JpegYCbCrReadAsRgb) {
  TempDir dir;
  const std::string path = dir.file("jpeg.tif");
  const std::uint32_t w = 48, h = 32;
  std::vector<std::uint8_t> px(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t *p = &px[(std::size_t{y} * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(40 + 4 * x);
      p[1] = static_cast<std::uint8_t>(200 - 5 * y);
      p[2] = 90;
    }
  TIFF *tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
  for (std::uint32_t y = 0; y < h; ++y)
    ASSERT_GE(TIFFWriteScanline(tif, &px[std::size_t{y} * w * 3], y, 0), 0);
  TIFFClose(tif);
  scalon_image image;
  scalon_error error;
  ASSERT_EQ(scalon_image_read(path.c_str(), &image, &error), 0) << error.text;
  ASSERT_EQ(image.channels, 3);
  const std::uint8_t *got = static_cast<const std::uint8_t *>(image.data);
  int worst = 0;
  for (std::size_t i = 0; i < px.size(); ++i) worst = std::max(worst, std::abs(got[i] - px[i]));
  EXPECT_LE(worst, 12);
  scalon_image_free(&image);
}

// Readers in several threads at once: each refusal gives the record that
// the same file gives read alone (libtiff's messages are kept per open
// file, not in one buffer that threads would share).
TEST(TiffReader, ThreadsReadAtOnceWithTheirOwnRecords) {
  TempDir dir;
  const tiff_case c{"u16 grey", 2, false, 1, false, false, COMPRESSION_ADOBE_DEFLATE};
  const std::string good = dir.file("good.tif");
  write_fixture(good, c, 37, 23, std::vector<std::vector<std::uint16_t>>{pattern<std::uint16_t>(37 * 23)});
  std::string bytes = scalon_test::read_file(good);
  std::string cut = bytes;
  for (std::size_t i = 16; i < 200 && i < cut.size(); ++i) cut[i] = static_cast<char>(cut[i] ^ 0x5a);
  const std::string bad = dir.file("bad.tif");
  scalon_test::write_file(bad, cut);
  // The record of one reading alone is what every thread must get.
  scalon_image alone;
  scalon_error expected;
  ASSERT_EQ(scalon_image_read(bad.c_str(), &alone, &expected), -1);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) {
        const std::string &name = t % 2 == 0 ? good : bad;
        scalon_image image;
        scalon_error error;
        const int r = scalon_image_read(name.c_str(), &image, &error);
        if (t % 2 == 0 ? r != 0 : r == 0 || std::strcmp(error.text, expected.text) != 0)
          ++wrong;
        scalon_image_free(&image);
      }
    });
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(TiffReader, RefusalsNameWhatIsRead) {
  TempDir dir;
  const std::string path = dir.file("int16.tif");
  TIFF *tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4u);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1u);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  std::int16_t row[4] = {-1, 0, 1, 2};
  TIFFWriteScanline(tif, row, 0, 0);
  TIFFClose(tif);
  scalon_image image;
  scalon_error error;
  EXPECT_EQ(scalon_image_read(path.c_str(), &image, &error), -1);
  EXPECT_EQ(image.data, nullptr);
  EXPECT_EQ(error.status, scalon_not_png);
  EXPECT_NE(std::strstr(error.text, "uint8, uint16, float32 or float64"), nullptr) << error.text;
}

// The header grammar: each case with the reason's words, or null for a
// valid header.
TEST(NpyHeader, GrammarTable) {
  static const struct {
    const char *header;
    const char *why;  // a part of the reason, or null when valid
    int ndim;
  } cases[] = {
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }        \n", nullptr, 2},
      {"{\"descr\":\"|u1\",\"fortran_order\":True,\"shape\":(2,3,4)}\n", nullptr, 3},
      {"{'descr': '<f8', 'fortran_order': False, 'shape': (5,), }\n", nullptr, 1},
      {"{'shape': (3L, 4L), 'fortran_order': False, 'descr': '>u2'}", nullptr, 2},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (5), }\n", "without its comma", 0},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (3 4), }\n", "not separated", 0},
      {"{'note': 'descr', 'fortran_order': False, 'shape': (3, 4)}\n", "other than", 0},
      {"{'x': \"'descr': '<f4'\", 'fortran_order': False, 'shape': (3, 4)}", "other than", 0},
      {"{'fortran_order': False, 'shape': (3, 4), }\n", "lacks", 0},
      {"{'descr': '<f4', 'descr': '<f4', 'fortran_order': False, 'shape': (3, 4)}", "twice", 0},
      {"{'descr': '<f4', 'fortran_order': 0, 'shape': (3, 4)}", "True nor False", 0},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (3, -4)}", "whole numbers", 0},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (3, 4)} x", "goes on", 0},
      {"['descr', '<f4']", "not a dictionary", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.header);
    char descr[16];
    int fortran = -1, ndim = -1;
    long long dims[8];
    const char *why = scalon_formats::parse_npy_header(c.header, std::strlen(c.header), descr,
                                                       sizeof descr, &fortran, &ndim, dims);
    if (c.why == nullptr) {
      EXPECT_EQ(why, nullptr) << why;
      EXPECT_EQ(ndim, c.ndim);
    } else {
      ASSERT_NE(why, nullptr);
      EXPECT_NE(std::strstr(why, c.why), nullptr) << why;
    }
  }
}

// A truly big-endian .npy of every dtype: each value's bytes written most
// significant first, one by one, from its native bytes reversed; read back
// sample-exact (a reader that forgot to swap reads other values).
template <typename T> void check_big_endian(const char *descr) {
  SCOPED_TRACE(descr);
  const std::size_t rows = 3, cols = 5;
  const std::vector<T> values = pattern<T>(rows * cols, 11);
  std::string dict = std::string("{'descr': '") + descr +
                     "', 'fortran_order': False, 'shape': (3, 5), }";
  dict.append(128 - 10 - dict.size() - 1, ' ');
  dict.push_back('\n');
  std::string bytes("\x93NUMPY\x01\x00", 8);
  bytes.push_back(static_cast<char>(dict.size()));
  bytes.push_back('\0');
  bytes += dict;
  for (const T &v : values) {
    unsigned char native[sizeof(T)];
    std::memcpy(native, &v, sizeof(T));
    for (std::size_t b = sizeof(T); b-- > 0;) bytes.push_back(static_cast<char>(native[b]));
  }
  TempDir dir;
  const std::string path = dir.file("be.npy");
  scalon_test::write_file(path, bytes);
  scalon_image image;
  scalon_error error;
  ASSERT_EQ(scalon_image_read(path.c_str(), &image, &error), 0) << error.text;
  EXPECT_EQ(image.width, 5);
  EXPECT_EQ(image.height, 3);
  EXPECT_EQ(image.sample, static_cast<int>(sizeof(T)));
  EXPECT_EQ(0, std::memcmp(image.data, values.data(), values.size() * sizeof(T)));
  scalon_image_free(&image);
}

TEST(NpyReader, BigEndianEveryDtypeSampleExact) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the fixture reverses native bytes");
  check_big_endian<std::uint8_t>(">u1");
  check_big_endian<std::uint16_t>(">u2");
  check_big_endian<float>(">f4");
  check_big_endian<double>(">f8");
}

// The raw levels of a grey PNG through libpng (unpacked to a byte each,
// not scaled) into a block from malloc; the function that sets libpng's
// return point owns nothing with a destructor.
unsigned char *decode_raw_grey(FILE *fp, std::size_t *n, int *depth) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  unsigned char *volatile levels = nullptr;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::free(levels);
    return nullptr;
  }
  png_init_io(png, fp);
  png_read_info(png, info);
  *depth = png_get_bit_depth(png, info);
  png_set_packing(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  *n = std::size_t{w} * h;
  levels = static_cast<unsigned char *>(std::malloc(*n));
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, levels + std::size_t{y} * w, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return levels;
}

std::vector<unsigned char> raw_grey_levels(const std::string &path, int *depth) {
  FILE *fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return {};
  std::size_t n = 0;
  unsigned char *levels = decode_raw_grey(fp, &n, depth);
  std::fclose(fp);
  std::vector<unsigned char> out;
  if (levels != nullptr) out.assign(levels, levels + n);
  std::free(levels);
  return out;
}

// 1-, 2- and 4-bit grey: level L of depth d is L * 255 / (2^d - 1).
TEST(PngReader, LowDepthGreyScaledByTheStandardsRule) {
  for (const char *name : {"basn0g01.png", "basn0g02.png", "basn0g04.png", "basi0g04.png"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(SCALON_TEST_DATA) + "/pngsuite/" + name;
    int depth = 0;
    const std::vector<unsigned char> raw = raw_grey_levels(path, &depth);
    ASSERT_FALSE(raw.empty());
    ASSERT_LT(depth, 8);
    scalon_image image;
    scalon_error error;
    ASSERT_EQ(scalon_image_read(path.c_str(), &image, &error), 0) << error.text;
    ASSERT_EQ(image.channels, 1);
    EXPECT_EQ(image.bits, depth);
    const unsigned char *got = static_cast<const unsigned char *>(image.data);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < raw.size(); ++i)
      wrong += got[i] != raw[i] * 255 / ((1 << depth) - 1);
    EXPECT_EQ(wrong, 0u);
    scalon_image_free(&image);
  }
}

// One channel as a float plane and back: u8 L/255 and u16 L/65535 in
// float, f64 rounded once; back with floor(FULL v + 0.5) clamped, NaN 0.
TEST(ImagePlanes, FloatRulesOfEachSampleType) {
  scalon_image image;
  scalon_error error;
  // Every level of both integer types, as the second of two channels (256
  // x 256 for 16 bits: rows enough for the copy to run in bands). A
  // product with a rounded reciprocal instead of the division differs at
  // 126 of the 256 8-bit levels.
  for (const scalon_sample_type sample : {scalon_sample_u8, scalon_sample_u16}) {
    SCOPED_TRACE(static_cast<int>(sample));
    const int side = sample == scalon_sample_u8 ? 16 : 256;
    const std::size_t n = static_cast<std::size_t>(side) * side;
    ASSERT_EQ(scalon_image_alloc(&image, side, side, 2, 1, sample, &error), 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (sample == scalon_sample_u8)
        static_cast<unsigned char *>(image.data)[2 * i + 1] = static_cast<unsigned char>(i);
      else
        static_cast<std::uint16_t *>(image.data)[2 * i + 1] = static_cast<std::uint16_t>(i);
    }
    std::vector<float> all(n);
    ASSERT_EQ(scalon_image_get_plane(&image, 0, 1, all.data(), &error), 0);
    const float full = sample == scalon_sample_u8 ? 255.0f : 65535.0f;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < n; ++i) wrong += all[i] != static_cast<float>(i) / full;
    EXPECT_EQ(wrong, 0u);
    // And back: each level is its own.
    ASSERT_EQ(scalon_image_put_plane(&image, 0, 0, all.data(), &error), 0);
    wrong = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned v = sample == scalon_sample_u8
                             ? static_cast<unsigned char *>(image.data)[2 * i]
                             : static_cast<std::uint16_t *>(image.data)[2 * i];
      wrong += v != i;
    }
    EXPECT_EQ(wrong, 0u);
    scalon_image_free(&image);
  }
  ASSERT_EQ(scalon_image_alloc(&image, 4, 1, 2, 1, scalon_sample_u16, &error), 0);
  std::uint16_t *d = static_cast<std::uint16_t *>(image.data);
  const std::uint16_t levels[4] = {0, 1, 32768, 65535};
  for (int i = 0; i < 4; ++i) d[2 * i + 1] = levels[i];
  float plane[4];
  ASSERT_EQ(scalon_image_get_plane(&image, 0, 1, plane, &error), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(plane[i], static_cast<float>(levels[i]) / 65535.0f);
  const float back[4] = {-0.1f, 0.5f / 65535.0f, std::nanf(""), 2.0f};
  ASSERT_EQ(scalon_image_put_plane(&image, 0, 0, back, &error), 0);
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(d[2], 1);  // 65535 * v = 0.5 rounds half up
  EXPECT_EQ(d[4], 0);
  EXPECT_EQ(d[6], 65535);
  EXPECT_EQ(d[3], 1) << "the other channel is left alone";
  EXPECT_EQ(scalon_image_get_plane(&image, 1, 0, plane, &error), -1);
  EXPECT_EQ(error.status, scalon_bad_size);
  scalon_image_free(&image);

  ASSERT_EQ(scalon_image_alloc(&image, 2, 1, 1, 1, scalon_sample_f64, &error), 0);
  double *f = static_cast<double *>(image.data);
  f[0] = 0.1;
  f[1] = 1e300;
  ASSERT_EQ(scalon_image_get_plane(&image, 0, 0, plane, &error), 0);
  EXPECT_EQ(plane[0], 0.1f);
  EXPECT_TRUE(std::isinf(plane[1]));
  scalon_image_free(&image);
}

TEST(ImagePlanes, PremultipliedAlphaAndItsZero) {
  float colour[4] = {0.5f, 0.8f, 1.0f, 0.3f};
  const float alpha[4] = {0.5f, 0.0f, 1.0f, 0.25f};
  scalon_premultiply(colour, alpha, 4);
  EXPECT_EQ(colour[0], 0.25f);
  EXPECT_EQ(colour[1], 0.0f);
  EXPECT_EQ(colour[3], 0.3f * 0.25f);
  const float smoothed_alpha[4] = {0.5f, 0.0f, 1.0f, -1e-9f};
  scalon_unpremultiply(colour, smoothed_alpha, 4);
  EXPECT_EQ(colour[0], 0.5f);
  EXPECT_EQ(colour[1], 0.0f) << "no colour where nothing is seen";
  EXPECT_EQ(colour[2], 1.0f);
  EXPECT_EQ(colour[3], 0.0f) << "a negative alpha of the smoothing counts as none";
}

}  // namespace
