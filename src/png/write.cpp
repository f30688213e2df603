// Writing PNG files: one generic writer for u8 and f32 planar sample arrays,
// over libpng, into an output replaced whole or not at all
// (png/output_file.cpp), and the public entry points over it.
//
// The writer sets a libpng error return point (setjmp): it owns no object
// with a destructor, and every local it uses after a jump back is set before
// the setjmp call and not changed afterwards.
#include <scalon/io_png.h>

#include <png.h>

#include "png/io_png_internal.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace io_png_detail;

unsigned char io_png_to_byte(unsigned char v) { return v; }
unsigned char io_png_to_byte(float v) { return io_png_quantize(v); }

// libpng's messages while writing, each as one line written in one call,
// so that writes running at the same time in several threads cannot mix
// the halves of two lines; the texts are those of libpng's own handlers.
void io_png_write_error(png_structp png_ptr, png_const_charp message) {
  std::fprintf(stderr, "libpng error: %s\n", message != nullptr ? message : "undefined");
  png_longjmp(png_ptr, 1);
}
void io_png_write_warning(png_structp, png_const_charp message) {
  std::fprintf(stderr, "libpng warning: %s\n", message != nullptr ? message : "undefined");
}

// Writer clean-up: destroys whichever libpng structures exist, releases the
// row table and the buffer, and ends the output as failed (a temporary file
// removed, standard output left open).
int io_png_write_abort(io_png_output *out, png_structp *png_ptr, png_infop *info_ptr,
                       png_bytep *rows, unsigned char *buf) {
  const int err = errno;
  png_destroy_write_struct(png_ptr, info_ptr);
  std::free(rows);
  std::free(buf);
  io_png_close_output(out, false);
  errno = err;
  return -1;
}

// PNG colour type of a channel count, -1 for a count PNG cannot hold.
int io_png_color_type(std::size_t nc) {
  switch (nc) {
    case 1: return PNG_COLOR_TYPE_GRAY;
    case 2: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3: return PNG_COLOR_TYPE_RGB;
    case 4: return PNG_COLOR_TYPE_RGB_ALPHA;
    default: return -1;
  }
}

// Writes a planar array of nc planes of nx*ny samples as an 8-bit,
// Adam7-interlaced PNG file without ancillary chunks. Only reads data.
// Returns 0 on success, -1 on failure (errno set), after which the name
// holds what it held before (a name written directly, such as a FIFO, may
// have received part of the file).
//
// q, when not null, receives the reason of a failure, and nothing is
// written on standard error (libpng's texts go into the record); errno is
// the same either way.
template <typename T>
int io_png_write_raw(const char *fname, const T *data, std::size_t nx,
                     std::size_t ny, std::size_t nc, const io_png_quiet *q) {
  const int color_type = io_png_color_type(nc);
  // A size that PNG or size_t cannot hold is refused like a failed
  // allocation, before anything is opened.
  std::size_t row_bytes = 0, bytes = 0, table = 0;
  if (fname == nullptr || data == nullptr) {
    io_png_refuse(q, scalon_cannot_write, "null argument");
    errno = EINVAL;
    return -1;
  }
  if (nx == 0 || ny == 0 || color_type < 0 ||
      nx > PNG_UINT_31_MAX || ny > PNG_UINT_31_MAX || !scalon_checked_mul(nx, nc, &row_bytes) ||
      !scalon_checked_mul(row_bytes, ny, &bytes) || !scalon_checked_mul(ny, sizeof(png_bytep), &table)) {
    io_png_refuse(q, scalon_bad_size,
                  color_type < 0 ? "a PNG image has 1 to 4 channels"
                                 : "no PNG image has this width and height");
    errno = EINVAL;
    return -1;
  }
  unsigned char *const buf = static_cast<unsigned char *>(std::malloc(bytes));
  png_bytep *const rows = buf != nullptr ? static_cast<png_bytep *>(std::malloc(table)) : nullptr;
  if (rows == nullptr) {
    std::free(buf);
    io_png_refuse(q, scalon_no_memory, "out of memory");
    errno = ENOMEM;
    return -1;
  }
  const std::size_t plane = nx * ny;
  for (std::size_t c = 0; c < nc; ++c) {
    const T *const src = data + c * plane;
    for (std::size_t y = 0; y < ny; ++y) {
      unsigned char *const row = buf + y * row_bytes;
      for (std::size_t x = 0; x < nx; ++x)
        row[x * nc + c] = io_png_to_byte(src[y * nx + x]);
    }
  }
  for (std::size_t y = 0; y < ny; ++y) rows[y] = buf + y * row_bytes;

  io_png_output out;
  if (!io_png_open_output(fname, &out)) {
    const int err = errno;
    std::free(rows);
    std::free(buf);
    io_png_refuse_errno(q, scalon_cannot_write, err);
    errno = err;
    return -1;
  }
  png_structp png_ptr =
      q != nullptr ? png_create_write_struct(PNG_LIBPNG_VER_STRING, const_cast<io_png_quiet *>(q),
                                             io_png_quiet_error, io_png_quiet_warning)
                   : png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                             io_png_write_error, io_png_write_warning);
  png_infop info_ptr = nullptr;
  if (png_ptr == nullptr || (info_ptr = png_create_info_struct(png_ptr)) == nullptr) {
    io_png_refuse(q, scalon_no_memory, "out of memory");
    errno = ENOMEM;
    return io_png_write_abort(&out, &png_ptr, &info_ptr, rows, buf);
  }

  if (setjmp(png_jmpbuf(png_ptr))) {
    // libpng's text is in the record already; the system's reason, where
    // there is one (a full disk), follows it.
    if (q != nullptr && errno == ENOMEM) {
      q->error->status = scalon_no_memory;
    } else if (q != nullptr && errno != 0) {
      const std::size_t used = std::strlen(q->error->text);
      std::snprintf(q->error->text + used, sizeof q->error->text - used, " (%s)",
                    std::strerror(errno));
    }
    if (errno == 0) errno = EIO;
    return io_png_write_abort(&out, &png_ptr, &info_ptr, rows, buf);
  }

  errno = 0;
  png_init_io(png_ptr, out.fp);
  png_set_IHDR(png_ptr, info_ptr, static_cast<png_uint_32>(nx),
               static_cast<png_uint_32>(ny), 8, color_type, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png_ptr, info_ptr);
  png_write_image(png_ptr, rows);
  png_write_end(png_ptr, info_ptr);

  png_destroy_write_struct(&png_ptr, &info_ptr);
  std::free(rows);
  std::free(buf);
  // A write that fails only when the stream's buffer is flushed, or when
  // the file is made durable or renamed, is a failed write too.
  if (!io_png_close_output(&out, true)) {
    const int err = errno;
    io_png_refuse_errno(q, scalon_cannot_write, err);
    errno = err;
    return -1;
  }
  if (q != nullptr) {
    q->error->status = scalon_ok;
    q->error->text[0] = '\0';
  }
  return 0;
}

}  // namespace

int io_png_write_u8(const char *fname, const unsigned char *data,
                    std::size_t nx, std::size_t ny, unsigned char nc) {
  return io_png_write_raw(fname, data, nx, ny, nc, nullptr);
}

int io_png_write_u8_with(const char *fname, const unsigned char *data, std::size_t nx,
                         std::size_t ny, unsigned char nc, scalon_error *error) {
  const io_png_quiet q{error, fname, "write", scalon_cannot_write};
  return io_png_write_raw(fname, data, nx, ny, nc, error != nullptr ? &q : nullptr);
}

int io_png_write_f32(const char *fname, const float *data, std::size_t nx,
                     std::size_t ny, unsigned char nc) {
  return io_png_write_raw(fname, data, nx, ny, nc, nullptr);
}
