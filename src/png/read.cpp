// Reading PNG files on top of libpng: one generic reader for u8 and f32
// planar sample arrays, the colour conversions, and thin public entry points
// over them. The copy of a pipe lives in png/stream_input.cpp; the writer in
// png/write.cpp, over outputs replaced whole or not at all
// (png/output_file.cpp).
//
// The functions that set a libpng error return point (setjmp) are written in
// plain C style: they own no object with a destructor, and every local they
// use after a jump back is set before the setjmp call and not changed
// afterwards, so libpng's longjmp can neither skip a destructor nor leave a
// clobbered value behind.
#include <scalon/io_png.h>

#include <png.h>

#include "png/fast_decode.h"
#include "png/io_png_internal.h"
#include "smoothing/threads.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cerrno>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace io_png_detail;

// The module's identification text; never changed, never freed.
const char io_png_tag[] = "using io_png 0.20110608";

// Transforms the reader always applies: 16-bit samples are reduced to their
// high byte, 1/2/4-bit samples are unpacked to one byte each, unstretched.
const int io_png_read_transforms = PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_PACKING;

// Reader clean-up: destroys the read structure and its info structure
// (whichever exist), closes the stream if there is one and it is not
// standard input, frees the copy of a pipe (may be null), and gives the null
// pointer for the reader to return, with errno set to err.
std::nullptr_t io_png_read_abort(FILE *fp, png_structp *png_ptr,
                                 png_infop *info_ptr, unsigned char *copy,
                                 int err) {
  png_destroy_read_struct(png_ptr, info_ptr, nullptr);
  if (fp != nullptr && fp != stdin) std::fclose(fp);
  std::free(copy);
  errno = err;
  return nullptr;
}

// Reader success: the same clean-up, and the record (when there is one)
// says the read succeeded.
void io_png_read_done(FILE *fp, png_structp *png_ptr, png_infop *info_ptr, unsigned char *copy,
                      const io_png_quiet *q) {
  png_destroy_read_struct(png_ptr, info_ptr, nullptr);
  if (fp != nullptr && fp != stdin) std::fclose(fp);
  std::free(copy);
  if (q != nullptr) {
    q->error->status = scalon_ok;
    q->error->text[0] = '\0';
  }
}

// The decoded rows (the channels of a pixel side by side) into the planar
// array out, channel after channel: bands of rows on all cores, each
// sample copied as it is.
template <typename T>
void io_png_deinterleave(const png_bytepp rows, std::size_t w, std::size_t h, std::size_t c,
                         T *out) {
  const std::size_t plane = w * h;
  auto copy = [&](std::size_t first, std::size_t end) {
    for (std::size_t k = 0; k < c; ++k) {
      T *const dst = out + k * plane;
      for (std::size_t y = first; y < end; ++y) {
        const png_byte *const row = rows[y];
        for (std::size_t x = 0; x < w; ++x) dst[y * w + x] = static_cast<T>(row[x * c + k]);
      }
    }
  };
  const int n = h > static_cast<std::size_t>(INT_MAX)
                    ? 1
                    : scalon_threads::threads_for_work(io_png_reader_threads(),
                                                       static_cast<int>(h),
                                                       static_cast<std::uint64_t>(plane) * c);
  if (n <= 1) {
    copy(0, h);
    return;
  }
  scalon_threads::scalon_row_bands(static_cast<int>(h), n, [&](int first, int end) {
    copy(static_cast<std::size_t>(first), static_cast<std::size_t>(end));
  });
}

}  // namespace

io_png_fast_limits io_png_detail::io_png_fast_limits_of(png_structp png_ptr) {
  return {png_get_user_width_max(png_ptr), png_get_user_height_max(png_ptr),
          static_cast<std::size_t>(png_get_chunk_malloc_max(png_ptr))};
}

int io_png_detail::io_png_reader_threads() {
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) return 1;
  return scalon_threads::threads_for_call(0);
}

namespace {

// Reads a PNG file into a new planar array of nc*nx*ny samples of type T
// (unsigned char or float). transforms is ORed with the reader's own
// transforms. Returns a block from malloc, which the caller frees with
// free(), and stores the sizes; on failure returns the null pointer, leaves
// nx, ny, nc untouched and sets errno: ENOMEM when memory ran out, the
// error of fopen when the file cannot be opened, another value otherwise.
//
// q, when not null, receives the reason of a failure, and nothing is
// written on standard error (libpng's own handlers are replaced by
// io_png_quiet_error and io_png_quiet_warning); errno is the same either
// way.
//
// fast lets the common files be decoded by the fast decoder
// (png/fast_decode.cpp), which declines every file it does not fully
// understand, and libpng reads those; false reads every file with libpng
// alone (the tests' reference). luma, when not null (bytes, no transforms),
// lets the fast decoder deliver the programs' grey plane of floats instead
// (nc 1), and tells whether it did.
template <typename T>
T *io_png_read_raw(const char *fname, std::size_t *nx, std::size_t *ny,
                   std::size_t *nc, int transforms, const io_png_quiet *q, bool fast = true,
                   bool *luma = nullptr) {
  if (luma != nullptr) *luma = false;
  if (fname == nullptr || nx == nullptr || ny == nullptr || nc == nullptr) {
    io_png_refuse(q, scalon_cannot_read, "null argument");
    errno = EINVAL;
    return nullptr;
  }

  FILE *fp = io_png_is_std(fname) ? stdin : std::fopen(fname, "rb");
  if (fp == nullptr) {
    const int err = errno;
    io_png_refuse_errno(q, err == ENOENT ? scalon_file_not_found : scalon_cannot_read, err);
    errno = err;
    return nullptr;
  }
  png_structp png_ptr = nullptr;
  png_infop info_ptr = nullptr;

  png_byte sig[io_png_sig_bytes];
  errno = 0;
  if (std::fread(sig, 1, io_png_sig_bytes, fp) != io_png_sig_bytes ||
      png_sig_cmp(sig, 0, io_png_sig_bytes) != 0) {
    // A folder opens but does not read (EISDIR); a short or foreign file
    // is simply not a PNG file.
    if (std::ferror(fp) && errno != 0)
      io_png_refuse_errno(q, scalon_cannot_read, errno);
    else
      io_png_refuse(q, scalon_not_png, "not a PNG file");
    return io_png_read_abort(fp, &png_ptr, &info_ptr, nullptr, EINVAL);
  }

  // A pipe or FIFO is decoded from a copy (see io_png_buffer_stream), in
  // memory or, beyond a few MiB, in a temporary file that is then read as
  // a file; the original stream is done with once copied.
  io_png_memory copy{nullptr, 0, io_png_sig_bytes};
  if (!io_png_seekable(fp)) {
    io_png_stream_copy c{nullptr, 0, nullptr, nullptr, nullptr};
    const bool copied = io_png_buffer_stream(fp, sig, io_png_sig_bytes, &c);
    const int err = errno;
    if (fp != stdin) std::fclose(fp);
    fp = c.file;
    copy.buf = c.buf;
    copy.len = c.len;
    if (!copied) {
      // A stream that cannot be a PNG file of any length is refused for
      // that, not for the memory it claims; one whose fault a file could
      // have is copied up to the fault, and libpng refuses it below.
      char why[192];
      const scalon_status status = io_png_copy_failure(err, c, why, sizeof why);
      io_png_refuse(q, status, why);
      errno = err;
      return nullptr;
    }
  }

  png_ptr = q != nullptr
                ? png_create_read_struct(PNG_LIBPNG_VER_STRING, const_cast<io_png_quiet *>(q),
                                         io_png_quiet_error, io_png_quiet_warning)
                : png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png_ptr == nullptr || (info_ptr = png_create_info_struct(png_ptr)) == nullptr) {
    io_png_refuse(q, scalon_no_memory, "out of memory");
    return io_png_read_abort(fp, &png_ptr, &info_ptr, copy.buf, ENOMEM);
  }

  png_uint_32 max_rows = 0;
  io_png_header header;
  const int bound =
      copy.buf != nullptr
          ? (io_png_memory_height_bound(copy.buf, copy.len, &max_rows, &header) ? 1 : 0)
          : io_png_file_height_bound(fp, &max_rows, &header);
  if (bound < 0) {
    io_png_refuse_errno(q, scalon_cannot_read, EIO);
    return io_png_read_abort(fp, &png_ptr, &info_ptr, copy.buf, EIO);
  }
  // A header beyond the reader's limits: the record says which limit and
  // by how much, where libpng's error says only "Invalid IHDR data" (its
  // warning, which names the limit, goes to standard error in the plain
  // call and is dropped in the quiet one).
  char limit[192];
  if (q != nullptr && bound > 0 && io_png_limit_reason(header, max_rows, limit, sizeof limit)) {
    io_png_refuse(q, scalon_not_png, limit);
    return io_png_read_abort(fp, &png_ptr, &info_ptr, copy.buf, EINVAL);
  }
  if (bound > 0 && max_rows < png_get_user_height_max(png_ptr))
    png_set_user_limits(png_ptr, png_get_user_width_max(png_ptr), max_rows);

  // The one choice of the decoder: the fast one for the files it accepts,
  // libpng for every other, from the same position of the same stream.
  if (fast && (transforms & ~PNG_TRANSFORM_STRIP_ALPHA) == 0) {
    const io_png_fast_input in{copy.buf, copy.len, copy.pos, fp, io_png_sig_bytes};
    const io_png_fast_limits limits = io_png_fast_limits_of(png_ptr);
    void *samples = nullptr;
    std::size_t w = 0, h = 0, c = 0;
    const io_png_fast_sample sample = luma != nullptr && transforms == 0 ? io_png_fast_sample::luma
                                      : sizeof(T) == 1                 ? io_png_fast_sample::u8
                                                                       : io_png_fast_sample::f32;
    const io_png_fast_outcome got =
        io_png_fast_read(in, (transforms & PNG_TRANSFORM_STRIP_ALPHA) != 0, sample, limits,
                         io_png_reader_threads(), &samples, &w, &h, &c);
    if (got == io_png_fast_outcome::lost) {
      io_png_refuse_errno(q, scalon_cannot_read, EIO);
      return io_png_read_abort(fp, &png_ptr, &info_ptr, copy.buf, EIO);
    }
    if (got == io_png_fast_outcome::decoded) {
      io_png_read_done(fp, &png_ptr, &info_ptr, copy.buf, q);
      *nx = w;
      *ny = h;
      *nc = c;
      if (sample == io_png_fast_sample::luma) *luma = true;
      return static_cast<T *>(samples);
    }
  }

  // The sample array is the only local that changes after setjmp and is
  // needed after a jump back (the copy's position changes too, but only
  // its block is needed then). A libpng allocation that fails leaves errno
  // ENOMEM from malloc, which tells a shortage from damaged data.
  T *volatile array = nullptr;
  errno = 0;
  if (setjmp(png_jmpbuf(png_ptr))) {
    const int err = errno == ENOMEM ? ENOMEM : EINVAL;
    // libpng's text is in the record already; a shortage is told apart.
    if (q != nullptr && err == ENOMEM) q->error->status = scalon_no_memory;
    std::free(array);
    return io_png_read_abort(fp, &png_ptr, &info_ptr, copy.buf, err);
  }

  if (copy.buf != nullptr)
    png_set_read_fn(png_ptr, &copy, io_png_memory_read);
  else
    png_init_io(png_ptr, fp);
  png_set_sig_bytes(png_ptr, static_cast<int>(io_png_sig_bytes));
  // No ancillary chunk is used (no gamma, text, profile or background), so
  // libpng skips them all, tRNS apart, after checking their CRC, instead of
  // reading each into a buffer of the length it claims: a text chunk
  // claiming a gigabyte would otherwise be allocated before the file is
  // found to end. Unknown chunks are skipped the same way.
  png_set_keep_unknown_chunks(png_ptr, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // Fuzzing builds only: mutated files would almost all stop at a checksum,
  // so checksums are ignored and the decoder behind them gets exercised.
  png_set_crc_action(png_ptr, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_set_option(png_ptr, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  png_read_png(png_ptr, info_ptr, transforms | io_png_read_transforms, nullptr);

  const std::size_t w = png_get_image_width(png_ptr, info_ptr);
  const std::size_t h = png_get_image_height(png_ptr, info_ptr);
  const std::size_t c = png_get_channels(png_ptr, info_ptr);
  png_bytepp rows = png_get_rows(png_ptr, info_ptr);
  std::size_t row_bytes = 0;
  // After the transforms every sample is one byte; anything else would
  // make the rows shorter than nx*nc and is refused like damaged data.
  if (rows == nullptr || png_get_bit_depth(png_ptr, info_ptr) != 8 ||
      !scalon_checked_mul(w, c, &row_bytes) ||
      png_get_rowbytes(png_ptr, info_ptr) < row_bytes) {
    io_png_refuse(q, scalon_not_png, "rows of an unexpected layout");
    return io_png_read_abort(fp, &png_ptr, &info_ptr, copy.buf, EINVAL);
  }

  std::size_t n = 0, bytes = 0;
  if (!scalon_checked_mul(row_bytes, h, &n) || !scalon_checked_mul(n, sizeof(T), &bytes)) {
    io_png_refuse(q, scalon_bad_size, "image too large for this machine");
    return io_png_read_abort(fp, &png_ptr, &info_ptr, copy.buf, ENOMEM);
  }
  T *const out = static_cast<T *>(std::malloc(bytes));
  if (out == nullptr) {
    // The sizes are the image's by now, and are stored before the block
    // that cannot be had is given up.
    *nx = w;
    *ny = h;
    *nc = c;
    io_png_refuse(q, scalon_no_memory, "out of memory");
    return io_png_read_abort(fp, &png_ptr, &info_ptr, copy.buf, ENOMEM);
  }
  array = out;

  io_png_deinterleave(rows, w, h, c, out);

  io_png_read_done(fp, &png_ptr, &info_ptr, copy.buf, q);
  *nx = w;
  *ny = h;
  *nc = c;
  return out;
}

// Grey to three planes: a three-channel array is returned as it is; any
// other is enlarged to three planes of n samples with plane 0 copied into
// planes 1 and 2. On failure the array is released and the null pointer
// returned.
template <typename T>
T *io_png_gray_to_rgb(T *img, std::size_t n, std::size_t nc) {
  if (nc == 3) return img;
  std::size_t bytes = 0;
  if (!scalon_checked_mul(n, 3 * sizeof(T), &bytes)) {
    std::free(img);
    errno = ENOMEM;
    return nullptr;
  }
  T *const rgb = static_cast<T *>(std::realloc(img, bytes));
  if (rgb == nullptr) {
    std::free(img);
    errno = ENOMEM;
    return nullptr;
  }
  for (std::size_t i = 0; i < n; ++i) {
    rgb[n + i] = rgb[i];
    rgb[2 * n + i] = rgb[i];
  }
  return rgb;
}

// Luma of one pixel: integer weights summing to 2^15 for bytes, remainder
// dropped; real weights in double rounded once to float for levels.
unsigned char io_png_luma(unsigned char r, unsigned char g, unsigned char b) {
  return static_cast<unsigned char>((6969u * r + 23434u * g + 2365u * b) >> 15);
}
float io_png_luma(float r, float g, float b) {
  return static_cast<float>(0.212671 * r + 0.71516 * g + 0.072169 * b);
}

// Colour to grey: an array of fewer than three channels (grey or palette
// indices; after alpha stripping only one occurs) is returned as it is;
// otherwise plane 0 receives the luma of planes 0, 1, 2 and the array is
// shrunk to that plane. On failure the array is released and the null
// pointer returned.
template <typename T>
T *io_png_rgb_to_gray(T *img, std::size_t n, std::size_t nc) {
  if (nc < 3) return img;
  for (std::size_t i = 0; i < n; ++i)
    img[i] = io_png_luma(img[i], img[n + i], img[2 * n + i]);
  T *const gray = static_cast<T *>(std::realloc(img, n * sizeof(T)));
  if (gray == nullptr) {
    std::free(img);
    errno = ENOMEM;
    return nullptr;
  }
  return gray;
}

// Reads the file with its alpha channel stripped and hands the planes to
// Convert (io_png_gray_to_rgb or io_png_rgb_to_gray).
template <typename T, T *(*Convert)(T *, std::size_t, std::size_t)>
T *io_png_read_converted(const char *fname, std::size_t *nx, std::size_t *ny) {
  if (nx == nullptr || ny == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // The caller's sizes go to the reader, which stores them when it
  // succeeds or when only the sample array cannot be had; the channel
  // count is this function's own.
  std::size_t nc = 0;
  T *const img = io_png_read_raw<T>(fname, nx, ny, &nc, PNG_TRANSFORM_STRIP_ALPHA, nullptr);
  if (img == nullptr) return nullptr;
  return Convert(img, *nx * *ny, nc);
}

}  // namespace

const char *io_png_info(void) { return io_png_tag; }

unsigned char io_png_quantize(float x) {
  if (std::isnan(x)) return 0;
  // x + 0.5 in double, so that the largest float below 0.5 gives 0.
  const float t = static_cast<float>(std::floor(static_cast<double>(x) + 0.5));
  if (t < 0.0f) return 0;
  if (t > 255.0f) return 255;
  return static_cast<unsigned char>(static_cast<int>(t));
}

unsigned char *io_png_detail::io_png_read_u8_using(const char *fname, std::size_t *nx,
                                                   std::size_t *ny, std::size_t *nc,
                                                   bool strip_alpha, scalon_error *error,
                                                   bool fast) {
  const io_png_quiet q{error, fname, "read", scalon_not_png};
  return io_png_read_raw<unsigned char>(fname, nx, ny, nc,
                                        strip_alpha ? PNG_TRANSFORM_STRIP_ALPHA : 0,
                                        error != nullptr ? &q : nullptr, fast);
}

float *io_png_detail::io_png_read_f32_using(const char *fname, std::size_t *nx, std::size_t *ny,
                                            std::size_t *nc, bool strip_alpha,
                                            scalon_error *error, bool fast) {
  const io_png_quiet q{error, fname, "read", scalon_not_png};
  return io_png_read_raw<float>(fname, nx, ny, nc, strip_alpha ? PNG_TRANSFORM_STRIP_ALPHA : 0,
                                error != nullptr ? &q : nullptr, fast);
}

void *io_png_detail::io_png_read_levels_or_luma(const char *fname, std::size_t *nx,
                                                std::size_t *ny, std::size_t *nc,
                                                scalon_error *error, bool fast, bool *luma) {
  const io_png_quiet q{error, fname, "read", scalon_not_png};
  return io_png_read_raw<unsigned char>(fname, nx, ny, nc, 0, error != nullptr ? &q : nullptr,
                                        fast, luma);
}

unsigned char *io_png_read_u8(const char *fname, std::size_t *nx,
                              std::size_t *ny, std::size_t *nc) {
  return io_png_read_raw<unsigned char>(fname, nx, ny, nc, 0, nullptr);
}

unsigned char *io_png_read_u8_with(const char *fname, std::size_t *nx, std::size_t *ny,
                                   std::size_t *nc, scalon_error *error) {
  const io_png_quiet q{error, fname, "read", scalon_not_png};
  return io_png_read_raw<unsigned char>(fname, nx, ny, nc, 0, error != nullptr ? &q : nullptr);
}

float *io_png_read_f32(const char *fname, std::size_t *nx, std::size_t *ny,
                       std::size_t *nc) {
  return io_png_read_raw<float>(fname, nx, ny, nc, 0, nullptr);
}

unsigned char *io_png_read_u8_rgb(const char *fname, std::size_t *nx,
                                  std::size_t *ny) {
  return io_png_read_converted<unsigned char, io_png_gray_to_rgb>(fname, nx, ny);
}

float *io_png_read_f32_rgb(const char *fname, std::size_t *nx,
                           std::size_t *ny) {
  return io_png_read_converted<float, io_png_gray_to_rgb>(fname, nx, ny);
}

unsigned char *io_png_read_u8_gray(const char *fname, std::size_t *nx,
                                   std::size_t *ny) {
  return io_png_read_converted<unsigned char, io_png_rgb_to_gray>(fname, nx, ny);
}

float *io_png_read_f32_gray(const char *fname, std::size_t *nx,
                            std::size_t *ny) {
  return io_png_read_converted<float, io_png_rgb_to_gray>(fname, nx, ny);
}
