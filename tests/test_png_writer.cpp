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
#include <cmath>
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

// SHA-256 of a byte string, in hex (FIPS 180-4), for the golden files.
std::string sha256(const std::string &data) {
  static const std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  std::uint32_t hv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string m = data;
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  m += '\x80';
  while (m.size() % 64 != 56) m += '\0';
  for (int i = 7; i >= 0; --i) m += static_cast<char>((bits >> (8 * i)) & 0xffu);
  const auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (std::size_t off = 0; off < m.size(); off += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = static_cast<std::uint32_t>(static_cast<unsigned char>(m[off + 4 * i])) << 24 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(m[off + 4 * i + 1])) << 16 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(m[off + 4 * i + 2])) << 8 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(m[off + 4 * i + 3]));
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = hv[0], b = hv[1], c = hv[2], d = hv[3], e = hv[4], f = hv[5], g = hv[6],
                  h = hv[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    hv[0] += a;
    hv[1] += b;
    hv[2] += c;
    hv[3] += d;
    hv[4] += e;
    hv[5] += f;
    hv[6] += g;
    hv[7] += h;
  }
  char out[65];
  for (int i = 0; i < 8; ++i) std::snprintf(out + 8 * i, 9, "%08x", hv[i]);
  return std::string(out, 64);
}

TEST(PngWriter, Sha256OfKnownTexts) {
  EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256(std::string(1000, 'a')),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

// A smoothed photograph's texture, without a random generator: slow waves,
// a gradient and a little deterministic grain, nc channels.
std::vector<unsigned char> compressible_plane(std::size_t nx, std::size_t ny, std::size_t nc) {
  std::vector<unsigned char> v(nx * ny * nc);
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t y = 0; y < ny; ++y)
      for (std::size_t x = 0; x < nx; ++x) {
        const double wave = 60.0 * std::sin(static_cast<double>(x) / (17.0 + 5.0 * static_cast<double>(c))) *
                            std::cos(static_cast<double>(y) / 23.0);
        const std::uint32_t grain =
            (static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 40503u) >> 29;
        const double level = 120.0 + wave + 0.03 * static_cast<double>(x + y) + grain;
        v[c * nx * ny + y * nx + x] = static_cast<unsigned char>(std::lround(level) & 0xff);
      }
  return v;
}

// The bytes of files of several deflate pieces, pinned: a change of the
// priming of a piece with the 32 KiB before it, of the piece size, of the
// level, of the filters or of the framing changes the hash, for every
// thread count. Each file is also libpng's size at its level within 0.02 %
// of the filtered bytes (what the pieces' sync flushes and restarts cost:
// 0.002-0.011 % here, which is 0.008-0.03 % of these files).
TEST(PngWriter, MultiPieceFilesArePinned) {
  struct Golden {
    std::size_t nx, ny, nc;
    int level;
    std::size_t pieces;
    std::size_t size;
    const char *sha;
  };
  const Golden golden[] = {
      {700, 400, 1, 6, 2, 88818, "36f9ce59d6f5ba6b16a0ac0ff47ba19557d5aebc9bfff87ed21a26f5057749ad"},
      {1000, 900, 1, 6, 4, 274687, "d051e603720eb1e0cc2d1b36df0b9d008bb477ea285826b69b4dfd222a8194cf"},
      {600, 500, 3, 6, 4, 328543, "fa584be8ff30794914aaa7cbc32274f94a8fcc77595e874527ab381a0dedf721"},
      {1100, 1000, 1, 1, 5, 412822, "5228f12eb70a14d683c2f69b3a809616d222ed30157c368301a4566c81bc7d52"},
      {1100, 1000, 1, io_png_detail::io_png_level_fast, 5, 313180,
       "744ce259c1fbfcd5e0fb1e6c730bb5cdd9c9ce9b12886e917b87ad4ca39d37d9"},
  };
  TempDir dir;
  for (const Golden &g : golden) {
    SCOPED_TRACE(std::to_string(g.nx) + "x" + std::to_string(g.ny) + "x" + std::to_string(g.nc) +
                 " level " + std::to_string(g.level));
    const auto img = compressible_plane(g.nx, g.ny, g.nc);
    io_png_detail::io_png_adam7 a;
    ASSERT_TRUE(io_png_detail::io_png_adam7_layout(g.nx, g.ny, g.nc, &a));
    EXPECT_EQ((a.offset[7] - 1) / io_png_piece_bytes + 1, g.pieces);
    std::string first;
    for (int threads : {1, 3, 8}) {
      io_png_detail::io_png_encoding e;
      e.level = g.level;
      const std::string path = dir.file("g.png");
      ASSERT_EQ(io_png_detail::io_png_write_u8_encoded(path.c_str(), img.data(), g.nx, g.ny,
                                                       static_cast<unsigned char>(g.nc), threads, e),
                0);
      const std::string bytes = read_file(path);
      if (first.empty()) first = bytes;
      EXPECT_TRUE(bytes == first) << threads << " threads";
    }
    EXPECT_EQ(first.size(), g.size);
    EXPECT_EQ(sha256(first), g.sha);
    expect_levels(dir.file("g.png"), img, g.nx, g.ny, g.nc);
    if (g.level != io_png_detail::io_png_level_fast) {
      libpng_write(dir.file("ref.png"), img, g.nx, g.ny, g.nc, g.level);
      const std::size_t ref = read_file(dir.file("ref.png")).size();
      const double apart = std::fabs(static_cast<double>(first.size()) - static_cast<double>(ref));
      EXPECT_LE(apart, 0.0002 * static_cast<double>(a.offset[7]))
          << "libpng " << ref << " bytes, ours " << first.size();
    }
  }
}

// Every level gives the same pixels; data of one piece gives libpng's own
// file at levels 1 to 9; the fast level filters every row with Up; a level
// outside 0 to 9 and fast is refused before anything is written.
TEST(PngWriter, CompressionLevels) {
  TempDir dir;
  const auto small = compressible_plane(300, 200, 2);
  const auto big = compressible_plane(900, 700, 1);
  for (int level = 0; level <= io_png_detail::io_png_level_fast; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    const std::string ours = dir.file("ours.png"), ref = dir.file("ref.png");
    scalon_error error{};
    ASSERT_EQ(io_png_write_u8_level(ours.c_str(), small.data(), 300, 200, 2, level, &error), 0)
        << error.text;
    expect_levels(ours, small, 300, 200, 2);
    // (At level 0 libpng cuts its stored blocks at its 8 KiB output
    // buffer; ours are zlib's whole 64 KiB blocks.)
    if (level >= 1 && level <= 9) {
      libpng_write(ref, small, 300, 200, 2, level);
      EXPECT_TRUE(read_file(ours) == read_file(ref));
    }
    ASSERT_EQ(io_png_write_u8_level(ours.c_str(), big.data(), 900, 700, 1, level, &error), 0);
    expect_levels(ours, big, 900, 700, 1);
    EXPECT_TRUE(pngcheck_passes(ours));
    const std::string rows = filtered_of(ours);
    io_png_detail::io_png_adam7 a;
    ASSERT_TRUE(io_png_detail::io_png_adam7_layout(900, 700, 1, &a));
    int up = 0, all = 0;
    for (int p = 0; p < 7; ++p)
      for (std::size_t r = 0; r < a.height[p]; ++r, ++all)
        up += rows[a.offset[p] + r * (a.row_bytes[p] + 1)] == 2;
    if (level == io_png_detail::io_png_level_fast) {
      EXPECT_EQ(up, all);
    } else {
      libpng_write(ref, big, 900, 700, 1, 0);
      EXPECT_TRUE(rows == filtered_of(ref)) << "rows filtered otherwise than libpng's";
    }
  }
  const std::vector<float> levels(small.begin(), small.end());
  scalon_error error{};
  ASSERT_EQ(io_png_write_f32_level(dir.file("f.png").c_str(), levels.data(), 300, 200, 2, 3, &error), 0);
  expect_levels(dir.file("f.png"), small, 300, 200, 2);
  for (int bad : {-1, 11, 1000}) {
    write_file(dir.file("old.png"), "old");
    errno = 0;
    EXPECT_EQ(io_png_write_u8_level(dir.file("old.png").c_str(), small.data(), 300, 200, 2, bad,
                                    &error),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(error.status, scalon_bad_size);
    EXPECT_NE(std::string(error.text).find("compression level must be 0 to 9 or fast"),
              std::string::npos);
    EXPECT_EQ(read_file(dir.file("old.png")), "old");
  }
}

}  // namespace
