// PNG file access: reading every colour type and bit depth, failures with
// the sizes left alone, the standard streams, the writer's file format and
// failures, quantisation, and the colour reductions.
#include <scalon/io_png.h>
#include "address_space.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__has_include)
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

using scalon_test::data_path;
using scalon_test::kAsan;
using scalon_test::under_valgrind;
using scalon_test::file_exists;
using scalon_test::read_file;
using scalon_test::TempDir;
using scalon_test::write_file;

namespace {

// Value the size out-parameters hold before a call that must not write them.
constexpr std::size_t kUnset = 0xC0FFEE;

std::string suite(const std::string &name) {
  return data_path("pngsuite/" + name + ".png");
}

// ---------------------------------------------------------------------------
// Reader results as vectors.

template <typename T>
struct Image {
  bool ok = false;
  std::size_t nx = kUnset, ny = kUnset, nc = kUnset;
  std::vector<T> v;
};

template <typename T>
void adopt(Image<T> &img, T *p, std::size_t planes) {
  img.ok = p != nullptr;
  if (p) {
    img.v.assign(p, p + planes * img.nx * img.ny);
    std::free(p);
  }
}

// A reader that gives the number of planes in the file.
template <typename T>
Image<T> read_planes(T *(*reader)(const char *, std::size_t *, std::size_t *, std::size_t *),
                     const std::string &path) {
  Image<T> img;
  T *p = reader(path.c_str(), &img.nx, &img.ny, &img.nc);
  adopt(img, p, p ? img.nc : 0);
  return img;
}
// A reader that always gives the same number of planes.
template <typename T>
Image<T> read_planes(T *(*reader)(const char *, std::size_t *, std::size_t *),
                     const std::string &path, std::size_t planes) {
  Image<T> img;
  adopt(img, reader(path.c_str(), &img.nx, &img.ny), planes);
  return img;
}

Image<unsigned char> read_u8(const std::string &path) { return read_planes(io_png_read_u8, path); }
Image<float> read_f32(const std::string &path) { return read_planes(io_png_read_f32, path); }
Image<unsigned char> read_u8_rgb(const std::string &path) {
  return read_planes(io_png_read_u8_rgb, path, 3);
}
Image<float> read_f32_rgb(const std::string &path) {
  return read_planes(io_png_read_f32_rgb, path, 3);
}
Image<unsigned char> read_u8_gray(const std::string &path) {
  return read_planes(io_png_read_u8_gray, path, 1);
}
Image<float> read_f32_gray(const std::string &path) {
  return read_planes(io_png_read_f32_gray, path, 1);
}

template <typename T>
std::vector<float> as_float(const std::vector<T> &v) {
  return std::vector<float>(v.begin(), v.end());
}

// ---------------------------------------------------------------------------
// Reference decoding: libpng without any transformation, the samples
// unpacked and reduced here, so the reader's use of libpng's transforms is
// checked against plain bit arithmetic.

struct Native {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, channels = 0, palette = 0;
  std::size_t rowbytes = 0;
  unsigned char *rows = nullptr;  // height rows of rowbytes, malloc block
  png_bytep *row_table = nullptr;
};

// C style: sets a libpng error return point. Uses libpng's row-by-row
// interface into zeroed rows (sub-byte interlaced passes merge bits into
// what the row holds).
bool decode_native(const char *path, Native *out) {
  FILE *fp = std::fopen(path, "rb");
  if (!fp) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                           nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::fclose(fp);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    std::free(out->rows);
    std::free(out->row_table);
    out->rows = nullptr;
    out->row_table = nullptr;
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(fp);
    return false;
  }
  png_init_io(png, fp);
  png_read_info(png, info);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->bit_depth = png_get_bit_depth(png, info);
  out->color_type = png_get_color_type(png, info);
  out->channels = png_get_channels(png, info);
  out->rowbytes = png_get_rowbytes(png, info);
  png_colorp pal = nullptr;
  if (out->color_type == PNG_COLOR_TYPE_PALETTE)
    png_get_PLTE(png, info, &pal, &out->palette);
  out->rows = static_cast<unsigned char *>(std::calloc(out->height, out->rowbytes));
  out->row_table = static_cast<png_bytep *>(std::malloc(out->height * sizeof(png_bytep)));
  if (!out->rows || !out->row_table) png_error(png, "out of memory");
  for (png_uint_32 y = 0; y < out->height; ++y)
    out->row_table[y] = out->rows + y * out->rowbytes;
  png_read_image(png, out->row_table);
  png_read_end(png, info);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(fp);
  std::free(out->row_table);
  out->row_table = nullptr;
  return true;
}

struct Reference {
  std::size_t nx = 0, ny = 0, nc = 0;
  int bit_depth = 0, color_type = 0, palette = 0;
  std::vector<unsigned char> planes;  // planar, 8-bit levels
};

bool reference(const std::string &path, Reference *ref) {
  Native n;
  if (!decode_native(path.c_str(), &n)) return false;
  ref->nx = n.width;
  ref->ny = n.height;
  ref->nc = static_cast<std::size_t>(n.channels);
  ref->bit_depth = n.bit_depth;
  ref->color_type = n.color_type;
  ref->palette = n.palette;
  const std::size_t plane = ref->nx * ref->ny;
  ref->planes.assign(plane * ref->nc, 0);
  const unsigned d = static_cast<unsigned>(n.bit_depth);
  for (std::size_t y = 0; y < ref->ny; ++y) {
    const unsigned char *row = n.rows + y * n.rowbytes;
    for (std::size_t x = 0; x < ref->nx; ++x) {
      for (std::size_t c = 0; c < ref->nc; ++c) {
        const std::size_t k = x * ref->nc + c;
        unsigned v;
        if (d == 16) {
          v = row[2 * k];  // the high byte
        } else if (d == 8) {
          v = row[k];
        } else {
          const std::size_t bit = k * d;
          v = (row[bit / 8] >> (8 - d - bit % 8)) & ((1u << d) - 1);
        }
        ref->planes[c * plane + y * ref->nx + x] = static_cast<unsigned char>(v);
      }
    }
  }
  std::free(n.rows);
  return true;
}

// ---------------------------------------------------------------------------
// Hand-made PNG files.

std::string be32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i)
    s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return s;
}

std::uint32_t get_be32(const std::string &s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::string chunk(const std::string &type, const std::string &data) {
  const std::string td = type + data;
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(td.data()),
                          static_cast<uInt>(td.size()));
  return be32(static_cast<std::uint32_t>(data.size())) + td +
         be32(static_cast<std::uint32_t>(crc));
}

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// A PNG file whose header claims width x height but whose image data is a
// short zlib stream of a few rows' worth of zeros.
std::string claimed_png(std::uint32_t width, std::uint32_t height, int depth,
                        int color_type) {
  std::string ihdr = be32(width) + be32(height);
  ihdr += static_cast<char>(depth);
  ihdr += static_cast<char>(color_type);
  ihdr += std::string(3, '\0');
  std::vector<Bytef> zeros(64, 0), z(128);
  uLongf zlen = static_cast<uLongf>(z.size());
  compress(z.data(), &zlen, zeros.data(), static_cast<uLong>(zeros.size()));
  return kSignature + chunk("IHDR", ihdr) +
         chunk("IDAT", std::string(reinterpret_cast<char *>(z.data()), zlen)) +
         chunk("IEND", "");
}

// An all-black 8-bit grey image, unfiltered and compressed as densely as
// zlib can. C style: sets a libpng error return point.
bool write_zero_png(const char *path, png_uint_32 w, png_uint_32 h) {
  FILE *fp = std::fopen(path, "wb");
  if (!fp) return false;
  png_bytep row = static_cast<png_bytep>(std::calloc(w, 1));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                            nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!row || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::free(row);
    std::fclose(fp);
    return false;
  }
  png_init_io(png, fp);
  png_set_compression_level(png, Z_BEST_COMPRESSION);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (png_uint_32 y = 0; y < h; ++y) png_write_row(png, row);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::free(row);
  return std::fclose(fp) == 0;
}

struct Chunk {
  std::string type;
  std::string data;
};

// The chunk list of a PNG file; *trailing receives the bytes after IEND.
std::vector<Chunk> walk_chunks(const std::string &file, std::string *trailing) {
  std::vector<Chunk> out;
  if (file.compare(0, 8, kSignature) != 0) return out;
  std::size_t at = 8;
  while (at + 12 <= file.size()) {
    const std::uint32_t len = get_be32(file, at);
    if (at + 12 + len > file.size()) break;
    out.push_back({file.substr(at + 4, 4), file.substr(at + 8, len)});
    at += 12 + len;
    if (out.back().type == "IEND") break;
  }
  *trailing = file.substr(at);
  return out;
}

// Checks the written file's structure: IHDR with the given size, bit depth
// 8, the colour type, Adam7; then only IDAT chunks; IEND last.
void expect_written_format(const std::string &file, std::size_t nx,
                           std::size_t ny, int color_type) {
  std::string trailing;
  const std::vector<Chunk> chunks = walk_chunks(file, &trailing);
  ASSERT_GE(chunks.size(), 3u) << "not a PNG chunk list";
  ASSERT_EQ("IHDR", chunks.front().type);
  const std::string &h = chunks.front().data;
  ASSERT_EQ(13u, h.size());
  EXPECT_EQ(nx, get_be32(h, 0));
  EXPECT_EQ(ny, get_be32(h, 4));
  EXPECT_EQ(8, h[8]) << "bit depth";
  EXPECT_EQ(color_type, h[9]) << "colour type";
  EXPECT_EQ(0, h[10]) << "compression method";
  EXPECT_EQ(0, h[11]) << "filter method";
  EXPECT_EQ(1, h[12]) << "interlace method (Adam7)";
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i)
    EXPECT_EQ("IDAT", chunks[i].type) << "chunk " << i;
  EXPECT_EQ("IEND", chunks.back().type);
  EXPECT_EQ("", trailing);
}

// ---------------------------------------------------------------------------
// Standard streams redirected within this process.

// Makes file descriptor 0 read from fd until the object dies; whatever the
// stdin stream still buffers is drained then, so later tests start clean.
struct StdinFrom {
  explicit StdinFrom(int fd) : saved(dup(0)) {
    dup2(fd, 0);
    close(fd);
    clearerr(stdin);
  }
  ~StdinFrom() {
    if (fcntl(0, F_GETFD) != -1)
      while (std::fgetc(stdin) != EOF) {
      }
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
  }
  int saved;
};

// A pipe holding the bytes, its write end closed: the read end.
int pipe_with(const std::string &bytes) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // Small enough for the pipe's buffer.
  const ssize_t k = write(fds[1], bytes.data(), bytes.size());
  close(fds[1]);
  if (k != static_cast<ssize_t>(bytes.size())) {
    close(fds[0]);
    return -1;
  }
  return fds[0];
}

// Everything stdin delivers until the end.
std::string rest_of_stdin() {
  std::string s;
  int ch;
  while ((ch = std::fgetc(stdin)) != EOF) s += static_cast<char>(ch);
  return s;
}

// Makes file descriptor 1 write to the file until the object dies.
struct StdoutTo {
  explicit StdoutTo(const std::string &path) {
    std::fflush(stdout);
    saved = dup(1);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutTo() {
    if (fcntl(1, F_GETFD) != -1) std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    clearerr(stdout);
  }
  int saved;
};

using scalon_test::in_child;

std::vector<unsigned char> pattern(std::size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  std::uint32_t s = seed * 2654435761u + 1u;
  for (auto &b : v) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(s >> 24);
  }
  return v;
}

// ===========================================================================
// Reading

struct SuiteCase {
  const char *name;
  std::size_t nx, ny, nc;  // nc with alpha kept
  unsigned max_level;      // largest level in any channel
  const char *twin;        // same picture, other interlacing, or nullptr
};

// Every colour type and bit depth, interlaced and not, palettes with and
// without transparency, the smallest and an odd size.
const SuiteCase kSuite[] = {
    {"basn0g01", 32, 32, 1, 1, nullptr},   {"basi0g01", 32, 32, 1, 1, "basn0g01"},
    {"basn0g02", 32, 32, 1, 3, nullptr},   {"basi0g02", 32, 32, 1, 3, "basn0g02"},
    {"basn0g04", 32, 32, 1, 14, nullptr},  {"basi0g04", 32, 32, 1, 14, "basn0g04"},
    {"basn0g08", 32, 32, 1, 255, nullptr}, {"basi0g08", 32, 32, 1, 255, "basn0g08"},
    {"basn0g16", 32, 32, 1, 255, nullptr}, {"basi0g16", 32, 32, 1, 255, "basn0g16"},
    {"basn2c08", 32, 32, 3, 255, nullptr}, {"basi2c08", 32, 32, 3, 255, "basn2c08"},
    {"basn2c16", 32, 32, 3, 255, nullptr}, {"basi2c16", 32, 32, 3, 255, "basn2c16"},
    {"basn3p01", 32, 32, 1, 1, nullptr},   {"basi3p01", 32, 32, 1, 1, "basn3p01"},
    {"basn3p02", 32, 32, 1, 3, nullptr},   {"basi3p02", 32, 32, 1, 3, "basn3p02"},
    {"basn3p04", 32, 32, 1, 14, nullptr},  {"basi3p04", 32, 32, 1, 14, "basn3p04"},
    {"basn3p08", 32, 32, 1, 255, nullptr}, {"basi3p08", 32, 32, 1, 255, "basn3p08"},
    {"basn4a08", 32, 32, 2, 255, nullptr}, {"basi4a08", 32, 32, 2, 255, "basn4a08"},
    {"basn4a16", 32, 32, 2, 247, nullptr}, {"basi4a16", 32, 32, 2, 247, "basn4a16"},
    {"basn6a08", 32, 32, 4, 255, nullptr}, {"basi6a08", 32, 32, 4, 255, "basn6a08"},
    {"basn6a16", 32, 32, 4, 255, nullptr}, {"basi6a16", 32, 32, 4, 255, "basn6a16"},
    {"tbbn0g04", 32, 32, 1, 15, nullptr},  // grey with transparency chunk
    {"tbrn2c08", 32, 32, 3, 255, nullptr}, // colour with transparency chunk
    {"tbbn3p08", 32, 32, 1, 244, nullptr}, // palette with transparency chunk
    {"s01n3p01", 1, 1, 1, 0, nullptr},     {"s01i3p01", 1, 1, 1, 0, "s01n3p01"},
    {"s39n3p04", 39, 39, 1, 12, nullptr},  {"s39i3p04", 39, 39, 1, 12, "s39n3p04"},
};

void PrintTo(const SuiteCase &c, std::ostream *os) { *os << c.name; }

class SuiteRead : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(SuiteRead, AllReadersAgreeWithTheFile) {
  const SuiteCase &t = GetParam();
  const std::string path = suite(t.name);
  Reference ref;
  ASSERT_TRUE(reference(path, &ref)) << path;
  const std::size_t n = t.nx * t.ny;

  // All channels, alpha last; low depths unstretched, 16 bits reduced.
  const auto u8 = read_u8(path);
  ASSERT_TRUE(u8.ok);
  EXPECT_EQ(t.nx, u8.nx);
  EXPECT_EQ(t.ny, u8.ny);
  EXPECT_EQ(t.nc, u8.nc);
  EXPECT_EQ(ref.planes, u8.v);
  unsigned top = 0;
  for (unsigned char b : u8.v) top = std::max(top, unsigned{b});
  EXPECT_EQ(t.max_level, top);
  if (ref.color_type == PNG_COLOR_TYPE_PALETTE) {
    EXPECT_LT(top, unsigned(ref.palette));
  }

  const auto f32 = read_f32(path);
  ASSERT_TRUE(f32.ok);
  EXPECT_EQ(t.nx, f32.nx);
  EXPECT_EQ(t.ny, f32.ny);
  EXPECT_EQ(t.nc, f32.nc);
  EXPECT_EQ(as_float(u8.v), f32.v);

  // Three planes: colour as stored, alpha gone; grey copied three times.
  std::vector<unsigned char> rgb(3 * n);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < n; ++i)
      rgb[c * n + i] = u8.v[(t.nc >= 3 ? c : 0) * n + i];
  const auto u8_rgb = read_u8_rgb(path);
  ASSERT_TRUE(u8_rgb.ok);
  EXPECT_EQ(t.nx, u8_rgb.nx);
  EXPECT_EQ(t.ny, u8_rgb.ny);
  EXPECT_EQ(rgb, u8_rgb.v);
  const auto f32_rgb = read_f32_rgb(path);
  ASSERT_TRUE(f32_rgb.ok);
  EXPECT_EQ(t.nx, f32_rgb.nx);
  EXPECT_EQ(t.ny, f32_rgb.ny);
  EXPECT_EQ(as_float(rgb), f32_rgb.v);

  // One plane: grey as it is, colour reduced from the colour planes only.
  std::vector<unsigned char> gray8(n);
  std::vector<float> grayf(n);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned r = rgb[i], g = rgb[n + i], b = rgb[2 * n + i];
    gray8[i] = t.nc >= 3 ? static_cast<unsigned char>((6969 * r + 23434 * g + 2365 * b) >> 15)
                         : u8.v[i];
    grayf[i] = t.nc >= 3 ? static_cast<float>(0.212671 * r + 0.71516 * g + 0.072169 * b)
                         : float(u8.v[i]);
  }
  const auto u8_gray = read_u8_gray(path);
  ASSERT_TRUE(u8_gray.ok);
  EXPECT_EQ(t.nx, u8_gray.nx);
  EXPECT_EQ(t.ny, u8_gray.ny);
  EXPECT_EQ(gray8, u8_gray.v);
  const auto f32_gray = read_f32_gray(path);
  ASSERT_TRUE(f32_gray.ok);
  EXPECT_EQ(t.nx, f32_gray.nx);
  EXPECT_EQ(t.ny, f32_gray.ny);
  EXPECT_EQ(grayf, f32_gray.v);

  // Interlaced files come out de-interlaced: the same samples as the twin.
  if (t.twin) {
    const auto twin = read_u8(suite(t.twin));
    ASSERT_TRUE(twin.ok);
    EXPECT_EQ(twin.v, u8.v) << "differs from " << t.twin;
  }
}

INSTANTIATE_TEST_SUITE_P(PngSuite, SuiteRead, ::testing::ValuesIn(kSuite),
                         [](const ::testing::TestParamInfo<SuiteCase> &i) {
                           return std::string(i.param.name);
                         });

// Every file of the suite that is not marked corrupt reads, sample for
// sample as the file holds it (ancillary chunks, odd sizes, filters,
// compression levels, gamma chunks without effect).
TEST(IoPngRead, EveryValidSuiteFileReads) {
  DIR *d = opendir(data_path("pngsuite").c_str());
  ASSERT_NE(nullptr, d);
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0 &&
        name[0] != 'x')
      names.push_back(name);
  }
  closedir(d);
  ASSERT_GE(names.size(), 150u);
  for (const std::string &name : names) {
    const std::string path = data_path("pngsuite/" + name);
    Reference ref;
    ASSERT_TRUE(reference(path, &ref)) << name;
    const auto img = read_u8(path);
    ASSERT_TRUE(img.ok) << name;
    EXPECT_EQ(ref.nx, img.nx) << name;
    EXPECT_EQ(ref.ny, img.ny) << name;
    EXPECT_EQ(ref.nc, img.nc) << name;
    EXPECT_EQ(ref.planes, img.v) << name;
  }
}

// The image data of a valid file may be as dense as deflate allows; the
// reader's check of the claimed height against the file size must let it
// through.
TEST(IoPngRead, MaximallyCompressedImageReads) {
  TempDir dir;
  const std::string path = dir.file("zeros.png");
  const png_uint_32 w = 2048, h = 2048;
  ASSERT_TRUE(write_zero_png(path.c_str(), w, h));
  const std::string bytes = read_file(path);
  // The fixture really is close to deflate's limit of 1032 to 1.
  const double ratio = double(h) * (w + 1) / double(bytes.size() - 33);
  EXPECT_GT(ratio, 1020.0);
  const auto img = read_u8(path);
  ASSERT_TRUE(img.ok);
  EXPECT_EQ(w, img.nx);
  EXPECT_EQ(h, img.ny);
  EXPECT_EQ(1u, img.nc);
  EXPECT_EQ(std::vector<unsigned char>(std::size_t{w} * h, 0), img.v);
}

// Every reader fails on every bad input and leaves the sizes alone.
TEST(IoPngRead, FailuresLeaveTheSizesUnwritten) {
  TempDir dir;
  const std::string good = read_file(suite("basn2c08"));
  struct Bad {
    std::string label;
    std::string path;
  };
  std::vector<Bad> cases = {{"missing", dir.file("missing.png")},
                            {"folder", dir.path}};
  const std::pair<const char *, std::string> made[] = {
      {"empty", ""},
      {"three bytes", kSignature.substr(0, 3)},
      {"wrong signature", "GIF89a" + std::string(100, '\0')},
      {"signature only", kSignature},
      {"fifth signature byte wrong", kSignature.substr(0, 4) + "\x0c" + good.substr(5)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"no IEND", good.substr(0, good.size() - 12)},
      {"huge grey claim", claimed_png(1000000, 1000000, 8, 0)},
      {"huge colour claim", claimed_png(1000000, 1000000, 16, 6)},
      {"tall claim", claimed_png(1000, 200000, 8, 0)},
      {"wide claim", claimed_png(1000000, 2000, 1, 0)},
      {"beyond libpng's limits", claimed_png(0x7fffffff, 0x7fffffff, 8, 2)},
  };
  for (const auto &m : made) {
    const std::string path = dir.file(std::string(m.first) + ".png");
    write_file(path, m.second);
    cases.push_back({m.first, path});
  }
  for (const char *x : {"xc1n0g08", "xc9n2c08", "xcrn0g04", "xcsn0g01",
                        "xd0n2c08", "xd3n2c08", "xd9n2c08", "xdtn0g01",
                        "xhdn0g08", "xlfn0g04", "xs1n0g01", "xs2n0g01",
                        "xs4n0g01", "xs7n0g01"})
    cases.push_back({x, suite(x)});

  for (const Bad &b : cases) {
    SCOPED_TRACE(b.label);
    const char *p = b.path.c_str();
    std::size_t nx = kUnset, ny = kUnset, nc = kUnset;
    EXPECT_EQ(nullptr, io_png_read_u8(p, &nx, &ny, &nc));
    EXPECT_EQ(nullptr, io_png_read_f32(p, &nx, &ny, &nc));
    EXPECT_EQ(nullptr, io_png_read_u8_rgb(p, &nx, &ny));
    EXPECT_EQ(nullptr, io_png_read_f32_rgb(p, &nx, &ny));
    EXPECT_EQ(nullptr, io_png_read_u8_gray(p, &nx, &ny));
    EXPECT_EQ(nullptr, io_png_read_f32_gray(p, &nx, &ny));
    EXPECT_EQ(kUnset, nx);
    EXPECT_EQ(kUnset, ny);
    EXPECT_EQ(kUnset, nc);
  }

  // Null arguments.
  const std::string ok = suite("basn0g08");
  std::size_t nx = kUnset, ny = kUnset, nc = kUnset;
  EXPECT_EQ(nullptr, io_png_read_u8(nullptr, &nx, &ny, &nc));
  EXPECT_EQ(nullptr, io_png_read_u8(ok.c_str(), nullptr, &ny, &nc));
  EXPECT_EQ(nullptr, io_png_read_f32(ok.c_str(), &nx, nullptr, &nc));
  EXPECT_EQ(nullptr, io_png_read_f32(ok.c_str(), &nx, &ny, nullptr));
  EXPECT_EQ(nullptr, io_png_read_u8_rgb(ok.c_str(), nullptr, &ny));
  EXPECT_EQ(nullptr, io_png_read_f32_gray(ok.c_str(), &nx, nullptr));
  EXPECT_EQ(kUnset, nx);
  EXPECT_EQ(kUnset, ny);
  EXPECT_EQ(kUnset, nc);
}

// A header claiming a large image over a few bytes of data is refused
// before the claimed rows are allocated. The heap is kept from shrinking in
// a child process, so its final size is its peak.
TEST(IoPngRead, HugeClaimWithLittleDataAllocatesLittle) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "needs glibc's malloc statistics";
#else
  if (kAsan || under_valgrind())
    GTEST_SKIP() << "the allocator is replaced; malloc statistics are not glibc's";
  TempDir dir;
  const std::string path = dir.file("tall.png");
  // 200 000 rows of 1000 bytes: 200 MB of rows if taken at their word.
  write_file(path, claimed_png(1000, 200000, 8, 0));
  const int status = in_child([&]() {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    std::size_t nx = kUnset, ny = kUnset, nc = kUnset;
    const std::size_t before = mallinfo2().arena;
    unsigned char *p = io_png_read_u8(path.c_str(), &nx, &ny, &nc);
    const std::size_t grown = mallinfo2().arena - before;
    if (p != nullptr || nx != kUnset) return 1;
    return grown < (std::size_t{32} << 20) ? 0 : 2;
  });
  EXPECT_EQ(0, status) << "1: not refused; 2: the heap grew by 32 MB or more";
#endif
}

// Memory running out anywhere in a read (libpng's rows, the sample array,
// the three planes of a colour read) fails the read with errno ENOMEM, the
// sizes untouched, for every address-space cap of a ladder around what a
// 1024 x 1024 colour read needs, from a file and from a pipe.
TEST(IoPngRead, ShortageOfMemoryFailsWithEnomemAndStoresOnlyTheImageSizes) {
  if (kAsan || under_valgrind())
    GTEST_SKIP() << "the allocator reserves more address space than the caps allow";
  TempDir dir;
  const std::string path = dir.file("big.png");
  const std::size_t side = 1024;
  // Smooth ramps: the file is small enough for a pipe's buffer.
  std::vector<unsigned char> data(3 * side * side);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<unsigned char>(i % side + i / side / side * 50);
  ASSERT_EQ(0, io_png_write_u8(path.c_str(), data.data(), side, side, 3));
  const std::string png = read_file(path);
  ASSERT_LT(png.size(), std::size_t{60000});
  int failed = 0, read_whole = 0, sizes_stored = 0;
  for (int pipe_in = 0; pipe_in < 2; ++pipe_in) {
    for (std::size_t extra_mib = 1; extra_mib <= 64; extra_mib *= 2) {
      SCOPED_TRACE(testing::Message() << (pipe_in ? "pipe" : "file") << ", " << extra_mib << " MiB");
      const int status = in_child([&]() {
        if (pipe_in) {
          const int fd = pipe_with(png);
          if (fd < 0 || dup2(fd, 0) != 0) return 3;
        }
        // The cap: what the process has mapped now, plus the margin.
        if (!scalon_test::cap_address_space(static_cast<std::size_t>(extra_mib) << 20)) return 3;
        std::size_t nx = kUnset, ny = kUnset;
        errno = 0;
        float *p = io_png_read_f32_rgb(pipe_in ? "-" : path.c_str(), &nx, &ny);
        if (p != nullptr) {
          std::free(p);
          return nx == side && ny == side ? 0 : 4;
        }
        // Untouched, or the image's sizes when the decoded image's sample
        // array was what could not be had.
        const bool untouched = nx == kUnset && ny == kUnset;
        const bool image_sizes = nx == side && ny == side;
        if (!untouched && !image_sizes) return 5;
        if (errno != ENOMEM) return 2;
        return untouched ? 1 : 6;
      });
      ASSERT_TRUE(status == 0 || status == 1 || status == 6)
          << "2: failed without ENOMEM; 3: set-up; 4: wrong sizes; 5: other sizes written; got "
          << status;
      if (status == 6) ++sizes_stored;
      (status == 0 ? read_whole : failed) += 1;
    }
  }
  EXPECT_GT(failed, 0) << "no cap was tight enough";
  EXPECT_GT(read_whole, 0) << "no cap was loose enough";
  // Some cap lets libpng decode the 3 MiB of rows but not the 12 MiB of
  // floats: the sizes are then the image's.
  EXPECT_GT(sizes_stored, 0) << "no cap failed at the sample array alone";
}

TEST(IoPngRead, DashReadsStandardInputAndLeavesItOpen) {
  const std::string png = read_file(suite("basn6a08"));
  const auto expected = read_u8(suite("basn6a08"));
  ASSERT_TRUE(expected.ok);
  TempDir dir;
  const std::string file = dir.file("stdin.bin");
  write_file(file, png + "TAIL");

  // From a pipe, and from a regular file (which can be examined by seeking).
  for (int from_file = 0; from_file < 2; ++from_file) {
    SCOPED_TRACE(from_file ? "regular file" : "pipe");
    const int fd = from_file ? open(file.c_str(), O_RDONLY) : pipe_with(png + "TAIL");
    ASSERT_GE(fd, 0);
    StdinFrom in(fd);
    const auto img = read_u8("-");
    ASSERT_TRUE(img.ok);
    EXPECT_EQ(expected.nc, img.nc);
    EXPECT_EQ(expected.v, img.v);
    ASSERT_NE(-1, fcntl(0, F_GETFD)) << "standard input was closed";
    EXPECT_EQ("TAIL", rest_of_stdin()) << "the stream went on past the image";
  }

  // A failure leaves it open too.
  {
    StdinFrom in(pipe_with("not a png file"));
    std::size_t nx = kUnset, ny = kUnset;
    EXPECT_EQ(nullptr, io_png_read_f32_rgb("-", &nx, &ny));
    EXPECT_EQ(kUnset, nx);
    EXPECT_NE(-1, fcntl(0, F_GETFD));
  }
  {
    write_file(file, claimed_png(1000000, 1000000, 8, 0));
    StdinFrom in(open(file.c_str(), O_RDONLY));
    std::size_t nx = kUnset, ny = kUnset;
    EXPECT_EQ(nullptr, io_png_read_u8_gray("-", &nx, &ny));
    EXPECT_EQ(kUnset, ny);
    EXPECT_NE(-1, fcntl(0, F_GETFD));
  }

  // "--" and "-x" are file names (standard input is empty meanwhile).
  const std::string grey = read_file(suite("basn0g08"));
  write_file(dir.file("-x"), png);
  write_file(dir.file("--"), grey);
  char *old = getcwd(nullptr, 0);
  ASSERT_NE(nullptr, old);
  Image<unsigned char> dashx, dashdash;
  {
    StdinFrom in(pipe_with(""));
    if (chdir(dir.path.c_str()) == 0) {
      dashx = read_u8("-x");
      dashdash = read_u8("--");
    }
  }
  ASSERT_EQ(0, chdir(old));
  std::free(old);
  EXPECT_EQ(expected.v, dashx.v);
  EXPECT_EQ(read_u8(suite("basn0g08")).v, dashdash.v);
}

// ===========================================================================
// Writing

TEST(IoPngWrite, RoundTripAndFileFormatByChannelCount) {
  TempDir dir;
  const int color_types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                             PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  const std::size_t sizes[][2] = {{1, 1}, {7, 5}, {33, 2}, {3, 41}};
  for (unsigned char nc = 1; nc <= 4; ++nc) {
    for (const auto &s : sizes) {
      const std::size_t nx = s[0], ny = s[1];
      SCOPED_TRACE(testing::Message() << "nc " << int(nc) << ", " << nx << "x" << ny);
      const auto data = pattern(nc * nx * ny, 10u * nc + unsigned(nx));
      const std::string path = dir.file("rt.png");
      ASSERT_EQ(0, io_png_write_u8(path.c_str(), data.data(), nx, ny, nc));
      expect_written_format(read_file(path), nx, ny, color_types[nc - 1]);
      const auto back = read_u8(path);
      ASSERT_TRUE(back.ok);
      EXPECT_EQ(nx, back.nx);
      EXPECT_EQ(ny, back.ny);
      EXPECT_EQ(std::size_t{nc}, back.nc);
      EXPECT_EQ(data, back.v);

      // The f32 writer writes the same file for levels held as floats.
      const std::vector<float> levels(data.begin(), data.end());
      ASSERT_EQ(0, io_png_write_f32(path.c_str(), levels.data(), nx, ny, nc));
      EXPECT_EQ(data, read_u8(path).v);
    }
  }
}

TEST(IoPngWrite, Quantisation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float x;
    unsigned char level;
  } table[] = {
      {-0.6f, 0},   {-0.5f, 0},   {std::nextafterf(0.5f, 0.0f), 0},
      {0.0f, 0},    {0.5f, 1},    {1.4999999f, 1},
      {127.5f, 128}, {254.5f, 255}, {255.49f, 255},
      {255.5f, 255}, {300.0f, 255}, {nan, 0},
      {inf, 255},   {-inf, 0},    {-1e30f, 0},
      {1e30f, 255},  {77.0f, 77},
  };
  const std::size_t n = sizeof table / sizeof table[0];
  std::vector<float> row;
  for (const auto &t : table) {
    EXPECT_EQ(int(t.level), int(io_png_quantize(t.x))) << "x = " << t.x;
    row.push_back(t.x);
  }
  // The writer quantises the same way.
  TempDir dir;
  const std::string path = dir.file("q.png");
  ASSERT_EQ(0, io_png_write_f32(path.c_str(), row.data(), n, 1, 1));
  const auto back = read_u8(path);
  ASSERT_TRUE(back.ok);
  ASSERT_EQ(n, back.v.size());
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_EQ(int(table[i].level), int(back.v[i])) << "x = " << table[i].x;
}

TEST(IoPngWrite, Failures) {
  TempDir dir;
  const std::vector<unsigned char> data(64, 100);
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2 + 1;
  const struct {
    const char *label;
    bool null_data;
    std::size_t nx, ny;
    unsigned char nc;
  } table[] = {
      {"nc 0", false, 4, 4, 0},
      {"nx 0", false, 0, 4, 1},
      {"ny 0", false, 4, 0, 1},
      {"no data", true, 4, 4, 1},
      {"nc 5", false, 4, 4, 5},
      {"nc 255", false, 4, 4, 255},
      {"width 2^63", false, huge, 2, 1},
      {"width 2^62, three channels", false, huge / 2, 2, 3},
      {"width beyond PNG", false, std::size_t{1} << 31, 1, 1},
      {"height beyond PNG", false, 1, std::size_t{1} << 32, 1},
      {"width 2^32 + 1", false, (std::size_t{1} << 32) + 1, 1, 1},
  };
  // Refused before anything is opened: a file already there keeps its
  // bytes, and no name is created.
  const std::string kept = dir.file("kept.png");
  write_file(kept, "old bytes");
  for (const auto &t : table) {
    SCOPED_TRACE(t.label);
    const std::string path = dir.file("out.png");
    const unsigned char *d = t.null_data ? nullptr : data.data();
    EXPECT_EQ(-1, io_png_write_u8(path.c_str(), d, t.nx, t.ny, t.nc));
    EXPECT_FALSE(file_exists(path));
    const std::vector<float> fdata(data.begin(), data.end());
    EXPECT_EQ(-1, io_png_write_f32(path.c_str(), t.null_data ? nullptr : fdata.data(),
                                   t.nx, t.ny, t.nc));
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(-1, io_png_write_u8(kept.c_str(), d, t.nx, t.ny, t.nc));
    EXPECT_EQ("old bytes", read_file(kept));
  }
  std::remove(kept.c_str());
  EXPECT_EQ(-1, io_png_write_u8(nullptr, data.data(), 4, 4, 1));
  EXPECT_EQ(-1, io_png_write_u8(dir.file("no/such/folder.png").c_str(),
                                data.data(), 4, 4, 1));
  EXPECT_EQ(std::vector<std::string>{}, dir.entries());
  // A device that refuses the bytes: the failure shows when they are written
  // out, even if that happens only when the file is closed.
  if (file_exists("/dev/full")) {
    EXPECT_EQ(-1, io_png_write_u8("/dev/full", data.data(), 8, 8, 1));
  }
}

TEST(IoPngWrite, ChannelCountKeepsItsLowEightBits) {
  static_assert(std::is_same<decltype(&io_png_write_u8),
                             int (*)(const char *, const unsigned char *,
                                     std::size_t, std::size_t, unsigned char)>::value,
                "the u8 writer takes an 8-bit channel count");
  static_assert(std::is_same<decltype(&io_png_write_f32),
                             int (*)(const char *, const float *, std::size_t,
                                     std::size_t, unsigned char)>::value,
                "the f32 writer takes an 8-bit channel count");
  TempDir dir;
  const std::string path = dir.file("c257.png");
  const auto data = pattern(12, 3);
  const unsigned channels = 257;
  ASSERT_EQ(0, io_png_write_u8(path.c_str(), data.data(), 4, 3,
                               static_cast<unsigned char>(channels)));
  const auto back = read_u8(path);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(1u, back.nc);
  EXPECT_EQ(data, back.v);
}

TEST(IoPngWrite, DashWritesStandardOutputAndLeavesItOpen) {
  TempDir dir;
  const std::string path = dir.file("stdout.bin");
  const auto data = pattern(2 * 6 * 5, 9);
  int result = 0, refused = 0;
  bool open_after = false;
  {
    StdoutTo out(path);
    result = io_png_write_u8("-", data.data(), 6, 5, 2);
    refused = io_png_write_u8("-", data.data(), 6, 5, 5);
    open_after = fcntl(1, F_GETFD) != -1;
    if (open_after) std::fputs("TAIL", stdout);
  }
  EXPECT_EQ(0, result);
  EXPECT_EQ(-1, refused);
  ASSERT_TRUE(open_after) << "standard output was closed";
  const std::string bytes = read_file(path);
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ("TAIL", bytes.substr(bytes.size() - 4)) << "refused write left bytes";
  expect_written_format(bytes.substr(0, bytes.size() - 4), 6, 5,
                        PNG_COLOR_TYPE_GRAY_ALPHA);
  const auto back = read_u8(path);  // the reader stops at IEND
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(2u, back.nc);
  EXPECT_EQ(data, back.v);
}

// ===========================================================================
// Colour reductions on files made here

struct Rgb {
  unsigned char r, g, b;
};

// Writes the pixels as one row of an RGB file (or RGBA with the alpha).
std::string write_rgb(const TempDir &dir, const std::vector<Rgb> &px,
                      int alpha = -1) {
  const std::size_t n = px.size();
  const unsigned char nc = alpha < 0 ? 3 : 4;
  std::vector<unsigned char> planes(nc * n);
  for (std::size_t i = 0; i < n; ++i) {
    planes[i] = px[i].r;
    planes[n + i] = px[i].g;
    planes[2 * n + i] = px[i].b;
    if (alpha >= 0) planes[3 * n + i] = static_cast<unsigned char>(alpha);
  }
  const std::string path = dir.file(alpha < 0 ? "rgb.png" : "rgba.png");
  EXPECT_EQ(0, io_png_write_u8(path.c_str(), planes.data(), n, 1, nc));
  return path;
}

TEST(IoPngColour, GreyWeights) {
  TempDir dir;
  std::vector<Rgb> px = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {10, 20, 30}};
  const std::vector<unsigned char> u8_expected = {54, 182, 18, 255, 18};
  const std::vector<float> f32_expected = {
      54.231105f, static_cast<float>(0.71516 * 255), static_cast<float>(0.072169 * 255),
      255.0f, static_cast<float>(0.212671 * 10 + 0.71516 * 20 + 0.072169 * 30)};
  // Grey levels L in all three channels give L exactly, for every L.
  for (unsigned l = 0; l < 256; ++l) {
    const auto c = static_cast<unsigned char>(l);
    px.push_back({c, c, c});
  }
  for (int alpha : {-1, 0}) {  // alpha is dropped, transparent or not
    SCOPED_TRACE(alpha < 0 ? "RGB" : "RGBA, fully transparent");
    const std::string path = write_rgb(dir, px, alpha);
    const auto u8 = read_u8_gray(path);
    const auto f32 = read_f32_gray(path);
    ASSERT_TRUE(u8.ok);
    ASSERT_TRUE(f32.ok);
    ASSERT_EQ(px.size(), u8.v.size());
    ASSERT_EQ(px.size(), f32.v.size());
    EXPECT_EQ(px.size(), u8.nx);
    EXPECT_EQ(1u, u8.ny);
    EXPECT_EQ(px.size(), f32.nx);
    EXPECT_EQ(1u, f32.ny);
    for (std::size_t i = 0; i < u8_expected.size(); ++i) {
      EXPECT_EQ(u8_expected[i], u8.v[i]) << "pixel " << i;
      EXPECT_EQ(f32_expected[i], f32.v[i]) << "pixel " << i;
    }
    for (unsigned l = 0; l < 256; ++l) {
      EXPECT_EQ(l, u8.v[5 + l]) << "grey " << l;
      EXPECT_EQ(float(l), f32.v[5 + l]) << "grey " << l;
    }
    // The colour readers keep the stored colour under any alpha.
    const auto rgb = read_u8_rgb(path);
    ASSERT_TRUE(rgb.ok);
    for (std::size_t i = 0; i < px.size(); ++i) {
      EXPECT_EQ(px[i].r, rgb.v[i]);
      EXPECT_EQ(px[i].b, rgb.v[2 * px.size() + i]);
    }
  }
}

TEST(IoPngColour, GreyFileGivesThreeEqualPlanes) {
  TempDir dir;
  const std::string path = dir.file("grey.png");
  const auto grey = pattern(9 * 4, 21);
  ASSERT_EQ(0, io_png_write_u8(path.c_str(), grey.data(), 9, 4, 1));
  std::vector<unsigned char> three(grey);
  three.insert(three.end(), grey.begin(), grey.end());
  three.insert(three.end(), grey.begin(), grey.end());
  const auto u8 = read_u8_rgb(path);
  ASSERT_TRUE(u8.ok);
  EXPECT_EQ(9u, u8.nx);
  EXPECT_EQ(4u, u8.ny);
  EXPECT_EQ(three, u8.v);
  const auto f32 = read_f32_rgb(path);
  ASSERT_TRUE(f32.ok);
  EXPECT_EQ(as_float(three), f32.v);
  EXPECT_EQ(grey, read_u8_gray(path).v);
  EXPECT_EQ(as_float(grey), read_f32_gray(path).v);
}

TEST(IoPngInfo, IdentificationText) {
  const char *a = io_png_info();
  ASSERT_NE(nullptr, a);
  EXPECT_STREQ("using io_png 0.20110608", a);
  EXPECT_EQ(a, io_png_info());
}

}  // namespace
