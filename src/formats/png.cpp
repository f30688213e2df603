// PNG files of every colour type and depth as images of image_file.h, over
// libpng: the reader and the writer of 8- and 16-bit images with pHYs. The
// reader hands the common files (8 or 16 bits, no palette, tRNS or pHYs) to
// the fast decoder first (png/fast_decode.h), which declines anything else.
//
// The reader bounds what a hostile header can make it allocate as the 8-bit
// reader does (png/stream_input.cpp: the height is capped by the bytes left
// in the input before anything is allocated for the rows) and skips every
// ancillary chunk it does not use. The functions that set a libpng error
// return point (setjmp) own no object with a destructor; what they free
// after a jump back is held in volatile locals, null before the setjmp call.
#include "formats/formats_internal.h"

#include <png.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <scalon/io_png.h>
#include <scalon/lib_scalon.h>
#include "png/io_png_internal.h"

namespace scalon_formats {

using namespace io_png_detail;

namespace {

std::nullptr_t png_abort(png_structp *png_ptr, png_infop *info_ptr, void *rows) {
  png_destroy_read_struct(png_ptr, info_ptr, nullptr);
  std::free(rows);
  return nullptr;
}

// Decodes the PNG stream behind fp (positioned after the signature bytes)
// or, when copy is not null, in a copy in memory, into *image. The stream
// is not closed. 0, or -1 with the record filled in and *image as it was.
int decode_png(FILE *fp, io_png_memory *copy, const char *fname, scalon_image *image,
               scalon_error *error, bool fast) {
  const io_png_quiet q{error, fname, "read", scalon_not_png};
  png_structp png_ptr = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, const_cast<io_png_quiet *>(&q), io_png_quiet_error,
      io_png_quiet_warning);
  png_infop info_ptr = png_ptr != nullptr ? png_create_info_struct(png_ptr) : nullptr;
  if (info_ptr == nullptr) {
    io_png_refuse(&q, scalon_no_memory, "out of memory");
    png_abort(&png_ptr, &info_ptr, nullptr);
    return -1;
  }
  png_uint_32 max_rows = 0;
  const int bound = copy != nullptr
                        ? (io_png_memory_height_bound(copy->buf, copy->len, &max_rows) ? 1 : 0)
                        : io_png_file_height_bound(fp, &max_rows);
  if (bound < 0) {
    io_png_refuse_errno(&q, scalon_cannot_read, EIO);
    png_abort(&png_ptr, &info_ptr, nullptr);
    return -1;
  }
  if (bound > 0 && max_rows < png_get_user_height_max(png_ptr))
    png_set_user_limits(png_ptr, png_get_user_width_max(png_ptr), max_rows);

  // The one choice of the decoder: the fast one for the files it takes (8
  // or 16 bits, no palette, tRNS or pHYs, not interlaced: the samples as
  // the file holds them), libpng for every other, from the same position
  // of the same stream.
  if (fast) {
    const io_png_fast_input in{copy != nullptr ? copy->buf : nullptr,
                               copy != nullptr ? copy->len : 0, copy != nullptr ? copy->pos : 0,
                               fp, io_png_sig_bytes};
    const io_png_fast_limits limits = io_png_fast_limits_of(png_ptr);
    void *samples = nullptr;
    std::size_t w = 0, h = 0, c = 0;
    unsigned depth = 0;
    const io_png_fast_outcome got =
        io_png_fast_read(in, false, io_png_fast_sample::native, limits, io_png_reader_threads(),
                         &samples, &w, &h, &c, &depth);
    if (got == io_png_fast_outcome::lost) {
      io_png_refuse_errno(&q, scalon_cannot_read, EIO);
      png_abort(&png_ptr, &info_ptr, nullptr);
      return -1;
    }
    if (got == io_png_fast_outcome::decoded) {
      png_abort(&png_ptr, &info_ptr, nullptr);
      std::size_t bytes = 0;
      if (w > INT_MAX || h > INT_MAX ||
          !image_bytes(static_cast<int>(w), static_cast<int>(h), static_cast<int>(c), 1,
                       depth == 16 ? 2 : 1, &bytes)) {
        std::free(samples);
        io_png_refuse(&q, scalon_bad_size, "image too large for int sizes");
        return -1;
      }
      scalon_image_init(image);
      image->width = static_cast<int>(w);
      image->height = static_cast<int>(h);
      image->channels = static_cast<int>(c);
      image->sample = depth == 16 ? scalon_sample_u16 : scalon_sample_u8;
      image->kind = scalon_kind_png;
      image->bits = static_cast<int>(depth);
      image->data = samples;
      succeed(error);
      return 0;
    }
  }

  unsigned char *volatile data = nullptr;
  png_bytep *volatile rows = nullptr;
  errno = 0;
  if (setjmp(png_jmpbuf(png_ptr))) {
    // libpng's text is in the record already; a shortage is told apart.
    if (errno == ENOMEM && error != nullptr) error->status = scalon_no_memory;
    std::free(data);
    png_abort(&png_ptr, &info_ptr, rows);
    return -1;
  }
  if (copy != nullptr)
    png_set_read_fn(png_ptr, copy, io_png_memory_read);
  else
    png_init_io(png_ptr, fp);
  png_set_sig_bytes(png_ptr, static_cast<int>(io_png_sig_bytes));
  // Only pHYs and tRNS of the ancillary chunks are used; unknown chunks
  // are skipped unread rather than held at the length they claim.
  png_set_keep_unknown_chunks(png_ptr, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  static const png_byte phys[5] = {'p', 'H', 'Y', 's', '\0'};
  png_set_keep_unknown_chunks(png_ptr, PNG_HANDLE_CHUNK_AS_DEFAULT, phys, 1);
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // Fuzzing builds: mutated files would almost all stop at a checksum.
  png_set_crc_action(png_ptr, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#endif
  png_read_info(png_ptr, info_ptr);
  const png_uint_32 pw = png_get_image_width(png_ptr, info_ptr);
  const png_uint_32 ph = png_get_image_height(png_ptr, info_ptr);
  const int depth = png_get_bit_depth(png_ptr, info_ptr);
  const int color = png_get_color_type(png_ptr, info_ptr);
  // Palettes become RGB (RGBA with a tRNS chunk), a tRNS colour of grey
  // or RGB becomes an alpha channel, and 1-, 2- and 4-bit grey is scaled
  // to 8 bits by bit replication: level L of depth d gives L*255/(2^d-1).
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_ptr);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png_ptr);
  if (png_get_valid(png_ptr, info_ptr, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png_ptr);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (depth == 16) png_set_swap(png_ptr);
#endif
  png_set_interlace_handling(png_ptr);
  png_read_update_info(png_ptr, info_ptr);
  const int channels = png_get_channels(png_ptr, info_ptr);
  const int sample = depth == 16 ? 2 : 1;
  const std::size_t row_bytes = png_get_rowbytes(png_ptr, info_ptr);
  std::size_t bytes = 0, table = 0;
  if (pw > INT_MAX || ph > INT_MAX ||
      !image_bytes(static_cast<int>(pw), static_cast<int>(ph), channels, 1, sample, &bytes) ||
      row_bytes != std::size_t{pw} * static_cast<std::size_t>(channels * sample) ||
      !scalon_checked_mul(ph, sizeof(png_bytep), &table)) {
    io_png_refuse(&q, scalon_bad_size, "image too large for int sizes");
    png_abort(&png_ptr, &info_ptr, rows);
    return -1;
  }
  data = static_cast<unsigned char *>(std::malloc(bytes));
  rows = static_cast<png_bytep *>(std::malloc(table));
  if (data == nullptr || rows == nullptr) {
    io_png_refuse(&q, scalon_no_memory, "out of memory");
    std::free(data);
    png_abort(&png_ptr, &info_ptr, rows);
    return -1;
  }
  for (png_uint_32 y = 0; y < ph; ++y) rows[y] = data + std::size_t{y} * row_bytes;
  png_read_image(png_ptr, rows);
  png_read_end(png_ptr, nullptr);

  scalon_image_init(image);
  image->width = static_cast<int>(pw);
  image->height = static_cast<int>(ph);
  image->channels = channels;
  image->sample = depth == 16 ? scalon_sample_u16 : scalon_sample_u8;
  image->kind = scalon_kind_png;
  image->bits = depth;
  image->palette = color == PNG_COLOR_TYPE_PALETTE;
  png_uint_32 rx = 0, ry = 0;
  int unit = 0;
  if (png_get_pHYs(png_ptr, info_ptr, &rx, &ry, &unit) != 0) {
    image->resolution_unit =
        unit == PNG_RESOLUTION_METER ? scalon_resolution_metre : scalon_resolution_aspect;
    image->x_resolution = rx;
    image->y_resolution = ry;
  }
  image->data = data;
  png_abort(&png_ptr, &info_ptr, rows);
  succeed(error);
  return 0;
}

}  // namespace

int read_png(const char *fname, FILE *fp, scalon_image *image, scalon_error *error) {
  return read_png_using(fname, fp, image, error, true);
}

int read_png_using(const char *fname, FILE *fp, scalon_image *image, scalon_error *error,
                   bool fast) {
  const io_png_quiet q{error, fname, "read", scalon_not_png};
  png_byte sig[io_png_sig_bytes];
  if (std::fread(sig, 1, io_png_sig_bytes, fp) != io_png_sig_bytes ||
      png_sig_cmp(sig, 0, io_png_sig_bytes) != 0) {
    io_png_refuse(&q, scalon_not_png, "not a PNG file");
    return -1;
  }
  return decode_png(fp, nullptr, fname, image, error, fast);
}

namespace {

// The pHYs fields of a resolution: pixels a metre (per inch and per
// centimetre converted, rounded to the nearest whole number), or an aspect
// ratio; false when there is none or it does not fit PNG's 31 bits.
bool phys_of(const scalon_image *image, png_uint_32 *x, png_uint_32 *y, int *unit) {
  double scale = 1.0;
  switch (image->resolution_unit) {
    case scalon_resolution_none: return false;
    case scalon_resolution_aspect: *unit = PNG_RESOLUTION_UNKNOWN; break;
    case scalon_resolution_metre: *unit = PNG_RESOLUTION_METER; break;
    case scalon_resolution_inch: *unit = PNG_RESOLUTION_METER; scale = 1.0 / 0.0254; break;
    case scalon_resolution_centimetre: *unit = PNG_RESOLUTION_METER; scale = 100.0; break;
    default: return false;
  }
  const double rx = std::floor(image->x_resolution * scale + 0.5);
  const double ry = std::floor(image->y_resolution * scale + 0.5);
  if (!(rx >= 1.0 && rx <= PNG_UINT_31_MAX && ry >= 1.0 && ry <= PNG_UINT_31_MAX)) return false;
  *x = static_cast<png_uint_32>(rx);
  *y = static_cast<png_uint_32>(ry);
  return true;
}

// Writes rows of 8- or 16-bit interleaved samples (big-endian for 16 bits,
// in buf) through libpng into an output replaced whole or not at all.
int write_png_rows(const char *fname, const scalon_image *image, int depth, unsigned char *buf,
                   int level, scalon_error *error) {
  const io_png_quiet q{error, fname, "write", scalon_cannot_write};
  const std::size_t row_bytes = static_cast<std::size_t>(image->width) *
                                static_cast<std::size_t>(image->channels * depth / 8);
  std::size_t table = 0;
  if (!scalon_checked_mul(static_cast<std::size_t>(image->height), sizeof(png_bytep), &table) ||
      static_cast<png_uint_32>(image->width) > PNG_UINT_31_MAX) {
    io_png_refuse(&q, scalon_bad_size, "no PNG image has this width and height");
    return -1;
  }
  png_bytep *const rows = static_cast<png_bytep *>(std::malloc(table));
  if (rows == nullptr) {
    io_png_refuse(&q, scalon_no_memory, "out of memory");
    return -1;
  }
  for (int y = 0; y < image->height; ++y) rows[y] = buf + row_bytes * static_cast<std::size_t>(y);
  io_png_output out;
  if (!io_png_open_output(fname, &out)) {
    const int err = errno;
    std::free(rows);
    io_png_refuse_errno(&q, scalon_cannot_write, err);
    return -1;
  }
  png_structp png_ptr = png_create_write_struct(
      PNG_LIBPNG_VER_STRING, const_cast<io_png_quiet *>(&q), io_png_quiet_error,
      io_png_quiet_warning);
  png_infop info_ptr = png_ptr != nullptr ? png_create_info_struct(png_ptr) : nullptr;
  if (info_ptr == nullptr) {
    io_png_refuse(&q, scalon_no_memory, "out of memory");
    png_destroy_write_struct(&png_ptr, &info_ptr);
    io_png_close_output(&out, false);
    std::free(rows);
    return -1;
  }
  if (setjmp(png_jmpbuf(png_ptr))) {
    png_destroy_write_struct(&png_ptr, &info_ptr);
    io_png_close_output(&out, false);
    std::free(rows);
    return -1;
  }
  static const int types[4] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                               PNG_COLOR_TYPE_RGB_ALPHA};
  png_init_io(png_ptr, out.fp);
  png_set_IHDR(png_ptr, info_ptr, static_cast<png_uint_32>(image->width),
               static_cast<png_uint_32>(image->height), depth, types[image->channels - 1],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_uint_32 rx = 0, ry = 0;
  int unit = 0;
  if (phys_of(image, &rx, &ry, &unit)) png_set_pHYs(png_ptr, info_ptr, rx, ry, unit);
  if (level == IO_PNG_LEVEL_FAST) {
    // As the library's writer does it: level 1, every row filtered with Up.
    png_set_compression_level(png_ptr, 1);
    png_set_filter(png_ptr, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  } else if (level >= 0) {
    png_set_compression_level(png_ptr, level);
  }
  png_write_info(png_ptr, info_ptr);
  png_write_image(png_ptr, rows);
  png_write_end(png_ptr, info_ptr);
  png_destroy_write_struct(&png_ptr, &info_ptr);
  std::free(rows);
  if (!io_png_close_output(&out, true)) {
    io_png_refuse_errno(&q, scalon_cannot_write, errno != 0 ? errno : EIO);
    return -1;
  }
  succeed(error);
  return 0;
}

}  // namespace

int write_png_image(const char *fname, const scalon_image *image, int level,
                    scalon_error *error) {
  const std::size_t n = scalon_plane_samples(image->width, image->height);
  const std::size_t c = static_cast<std::size_t>(image->channels);
  png_uint_32 rx, ry;
  int unit;
  if (image->sample == scalon_sample_u8 && !phys_of(image, &rx, &ry, &unit)) {
    // The library's writer (filtered and deflated on all cores), which
    // takes planes: the eight programs' files for a grey image.
    const unsigned char *src = static_cast<const unsigned char *>(image->data);
    const std::size_t w = static_cast<std::size_t>(image->width);
    const std::size_t h = static_cast<std::size_t>(image->height);
    if (c == 1)
      return (level < 0 ? io_png_write_u8_with(fname, src, w, h, 1, error)
                        : io_png_write_u8_level(fname, src, w, h, 1, level, error)) == 0
                 ? 0
                 : -1;
    unsigned char *planes = static_cast<unsigned char *>(std::malloc(n * c));
    if (planes == nullptr) {
      refuse(error, scalon_no_memory, "write", fname, "out of memory");
      return -1;
    }
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < c; ++k) planes[k * n + i] = src[i * c + k];
    const unsigned char nc = static_cast<unsigned char>(c);
    const int r = level < 0 ? io_png_write_u8_with(fname, planes, w, h, nc, error)
                            : io_png_write_u8_level(fname, planes, w, h, nc, level, error);
    std::free(planes);
    return r == 0 ? 0 : -1;
  }
  const int depth = image->sample == scalon_sample_u16 ? 16 : 8;
  unsigned char *buf = static_cast<unsigned char *>(std::malloc(n * c * static_cast<std::size_t>(depth / 8)));
  if (buf == nullptr) {
    refuse(error, scalon_no_memory, "write", fname, "out of memory");
    return -1;
  }
  if (depth == 16) {
    const std::uint16_t *src = static_cast<const std::uint16_t *>(image->data);
    for (std::size_t i = 0; i < n * c; ++i) {
      buf[2 * i] = static_cast<unsigned char>(src[i] >> 8);
      buf[2 * i + 1] = static_cast<unsigned char>(src[i] & 0xff);
    }
  } else {
    std::memcpy(buf, image->data, n * c);
  }
  const int r = write_png_rows(fname, image, depth, buf, level, error);
  std::free(buf);
  return r;
}

}  // namespace scalon_formats
