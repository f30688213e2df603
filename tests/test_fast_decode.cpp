// The fast PNG decoder against libpng alone: for every file of PngSuite, of
// the fault corpus, of the fuzzers' corpora and regressions, and for files
// made here (each filter type, odd widths, every bit depth and colour type,
// the image data split in many chunks or with empty ones, and damaged or
// unusual files of every kind), the reader with the fast decoder gives the
// same samples, sizes, errno, standard error and error record as the reader
// with libpng alone, and so does the programs' grey plane, which the fast
// decoder makes straight from its rows. The made files also pin which ones the fast decoder
// takes and which it leaves to libpng, so that the comparison cannot pass
// by the fast decoder declining everything.
#include <scalon/image_file.h>
#include "formats/formats_internal.h"
#include "png/fast_decode.h"
#include "png/io_png_internal.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using io_png_detail::io_png_fast_input;
using io_png_detail::io_png_fast_limits;
using io_png_detail::io_png_fast_outcome;
using io_png_detail::io_png_fast_read;
using io_png_detail::io_png_fast_sample;
using scalon_test::StderrCapture;
using scalon_test::TempDir;
using scalon_test::read_file;
using scalon_test::write_file;

namespace {

constexpr std::size_t kUnset = 0xC0FFEE;

// Everything a read leaves behind.
struct Outcome {
  bool ok = false;
  std::size_t nx = kUnset, ny = kUnset, nc = kUnset;
  int err = 0;
  std::string samples;  // the array's bytes
  std::string stderr_text;
  int status = -1;
  std::string record;
};

Outcome read_with(const std::string &name, bool f32, bool strip, bool record, bool fast) {
  Outcome o;
  scalon_error e;
  e.status = scalon_no_plan;
  std::snprintf(e.text, sizeof e.text, "stale");
  StderrCapture capture;
  errno = 0;
  void *p = nullptr;
  std::size_t bytes = 1;
  if (f32) {
    p = io_png_detail::io_png_read_f32_using(name.c_str(), &o.nx, &o.ny, &o.nc, strip,
                                             record ? &e : nullptr, fast);
    bytes = sizeof(float);
  } else {
    p = io_png_detail::io_png_read_u8_using(name.c_str(), &o.nx, &o.ny, &o.nc, strip,
                                            record ? &e : nullptr, fast);
  }
  o.err = errno;
  o.stderr_text = capture.text();
  o.ok = p != nullptr;
  if (p != nullptr) {
    o.samples.assign(static_cast<const char *>(p), o.nx * o.ny * o.nc * bytes);
    o.err = 0;  // errno is not part of a success
  }
  std::free(p);
  if (record) {
    o.status = e.status;
    o.record = e.text;
  }
  return o;
}

// The programs' grey plane (read_image_to_gray_with), its bytes as samples.
Outcome gray_with(const std::string &name, bool record, bool fast) {
  Outcome o;
  scalon_error e;
  e.status = scalon_no_plan;
  std::snprintf(e.text, sizeof e.text, "stale");
  int w = -1, h = -1;
  StderrCapture capture;
  errno = 0;
  float *p = io_png_detail::read_image_to_gray_using(name.c_str(), &w, &h, record ? &e : nullptr,
                                                     fast);
  o.err = errno;
  o.stderr_text = capture.text();
  o.ok = p != nullptr;
  o.nx = static_cast<std::size_t>(w);
  o.ny = static_cast<std::size_t>(h);
  if (p != nullptr) {
    o.samples.assign(reinterpret_cast<const char *>(p),
                     static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * sizeof(float));
    o.err = 0;
  }
  std::free(p);
  if (record) {
    o.status = e.status;
    o.record = e.text;
  }
  return o;
}

void expect_same(const Outcome &slow, const Outcome &fast) {
  ASSERT_EQ(slow.ok, fast.ok);
  EXPECT_EQ(slow.nx, fast.nx);
  EXPECT_EQ(slow.ny, fast.ny);
  EXPECT_EQ(slow.nc, fast.nc);
  EXPECT_EQ(slow.err, fast.err);
  EXPECT_TRUE(slow.samples == fast.samples) << "the samples differ";
  EXPECT_EQ(slow.stderr_text, fast.stderr_text);
  EXPECT_EQ(slow.status, fast.status);
  EXPECT_EQ(slow.record, fast.record);
}

// The two readers agree on the file in every form: bytes and floats, alpha
// kept and stripped, plain and with a record, and the programs' grey plane.
void expect_same_as_libpng(const std::string &path) {
  for (int record = 0; record < 2; ++record) {
    SCOPED_TRACE(path + " grey plane" + (record ? " record" : ""));
    expect_same(gray_with(path, record, false), gray_with(path, record, true));
  }
  for (int form = 0; form < 8; ++form) {
    const bool f32 = form & 1, strip = form & 2, record = form & 4;
    SCOPED_TRACE(path + (f32 ? " f32" : " u8") + (strip ? " strip" : "") +
                 (record ? " record" : ""));
    expect_same(read_with(path, f32, strip, record, false),
                read_with(path, f32, strip, record, true));
  }
}

// What the fast decoder alone makes of a file: decoded or declined, with
// libpng's default limits, on threads (a second one unfilters beside the
// inflate); the samples' bytes into *got when given.
io_png_fast_outcome fast_alone(const std::string &path, bool f32 = false, int threads = 1,
                               std::string *got = nullptr, bool luma = false) {
  FILE *fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return io_png_fast_outcome::lost;
  unsigned char sig[4];
  if (std::fread(sig, 1, 4, fp) != 4) {
    std::fclose(fp);
    return io_png_fast_outcome::declined;
  }
  const io_png_fast_input in{nullptr, 0, 0, fp, 4};
  const io_png_fast_limits limits{1000000, 1000000, 8000000};
  void *samples = nullptr;
  std::size_t nx = kUnset, ny = kUnset, nc = kUnset;
  const io_png_fast_outcome r =
      io_png_fast_read(in, false,
                       luma  ? io_png_fast_sample::luma
                       : f32 ? io_png_fast_sample::f32
                             : io_png_fast_sample::u8,
                       limits, threads, &samples, &nx, &ny, &nc);
  if (r == io_png_fast_outcome::decoded && got != nullptr)
    got->assign(static_cast<const char *>(samples),
                nx * ny * nc * (f32 || luma ? sizeof(float) : 1));
  // A declined file leaves the stream where it was.
  if (r == io_png_fast_outcome::declined) {
    EXPECT_EQ(4, std::ftell(fp));
  }
  std::free(samples);
  std::fclose(fp);
  return r;
}

std::vector<std::string> files_in(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "README.md" || name.size() < 2) continue;
    const std::string path = dir + "/" + name;
    if (access(path.c_str(), R_OK) == 0 && opendir(path.c_str()) == nullptr) out.push_back(path);
  }
  closedir(d);
  return out;
}

// ---------------------------------------------------------------------------
// Made files.

void put32(std::string *s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string chunk(const std::string &type, const std::string &data, bool good_crc = true) {
  std::string c;
  put32(&c, static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  c += body;
  uLong crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()),
                    static_cast<uInt>(body.size()));
  if (!good_crc) crc ^= 1;
  put32(&c, static_cast<std::uint32_t>(crc));
  return c;
}

const std::string kSig("\x89PNG\r\n\x1a\n", 8);

std::string ihdr(std::uint32_t w, std::uint32_t h, int depth, int colour, int interlace = 0) {
  std::string d;
  put32(&d, w);
  put32(&d, h);
  d.push_back(static_cast<char>(depth));
  d.push_back(static_cast<char>(colour));
  d.push_back(0);
  d.push_back(0);
  d.push_back(static_cast<char>(interlace));
  return chunk("IHDR", d);
}

int channels_of(int colour) {
  switch (colour) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

// A plain forward filter of one row (the reference's, written out).
std::string filter_row(int type, const std::string &cur, const std::string &prev,
                       std::size_t bpp) {
  std::string out(cur.size(), '\0');
  for (std::size_t i = 0; i < cur.size(); ++i) {
    const int x = static_cast<unsigned char>(cur[i]);
    const int a = i >= bpp ? static_cast<unsigned char>(cur[i - bpp]) : 0;
    const int b = static_cast<unsigned char>(prev[i]);
    const int c = i >= bpp ? static_cast<unsigned char>(prev[i - bpp]) : 0;
    int pred = 0;
    if (type == 1) pred = a;
    if (type == 2) pred = b;
    if (type == 3) pred = (a + b) / 2;
    if (type == 4) {
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    }
    out[i] = static_cast<char>((x - pred) & 0xff);
  }
  return out;
}

// An image and how it is written.
struct Made {
  std::uint32_t w = 0, h = 0;
  int depth = 8, colour = 0;
  std::function<int(std::uint32_t)> filter = [](std::uint32_t) { return 0; };
  std::size_t idat_piece = 0;  // 0: one IDAT chunk
  bool empty_idats = false;    // an empty IDAT before, between and after the pieces
  std::string before_idat;     // chunks between IHDR (and PLTE) and IDAT
  std::string after_idat;      // chunks between IDAT and IEND
  int palette = 256;           // PLTE entries of a palette image
  std::uint32_t seed = 1;
  int index_limit = 0;         // palette images: indices below this (0: the palette's size)
};

// The rows of raw samples: random bytes, with palette indices kept below
// the limit.
std::vector<std::string> rows_of(const Made &m, std::size_t *bpp) {
  const std::size_t bits = std::size_t{m.w} * channels_of(m.colour) * m.depth;
  const std::size_t row = (bits + 7) / 8;
  *bpp = m.depth >= 8 ? channels_of(m.colour) * m.depth / 8 : 1;
  std::uint32_t s = m.seed * 2654435761u + 12345u;
  std::vector<std::string> rows(m.h, std::string(row, '\0'));
  const int limit = m.index_limit ? m.index_limit : m.palette;
  for (auto &r : rows)
    for (std::size_t x = 0; x < m.w; ++x) {
      if (m.depth >= 8) {
        for (std::size_t k = 0; k < *bpp; ++k) {
          s = s * 1103515245u + 12345u;
          unsigned v = (s >> 16) & 0xff;
          // Smooth content too, so that every filter has work to do.
          if ((x / 7) % 2) v = static_cast<unsigned>((x * 3 + k * 17) & 0xff);
          if (m.colour == 3) v %= static_cast<unsigned>(limit);
          r[x * *bpp + k] = static_cast<char>(v);
        }
      } else {
        s = s * 1103515245u + 12345u;
        unsigned v = (s >> 16) & ((1u << m.depth) - 1);
        if (m.colour == 3) v %= static_cast<unsigned>(limit);
        const std::size_t bit = x * m.depth;
        r[bit / 8] = static_cast<char>(static_cast<unsigned char>(r[bit / 8]) |
                                       (v << (8 - m.depth - bit % 8)));
      }
    }
  return rows;
}

std::string zlib_of(const std::string &raw) {
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef *>(&z[0]), &n, reinterpret_cast<const Bytef *>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  z.resize(n);
  return z;
}

// The filtered rows, the zlib stream and the file around them; edit, when
// given, changes the stream before it is cut into chunks.
std::string make_png(const Made &m, const std::function<void(std::string *)> &edit = nullptr) {
  std::size_t bpp = 1;
  const auto rows = rows_of(m, &bpp);
  std::string raw, prev(rows.empty() ? 0 : rows[0].size(), '\0');
  for (std::uint32_t y = 0; y < m.h; ++y) {
    const int f = m.filter(y);
    raw.push_back(static_cast<char>(f));
    raw += f > 4 ? rows[y] : filter_row(f, rows[y], prev, bpp);
    prev = rows[y];
  }
  std::string z = zlib_of(raw);
  if (edit) edit(&z);
  std::string png = kSig + ihdr(m.w, m.h, m.depth, m.colour);
  if (m.colour == 3) {
    std::string pal;
    for (int i = 0; i < m.palette; ++i) pal += {char(i), char(255 - i), char(i * 7)};
    png += chunk("PLTE", pal);
  }
  png += m.before_idat;
  if (m.empty_idats) png += chunk("IDAT", "");
  const std::size_t piece = m.idat_piece ? m.idat_piece : z.size();
  for (std::size_t at = 0; at < z.size(); at += piece) {
    png += chunk("IDAT", z.substr(at, piece));
    if (m.empty_idats) png += chunk("IDAT", "");
  }
  png += m.after_idat;
  png += chunk("IEND", "");
  return png;
}

// ---------------------------------------------------------------------------

TEST(FastDecode, UnfilterOfEveryTypeAndPixelSizeMatchesThePlainRule) {
  std::uint32_t s = 7;
  for (unsigned bpp : {1u, 2u, 3u, 4u, 6u, 8u})
    for (std::size_t pixels : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{33}})
      for (unsigned f = 0; f <= 4; ++f) {
        SCOPED_TRACE("bpp " + std::to_string(bpp) + " pixels " + std::to_string(pixels) +
                     " filter " + std::to_string(f));
        const std::size_t n = bpp * pixels;
        std::string cur(n, '\0'), prev(n, '\0');
        for (std::size_t i = 0; i < n; ++i) {
          s = s * 1103515245u + 12345u;
          cur[i] = static_cast<char>(s >> 16);
          s = s * 1103515245u + 12345u;
          prev[i] = static_cast<char>(s >> 16);
        }
        for (int first = 0; first < 2; ++first) {
          const std::string above = first ? std::string(n, '\0') : prev;
          // The row followed by a guard byte that must stay untouched.
          std::string row = filter_row(static_cast<int>(f), cur, above, bpp) + '\x5a';
          ASSERT_TRUE(io_png_detail::io_png_fast_unfilter_row(
              f, reinterpret_cast<unsigned char *>(&row[0]),
              first ? nullptr : reinterpret_cast<const unsigned char *>(above.data()), n, bpp));
          EXPECT_EQ(cur, row.substr(0, n));
          EXPECT_EQ('\x5a', row[n]);
        }
      }
  unsigned char row[3] = {1, 2, 3};
  EXPECT_FALSE(io_png_detail::io_png_fast_unfilter_row(5, row, nullptr, 3, 3));
}

// The grey plane's conversion of every colour the levels can hold, as bytes
// and as the high bytes of 16-bit samples (alpha beside them): the bits of
// the luma rule, float(0.299 R + 0.587 G + 0.114 B) / 255, added in that
// order in double.
TEST(FastDecode, GreyPlaneOfEveryColourHasTheBitsOfTheLumaRule) {
  std::vector<unsigned char> rgb(65536 * 3), rgba16(65536 * 8);
  std::vector<float> got(65536), got16(65536);
  int wrong = 0;
  for (unsigned r = 0; r < 256; ++r) {
    for (unsigned i = 0; i < 65536; ++i) {
      const unsigned char px[3] = {static_cast<unsigned char>(r), static_cast<unsigned char>(i >> 8),
                                   static_cast<unsigned char>(i & 255)};
      for (int k = 0; k < 3; ++k) {
        rgb[i * 3 + k] = px[k];
        rgba16[i * 8 + 2 * k] = px[k];
        rgba16[i * 8 + 2 * k + 1] = static_cast<unsigned char>(i * 7 + k);
      }
      rgba16[i * 8 + 6] = rgba16[i * 8 + 7] = 0x55;
    }
    io_png_detail::io_png_fast_luma_row(8, 2, 65536, rgb.data(), got.data());
    io_png_detail::io_png_fast_luma_row(16, 6, 65536, rgba16.data(), got16.data());
    for (unsigned i = 0; i < 65536; ++i) {
      const double sum = 0.299 * r + 0.587 * (i >> 8) + 0.114 * (i & 255);
      const float want = scalon_test::to_single(sum) / 255.0f;
      wrong += std::memcmp(&want, &got[i], 4) != 0;
      wrong += std::memcmp(&want, &got16[i], 4) != 0;
    }
  }
  EXPECT_EQ(0, wrong);
}

// Every kind of common file, each filter type forced, odd widths: the fast
// decoder takes them and gives libpng's samples.
TEST(FastDecode, CommonFilesOfEveryFilterDepthAndColourAreDecodedAsLibpngDecodesThem) {
  struct Kind {
    int depth, colour;
  };
  const Kind kinds[] = {{1, 0}, {2, 0}, {4, 0}, {8, 0}, {16, 0}, {8, 2}, {16, 2}, {1, 3},
                        {2, 3}, {4, 3}, {8, 3}, {8, 4}, {16, 4}, {8, 6}, {16, 6}};
  TempDir dir;
  for (const Kind &k : kinds)
    for (std::uint32_t w : {1u, 3u, 37u})
      for (int f = 0; f <= 5; ++f) {  // 5: the filter changes from row to row
        Made m;
        m.w = w;
        m.h = 9;
        m.depth = k.depth;
        m.colour = k.colour;
        m.palette = k.colour == 3 ? (1 << k.depth) : 0;
        m.seed = w * 31 + static_cast<std::uint32_t>(f);
        m.filter = [f](std::uint32_t y) { return f == 5 ? static_cast<int>(y % 5) : f; };
        const std::string path = dir.file("k" + std::to_string(k.depth) + "_" +
                                          std::to_string(k.colour) + "_" + std::to_string(w) +
                                          "_" + std::to_string(f) + ".png");
        write_file(path, make_png(m));
        SCOPED_TRACE(path);
        EXPECT_EQ(io_png_fast_outcome::decoded, fast_alone(path));
        EXPECT_EQ(io_png_fast_outcome::decoded, fast_alone(path, true));
        std::string grey;
        EXPECT_EQ(io_png_fast_outcome::decoded, fast_alone(path, false, 1, &grey, true));
        EXPECT_TRUE(grey == gray_with(path, false, false).samples);
        expect_same_as_libpng(path);
      }
}

// Files that are not the plain case, each with the decoder's expected
// choice: decoded where libpng reads them without a word, declined where
// libpng refuses, warns or interprets. Either way the two readers agree.
TEST(FastDecode, UnusualAndDamagedFilesGiveLibpngsResultAndMessage) {
  struct Case {
    const char *name;
    bool decoded;
    std::function<std::string()> make;
  };
  auto base = [] {
    Made m;
    m.w = 61;
    m.h = 40;
    m.colour = 2;
    m.filter = [](std::uint32_t y) { return static_cast<int>(y % 5); };
    return m;
  };
  auto with = [base](const std::function<void(Made &)> &change) {
    Made m = base();
    change(m);
    return make_png(m);
  };
  auto cut = [base](std::size_t keep) { return make_png(base()).substr(0, keep); };
  const std::string text = chunk("tEXt", std::string("Comment\0hello", 13));
  const Case cases[] = {
      {"plain", true, [=] { return with([](Made &) {}); }},
      {"IDAT in pieces of one byte", true, [=] { return with([](Made &m) { m.idat_piece = 1; }); }},
      {"IDAT in pieces with empty ones", true, [=] {
         return with([](Made &m) { m.idat_piece = 97; m.empty_idats = true; });
       }},
      {"ancillary chunks before and after the data", true, [=] {
         return with([&](Made &m) {
           m.before_idat = text + chunk("gAMA", std::string("\0\0\xb1\x8f", 4)) +
                           chunk("iCCP", std::string("x\0\0junk", 7)) +
                           chunk("prVt", "private");
           m.after_idat = text + chunk("tIME", std::string(7, '\1'));
         });
       }},
      {"bytes after IEND", true, [=] { return with([](Made &) {}) + "trailing garbage"; }},
      {"valid tRNS", true, [=] {
         return with([](Made &m) { m.before_idat = chunk("tRNS", std::string("\0\1\0\2\0\3", 6)); });
       }},
      {"palette with enough entries", true, [=] {
         return with([](Made &m) { m.colour = 3; m.palette = 20; m.index_limit = 20; });
       }},
      {"palette index beyond a short PLTE", false, [=] {
         return with([](Made &m) { m.colour = 3; m.palette = 20; m.index_limit = 40; });
       }},
      {"palette without PLTE", false, [=] {
         std::string p = with([](Made &m) { m.colour = 3; m.palette = 16; });
         const std::size_t at = p.find("PLTE") - 4;
         return p.erase(at, 12 + 48);
       }},
      {"PLTE in an RGB file", false, [=] {
         return with([](Made &m) { m.before_idat = chunk("PLTE", std::string(6, '\7')); });
       }},
      {"tRNS out of range", false, [=] {
         return with([](Made &m) { m.depth = 8; m.colour = 0; m.before_idat = chunk("tRNS", std::string("\1\0", 2)); });
       }},
      {"tRNS with alpha", false, [=] {
         return with([](Made &m) { m.colour = 6; m.before_idat = chunk("tRNS", std::string(2, '\0')); });
       }},
      {"tRNS after the data", false, [=] {
         return with([](Made &m) { m.after_idat = chunk("tRNS", std::string(6, '\0')); });
       }},
      {"bad CRC in IDAT", false, [=] {
         std::string p = with([](Made &m) { m.idat_piece = 100; });
         p[p.find("IDAT") + 50] ^= 1;
         return p;
       }},
      {"bad CRC in an ancillary chunk", false, [=] {
         return with([](Made &m) { m.before_idat = chunk("tEXt", std::string("a\0b", 3), false); });
       }},
      {"bad CRC in IEND", false, [=] {
         std::string p = with([](Made &) {});
         p[p.size() - 1] ^= 1;
         return p;
       }},
      {"bad Adler-32", false, [=] {
         Made m = base();
         return make_png(m, [](std::string *z) { (*z)[z->size() - 1] ^= 1; });
       }},
      {"data after the zlib stream", false, [=] {
         Made m = base();
         return make_png(m, [](std::string *z) { *z += "xx"; });
       }},
      {"rows missing", false, [=] {
         // The header claims a row the data does not hold.
         std::string z;
         make_png(base(), [&](std::string *s) { z = *s; });
         return kSig + ihdr(61, 41, 8, 2) + chunk("IDAT", z) + chunk("IEND", "");
       }},
      {"a row too many", false, [=] {
         std::string z;
         make_png(base(), [&](std::string *s) { z = *s; });
         return kSig + ihdr(61, 39, 8, 2) + chunk("IDAT", z) + chunk("IEND", "");
       }},
      {"filter type 5", false, [=] {
         return with([](Made &m) { m.filter = [](std::uint32_t y) { return y == 7 ? 5 : 1; }; });
       }},
      {"unknown critical chunk", false, [=] {
         return with([](Made &m) { m.before_idat = chunk("CRIT", "x"); });
       }},
      {"chunk type not letters", false, [=] {
         return with([](Made &m) { m.before_idat = chunk("t3XT", "x"); });
       }},
      {"IDAT after another chunk after IDAT", false, [=] {
         std::string p = with([](Made &m) { m.idat_piece = 500; });
         const std::size_t second = p.find("IDAT", p.find("IDAT") + 4) - 4;
         return p.insert(second, text);
       }},
      {"IEND with data", false, [=] {
         std::string p = with([](Made &) {});
         return p.substr(0, p.size() - 12) + chunk("IEND", "x");
       }},
      {"no IEND", false, [=] {
         std::string p = with([](Made &) {});
         return p.substr(0, p.size() - 12);
       }},
      {"chunk before IHDR", false, [=] {
         std::string p = with([](Made &) {});
         return p.insert(8, text);
       }},
      {"interlaced", false, [=] {
         std::string p = with([](Made &) {});
         return p.replace(8, 25, ihdr(61, 40, 8, 2, 1));
       }},
      {"no IDAT", false, [=] { return kSig + ihdr(3, 3, 8, 0) + chunk("IEND", ""); }},
      {"only empty IDATs", false, [=] {
         return kSig + ihdr(3, 3, 8, 0) + chunk("IDAT", "") + chunk("IEND", "");
       }},
      {"width beyond libpng's limit", false, [=] {
         return kSig + ihdr(1000001, 1, 8, 0) + chunk("IDAT", zlib_of(std::string(1000002, '\0'))) +
                chunk("IEND", "");
       }},
      {"depth 16 palette", false, [=] {
         std::string p = with([](Made &m) { m.colour = 3; m.palette = 16; });
         return p.replace(8, 25, ihdr(61, 40, 16, 3));
       }},
      {"ancillary chunk beyond libpng's chunk limit", false, [=] {
         return with([](Made &m) { m.before_idat = chunk("zzZz", std::string(8000001, 'z')); });
       }},
      {"small window with a larger image", false, [=] {
         Made m = base();
         return make_png(m, [](std::string *z) {
           // Header 0x18 0x19: a window of 512 bytes (the distances stay
           // those of the 32 KiB stream, so zlib refuses it).
           (*z)[0] = 0x18;
           (*z)[1] = 0x19;
         });
       }},
      {"cut in the signature", false, [=] { return cut(6); }},
      {"cut in IHDR", false, [=] { return cut(20); }},
      {"cut in IDAT", false, [=] { return cut(200); }},
      {"cut in IEND", false, [=] {
         const std::string p = make_png(base());
         return p.substr(0, p.size() - 2);
       }},
  };
  TempDir dir;
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("case" + std::to_string(i++) + ".png");
    write_file(path, c.make());
    EXPECT_EQ(c.decoded ? io_png_fast_outcome::decoded : io_png_fast_outcome::declined,
              fast_alone(path));
    expect_same_as_libpng(path);
  }
}

// An image of many bands of rows, every filter type among them, in IDAT
// chunks of 8 KiB (16 palette entries for a palette image).
Made banded(std::uint32_t w, std::uint32_t h, int depth, int colour) {
  Made m;
  m.w = w;
  m.h = h;
  m.depth = depth;
  m.colour = colour;
  m.palette = colour == 3 ? 16 : 0;
  m.idat_piece = 8192;
  m.filter = [](std::uint32_t y) { return static_cast<int>((y * 7 + y / 3) % 5); };
  return m;
}

// Images of many bands of rows: the same samples with the unfilter on the
// inflating thread and on a second thread beside it, and libpng's; a
// fault in a late band (a filter type above 4, a wrong Adler-32) stops
// either form, and the file goes to libpng.
TEST(FastDecode, LargeImagesGiveTheSameSamplesOnOneThreadAndOnTwo) {
  struct Kind {
    std::uint32_t w, h;
    int depth, colour;
  };
  const Kind kinds[] = {{1001, 700, 8, 2}, {777, 1500, 16, 0}, {3001, 900, 4, 3},
                        {500, 600, 16, 6}, {2000, 800, 8, 0}};
  TempDir dir;
  int i = 0;
  for (const Kind &k : kinds) {
    Made m = banded(k.w, k.h, k.depth, k.colour);
    const std::string path = dir.file("large" + std::to_string(i++) + ".png");
    write_file(path, make_png(m));
    SCOPED_TRACE(path);
    const Outcome want = read_with(path, false, false, false, false);
    ASSERT_TRUE(want.ok);
    std::string one, two;
    ASSERT_EQ(io_png_fast_outcome::decoded, fast_alone(path, false, 1, &one));
    ASSERT_EQ(io_png_fast_outcome::decoded, fast_alone(path, false, 2, &two));
    EXPECT_TRUE(want.samples == one);
    EXPECT_TRUE(want.samples == two);
    std::string fone, ftwo;
    ASSERT_EQ(io_png_fast_outcome::decoded, fast_alone(path, true, 1, &fone));
    ASSERT_EQ(io_png_fast_outcome::decoded, fast_alone(path, true, 2, &ftwo));
    EXPECT_TRUE(fone == ftwo);
    std::string gone, gtwo;
    ASSERT_EQ(io_png_fast_outcome::decoded, fast_alone(path, false, 1, &gone, true));
    ASSERT_EQ(io_png_fast_outcome::decoded, fast_alone(path, false, 2, &gtwo, true));
    const std::string gwant = gray_with(path, false, false).samples;
    EXPECT_TRUE(gwant == gone);
    EXPECT_TRUE(gwant == gtwo);
  }
  Made m;
  m.w = 1001;
  m.h = 700;
  m.colour = 2;
  m.idat_piece = 8192;
  m.filter = [](std::uint32_t y) { return y == 650 ? 5 : static_cast<int>(y % 5); };
  const std::string bad_filter = dir.file("late_filter.png");
  write_file(bad_filter, make_png(m));
  m.filter = [](std::uint32_t y) { return static_cast<int>(y % 5); };
  const std::string bad_adler = dir.file("late_adler.png");
  write_file(bad_adler, make_png(m, [](std::string *z) { (*z)[z->size() - 2] ^= 1; }));
  for (const std::string &path : {bad_filter, bad_adler}) {
    SCOPED_TRACE(path);
    for (int threads : {1, 2}) EXPECT_EQ(io_png_fast_outcome::declined, fast_alone(path, false, threads));
    expect_same_as_libpng(path);
  }
}

// A grey plane of floats above the size whose pages the pool touches before
// the rows come (128 MiB): libpng's bits on two threads.
TEST(FastDecode, APlaneWhosePagesArePreparedOnThePoolHasLibpngsBits) {
  if (scalon_test::under_valgrind()) GTEST_SKIP() << "a 134 MB plane decoded twice";
  Made m;
  m.w = 6000;
  m.h = 5600;
  m.idat_piece = 1 << 16;
  m.filter = [](std::uint32_t y) { return static_cast<int>(y % 5); };
  TempDir dir;
  const std::string path = dir.file("large_grey.png");
  write_file(path, make_png(m));
  std::string got;
  ASSERT_EQ(io_png_fast_outcome::decoded, fast_alone(path, false, 2, &got, true));
  ASSERT_GE(got.size(), std::size_t{128} << 20);
  EXPECT_TRUE(gray_with(path, false, false).samples == got);
}

// The image files' reader (every channel, at the file's depth) with the
// fast decoder and with libpng alone: the same image, every field and
// sample, or the same refusal, record and words on standard error.
struct ImageOutcome {
  int rc = 0;
  std::string fields;   // every field but the samples, as text
  std::string samples;  // the samples' bytes
  std::string record, stderr_text;
};

ImageOutcome image_with(const std::string &path, bool fast) {
  ImageOutcome o;
  FILE *fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) {
    o.rc = -2;
    return o;
  }
  scalon_image image;
  scalon_image_init(&image);
  scalon_error e;
  StderrCapture capture;
  o.rc = scalon_formats::read_png_using(path.c_str(), fp, &image, &e, fast);
  o.stderr_text = capture.text();
  std::fclose(fp);
  o.record = std::to_string(static_cast<int>(e.status)) + " " + e.text;
  char f[256];
  std::snprintf(f, sizeof f, "%d x %d x %d, %d pages, sample %d, kind %d, bits %d, palette %d, "
                "resolution %d %.17g %.17g",
                image.width, image.height, image.channels, image.pages,
                static_cast<int>(image.sample), static_cast<int>(image.kind), image.bits,
                image.palette, static_cast<int>(image.resolution_unit), image.x_resolution,
                image.y_resolution);
  o.fields = f;
  if (o.rc == 0 && image.data != nullptr) {
    const std::size_t per = image.sample == scalon_sample_u16 ? 2 : 1;
    o.samples.assign(static_cast<const char *>(image.data),
                     static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
                         static_cast<std::size_t>(image.channels) * per);
  }
  scalon_image_free(&image);
  return o;
}

void expect_same_image(const std::string &path) {
  SCOPED_TRACE(path + " image file");
  const ImageOutcome slow = image_with(path, false), quick = image_with(path, true);
  EXPECT_EQ(slow.rc, quick.rc);
  EXPECT_EQ(slow.fields, quick.fields);
  EXPECT_TRUE(slow.samples == quick.samples) << "the samples differ";
  EXPECT_EQ(slow.record, quick.record);
  EXPECT_EQ(slow.stderr_text, quick.stderr_text);
}

// Made files of the kinds the image reader takes fast (8 and 16 bits,
// every colour without a palette, many bands, odd widths), the kinds it
// leaves to libpng (tRNS, pHYs before and after the image data, palette,
// 2 bits), and one damaged late: each as libpng reads it.
TEST(FastDecode, ImageFilesOfEveryChannelAndDepthAreReadAsLibpngReadsThem) {
  struct Kind {
    std::uint32_t w, h;
    int depth, colour;
    const char *extra;  // "", "trns", "phys", "phys_after"
    bool fast;          // whether the fast decoder takes it
  };
  const Kind kinds[] = {
      {1001, 700, 8, 2, "", true},      {777, 900, 16, 0, "", true},
      {513, 300, 8, 4, "", true},       {300, 301, 16, 6, "", true},
      {640, 480, 16, 2, "", true},      {999, 400, 8, 6, "", true},
      {64, 64, 8, 2, "trns", false},    {64, 64, 16, 0, "phys", false},
      {64, 64, 8, 6, "phys_after", false}, {64, 64, 8, 3, "", false},
      {64, 64, 2, 0, "", false}};
  TempDir dir;
  int i = 0;
  for (const Kind &k : kinds) {
    Made m = banded(k.w, k.h, k.depth, k.colour);
    const std::string extra = k.extra;
    if (extra == "trns") m.before_idat = chunk("tRNS", std::string("\0\1\0\2\0\3", 6));
    if (extra == "phys") m.before_idat = chunk("pHYs", std::string("\0\0\x0b\x13\0\0\x0b\x13\1", 9));
    if (extra == "phys_after")
      m.after_idat = chunk("pHYs", std::string("\0\0\x0b\x13\0\0\x0b\x13\1", 9));
    const std::string path = dir.file("image" + std::to_string(i++) + ".png");
    write_file(path, make_png(m));
    SCOPED_TRACE(path);
    FILE *fp = std::fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    const io_png_fast_input in{nullptr, 0, 0, fp, 4};
    const io_png_fast_limits limits{1000000, 1000000, 8000000};
    void *samples = nullptr;
    std::size_t nx = 0, ny = 0, nc = 0;
    for (int threads : {1, 2}) {
      ASSERT_EQ(std::fseek(fp, 4, SEEK_SET), 0);
      const io_png_fast_outcome got = io_png_fast_read(in, false, io_png_fast_sample::native,
                                                       limits, threads, &samples, &nx, &ny, &nc);
      EXPECT_EQ(got == io_png_fast_outcome::decoded, k.fast) << threads << " threads";
      std::free(samples);
      samples = nullptr;
    }
    std::fclose(fp);
    expect_same_image(path);
  }
  Made m;
  m.w = 1001;
  m.h = 700;
  m.colour = 6;
  m.idat_piece = 8192;
  m.filter = [](std::uint32_t y) { return y == 650 ? 5 : static_cast<int>(y % 5); };
  const std::string late = dir.file("late_filter.png");
  write_file(late, make_png(m));
  expect_same_image(late);
  EXPECT_NE(image_with(late, true).rc, 0);
}

// Every file the repository holds that a reader may meet: PngSuite, the
// fault corpus, the fuzzers' seeds and regressions.
TEST(FastDecode, RepositoryCorporaGiveLibpngsResultAndMessage) {
  const std::string src = SCALON_SOURCE_DIR;
  std::vector<std::string> all;
  for (const std::string &dir :
       {src + "/tests/data/pngsuite", src + "/tests/data/bad", src + "/fuzz/corpus/fuzz_read",
        src + "/fuzz/corpus/fuzz_roundtrip", src + "/fuzz/corpus/fuzz_smooth",
        src + "/fuzz/regressions/fuzz_read", src + "/fuzz/regressions/fuzz_roundtrip",
        src + "/fuzz/regressions/fuzz_smooth"}) {
    const auto files = files_in(dir);
    all.insert(all.end(), files.begin(), files.end());
  }
  ASSERT_GT(all.size(), 300u);
  int decoded = 0;
  for (const std::string &path : all) {
    expect_same_as_libpng(path);
    expect_same_image(path);
    decoded += fast_alone(path) == io_png_fast_outcome::decoded;
  }
  // The common PngSuite files are among those the fast decoder takes.
  for (const char *name : {"basn0g01", "basn0g02", "basn0g04", "basn0g08", "basn0g16",
                           "basn2c08", "basn2c16", "basn3p01", "basn3p08", "basn4a08",
                           "basn4a16", "basn6a08", "basn6a16", "f00n2c08", "f04n2c08"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(io_png_fast_outcome::decoded,
              fast_alone(src + "/tests/data/pngsuite/" + name + ".png"));
  }
  EXPECT_GT(decoded, 60);
}

// Standard input from a pipe (the reader's copy in memory) and from a
// regular file: the same result through the fast decoder, and the stream
// left just after the image.
TEST(FastDecode, StandardInputGivesTheSameSamplesAndStopsAfterTheImage) {
  Made m;
  m.w = 45;
  m.h = 30;
  m.colour = 6;
  m.idat_piece = 300;
  m.filter = [](std::uint32_t y) { return static_cast<int>(y % 5); };
  const std::string png = make_png(m);
  TempDir dir;
  const std::string file = dir.file("in.png");
  write_file(file, png);
  const Outcome want = read_with(file, false, false, false, false);
  ASSERT_TRUE(want.ok);
  write_file(file, png + "TAIL");
  for (int from_file = 0; from_file < 2; ++from_file) {
    SCOPED_TRACE(from_file ? "regular file" : "pipe");
    int fd = -1;
    if (from_file) {
      fd = open(file.c_str(), O_RDONLY);
    } else {
      int fds[2];
      ASSERT_EQ(0, pipe(fds));
      const std::string bytes = png + "TAIL";
      ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fds[1], bytes.data(), bytes.size()));
      close(fds[1]);
      fd = fds[0];
    }
    ASSERT_GE(fd, 0);
    const int saved = dup(0);
    dup2(fd, 0);
    close(fd);
    clearerr(stdin);
    const Outcome got = read_with("-", false, false, false, true);
    std::string rest;
    for (int c; (c = std::fgetc(stdin)) != EOF;) rest.push_back(static_cast<char>(c));
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    ASSERT_TRUE(got.ok);
    EXPECT_TRUE(want.samples == got.samples);
    EXPECT_EQ(want.nc, got.nc);
    EXPECT_EQ("TAIL", rest);
  }
}

}  // namespace
