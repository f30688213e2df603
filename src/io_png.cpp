// PNG file access on top of libpng: one generic reader and one generic writer
// for u8 and f32 planar sample arrays, and thin public entry points over them.
//
// The functions that set a libpng error return point (setjmp) are written in
// plain C style: they own no object with a destructor, and every local they
// use after a jump back is set before the setjmp call and not changed
// afterwards, so libpng's longjmp can neither skip a destructor nor leave a
// clobbered value behind.
#include "io_png.h"

#include <png.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace {

// The module's identification text; never changed, never freed.
const char io_png_tag[] = "using io_png 0.20110608";

// Transforms the reader always applies: 16-bit samples are reduced to their
// high byte, 1/2/4-bit samples are unpacked to one byte each, unstretched.
const int io_png_read_transforms = PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_PACKING;

// Number of signature bytes read before libpng takes over.
const std::size_t io_png_sig_bytes = 4;

// A deflate stream cannot expand more than 1032-fold: its densest code is a
// 258-byte match written in two bits.
const std::uint64_t io_png_max_inflate_ratio = 1032;

// "-" alone names a standard stream; "--", "-x" and the rest are paths.
bool io_png_is_std(const char *fname) {
  return fname[0] == '-' && fname[1] == '\0';
}

// r = a * b, false when the product cannot be represented.
bool io_png_mul(std::size_t a, std::size_t b, std::size_t *r) {
  if (b != 0 && a > SIZE_MAX / b) return false;
  *r = a * b;
  return true;
}

std::uint32_t io_png_be32(const unsigned char *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Largest image height that the rest of a regular file can hold, read from
// the IHDR chunk that follows the signature; the stream is left where it
// was (just after the signature bytes already consumed).
//
// Every row of a PNG image decodes to at least max(1, width*bits/8) bytes,
// and the image data cannot decode to more than 1032 times the bytes left
// in the file, so a header claiming more rows than that belongs to a file
// that cannot be decoded anyway. Capping the height at that bound lets
// libpng refuse such a header before png_read_png allocates the rows it
// claims; no valid file is ever refused.
//
// copy_size is the length of the stream when it is the copy in memory of a
// pipe (io_png_buffer_stream), 0 when it is the original stream.
//
// Returns 1 and the bound in *max_rows; 0 when the stream cannot be examined
// (neither a regular file nor a copy, too short, no IHDR in place: libpng's
// own checks decide); -1 when the stream could not be put back where it was.
int io_png_height_bound(FILE *fp, std::uint64_t copy_size, png_uint_32 *max_rows) {
  std::uint64_t size = copy_size;
  if (size == 0) {
    struct stat st;
    const int fd = fileno(fp);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    size = static_cast<std::uint64_t>(st.st_size);
  }
  const long start = std::ftell(fp);
  if (start < 0) return 0;
  // Rest of the signature, chunk length, chunk type, the 13 header bytes
  // up to the colour type.
  unsigned char h[4 + 4 + 4 + 10];
  const std::size_t got = std::fread(h, 1, sizeof h, fp);
  if (std::fseek(fp, start, SEEK_SET) != 0) return -1;
  if (got != sizeof h) return 0;
  if (io_png_be32(h + 4) != 13 || h[8] != 'I' || h[9] != 'H' || h[10] != 'D' ||
      h[11] != 'R')
    return 0;
  const std::uint64_t width = io_png_be32(h + 12);
  const unsigned depth = h[20];
  unsigned channels;
  switch (h[21]) {
    case PNG_COLOR_TYPE_GRAY: channels = 1; break;
    case PNG_COLOR_TYPE_RGB: channels = 3; break;
    case PNG_COLOR_TYPE_PALETTE: channels = 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
    default: return 0;
  }
  // Bytes after the IHDR chunk: the rest of the signature, then length,
  // type, 13 data bytes and CRC.
  const std::uint64_t header_end =
      static_cast<std::uint64_t>(start) + 4 + 8 + 13 + 4;
  if (size < header_end) return 0;
  const std::uint64_t rest = size - header_end;
  if (rest > UINT64_MAX / io_png_max_inflate_ratio) return 0;
  std::uint64_t row_bytes = width * channels * depth / 8;
  if (row_bytes == 0) row_bytes = 1;
  std::uint64_t rows = rest * io_png_max_inflate_ratio / row_bytes;
  if (rows < 1) rows = 1;
  if (rows > PNG_UINT_31_MAX) rows = PNG_UINT_31_MAX;
  *max_rows = static_cast<png_uint_32>(rows);
  return 1;
}

// True when the stream can be examined by seeking (regular files, also as
// standard input, and devices); false for pipes, FIFOs, sockets and
// terminals.
bool io_png_seekable(FILE *fp) {
  return std::ftell(fp) >= 0 && std::fseek(fp, 0, SEEK_CUR) == 0;
}

// Appends n bytes read from fp to the growing block *buf of *len bytes and
// *cap capacity; the block grows only as bytes actually arrive. False at the
// end of the stream, on a read error or when memory runs out.
bool io_png_append(FILE *fp, std::size_t n, unsigned char **buf,
                   std::size_t *len, std::size_t *cap) {
  while (n > 0) {
    if (*len == *cap) {
      const std::size_t grown = *cap < 4096 ? 4096 : *cap * 2;
      if (grown < *cap) return false;
      unsigned char *const p = static_cast<unsigned char *>(std::realloc(*buf, grown));
      if (p == nullptr) return false;
      *buf = p;
      *cap = grown;
    }
    const std::size_t want = n < *cap - *len ? n : *cap - *len;
    const std::size_t got = std::fread(*buf + *len, 1, want, fp);
    *len += got;
    n -= got;
    if (got < want) return false;
  }
  return true;
}

// A read-only stream over a block in memory that it owns: the block is
// released when the stream is closed, so the stream can stand in for any
// other input stream.
struct io_png_memory {
  unsigned char *buf;
  std::size_t len;
  std::size_t pos;
};

ssize_t io_png_memory_read(void *cookie, char *out, std::size_t n) {
  io_png_memory *const m = static_cast<io_png_memory *>(cookie);
  const std::size_t k = n < m->len - m->pos ? n : m->len - m->pos;
  std::memcpy(out, m->buf + m->pos, k);
  m->pos += k;
  return static_cast<ssize_t>(k);
}

int io_png_memory_seek(void *cookie, off64_t *offset, int whence) {
  io_png_memory *const m = static_cast<io_png_memory *>(cookie);
  const off64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? static_cast<off64_t>(m->pos)
                                            : static_cast<off64_t>(m->len);
  if (*offset < -base || *offset > static_cast<off64_t>(m->len) - base) return -1;
  m->pos = static_cast<std::size_t>(base + *offset);
  *offset = static_cast<off64_t>(m->pos);
  return 0;
}

int io_png_memory_close(void *cookie) {
  io_png_memory *const m = static_cast<io_png_memory *>(cookie);
  std::free(m->buf);
  std::free(m);
  return 0;
}

// A stream that cannot be examined by seeking is read chunk by chunk up to
// the end of its IEND chunk (or up to where it stops or stops making sense)
// into a seekable stream in memory, so that the height bound below applies
// to it as well: otherwise a header claiming, say, 100000 x 100000 pixels
// would make libpng allocate its rows before it finds that the data is not
// there. Nothing after IEND is read, and the copy grows only as bytes
// arrive. sig holds the signature bytes already consumed; the new stream
// starts with them and is positioned after them; *size receives its
// length. Returns the null pointer when memory runs out.
FILE *io_png_buffer_stream(FILE *fp, const unsigned char *sig,
                           std::size_t sig_len, std::uint64_t *size) {
  unsigned char *buf = static_cast<unsigned char *>(std::malloc(4096));
  if (buf == nullptr) return nullptr;
  std::memcpy(buf, sig, sig_len);
  std::size_t len = sig_len, cap = 4096;
  // The rest of the signature, then whole chunks: length, type, data, CRC.
  bool more = io_png_append(fp, 8 - sig_len, &buf, &len, &cap);
  while (more) {
    const std::size_t at = len;
    if (!io_png_append(fp, 8, &buf, &len, &cap)) break;
    const std::uint32_t length = io_png_be32(buf + at);
    const bool iend = buf[at + 4] == 'I' && buf[at + 5] == 'E' &&
                      buf[at + 6] == 'N' && buf[at + 7] == 'D';
    if (length > PNG_UINT_31_MAX) break;  // libpng refuses it
    more = io_png_append(fp, std::size_t{length} + 4, &buf, &len, &cap) && !iend;
  }
  io_png_memory *const m = static_cast<io_png_memory *>(std::malloc(sizeof(io_png_memory)));
  if (m == nullptr) {
    std::free(buf);
    return nullptr;
  }
  *m = io_png_memory{buf, len, sig_len};
  cookie_io_functions_t io{};
  io.read = io_png_memory_read;
  io.seek = io_png_memory_seek;
  io.close = io_png_memory_close;
  FILE *const mem = fopencookie(m, "rb", io);
  if (mem == nullptr) io_png_memory_close(m);
  *size = len;
  return mem;
}

// Reader clean-up: destroys the read structure and its info structure
// (whichever exist), closes the stream unless it is standard input, and
// gives the null pointer for the reader to return.
std::nullptr_t io_png_read_abort(FILE *fp, png_structp *png_ptr,
                                 png_infop *info_ptr) {
  png_destroy_read_struct(png_ptr, info_ptr, nullptr);
  if (fp != nullptr && fp != stdin) std::fclose(fp);
  return nullptr;
}

// Reads a PNG file into a new planar array of nc*nx*ny samples of type T
// (unsigned char or float). transforms is ORed with the reader's own
// transforms. The sizes are stored once decoding has succeeded; on any
// failure the null pointer is returned.
template <typename T>
T *io_png_read_raw(const char *fname, std::size_t *nx, std::size_t *ny,
                   std::size_t *nc, int transforms) {
  if (fname == nullptr || nx == nullptr || ny == nullptr || nc == nullptr)
    return nullptr;

  FILE *fp = io_png_is_std(fname) ? stdin : std::fopen(fname, "rb");
  if (fp == nullptr) return nullptr;
  png_structp png_ptr = nullptr;
  png_infop info_ptr = nullptr;

  png_byte sig[io_png_sig_bytes];
  if (std::fread(sig, 1, io_png_sig_bytes, fp) != io_png_sig_bytes ||
      png_sig_cmp(sig, 0, io_png_sig_bytes) != 0)
    return io_png_read_abort(fp, &png_ptr, &info_ptr);

  // A pipe or FIFO is decoded from a copy in memory (see
  // io_png_buffer_stream); the original stream is done with once copied.
  std::uint64_t copy_size = 0;
  if (!io_png_seekable(fp)) {
    FILE *const mem = io_png_buffer_stream(fp, sig, io_png_sig_bytes, &copy_size);
    if (fp != stdin) std::fclose(fp);
    if (mem == nullptr) return nullptr;
    fp = mem;
  }

  png_ptr = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr,
                                   nullptr);
  if (png_ptr == nullptr) return io_png_read_abort(fp, &png_ptr, &info_ptr);
  info_ptr = png_create_info_struct(png_ptr);
  if (info_ptr == nullptr) return io_png_read_abort(fp, &png_ptr, &info_ptr);

  png_uint_32 max_rows = 0;
  const int bound = io_png_height_bound(fp, copy_size, &max_rows);
  if (bound < 0) return io_png_read_abort(fp, &png_ptr, &info_ptr);
  if (bound > 0 && max_rows < png_get_user_height_max(png_ptr))
    png_set_user_limits(png_ptr, png_get_user_width_max(png_ptr), max_rows);

  // The sample array is the only local that changes after setjmp and is
  // needed after a jump back.
  T *volatile array = nullptr;
  if (setjmp(png_jmpbuf(png_ptr))) {
    std::free(array);
    return io_png_read_abort(fp, &png_ptr, &info_ptr);
  }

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
      !io_png_mul(w, c, &row_bytes) ||
      png_get_rowbytes(png_ptr, info_ptr) < row_bytes)
    return io_png_read_abort(fp, &png_ptr, &info_ptr);

  *nx = w;
  *ny = h;
  *nc = c;
  std::size_t n = 0, bytes = 0;
  if (!io_png_mul(row_bytes, h, &n) || !io_png_mul(n, sizeof(T), &bytes))
    return io_png_read_abort(fp, &png_ptr, &info_ptr);
  T *const out = static_cast<T *>(std::malloc(bytes));
  if (out == nullptr) return io_png_read_abort(fp, &png_ptr, &info_ptr);
  array = out;

  const std::size_t plane = w * h;
  for (std::size_t k = 0; k < c; ++k) {
    T *const dst = out + k * plane;
    for (std::size_t y = 0; y < h; ++y) {
      const png_byte *const row = rows[y];
      for (std::size_t x = 0; x < w; ++x)
        dst[y * w + x] = static_cast<T>(row[x * c + k]);
    }
  }

  png_destroy_read_struct(&png_ptr, &info_ptr, nullptr);
  if (fp != stdin) std::fclose(fp);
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
  if (!io_png_mul(n, 3 * sizeof(T), &bytes)) {
    std::free(img);
    return nullptr;
  }
  T *const rgb = static_cast<T *>(std::realloc(img, bytes));
  if (rgb == nullptr) {
    std::free(img);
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
    return nullptr;
  }
  return gray;
}

// Reads the file with its alpha channel stripped and hands the planes to
// Convert (io_png_gray_to_rgb or io_png_rgb_to_gray).
template <typename T, T *(*Convert)(T *, std::size_t, std::size_t)>
T *io_png_read_converted(const char *fname, std::size_t *nx, std::size_t *ny) {
  std::size_t nc = 0;
  T *const img = io_png_read_raw<T>(fname, nx, ny, &nc, PNG_TRANSFORM_STRIP_ALPHA);
  if (img == nullptr) return nullptr;
  return Convert(img, *nx * *ny, nc);
}

unsigned char io_png_to_byte(unsigned char v) { return v; }
unsigned char io_png_to_byte(float v) { return io_png_quantize(v); }

// Writer clean-up: destroys whichever libpng structures exist, releases the
// row table and the buffer, closes the stream unless it is standard output.
int io_png_write_abort(FILE *fp, png_structp *png_ptr, png_infop *info_ptr,
                       png_bytep *rows, unsigned char *buf) {
  png_destroy_write_struct(png_ptr, info_ptr);
  std::free(rows);
  std::free(buf);
  if (fp != stdout) std::fclose(fp);
  return -1;
}

// Writes a planar array of nc planes of nx*ny samples as an 8-bit,
// Adam7-interlaced PNG file without ancillary chunks. Returns 0 on success,
// -1 on failure.
template <typename T>
int io_png_write_raw(const char *fname, const T *data, std::size_t nx,
                     std::size_t ny, std::size_t nc) {
  if (fname == nullptr || data == nullptr || nx == 0 || ny == 0 || nc == 0)
    return -1;

  FILE *const fp = io_png_is_std(fname) ? stdout : std::fopen(fname, "wb");
  if (fp == nullptr) return -1;
  unsigned char *buf = nullptr;
  png_bytep *rows = nullptr;
  png_structp png_ptr = nullptr;
  png_infop info_ptr = nullptr;

  int color_type;
  switch (nc) {
    case 1: color_type = PNG_COLOR_TYPE_GRAY; break;
    case 2: color_type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case 3: color_type = PNG_COLOR_TYPE_RGB; break;
    case 4: color_type = PNG_COLOR_TYPE_RGB_ALPHA; break;
    default: return io_png_write_abort(fp, &png_ptr, &info_ptr, rows, buf);
  }

  // A size that PNG or size_t cannot hold is refused like a failed
  // allocation.
  std::size_t row_bytes = 0, bytes = 0, table = 0;
  if (nx > PNG_UINT_31_MAX || ny > PNG_UINT_31_MAX ||
      !io_png_mul(nx, nc, &row_bytes) || !io_png_mul(row_bytes, ny, &bytes) ||
      !io_png_mul(ny, sizeof(png_bytep), &table))
    return io_png_write_abort(fp, &png_ptr, &info_ptr, rows, buf);
  buf = static_cast<unsigned char *>(std::malloc(bytes));
  if (buf == nullptr) return io_png_write_abort(fp, &png_ptr, &info_ptr, rows, buf);
  rows = static_cast<png_bytep *>(std::malloc(table));
  if (rows == nullptr) return io_png_write_abort(fp, &png_ptr, &info_ptr, rows, buf);
  png_ptr = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr,
                                    nullptr);
  if (png_ptr == nullptr)
    return io_png_write_abort(fp, &png_ptr, &info_ptr, rows, buf);
  info_ptr = png_create_info_struct(png_ptr);
  if (info_ptr == nullptr)
    return io_png_write_abort(fp, &png_ptr, &info_ptr, rows, buf);

  if (setjmp(png_jmpbuf(png_ptr)))
    return io_png_write_abort(fp, &png_ptr, &info_ptr, rows, buf);

  png_init_io(png_ptr, fp);
  png_set_IHDR(png_ptr, info_ptr, static_cast<png_uint_32>(nx),
               static_cast<png_uint_32>(ny), 8, color_type, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png_ptr, info_ptr);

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

  png_write_image(png_ptr, rows);
  png_write_end(png_ptr, info_ptr);

  png_destroy_write_struct(&png_ptr, &info_ptr);
  std::free(rows);
  std::free(buf);
  // A write that fails only when the stream's buffer is flushed is a failed
  // write too.
  if (fp == stdout) return std::fflush(stdout) == 0 ? 0 : -1;
  return std::fclose(fp) == 0 ? 0 : -1;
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

unsigned char *io_png_read_u8(const char *fname, std::size_t *nx,
                              std::size_t *ny, std::size_t *nc) {
  return io_png_read_raw<unsigned char>(fname, nx, ny, nc, 0);
}

float *io_png_read_f32(const char *fname, std::size_t *nx, std::size_t *ny,
                       std::size_t *nc) {
  return io_png_read_raw<float>(fname, nx, ny, nc, 0);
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

int io_png_write_u8(const char *fname, const unsigned char *data,
                    std::size_t nx, std::size_t ny, unsigned char nc) {
  return io_png_write_raw(fname, data, nx, ny, nc);
}

int io_png_write_f32(const char *fname, const float *data, std::size_t nx,
                     std::size_t ny, unsigned char nc) {
  return io_png_write_raw(fname, data, nx, ny, nc);
}
