// The PNG writer on several threads against libpng's own writer: the same
// filtered rows as libpng's adaptive filter (read back from a file libpng
// writes uncompressed), the same pixels, files of one piece byte for byte
// libpng's, and the same file bytes for every thread count, also for data
// longer than one deflate piece and at the piece boundaries.
#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <scalon/io_png.h>
#include "png/encode.h"
#include "png/io_png_internal.h"
#include "address_space.h"
#include "test_util.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace scalon_test;
using io_png_detail::io_png_piece_bytes;

struct Chunk {
  std::string type;
  std::string data;
};

// The chunks of a PNG file, each CRC checked.
std::vector<Chunk> chunks_of(const std::string &file) {
  std::vector<Chunk> out;
  EXPECT_EQ(file.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
  std::size_t pos = 8;
  while (pos + 12 <= file.size()) {
    const auto *p = reinterpret_cast<const unsigned char *>(file.data() + pos);
    const std::size_t len = io_png_detail::io_png_be32(p);
    if (pos + 12 + len > file.size()) break;
    Chunk c{file.substr(pos + 4, 4), file.substr(pos + 8, len)};
    const uLong crc = crc32(0, p + 4, static_cast<uInt>(len + 4));
    EXPECT_EQ(crc, io_png_detail::io_png_be32(p + 8 + len)) << c.type << " at " << pos;
    out.push_back(c);
    pos += 12 + len;
  }
  EXPECT_EQ(pos, file.size()) << "bytes after the last whole chunk";
  return out;
}

// The inflated image data of a PNG file (the filtered rows).
std::string filtered_of(const std::string &path) {
  std::string z;
  for (const Chunk &c : chunks_of(read_file(path)))
    if (c.type == "IDAT") z += c.data;
  std::string out;
  z_stream s{};
  EXPECT_EQ(inflateInit(&s), Z_OK);
  s.next_in = reinterpret_cast<Bytef *>(&z[0]);
  s.avail_in = static_cast<uInt>(z.size());
  int ret = Z_OK;
  unsigned char buf[1 << 16];
  while (ret == Z_OK) {
    s.next_out = buf;
    s.avail_out = sizeof buf;
    ret = inflate(&s, Z_NO_FLUSH);
    out.append(reinterpret_cast<char *>(buf), sizeof buf - s.avail_out);
  }
  EXPECT_EQ(ret, Z_STREAM_END) << path;
  EXPECT_EQ(s.avail_in, 0u) << "bytes after the zlib stream";
  inflateEnd(&s);
  return out;
}

// Writes an interleaved 8-bit image with libpng's defaults (Adam7), at the
// given compression level (-1: libpng's default).
void libpng_write(const std::string &path, const std::vector<unsigned char> &planar,
                  std::size_t nx, std::size_t ny, std::size_t nc, int level) {
  static const int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                              PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  std::vector<unsigned char> inter(planar.size());
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t i = 0; i < nx * ny; ++i) inter[i * nc + c] = planar[c * nx * ny + i];
  std::vector<png_bytep> rows(ny);
  for (std::size_t y = 0; y < ny; ++y) rows[y] = inter.data() + y * nx * nc;
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  ASSERT_TRUE(png && info);
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "libpng failed to write " << path;
  } else {
    png_init_io(png, f);
    if (level >= 0) png_set_compression_level(png, level);
    png_set_IHDR(png, info, static_cast<png_uint_32>(nx), static_cast<png_uint_32>(ny), 8,
                 types[nc - 1], PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, info);
  }
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// A planar image that makes every filter win somewhere: smooth gradients
// (Sub, Up), a diagonal ramp (Average, Paeth), flat areas (None) and noise.
std::vector<unsigned char> test_image(std::size_t nx, std::size_t ny, std::size_t nc,
                                      std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(nx * ny * nc);
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t y = 0; y < ny; ++y)
      for (std::size_t x = 0; x < nx; ++x) {
        const std::size_t region = (x / 5 + y / 3 + c) % 5;
        unsigned value;
        switch (region) {
          case 0: value = 200; break;
          case 1: value = static_cast<unsigned>(x * 3 + c * 40); break;
          case 2: value = static_cast<unsigned>(y * 7); break;
          case 3: value = static_cast<unsigned>(x * 2 + y * 5); break;
          default: value = static_cast<unsigned>(rng() & 0xffu); break;
        }
        v[c * nx * ny + y * nx + x] = static_cast<unsigned char>(value);
      }
  return v;
}

int write_ours(const std::string &path, const std::vector<unsigned char> &planar,
               std::size_t nx, std::size_t ny, std::size_t nc, int threads) {
  return io_png_detail::io_png_write_u8_threads(path.c_str(), planar.data(), nx, ny,
                                                static_cast<unsigned char>(nc), threads);
}

// The levels read back equal the plane's.
void expect_levels(const std::string &path, const std::vector<unsigned char> &planar,
                   std::size_t nx, std::size_t ny, std::size_t nc) {
  std::size_t rx = 0, ry = 0, rc = 0;
  unsigned char *back = io_png_read_u8(path.c_str(), &rx, &ry, &rc);
  ASSERT_NE(back, nullptr) << path;
  EXPECT_EQ(rx, nx);
  EXPECT_EQ(ry, ny);
  EXPECT_EQ(rc, nc);
  if (rx == nx && ry == ny && rc == nc) {
    EXPECT_TRUE(std::equal(planar.begin(), planar.end(), back)) << path;
  }
  std::free(back);
}

bool pngcheck_passes(const std::string &path) {
  const RunResult r = run_program("/usr/bin/pngcheck", {"-q", path});
  return r.status == 0;
}

using scalon_test::kTsan;

using scalon_test::in_child;

// Memory for the threads' pieces and rows running short makes the writer
// use fewer threads, never fail: under each address-space cap of a ladder,
// a write on 16 threads succeeds wherever one on one thread does, with the
// same bytes, and a failure is ENOMEM with the old file kept. (First in
// this program, so that no thread pool exists yet when the children are
// forked.)
TEST(PngWriter, ShortageOfMemoryTakesFewerThreadsNeverAFailure) {
  if (kAsan || kTsan || under_valgrind())
    GTEST_SKIP() << "the allocator reserves more address space than the caps allow";
  TempDir dir;
  const std::size_t nx = 1500, ny = 1000;
  const auto img = test_image(nx, ny, 1, 3);
  const std::string want_path = dir.file("want.png");
  ASSERT_EQ(in_child([&]() { return write_ours(want_path, img, nx, ny, 1, 1) == 0 ? 0 : 1; }), 0);
  const std::string want = read_file(want_path);
  int one_failed = 0, many_wrote = 0;
  for (std::size_t extra_kib = 256; extra_kib <= 64 * 1024; extra_kib *= 2) {
    SCOPED_TRACE(testing::Message() << extra_kib << " KiB");
    int status[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const std::string path = dir.file("out" + std::to_string(k) + ".png");
      write_file(path, "old");
      status[k] = in_child([&]() {
        // The cap: what the process has mapped now, plus the margin.
        if (!scalon_test::cap_address_space(static_cast<std::size_t>(extra_kib) << 10)) return 3;
        errno = 0;
        if (write_ours(path, img, nx, ny, 1, k == 0 ? 1 : 16) == 0) return 0;
        return errno == ENOMEM ? 1 : 2;
      });
      ASSERT_TRUE(status[k] == 0 || status[k] == 1) << "2: failed without ENOMEM; got " << status[k];
      EXPECT_TRUE(read_file(path) == (status[k] == 0 ? want : std::string("old")));
    }
    if (status[0] == 0) {
      EXPECT_EQ(status[1], 0) << "16 threads failed where one thread wrote";
    }
    one_failed += status[0] == 1;
    many_wrote += status[1] == 0;
  }
  EXPECT_GT(one_failed, 0) << "no cap was tight enough";
  EXPECT_GT(many_wrote, 0) << "no cap was loose enough";
}

// A child forked after the parent wrote on several threads writes too (the
// child starts a pool of its own), the same bytes, instead of waiting for
// ever on the parent's threads.
TEST(PngWriter, ChildForkedAfterAThreadedWriteWrites) {
  if (kTsan)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads after a multi-threaded fork";
  TempDir dir;
  const std::size_t nx = 900, ny = 700;
  const auto img = test_image(nx, ny, 1, 9);
  ASSERT_EQ(write_ours(dir.file("parent.png"), img, nx, ny, 1, 4), 0);
  const int status = in_child([&]() {
    alarm(20);  // a hang ends the child by SIGALRM
    return write_ours(dir.file("child.png"), img, nx, ny, 1, 4) == 0 ? 0 : 1;
  });
  ASSERT_EQ(status, 0) << "128 + 14: the child hung";
  EXPECT_TRUE(read_file(dir.file("child.png")) == read_file(dir.file("parent.png")));
}

struct Size {
  std::size_t nx, ny;
};
// Awkward sizes: single pixels, rows and columns, primes, widths that fill
// some Adam7 passes only, a long thin image of several pieces.
const Size kSizes[] = {{1, 1}, {1, 37}, {53, 1}, {7, 9}, {2, 2}, {3, 5},
                       {8, 8}, {9, 17}, {4097, 3}, {61, 67}, {300, 200}};

// For every size and channel count: libpng's filtered rows (written at
// level 0 and inflated) are ours, the levels read back are the plane's, and
// a file of one piece is libpng's default file byte for byte.
TEST(PngWriter, FilteredRowsAndFilesAreLibpngs) {
  TempDir dir;
  int seen_types[5] = {0, 0, 0, 0, 0};
  for (const Size s : kSizes)
    for (std::size_t nc = 1; nc <= 4; ++nc) {
      SCOPED_TRACE(std::to_string(s.nx) + "x" + std::to_string(s.ny) + "x" + std::to_string(nc));
      const auto img = test_image(s.nx, s.ny, nc, static_cast<std::uint32_t>(s.nx * 31 + nc));
      const std::string ours = dir.file("ours.png"), raw = dir.file("raw.png"),
                        ref = dir.file("ref.png");
      ASSERT_EQ(write_ours(ours, img, s.nx, s.ny, nc, 7), 0);
      libpng_write(raw, img, s.nx, s.ny, nc, 0);
      libpng_write(ref, img, s.nx, s.ny, nc, -1);
      const std::string filtered = filtered_of(ours);
      ASSERT_EQ(filtered, filtered_of(raw));
      expect_levels(ours, img, s.nx, s.ny, nc);
      if (filtered.size() <= io_png_piece_bytes) {
        EXPECT_EQ(read_file(ours), read_file(ref));
      }
      EXPECT_TRUE(pngcheck_passes(ours));
      // Tally the filter types (the first byte of each row).
      io_png_detail::io_png_adam7 a;
      ASSERT_TRUE(io_png_detail::io_png_adam7_layout(s.nx, s.ny, nc, &a));
      ASSERT_EQ(filtered.size(), a.offset[7]);
      for (int p = 0; p < 7; ++p)
        for (std::size_t r = 0; r < a.height[p]; ++r)
          ++seen_types[static_cast<unsigned char>(
              filtered[a.offset[p] + r * (a.row_bytes[p] + 1)]) % 5];
    }
  for (int t = 0; t < 5; ++t) EXPECT_GT(seen_types[t], 0) << "filter type " << t << " never chosen";
}

// The PngSuite's images, written back as they read (grey, grey and alpha,
// colour, palette indices as grey): libpng's rows, the same levels.
TEST(PngWriter, PngSuiteImagesAsLibpngWritesThem) {
  TempDir dir;
  int tried = 0;
  for (const char *name : {"basn0g01", "basn0g02", "basn0g04", "basn0g08", "basn0g16",
                           "basi0g08", "basi4a08", "basn2c08", "basi6a16", "basn3p08",
                           "s01n3p01", "s07i3p02", "s35n3p04", "tbwn0g16"}) {
    SCOPED_TRACE(name);
    const std::string in = data_path(std::string("pngsuite/") + name + ".png");
    if (!file_exists(in)) continue;
    std::size_t nx = 0, ny = 0, nc = 0;
    unsigned char *levels = io_png_read_u8(in.c_str(), &nx, &ny, &nc);
    ASSERT_NE(levels, nullptr);
    const std::vector<unsigned char> img(levels, levels + nx * ny * nc);
    std::free(levels);
    ASSERT_EQ(write_ours(dir.file("ours.png"), img, nx, ny, nc, 16), 0);
    libpng_write(dir.file("ref.png"), img, nx, ny, nc, -1);
    EXPECT_EQ(read_file(dir.file("ours.png")), read_file(dir.file("ref.png")));
    expect_levels(dir.file("ours.png"), img, nx, ny, nc);
    ++tried;
  }
  EXPECT_GE(tried, 10);
}

// Data of several pieces, and of exactly one piece, one byte more, two
// pieces and one byte more: the same file for 1, 2, 7 and 16 threads, the
// rows libpng filters, the same levels, and a stream pngcheck accepts. A
// one-row image of width w has w + 4 filtered bytes (four passes), a
// one-column image of height h has 2h.
TEST(PngWriter, SameBytesForEveryThreadCountAcrossPieces) {
  TempDir dir;
  const std::size_t P = io_png_piece_bytes;
  struct Case {
    std::size_t nx, ny, nc;
  } cases[] = {{P - 4, 1, 1},     {P - 3, 1, 1},     {1, P / 2, 1}, {1, P / 2 + 1, 1},
               {2 * P - 4, 1, 1}, {2 * P - 3, 1, 1}, {640, 480, 3}, {1031, 517, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.nx) + "x" + std::to_string(c.ny) + "x" + std::to_string(c.nc));
    const auto img = test_image(c.nx, c.ny, c.nc, static_cast<std::uint32_t>(c.nx + c.ny));
    std::string first;
    // Also in rounds of one piece and of three (the bound a round has
    // otherwise covers these images in one round).
    for (std::size_t round : {io_png_detail::io_png_round_pieces, std::size_t{1}, std::size_t{3}})
      for (int threads : {1, 2, 7, 16}) {
        io_png_detail::io_png_encoding e;
        e.round_pieces = round;
        const std::string path = dir.file("t" + std::to_string(threads) + ".png");
        ASSERT_EQ(io_png_detail::io_png_write_u8_encoded(path.c_str(), img.data(), c.nx, c.ny,
                                                         static_cast<unsigned char>(c.nc),
                                                         threads, e),
                  0);
        const std::string bytes = read_file(path);
        if (first.empty()) {
          first = bytes;
        } else {
          EXPECT_TRUE(bytes == first) << threads << " threads, rounds of " << round;
        }
      }
    const std::string path = dir.file("t1.png");
    libpng_write(dir.file("raw.png"), img, c.nx, c.ny, c.nc, 0);
    EXPECT_TRUE(filtered_of(path) == filtered_of(dir.file("raw.png")));
    expect_levels(path, img, c.nx, c.ny, c.nc);
    EXPECT_TRUE(pngcheck_passes(path));
    // IDAT chunks of 8192 bytes, the last one shorter, as libpng cuts them.
    const auto chunks = chunks_of(first);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].type, "IDAT");
      if (i + 2 < chunks.size()) {
        EXPECT_EQ(chunks[i].data.size(), io_png_detail::io_png_idat_bytes);
      }
    }
  }
}

// Float levels go through the writer's quantisation: the file is the one
// of the quantised bytes, on any thread count.
TEST(PngWriter, FloatLevelsWriteTheQuantisedBytes) {
  TempDir dir;
  const std::size_t nx = 700, ny = 450, nc = 3;
  std::vector<float> levels = random_plane(static_cast<int>(nx), static_cast<int>(ny * nc), 5,
                                           -20.0f, 280.0f);
  levels[0] = NAN;
  levels[1] = 0.49999997f;
  levels[2] = 254.5f;
  std::vector<unsigned char> bytes(levels.size());
  for (std::size_t i = 0; i < levels.size(); ++i) bytes[i] = io_png_quantize(levels[i]);
  ASSERT_EQ(write_ours(dir.file("u8.png"), bytes, nx, ny, nc, 1), 0);
  for (int threads : {1, 5}) {
    ASSERT_EQ(io_png_detail::io_png_write_f32_threads(dir.file("f32.png").c_str(), levels.data(),
                                                      nx, ny, nc, threads),
              0);
    EXPECT_TRUE(read_file(dir.file("f32.png")) == read_file(dir.file("u8.png")));
  }
}

}  // namespace
