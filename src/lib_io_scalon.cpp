// Grey image planes from and to PNG files, and the rescaled output of planes
// of any range.
#include <scalon/lib_io_scalon.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <scalon/io_png.h>
#include <scalon/lib_scalon.h>
#include "png/io_png_internal.h"
#include "smoothing/threads.h"

namespace {

// Fills in the record of a call with one (error not null): the status and
// the line "could not VERB "NAME": WHY", worded as io_png's records are.
void refuse(scalon_error *error, scalon_status status, const char *verb, const char *fname,
            const char *why) {
  if (!error) return;
  error->status = status;
  std::snprintf(error->text, sizeof error->text, "could not %s \"%.160s\": %s", verb,
                fname ? fname : "(null)", why);
}

// Scratch memory: the plain calls take it through xmalloc, whose message
// on failure is theirs; the calls with a record write nothing anywhere.
void *scratch(std::size_t bytes, const scalon_error *error) {
  return error ? std::malloc(bytes) : xmalloc(bytes);
}

}  // namespace

float *read_image_to_gray(const char *fname, int *w, int *h) {
  return read_image_to_gray_with(fname, w, h, nullptr);
}

float *read_image_to_gray_with(const char *fname, int *w, int *h, scalon_error *error) {
  return io_png_detail::read_image_to_gray_using(fname, w, h, error, true);
}

float *io_png_detail::read_image_to_gray_using(const char *fname, int *w, int *h,
                                               scalon_error *error, bool fast) {
  // The 8-bit levels are read as bytes, all channels: the float levels of a
  // colour read are these bytes exactly, and an alpha plane (last) is simply
  // not used, as stripping it would do. Bytes take a quarter of the memory
  // of float levels and need no copy of a grey plane into three. Where the
  // fast decoder takes the file, it gives the grey plane itself, each row
  // converted as it is unfiltered, with the same bits.
  std::size_t nx = 0, ny = 0, nc = 0;
  bool fused = false;
  void *const read = io_png_read_levels_or_luma(fname, &nx, &ny, &nc, error, fast, &fused);
  if (!read) return nullptr;
  // Planes have int sizes: refuse images that do not fit them.
  const std::size_t n = nx <= INT_MAX && ny <= INT_MAX
                            ? scalon_plane_samples(static_cast<int>(nx), static_cast<int>(ny))
                            : 0;
  if (fused && n) {
    *w = static_cast<int>(nx);
    *h = static_cast<int>(ny);
    return static_cast<float *>(read);
  }
  unsigned char *levels = fused ? nullptr : static_cast<unsigned char *>(read);
  float *gray = n && !fused ? static_cast<float *>(scratch(n * sizeof(float), error)) : nullptr;
  if (!gray) {
    std::free(read);
    if (n)
      refuse(error, scalon_no_memory, "read", fname, "out of memory");
    else
      refuse(error, scalon_bad_size, "read", fname, "image too large for int sizes");
    errno = n ? ENOMEM : EFBIG;
    return nullptr;
  }
  // Grey (with or without alpha) stands for all three colour planes.
  const unsigned char *r = levels;
  const unsigned char *g = nc >= 3 ? levels + n : levels;
  const unsigned char *b = nc >= 3 ? levels + 2 * n : levels;
  // Each sample on its own, so bands of rows on all cores give the same
  // bits as one loop.
  scalon_threads::scalon_plane_bands(
      nx, static_cast<int>(ny), io_png_detail::io_png_reader_threads(),
      [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
          // Luma in double, one rounding to float, then the division in float.
          const float luma = static_cast<float>(0.299 * r[i] + 0.587 * g[i] + 0.114 * b[i]);
          gray[i] = luma / 255.0f;
        }
      });
  std::free(levels);
  *w = static_cast<int>(nx);
  *h = static_cast<int>(ny);
  return gray;
}

int printImage(const float *plane, int w, int h, const char *fname) {
  return printImage_with(plane, w, h, fname, nullptr);
}

int printImage_with(const float *plane, int w, int h, const char *fname, scalon_error *error) {
  const std::size_t n = scalon_plane_samples(w, h);
  if (n == 0 || !plane || !fname) {
    refuse(error, n == 0 ? scalon_bad_size : scalon_cannot_write, "write", fname,
           n == 0 ? "no plane of that width and height" : "null argument");
    return -1;
  }
  // Each sample times 255 in single precision, quantised straight to its
  // byte: the same bytes as writing the float levels, without a float copy.
  unsigned char *bytes = static_cast<unsigned char *>(scratch(n, error));
  if (!bytes) {
    refuse(error, scalon_no_memory, "write", fname, "out of memory");
    return -1;
  }
  // Each sample on its own, on the call's threads (the scratch's pages are
  // first touched there too).
  const scalon_threads::call_threads call(0);
  scalon_threads::scalon_plane_bands(
      static_cast<std::size_t>(w), h, call.count(), [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) bytes[i] = io_png_quantize(plane[i] * 255.0f);
      });
  const int result = io_png_write_u8_with(fname, bytes, static_cast<std::size_t>(w),
                                          static_cast<std::size_t>(h), 1, error);
  std::free(bytes);
  return result;
}

// The affine map of linear_conversion over n samples.
static void linear_map(const float *src, float *dst, std::size_t n) {
  float lo = INFINITY;
  float hi = -INFINITY;
  // Ordered comparisons: a NaN sample satisfies neither.
  for (std::size_t i = 0; i < n; ++i) {
    const float v = src[i];
    if (v >= hi) hi = v;
    if (lo >= v) lo = v;
  }
  if (!(std::isfinite(lo) && std::isfinite(hi) && hi > lo)) {
    // No two distinct finite extremes (a constant plane, one without
    // numbers, one holding an infinity): no affine map to [0, 0.9] exists.
    // Every number maps to 0, so the picture is black; NaN stays NaN.
    for (std::size_t i = 0; i < n; ++i) dst[i] = std::isnan(src[i]) ? src[i] : 0.0f;
    return;
  }
  // Scale = float(0.9 / (hi - lo)), the difference and the quotient in
  // extended precision; offset = float(-lo * scale) from the float scale;
  // each sample float(scale * v + offset) in extended precision, one
  // rounding. These are the levels files and callers rely on.
  const float scale =
      static_cast<float>(0.9L / (static_cast<long double>(hi) - static_cast<long double>(lo)));
  const float offset =
      static_cast<float>(-static_cast<long double>(lo) * static_cast<long double>(scale));
  if (std::isfinite(scale) && std::isfinite(offset)) {
    for (std::size_t i = 0; i < n; ++i)
      dst[i] = static_cast<float>(static_cast<long double>(scale) *
                                      static_cast<long double>(src[i]) +
                                  static_cast<long double>(offset));
    return;
  }
  // A range below about 2.6e-39 (0.9 / FLT_MAX) overflows the float scale,
  // which would turn every sample into an infinity or NaN. Such a range
  // keeps scale and offset in extended precision, which no float range can
  // overflow (0.9 over the smallest difference, 2^-149, is about 6e44),
  // with one rounding to float per sample.
  const long double wide_scale =
      0.9L / (static_cast<long double>(hi) - static_cast<long double>(lo));
  const long double wide_offset = -static_cast<long double>(lo) * wide_scale;
  for (std::size_t i = 0; i < n; ++i)
    dst[i] = static_cast<float>(wide_scale * static_cast<long double>(src[i]) + wide_offset);
}

void linear_conversion(const float *src, float *dst, int n) {
  if (n < 1) return;
  linear_map(src, dst, static_cast<std::size_t>(n));
}

int printImage_LinearConversion(const float *plane, int w, int h,
                                const char *fname) {
  return printImage_LinearConversion_with(plane, w, h, fname, nullptr);
}

int printImage_LinearConversion_with(const float *plane, int w, int h, const char *fname,
                                     scalon_error *error) {
  const std::size_t n = scalon_plane_samples(w, h);
  if (n == 0 || !plane) {
    refuse(error, n == 0 ? scalon_bad_size : scalon_cannot_write, "write", fname,
           n == 0 ? "no plane of that width and height" : "null argument");
    return -1;
  }
  float *mapped = static_cast<float *>(scratch(n * sizeof(float), error));
  if (!mapped) {
    refuse(error, scalon_no_memory, "write", fname, "out of memory");
    return -1;
  }
  linear_map(plane, mapped, n);
  const int result = printImage_with(mapped, w, h, fname, error);
  std::free(mapped);
  return result;
}
