// 16-bit PNG files at full precision: the grey plane of a 16-bit PNG file
// (levels / 65535) and the 16-bit grey writer, over libpng.
//
// The reader bounds what a hostile header can make it allocate as the 8-bit
// reader does (png/stream_input.cpp: the height is capped by the bytes left
// in the file before libpng allocates a row) and skips every ancillary
// chunk unread. The functions that set a libpng error return point (setjmp)
// own no object with a destructor; the blocks they free after a jump back
// are volatile locals, null before the setjmp call.
#include "formats/image_files.h"

#include <png.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "png/io_png_internal.h"

namespace scalon_cmd {

using namespace io_png_detail;

namespace {

// Clean-up of the reader: structures, stream, and the blocks (may be null).
std::nullptr_t read16_abort(FILE *fp, png_structp *png_ptr, png_infop *info_ptr,
                            void *image, void *rows, void *plane) {
  png_destroy_read_struct(png_ptr, info_ptr, nullptr);
  if (fp != nullptr) std::fclose(fp);
  std::free(image);
  std::free(rows);
  std::free(plane);
  return nullptr;
}

std::uint16_t be16(const unsigned char *p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

float *read_png16_gray(const char *fname, int *w, int *h, scalon_error *error) {
  const io_png_quiet q{error, fname, "read", scalon_not_png};
  FILE *fp = std::fopen(fname, "rb");
  if (fp == nullptr) {
    const int err = errno;
    io_png_refuse_errno(&q, err == ENOENT ? scalon_file_not_found : scalon_cannot_read, err);
    return nullptr;
  }
  png_structp png_ptr = nullptr;
  png_infop info_ptr = nullptr;
  png_byte sig[io_png_sig_bytes];
  if (std::fread(sig, 1, io_png_sig_bytes, fp) != io_png_sig_bytes ||
      png_sig_cmp(sig, 0, io_png_sig_bytes) != 0) {
    io_png_refuse(&q, scalon_not_png, "not a PNG file");
    return read16_abort(fp, &png_ptr, &info_ptr, nullptr, nullptr, nullptr);
  }
  png_ptr = png_create_read_struct(PNG_LIBPNG_VER_STRING, const_cast<io_png_quiet *>(&q),
                                   io_png_quiet_error, io_png_quiet_warning);
  if (png_ptr == nullptr || (info_ptr = png_create_info_struct(png_ptr)) == nullptr) {
    io_png_refuse(&q, scalon_no_memory, "out of memory");
    return read16_abort(fp, &png_ptr, &info_ptr, nullptr, nullptr, nullptr);
  }
  png_uint_32 max_rows = 0;
  const int bound = io_png_file_height_bound(fp, &max_rows);
  if (bound < 0) {
    io_png_refuse_errno(&q, scalon_cannot_read, EIO);
    return read16_abort(fp, &png_ptr, &info_ptr, nullptr, nullptr, nullptr);
  }
  if (bound > 0 && max_rows < png_get_user_height_max(png_ptr))
    png_set_user_limits(png_ptr, png_get_user_width_max(png_ptr), max_rows);

  unsigned char *volatile image = nullptr;
  png_bytep *volatile rows = nullptr;
  float *volatile plane = nullptr;
  errno = 0;
  if (setjmp(png_jmpbuf(png_ptr))) {
    // libpng's text is in the record already; a shortage is told apart.
    if (errno == ENOMEM) error->status = scalon_no_memory;
    return read16_abort(fp, &png_ptr, &info_ptr, image, rows, plane);
  }
  png_init_io(png_ptr, fp);
  png_set_sig_bytes(png_ptr, static_cast<int>(io_png_sig_bytes));
  png_set_keep_unknown_chunks(png_ptr, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png_ptr, info_ptr);
  const png_uint_32 pw = png_get_image_width(png_ptr, info_ptr);
  const png_uint_32 ph = png_get_image_height(png_ptr, info_ptr);
  const int depth = png_get_bit_depth(png_ptr, info_ptr);
  const int color = png_get_color_type(png_ptr, info_ptr);
  if (depth != 16 || (color & PNG_COLOR_MASK_PALETTE) != 0) {
    io_png_refuse(&q, scalon_not_png, "not a 16-bit PNG file");
    return read16_abort(fp, &png_ptr, &info_ptr, image, rows, plane);
  }
  png_set_interlace_handling(png_ptr);
  png_read_update_info(png_ptr, info_ptr);
  const std::size_t channels = png_get_channels(png_ptr, info_ptr);
  const std::size_t row_bytes = png_get_rowbytes(png_ptr, info_ptr);
  const std::size_t n = pw <= INT_MAX && ph <= INT_MAX
                            ? scalon_plane_samples(static_cast<int>(pw), static_cast<int>(ph))
                            : 0;
  std::size_t image_bytes = 0, table_bytes = 0;
  if (n == 0 || channels < 1 || channels > 4 || row_bytes < 2 * channels * pw ||
      !scalon_checked_mul(row_bytes, ph, &image_bytes) ||
      !scalon_checked_mul(ph, sizeof(png_bytep), &table_bytes)) {
    io_png_refuse(&q, scalon_bad_size, "image too large for int sizes");
    return read16_abort(fp, &png_ptr, &info_ptr, image, rows, plane);
  }
  image = static_cast<unsigned char *>(std::malloc(image_bytes));
  rows = static_cast<png_bytep *>(std::malloc(table_bytes));
  plane = static_cast<float *>(std::malloc(n * sizeof(float)));
  if (image == nullptr || rows == nullptr || plane == nullptr) {
    io_png_refuse(&q, scalon_no_memory, "out of memory");
    return read16_abort(fp, &png_ptr, &info_ptr, image, rows, plane);
  }
  for (png_uint_32 y = 0; y < ph; ++y) rows[y] = image + y * row_bytes;
  png_read_image(png_ptr, rows);
  png_read_end(png_ptr, nullptr);

  // Luma of the 16-bit levels in double, rounded once to float, then the
  // division by 65535 in float; grey stands for all three colours and
  // alpha (the last channel of 2 and 4) is not used.
  const std::size_t width = pw;
  for (std::size_t y = 0; y < ph; ++y) {
    const unsigned char *row = rows[y];
    float *dst = plane + y * width;
    for (std::size_t x = 0; x < width; ++x) {
      const unsigned char *px = row + 2 * channels * x;
      const double r = be16(px);
      const double g = channels >= 3 ? be16(px + 2) : r;
      const double b = channels >= 3 ? be16(px + 4) : r;
      const float luma = static_cast<float>(0.299 * r + 0.587 * g + 0.114 * b);
      dst[x] = luma / 65535.0f;
    }
  }
  float *const result = plane;
  plane = nullptr;
  read16_abort(fp, &png_ptr, &info_ptr, image, rows, nullptr);
  *w = static_cast<int>(pw);
  *h = static_cast<int>(ph);
  succeed(error);
  return result;
}

int write_png16(const char *fname, const float *plane, int w, int h, scalon_error *error) {
  const io_png_quiet q{error, fname, "write", scalon_cannot_write};
  const std::size_t n = scalon_plane_samples(w, h);
  std::size_t table_bytes = 0;
  if (n == 0 || plane == nullptr || fname == nullptr ||
      static_cast<png_uint_32>(w) > PNG_UINT_31_MAX ||
      !scalon_checked_mul(static_cast<std::size_t>(h), sizeof(png_bytep), &table_bytes)) {
    io_png_refuse(&q, scalon_bad_size, "no PNG image has this width and height");
    return -1;
  }
  const std::size_t width = static_cast<std::size_t>(w);
  unsigned char *const buf = static_cast<unsigned char *>(std::malloc(2 * n));
  png_bytep *const rows = buf != nullptr ? static_cast<png_bytep *>(std::malloc(table_bytes))
                                         : nullptr;
  if (rows == nullptr) {
    std::free(buf);
    io_png_refuse(&q, scalon_no_memory, "out of memory");
    return -1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned short v = quantize16(plane[i]);
    buf[2 * i] = static_cast<unsigned char>(v >> 8);
    buf[2 * i + 1] = static_cast<unsigned char>(v & 0xff);
  }
  for (int y = 0; y < h; ++y) rows[y] = buf + 2 * width * static_cast<std::size_t>(y);

  io_png_output out;
  if (!io_png_open_output(fname, &out)) {
    const int err = errno;
    std::free(rows);
    std::free(buf);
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
    std::free(buf);
    return -1;
  }
  if (setjmp(png_jmpbuf(png_ptr))) {
    png_destroy_write_struct(&png_ptr, &info_ptr);
    io_png_close_output(&out, false);
    std::free(rows);
    std::free(buf);
    return -1;
  }
  png_init_io(png_ptr, out.fp);
  png_set_IHDR(png_ptr, info_ptr, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 16,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_write_info(png_ptr, info_ptr);
  png_write_image(png_ptr, rows);
  png_write_end(png_ptr, info_ptr);
  png_destroy_write_struct(&png_ptr, &info_ptr);
  std::free(rows);
  std::free(buf);
  if (!io_png_close_output(&out, true)) {
    io_png_refuse_errno(&q, scalon_cannot_write, errno != 0 ? errno : EIO);
    return -1;
  }
  succeed(error);
  return 0;
}

}  // namespace scalon_cmd
