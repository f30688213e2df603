// What libpng alone costs for the file handling of one smoothing command:
// decoding the input PNG and writing an 8-bit grey, Adam7-interlaced PNG of
// the same size, both at libpng's default settings. It is the floor that a
// whole command run is measured against (with the method's own in-memory
// time added).
//
// Usage: png_floor IN REF OUT [REPEATS]
//   IN   the PNG the command reads (decoded in every timed repeat);
//   REF  a grey PNG of the same size holding the levels to write, normally
//        the command's own output, so that the encoder compresses the same
//        content (decoded once, untimed);
//   OUT  where the Adam7 grey PNG is written in every timed repeat.
// Prints "median_s=... decode_s=... encode_s=... repeats=n": the medians
// of decode plus encode, of the decode alone and of the encode alone.
// With REPEATS 1 there is no warm-up call, so that a run under
// /usr/bin/time shows the floor's own peak memory.
//
// Usage: png_floor --writer REF OUT [REPEATS [THREADS]]
//   The writer alone: libpng's default Adam7 write of REF's levels against
//   io_png_write_u8 (all cores, or THREADS) on the same levels, alternately.
//   Prints "libpng_s=... scalon_s=... speedup=... libpng_bytes=...
//   scalon_bytes=... size_ratio=...": the medians, their ratio and the two
//   file sizes.
#include <png.h>

#include <scalon/io_png.h>
#include "png/io_png_internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Image {
  png_uint_32 w = 0, h = 0;
  std::vector<png_byte> grey;  // first channel of REF, w*h bytes
};

// Decodes a whole file with png_read_png and no transforms. When keep is
// given, the first channel of every pixel of an 8-bit image is copied out.
bool decode(const char *name, Image *keep) {
  FILE *f = std::fopen(name, "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = png && info;
  if (ok && setjmp(png_jmpbuf(png))) {
    ok = false;
  } else if (ok) {
    png_init_io(png, f);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    if (keep) {
      const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
      const unsigned channels = png_get_channels(png, info);
      if (png_get_bit_depth(png, info) != 8) {
        ok = false;
      } else {
        png_bytepp rows = png_get_rows(png, info);
        keep->w = w;
        keep->h = h;
        keep->grey.resize(static_cast<std::size_t>(w) * h);
        for (png_uint_32 y = 0; y < h; ++y)
          for (png_uint_32 x = 0; x < w; ++x)
            keep->grey[static_cast<std::size_t>(y) * w + x] = rows[y][x * channels];
      }
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return ok;
}

bool encode(const char *name, const Image &img) {
  FILE *f = std::fopen(name, "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = png && info;
  std::vector<png_bytep> rows(img.h);
  if (ok && setjmp(png_jmpbuf(png))) {
    ok = false;
  } else if (ok) {
    png_init_io(png, f);
    png_set_IHDR(png, info, img.w, img.h, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_ADAM7,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (png_uint_32 y = 0; y < img.h; ++y)
      rows[y] = const_cast<png_bytep>(img.grey.data() + static_cast<std::size_t>(y) * img.w);
    png_write_image(png, rows.data());
    png_write_end(png, info);
  }
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

long long file_bytes(const char *name) {
  struct stat st;
  return stat(name, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The writer alone, libpng's against this library's.
int writer_main(int argc, char **argv) {
  const int repeats = argc >= 5 ? std::atoi(argv[4]) : 7;
  const int threads = argc >= 6 ? std::atoi(argv[5]) : 0;
  Image ref;
  if (repeats < 1 || !decode(argv[2], &ref)) {
    std::fprintf(stderr, "png_floor: cannot read the reference %s\n", argv[2]);
    return 1;
  }
  using clock = std::chrono::steady_clock;
  std::vector<double> ours, theirs;
  long long ours_bytes = 0, theirs_bytes = 0;
  for (int r = -1; r < repeats; ++r) {  // r = -1: warm-up
    const auto t0 = clock::now();
    if (!encode(argv[3], ref)) return 1;
    const auto t1 = clock::now();
    theirs_bytes = file_bytes(argv[3]);
    if (io_png_detail::io_png_write_u8_threads(argv[3], ref.grey.data(), ref.w, ref.h, 1,
                                               threads) != 0)
      return 1;
    const auto t2 = clock::now();
    ours_bytes = file_bytes(argv[3]);
    if (r < 0) continue;
    theirs.push_back(std::chrono::duration<double>(t1 - t0).count());
    ours.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  const double a = median(theirs), b = median(ours);
  std::printf("libpng_s=%.6f scalon_s=%.6f speedup=%.2f libpng_bytes=%lld scalon_bytes=%lld "
              "size_ratio=%.6f\n",
              a, b, a / b, theirs_bytes, ours_bytes,
              static_cast<double>(ours_bytes) / static_cast<double>(theirs_bytes));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 4 && argc <= 6 && std::string(argv[1]) == "--writer") return writer_main(argc, argv);
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: png_floor IN REF OUT [REPEATS]\n");
    return 2;
  }
  const int repeats = argc == 5 ? std::atoi(argv[4]) : 7;
  Image ref;
  if (repeats < 1 || !decode(argv[2], &ref)) {
    std::fprintf(stderr, "png_floor: cannot read the reference %s\n", argv[2]);
    return 1;
  }
  using clock = std::chrono::steady_clock;
  std::vector<double> total, dec, enc;
  for (int r = repeats > 1 ? -1 : 0; r < repeats; ++r) {  // r = -1: warm-up
    const auto t0 = clock::now();
    if (!decode(argv[1], nullptr)) {
      std::fprintf(stderr, "png_floor: cannot read %s\n", argv[1]);
      return 1;
    }
    const auto t1 = clock::now();
    if (!encode(argv[3], ref)) {
      std::fprintf(stderr, "png_floor: cannot write %s\n", argv[3]);
      return 1;
    }
    const auto t2 = clock::now();
    if (r < 0) continue;
    dec.push_back(std::chrono::duration<double>(t1 - t0).count());
    enc.push_back(std::chrono::duration<double>(t2 - t1).count());
    total.push_back(std::chrono::duration<double>(t2 - t0).count());
  }
  std::printf("median_s=%.9f decode_s=%.9f encode_s=%.9f repeats=%d\n", median(total),
              median(dec), median(enc), repeats);
  return 0;
}
