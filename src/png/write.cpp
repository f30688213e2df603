// Writing PNG files: one generic writer for u8 and f32 planar sample arrays
// into an output replaced whole or not at all (png/output_file.cpp), and the
// public entry points over it. The rows are filtered and deflated on all
// cores (png/encode.cpp); libpng writes the signature and the chunks, with
// their CRCs, so that its checks, its error texts and its handling of a
// failed write stay those of every libpng write.
//
// The function that sets a libpng error return point (setjmp) owns no
// object with a destructor, and every local it uses after a jump back is
// set before the setjmp call and not changed afterwards.
#include <scalon/io_png.h>

#include <png.h>

#include "png/encode.h"
#include "png/io_png_internal.h"
#include "smoothing/threads.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace io_png_detail;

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

// Bytes of the zlib stream waiting for a full IDAT chunk.
struct io_png_idat_carry {
  unsigned char bytes[io_png_idat_bytes];
  std::size_t len;
};

// Writes len bytes of the zlib stream as IDAT chunks of io_png_idat_bytes,
// as libpng cuts them; what does not fill a chunk waits in *carry. libpng's
// errors leave through its error return point.
void io_png_write_idat(png_structp png_ptr, const unsigned char *p, std::size_t len,
                       io_png_idat_carry *carry) {
  static const png_byte idat[5] = {'I', 'D', 'A', 'T', '\0'};
  while (len > 0) {
    if (carry->len == 0 && len >= io_png_idat_bytes) {
      png_write_chunk(png_ptr, idat, p, io_png_idat_bytes);
      p += io_png_idat_bytes;
      len -= io_png_idat_bytes;
      continue;
    }
    const std::size_t room = io_png_idat_bytes - carry->len;
    const std::size_t take = len < room ? len : room;
    std::memcpy(carry->bytes + carry->len, p, take);
    carry->len += take;
    p += take;
    len -= take;
    if (carry->len == io_png_idat_bytes) {
      png_write_chunk(png_ptr, idat, carry->bytes, io_png_idat_bytes);
      carry->len = 0;
    }
  }
}

// Writes the file into the open output: the signature and the header
// through libpng, the image data deflated round by round by z, each
// round's bytes written as IDAT chunks before the next round, and the end
// chunk. True on success; false with errno set (and the record filled in)
// on a libpng error, a failed write or a zlib failure. Destroys the libpng
// structures before it returns; the caller closes the output.
bool io_png_write_chunks(FILE *fp, std::size_t nx, std::size_t ny, int color_type,
                         io_png_deflater *z, io_png_idat_carry *carry, const io_png_quiet *q) {
  png_structp png_ptr =
      q != nullptr ? png_create_write_struct(PNG_LIBPNG_VER_STRING, const_cast<io_png_quiet *>(q),
                                             io_png_quiet_error, io_png_quiet_warning)
                   : png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                             io_png_write_error, io_png_write_warning);
  png_infop info_ptr = nullptr;
  if (png_ptr == nullptr || (info_ptr = png_create_info_struct(png_ptr)) == nullptr) {
    png_destroy_write_struct(&png_ptr, &info_ptr);
    io_png_refuse(q, scalon_no_memory, "out of memory");
    errno = ENOMEM;
    return false;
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
    const int err = errno;
    png_destroy_write_struct(&png_ptr, &info_ptr);
    errno = err;
    return false;
  }

  errno = 0;
  png_init_io(png_ptr, fp);
  png_set_IHDR(png_ptr, info_ptr, static_cast<png_uint_32>(nx),
               static_cast<png_uint_32>(ny), 8, color_type, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png_ptr, info_ptr);
  carry->len = 0;
  for (std::size_t first = 0; first < z->pieces; first += z->round) {
    const std::size_t count = z->pieces - first < z->round ? z->pieces - first : z->round;
    if (!io_png_deflate_round(z, first, count)) {
      errno = ENOMEM;
      png_error(png_ptr, "zlib failed to compress the image data");
    }
    for (std::size_t i = 0; i < count; ++i)
      io_png_write_idat(png_ptr, z->out + i * z->cap, z->out_len[i], carry);
  }
  if (carry->len > 0) {
    static const png_byte idat[5] = {'I', 'D', 'A', 'T', '\0'};
    png_write_chunk(png_ptr, idat, carry->bytes, carry->len);
  }
  static const png_byte iend[5] = {'I', 'E', 'N', 'D', '\0'};
  png_write_chunk(png_ptr, iend, nullptr, 0);
  png_destroy_write_struct(&png_ptr, &info_ptr);
  return true;
}

// Writes a planar array of nc planes of nx*ny samples as an 8-bit,
// Adam7-interlaced PNG file without ancillary chunks. Only reads data.
// Returns 0 on success, -1 on failure (errno set), after which the name
// holds what it held before (a name written directly, such as a FIFO, may
// have received part of the file).
//
// The rows of the passes are filtered, and the filtered bytes deflated, on
// up to `threads` threads (0: the default count); the file's bytes are the
// same for every count. Fewer threads are used where memory for more
// cannot be had.
//
// q, when not null, receives the reason of a failure, and nothing is
// written on standard error (libpng's texts go into the record); errno is
// the same either way.
template <typename T>
int io_png_write_raw(const char *fname, const T *data, std::size_t nx, std::size_t ny,
                     std::size_t nc, const io_png_quiet *q, int threads,
                     const io_png_encoding &e = io_png_encoding{}) {
  const int color_type = io_png_color_type(nc);
  // A size that PNG or size_t cannot hold is refused like a failed
  // allocation, before anything is opened.
  std::size_t row_bytes = 0, bytes = 0;
  io_png_adam7 layout;
  if (fname == nullptr || data == nullptr) {
    io_png_refuse(q, scalon_cannot_write, "null argument");
    errno = EINVAL;
    return -1;
  }
  if (!io_png_level_valid(e.level)) {
    io_png_refuse(q, scalon_bad_size, "compression level must be 0 to 9 or fast");
    errno = EINVAL;
    return -1;
  }
  if (nx == 0 || ny == 0 || color_type < 0 ||
      nx > PNG_UINT_31_MAX || ny > PNG_UINT_31_MAX || !scalon_checked_mul(nx, nc, &row_bytes) ||
      !scalon_checked_mul(row_bytes, ny, &bytes) || !io_png_adam7_layout(nx, ny, nc, &layout)) {
    io_png_refuse(q, scalon_bad_size,
                  color_type < 0 ? "a PNG image has 1 to 4 channels"
                                 : "no PNG image has this width and height");
    errno = EINVAL;
    return -1;
  }
  io_png_filters_for_level(&layout, e.level);
  const scalon_threads::call_threads call(threads);
  const int n = call.count();
  unsigned char *const filtered = static_cast<unsigned char *>(std::malloc(layout.offset[7]));
  io_png_deflater z;
  std::memset(&z, 0, sizeof z);
  io_png_idat_carry *const carry =
      static_cast<io_png_idat_carry *>(std::malloc(sizeof(io_png_idat_carry)));
  if (filtered == nullptr || carry == nullptr ||
      !io_png_filter_adam7(data, layout, filtered, n) ||
      !io_png_deflate_start(&z, filtered, layout, n, e)) {
    io_png_deflate_end(&z);
    std::free(carry);
    std::free(filtered);
    io_png_refuse(q, scalon_no_memory, "out of memory");
    errno = ENOMEM;
    return -1;
  }

  io_png_output out;
  bool ok = io_png_open_output(fname, &out);
  if (!ok) {
    const int err = errno;
    io_png_refuse_errno(q, scalon_cannot_write, err);
    errno = err;
  } else if (!io_png_write_chunks(out.fp, nx, ny, color_type, &z, carry, q)) {
    ok = false;
    const int err = errno;
    io_png_close_output(&out, false);
    errno = err;
  } else if (!io_png_close_output(&out, true)) {
    // A write that fails only when the stream's buffer is flushed, or when
    // the file is made durable or renamed, is a failed write too.
    ok = false;
    const int err = errno;
    io_png_refuse_errno(q, scalon_cannot_write, err);
    errno = err;
  }
  const int err = errno;
  io_png_deflate_end(&z);
  std::free(carry);
  std::free(filtered);
  errno = err;
  if (!ok) return -1;
  if (q != nullptr) {
    q->error->status = scalon_ok;
    q->error->text[0] = '\0';
  }
  return 0;
}

}  // namespace

int io_png_write_u8(const char *fname, const unsigned char *data,
                    std::size_t nx, std::size_t ny, unsigned char nc) {
  return io_png_write_raw(fname, data, nx, ny, nc, nullptr, 0);
}

int io_png_write_u8_with(const char *fname, const unsigned char *data, std::size_t nx,
                         std::size_t ny, unsigned char nc, scalon_error *error) {
  const io_png_quiet q{error, fname, "write", scalon_cannot_write};
  return io_png_write_raw(fname, data, nx, ny, nc, error != nullptr ? &q : nullptr, 0);
}

int io_png_write_f32(const char *fname, const float *data, std::size_t nx,
                     std::size_t ny, unsigned char nc) {
  return io_png_write_raw(fname, data, nx, ny, nc, nullptr, 0);
}

namespace {

template <typename T>
int io_png_write_level(const char *fname, const T *data, std::size_t nx, std::size_t ny,
                       unsigned char nc, int level, scalon_error *error) {
  const io_png_quiet q{error, fname, "write", scalon_cannot_write};
  io_png_encoding e;
  e.level = level;
  return io_png_write_raw(fname, data, nx, ny, nc, error != nullptr ? &q : nullptr, 0, e);
}

}  // namespace

int io_png_write_u8_level(const char *fname, const unsigned char *data, std::size_t nx,
                          std::size_t ny, unsigned char nc, int level, scalon_error *error) {
  return io_png_write_level(fname, data, nx, ny, nc, level, error);
}

int io_png_write_f32_level(const char *fname, const float *data, std::size_t nx,
                           std::size_t ny, unsigned char nc, int level, scalon_error *error) {
  return io_png_write_level(fname, data, nx, ny, nc, level, error);
}

namespace io_png_detail {

int io_png_write_u8_threads(const char *fname, const unsigned char *data, std::size_t nx,
                            std::size_t ny, unsigned char nc, int threads) {
  return io_png_write_raw(fname, data, nx, ny, nc, nullptr, threads);
}

int io_png_write_f32_threads(const char *fname, const float *data, std::size_t nx,
                             std::size_t ny, unsigned char nc, int threads) {
  return io_png_write_raw(fname, data, nx, ny, nc, nullptr, threads);
}

int io_png_write_u8_encoded(const char *fname, const unsigned char *data, std::size_t nx,
                            std::size_t ny, unsigned char nc, int threads,
                            const io_png_encoding &e) {
  return io_png_write_raw(fname, data, nx, ny, nc, nullptr, threads, e);
}

}  // namespace io_png_detail
