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

#include "lib_scalon.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Where a call with an error record reports: the caller's record and the
// file name its texts quote. The plain functions pass no io_png_quiet at
// all (a null pointer): they keep libpng's default handlers while reading,
// print libpng's texts while writing, and fill in no record.
struct io_png_quiet {
  scalon_error *error;
  const char *fname;
  const char *verb;         // "read" or "write"
  scalon_status libpng;     // the status of an error that libpng raises
};

// Fills in the record, when there is one: the status and the text
// "could not VERB "NAME": WHY" (the name cut after 160 bytes, the whole
// cut to the record's 255 characters).
void io_png_refuse(const io_png_quiet *q, scalon_status status, const char *why) {
  if (q == nullptr) return;
  q->error->status = status;
  std::snprintf(q->error->text, sizeof q->error->text, "could not %s \"%.160s\": %s", q->verb,
                q->fname != nullptr ? q->fname : "(null)", why);
}

// The reason of a failed system call, as the C library words errno.
void io_png_refuse_errno(const io_png_quiet *q, scalon_status status, int err) {
  if (q != nullptr) io_png_refuse(q, status, std::strerror(err));
}

// libpng's handlers of a call with an error record: an error's text goes
// into the record and ends libpng's work through the error return point,
// as libpng's own handler would after printing it; warnings (about
// ancillary chunks libpng skips, for instance) are dropped, since the call
// goes on. Nothing is written on standard error.
void io_png_quiet_error(png_structp png_ptr, png_const_charp message) {
  const io_png_quiet *const q = static_cast<const io_png_quiet *>(png_get_error_ptr(png_ptr));
  io_png_refuse(q, q->libpng, message != nullptr ? message : "undefined");
  png_longjmp(png_ptr, 1);
}
void io_png_quiet_warning(png_structp, png_const_charp) {}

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

// Largest image height that the rest bytes after the IHDR chunk can make
// worth allocating, from the IHDR chunk's 13 data bytes at ihdr.
//
// libpng allocates every decoded row before it decodes the first: height
// times width*channels bytes, one byte a sample once 1, 2 and 4-bit samples
// are unpacked. The image data cannot decode to more than 1032 times the
// bytes left in the file, and every row costs at least max(1, width*bits
// per pixel/8) of those decoded bytes, so a header claiming more rows than
// either count allows belongs to a file whose data cannot be there, or one
// of 1, 2 or 4 bits that compresses better than 1032:1 counted in unpacked
// samples (129:1 for one bit a sample, 258:1 for two, 516:1 for four).
// Capping the height at that bound lets libpng refuse such a header before
// png_read_png allocates the rows it claims, so no file makes the reader
// allocate more than about 1032 times its own size.
//
// Returns false when the header cannot be examined (an unknown colour
// type: libpng's own checks decide).
bool io_png_height_bound(const unsigned char *ihdr, std::uint64_t rest,
                         png_uint_32 *max_rows) {
  const std::uint64_t width = io_png_be32(ihdr);
  const unsigned depth = ihdr[8];
  unsigned channels;
  switch (ihdr[9]) {
    case PNG_COLOR_TYPE_GRAY: channels = 1; break;
    case PNG_COLOR_TYPE_RGB: channels = 3; break;
    case PNG_COLOR_TYPE_PALETTE: channels = 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
    default: return false;
  }
  if (rest > UINT64_MAX / io_png_max_inflate_ratio) return false;
  const std::uint64_t packed = width * channels * depth / 8;
  const std::uint64_t unpacked = width * channels;
  std::uint64_t row_bytes = packed > unpacked ? packed : unpacked;
  if (row_bytes == 0) row_bytes = 1;
  std::uint64_t rows = rest * io_png_max_inflate_ratio / row_bytes;
  if (rows < 1) rows = 1;
  if (rows > PNG_UINT_31_MAX) rows = PNG_UINT_31_MAX;
  *max_rows = static_cast<png_uint_32>(rows);
  return true;
}

// Length of the signature and the IHDR chunk: 8 signature bytes, then
// length, type, 13 data bytes and CRC.
const std::size_t io_png_header_end = 8 + 4 + 4 + 13 + 4;

// The height bound for a regular file (also as standard input): reads the
// IHDR chunk that follows the signature and puts the stream back where it
// was (just after the signature bytes already consumed). Returns 1 and the
// bound in *max_rows; 0 when the stream cannot be examined (not a regular
// file, too short, no IHDR in place: libpng's own checks decide); -1 when
// the stream could not be put back.
int io_png_file_height_bound(FILE *fp, png_uint_32 *max_rows) {
  struct stat st;
  const int fd = fileno(fp);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const long start = std::ftell(fp);
  if (start < 0) return 0;
  // Rest of the signature, chunk length, chunk type, the 13 header bytes.
  unsigned char h[io_png_header_end - io_png_sig_bytes - 4];
  const std::size_t got = std::fread(h, 1, sizeof h, fp);
  if (std::fseek(fp, start, SEEK_SET) != 0) return -1;
  if (got != sizeof h) return 0;
  if (io_png_be32(h + 4) != 13 || std::memcmp(h + 8, "IHDR", 4) != 0) return 0;
  const std::uint64_t header_end =
      static_cast<std::uint64_t>(start) - io_png_sig_bytes + io_png_header_end;
  if (size < header_end) return 0;
  return io_png_height_bound(h + 12, size - header_end, max_rows) ? 1 : 0;
}

// The height bound for the copy of a pipe (io_png_buffer_stream).
bool io_png_memory_height_bound(const unsigned char *buf, std::size_t len,
                                png_uint_32 *max_rows) {
  if (len < io_png_header_end || io_png_be32(buf + 8) != 13 ||
      std::memcmp(buf + 12, "IHDR", 4) != 0)
    return false;
  return io_png_height_bound(buf + 16, len - io_png_header_end, max_rows);
}

// True when the stream can be examined by seeking (regular files, also as
// standard input, and devices); false for pipes, FIFOs, sockets and
// terminals.
bool io_png_seekable(FILE *fp) {
  return std::ftell(fp) >= 0 && std::fseek(fp, 0, SEEK_CUR) == 0;
}

// How appending to the copy of a pipe ended.
enum io_png_append_end { IO_PNG_APPENDED, IO_PNG_STREAM_ENDED, IO_PNG_NO_MEMORY };

// Appends n bytes read from fp to the growing block *buf of *len bytes and
// *cap capacity; the block grows only as bytes actually arrive.
io_png_append_end io_png_append(FILE *fp, std::size_t n, unsigned char **buf,
                                std::size_t *len, std::size_t *cap) {
  while (n > 0) {
    if (*len == *cap) {
      const std::size_t grown = *cap < 4096 ? 4096 : *cap * 2;
      if (grown < *cap) return IO_PNG_NO_MEMORY;
      unsigned char *const p = static_cast<unsigned char *>(std::realloc(*buf, grown));
      if (p == nullptr) return IO_PNG_NO_MEMORY;
      *buf = p;
      *cap = grown;
    }
    const std::size_t want = n < *cap - *len ? n : *cap - *len;
    const std::size_t got = std::fread(*buf + *len, 1, want, fp);
    *len += got;
    n -= got;
    if (got < want) return IO_PNG_STREAM_ENDED;
  }
  return IO_PNG_APPENDED;
}

bool io_png_is_letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Bytes of PNG stream that an image of the IHDR chunk at ihdr (its 13 data
// bytes) can need: its filtered rows stored without compression (deflate's
// stored blocks cost 5 bytes per 65535, every chunk 12 bytes; twice the
// rows cover both, and Adam7's extra filter bytes), plus 16 MiB for the
// palette and ancillary chunks. A pipe that goes on beyond this cannot be a
// PNG stream of that image that any encoder would write.
std::uint64_t io_png_stream_budget(const unsigned char *ihdr) {
  const std::uint64_t width = io_png_be32(ihdr);
  const std::uint64_t height = io_png_be32(ihdr + 4);
  const std::uint64_t bits = std::uint64_t{ihdr[8]} * 4;  // 4 channels at most
  const std::uint64_t row = 1 + (width * bits + 7) / 8;    // below 2^35
  const std::uint64_t extra = (std::uint64_t{16} << 20) + 7 * height;
  if (height > (UINT64_MAX - extra) / (2 * row)) return UINT64_MAX;
  return 2 * row * height + extra;
}

// A block in memory that libpng reads through io_png_memory_read.
struct io_png_memory {
  unsigned char *buf;
  std::size_t len;
  std::size_t pos;
};

// libpng's read callback over an io_png_memory; a read past its end fails
// the way libpng's own reader of a stream fails at the end of the file.
void io_png_memory_read(png_structp png_ptr, png_bytep out, png_size_t n) {
  io_png_memory *const m = static_cast<io_png_memory *>(png_get_io_ptr(png_ptr));
  if (n > m->len - m->pos) png_error(png_ptr, "Read Error");
  std::memcpy(out, m->buf + m->pos, n);
  m->pos += n;
}

// A stream that cannot be examined by seeking is read chunk by chunk up to
// the end of its IEND chunk into a block in memory, so that the height bound
// below applies to it as well: otherwise a header claiming, say, 100000 x
// 100000 pixels would make libpng allocate its rows before it finds that
// the data is not there. The copy grows only as bytes arrive, and stops
// (handing libpng what it has, which libpng then refuses as a file of the
// same bytes) after the first chunk header whose type is not four ASCII
// letters or whose length exceeds 2^31 - 1, when the first chunk is not a
// 13-byte IHDR, or once the stream exceeds the budget of the image its
// IHDR claims (io_png_stream_budget). Nothing after IEND is read.
//
// sig holds the signature bytes already consumed; the block starts with
// them. Returns the block (from malloc, which the caller frees with free())
// and its length in *len; the null pointer with errno ENOMEM when memory
// runs out.
unsigned char *io_png_buffer_stream(FILE *fp, const unsigned char *sig,
                                    std::size_t sig_len, std::size_t *len_out) {
  unsigned char *buf = static_cast<unsigned char *>(std::malloc(4096));
  if (buf == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(buf, sig, sig_len);
  std::size_t len = sig_len, cap = 4096;
  std::uint64_t budget = UINT64_MAX;
  // The rest of the signature, then whole chunks: length, type, data, CRC.
  io_png_append_end end = io_png_append(fp, 8 - sig_len, &buf, &len, &cap);
  bool first = true;
  while (end == IO_PNG_APPENDED) {
    const std::size_t at = len;
    end = io_png_append(fp, 8, &buf, &len, &cap);
    if (end != IO_PNG_APPENDED) break;
    const std::uint32_t length = io_png_be32(buf + at);
    // A copy: the block moves when it grows.
    unsigned char type[4];
    std::memcpy(type, buf + at + 4, 4);
    if (length > PNG_UINT_31_MAX || !io_png_is_letter(type[0]) ||
        !io_png_is_letter(type[1]) || !io_png_is_letter(type[2]) ||
        !io_png_is_letter(type[3]))
      break;  // libpng refuses this chunk header
    const bool ihdr = std::memcmp(type, "IHDR", 4) == 0;
    if (first != ihdr || (ihdr && length != 13)) break;  // likewise
    if (len + std::uint64_t{length} + 4 > budget) break;
    end = io_png_append(fp, std::size_t{length} + 4, &buf, &len, &cap);
    if (end == IO_PNG_APPENDED && first) budget = io_png_stream_budget(buf + at + 8);
    first = false;
    if (std::memcmp(type, "IEND", 4) == 0) break;
  }
  if (end == IO_PNG_NO_MEMORY) {
    std::free(buf);
    errno = ENOMEM;
    return nullptr;
  }
  *len_out = len;
  return buf;
}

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
template <typename T>
T *io_png_read_raw(const char *fname, std::size_t *nx, std::size_t *ny,
                   std::size_t *nc, int transforms, const io_png_quiet *q) {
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

  // A pipe or FIFO is decoded from a copy in memory (see
  // io_png_buffer_stream); the original stream is done with once copied.
  io_png_memory copy{nullptr, 0, io_png_sig_bytes};
  if (!io_png_seekable(fp)) {
    copy.buf = io_png_buffer_stream(fp, sig, io_png_sig_bytes, &copy.len);
    const int err = errno;
    if (fp != stdin) std::fclose(fp);
    fp = nullptr;
    if (copy.buf == nullptr) {
      io_png_refuse(q, scalon_no_memory, "out of memory");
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
  const int bound = copy.buf != nullptr
                        ? (io_png_memory_height_bound(copy.buf, copy.len, &max_rows) ? 1 : 0)
                        : io_png_file_height_bound(fp, &max_rows);
  if (bound < 0) {
    io_png_refuse_errno(q, scalon_cannot_read, EIO);
    return io_png_read_abort(fp, &png_ptr, &info_ptr, copy.buf, EIO);
  }
  if (bound > 0 && max_rows < png_get_user_height_max(png_ptr))
    png_set_user_limits(png_ptr, png_get_user_width_max(png_ptr), max_rows);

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
      !io_png_mul(w, c, &row_bytes) ||
      png_get_rowbytes(png_ptr, info_ptr) < row_bytes) {
    io_png_refuse(q, scalon_not_png, "rows of an unexpected layout");
    return io_png_read_abort(fp, &png_ptr, &info_ptr, copy.buf, EINVAL);
  }

  std::size_t n = 0, bytes = 0;
  if (!io_png_mul(row_bytes, h, &n) || !io_png_mul(n, sizeof(T), &bytes)) {
    io_png_refuse(q, scalon_bad_size, "image too large for this machine");
    return io_png_read_abort(fp, &png_ptr, &info_ptr, copy.buf, ENOMEM);
  }
  T *const out = static_cast<T *>(std::malloc(bytes));
  if (out == nullptr) {
    io_png_refuse(q, scalon_no_memory, "out of memory");
    return io_png_read_abort(fp, &png_ptr, &info_ptr, copy.buf, ENOMEM);
  }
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
  if (fp != nullptr && fp != stdin) std::fclose(fp);
  std::free(copy.buf);
  *nx = w;
  *ny = h;
  *nc = c;
  if (q != nullptr) {
    q->error->status = scalon_ok;
    q->error->text[0] = '\0';
  }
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
  std::size_t w = 0, h = 0, nc = 0;
  T *const img = io_png_read_raw<T>(fname, &w, &h, &nc, PNG_TRANSFORM_STRIP_ALPHA, nullptr);
  if (img == nullptr) return nullptr;
  T *const out = Convert(img, w * h, nc);
  if (out == nullptr) return nullptr;
  *nx = w;
  *ny = h;
  return out;
}

unsigned char io_png_to_byte(unsigned char v) { return v; }
unsigned char io_png_to_byte(float v) { return io_png_quantize(v); }

// ---------------------------------------------------------------------------
// Outputs replaced whole or not at all.
//
// A regular file (or a name that does not exist yet) is written to a new
// temporary file in the same folder, which is flushed to the disk, closed
// and then renamed over the name, every step checked: a reader of the name
// sees the old file or the new one, never a part. The temporary file is
// removed on any failure, and io_png_remove_partial_files removes those of
// the writes in progress from a signal handler.

// Longest temporary name: ".", up to 200 bytes of the file's own name, ".",
// 12 hexadecimal digits and the terminating NUL; within any system's limit
// of 255 bytes a name.
const std::size_t io_png_tmp_name_max = 1 + 200 + 1 + 12 + 1;

// Writes in progress whose temporary files a signal handler may remove: a
// table of fixed size, since a handler can neither lock nor allocate. State
// 0: free; 1: taken, being filled in; 2: names (dirfd, name) a temporary
// file that may exist. Beyond io_png_max_partials writes at once in one
// process the further temporary files are not recorded (they are still
// removed on every failure the writer sees).
const int io_png_max_partials = 16;
struct io_png_partial {
  std::atomic<int> state;
  int dirfd;
  char name[io_png_tmp_name_max];
};
io_png_partial io_png_partials[io_png_max_partials];
static_assert(ATOMIC_INT_LOCK_FREE == 2, "a signal handler reads the table's states");

// Records (dirfd, name) as a temporary file that may exist, in slot *slot
// (taken on the first call, reused on the next), or in none when the table
// is full.
void io_png_record_partial(int *slot, int dirfd, const char *name) {
  if (*slot < 0) {
    for (int i = 0; i < io_png_max_partials && *slot < 0; ++i) {
      int expected = 0;
      if (io_png_partials[i].state.compare_exchange_strong(expected, 1)) *slot = i;
    }
    if (*slot < 0) return;
  } else {
    io_png_partials[*slot].state.store(1);
  }
  io_png_partial &p = io_png_partials[*slot];
  p.dirfd = dirfd;
  std::snprintf(p.name, sizeof p.name, "%s", name);
  p.state.store(2);
}

void io_png_release_partial(int slot) {
  if (slot >= 0) io_png_partials[slot].state.store(0);
}

// The output of one write. fp is the stream written. dirfd is the folder of
// the file replaced (tmp is the temporary file in it, base the name it
// replaces, target the malloc block holding that path), or -1 when the
// stream is standard output or a name written directly.
struct io_png_output {
  FILE *fp;
  int dirfd;
  int slot;
  char *target;
  const char *base;
  char tmp[io_png_tmp_name_max];
};

// Follows symbolic links from fname to the path they end at (which need not
// exist). Returns a block from malloc, which the caller frees with free();
// the null pointer with errno set (ELOOP after 40 links, ENOMEM).
char *io_png_follow_links(const char *fname) {
  char *path = strdup(fname);
  for (int links = 0; path != nullptr; ++links) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (links == 40) {
      std::free(path);
      errno = ELOOP;
      return nullptr;
    }
    const std::size_t cap = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1;
    char *link = static_cast<char *>(std::malloc(cap));
    const ssize_t k = link != nullptr ? readlink(path, link, cap) : -1;
    if (k < 0 || static_cast<std::size_t>(k) >= cap) {
      // Unreadable, or changed while it was read: the path as it is.
      std::free(link);
      return path;
    }
    link[k] = '\0';
    const char *slash = std::strrchr(path, '/');
    if (link[0] == '/' || slash == nullptr) {
      std::free(path);
      path = link;
    } else {
      const std::size_t dir = static_cast<std::size_t>(slash - path) + 1;
      char *joined = static_cast<char *>(std::malloc(dir + static_cast<std::size_t>(k) + 1));
      if (joined != nullptr) {
        std::memcpy(joined, path, dir);
        std::memcpy(joined + dir, link, static_cast<std::size_t>(k) + 1);
      }
      std::free(link);
      std::free(path);
      path = joined;
    }
  }
  errno = ENOMEM;
  return nullptr;
}

// 48 bits that differ from one call to the next and from one process to the
// next, for temporary names.
std::uint64_t io_png_unique_bits() {
  static std::atomic<std::uint64_t> counter{0};
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::uint64_t x = (static_cast<std::uint64_t>(getpid()) << 32) ^
                    static_cast<std::uint64_t>(ts.tv_nsec) ^
                    (static_cast<std::uint64_t>(ts.tv_sec) << 20) ^
                    (counter.fetch_add(1) * 0x9e3779b97f4a7c15u);
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9u;
  x ^= x >> 27;
  return x & 0xffffffffffffu;
}

// Opens the output of a write: "-" is standard output; a name under /dev,
// or one that exists and is not a regular file after its symbolic links are
// followed (a FIFO, a device), is opened directly with mode "wb"; any other name
// gets a new temporary file in the folder of the file it will replace,
// created exclusively with the mode of the file replaced, or the mode a new
// file gets (0666 less the umask). Replacing needs the right to write both
// the file and its folder. Returns false with errno set when the
// output cannot be opened; nothing is then left behind.
bool io_png_open_output(const char *fname, io_png_output *out) {
  out->fp = nullptr;
  out->dirfd = -1;
  out->slot = -1;
  out->target = nullptr;
  out->base = nullptr;
  out->tmp[0] = '\0';
  if (io_png_is_std(fname)) {
    out->fp = stdout;
    return true;
  }
  // Streams by name: everything under /dev (/dev/stdout, /dev/fd/N, which
  // lead through /proc's links to whatever the descriptor is), and any
  // name that is not a regular file once its links are followed.
  struct stat st;
  const bool direct = std::strncmp(fname, "/dev/", 5) == 0 ||
                      (stat(fname, &st) == 0 ? !S_ISREG(st.st_mode) : errno != ENOENT);
  char *const target = direct ? nullptr : io_png_follow_links(fname);
  if (!direct && target == nullptr) return false;
  const bool exists = !direct && stat(target, &st) == 0;
  if (direct || (exists && !S_ISREG(st.st_mode)) || (!exists && errno != ENOENT)) {
    std::free(target);
    out->fp = std::fopen(fname, "wb");
    return out->fp != nullptr;
  }
  // Replacing needs the right to write the file itself, as writing it in
  // place would (the folder's right alone is not enough).
  if (exists && faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0) {
    const int err = errno;
    std::free(target);
    errno = err;
    return false;
  }
  char *const slash = std::strrchr(target, '/');
  const char *const base = slash != nullptr ? slash + 1 : target;
  if (*base == '\0') {
    std::free(target);
    errno = EISDIR;
    return false;
  }
  int dirfd;
  if (slash == nullptr) {
    dirfd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) dirfd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  } else {
    // The folder's path: up to the last slash, or "/" itself.
    const char kept = slash == target ? slash[1] : *slash;
    char *const end = slash == target ? slash + 1 : slash;
    *end = '\0';
    dirfd = open(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) dirfd = open(target, O_PATH | O_DIRECTORY | O_CLOEXEC);
    *end = kept;
  }
  if (dirfd < 0) {
    const int err = errno;
    std::free(target);
    errno = err;
    return false;
  }
  const mode_t mode = exists ? (st.st_mode & 07777) : 0666;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::snprintf(out->tmp, sizeof out->tmp, ".%.200s.%012llx", base,
                  static_cast<unsigned long long>(io_png_unique_bits()));
    // Recorded before it is created, so that no moment exists at which a
    // signal finds the file there but not in the table.
    io_png_record_partial(&out->slot, dirfd, out->tmp);
    fd = openat(dirfd, out->tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                exists ? 0600 : mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  bool ok = fd >= 0;
  if (ok && exists) {
    // The replaced file's owner where the user may give it (root may),
    // then its mode, which the umask may have narrowed.
    if (st.st_uid != geteuid() || st.st_gid != getegid()) {
      const int ignored = fchown(fd, st.st_uid, st.st_gid);
      (void)ignored;
    }
    ok = fchmod(fd, mode) == 0;
  }
  if (ok) {
    out->fp = fdopen(fd, "wb");
    ok = out->fp != nullptr;
  }
  if (!ok) {
    const int err = errno;
    if (fd >= 0) {
      close(fd);
      unlinkat(dirfd, out->tmp, 0);
    }
    io_png_release_partial(out->slot);
    close(dirfd);
    std::free(target);
    errno = err;
    return false;
  }
  out->dirfd = dirfd;
  out->target = target;
  out->base = base;
  return true;
}

// Ends a write: when ok, flushes and closes the stream (standard output is
// only flushed) and, for a replaced file, makes the temporary file's bytes
// durable and renames it over the name; otherwise, or when any of those
// steps fails, closes the stream and removes the temporary file. Returns
// whether the output is complete; errno is kept from the first failure.
bool io_png_close_output(io_png_output *out, bool ok) {
  if (out->fp == stdout) return std::fflush(stdout) == 0 && ok;
  if (out->dirfd < 0) return std::fclose(out->fp) == 0 && ok;
  int err = 0;
  if (ok && (std::fflush(out->fp) != 0 || fsync(fileno(out->fp)) != 0)) {
    ok = false;
    err = errno;
  }
  if (std::fclose(out->fp) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && renameat(out->dirfd, out->tmp, out->dirfd, out->base) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlinkat(out->dirfd, out->tmp, 0);
  } else {
    // The rename itself made durable, where the folder could be opened
    // for reading; a failure here leaves a complete file either way.
    const int ignored = fsync(out->dirfd);
    (void)ignored;
  }
  io_png_release_partial(out->slot);
  close(out->dirfd);
  std::free(out->target);
  if (!ok && err != 0) errno = err;
  return ok;
}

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
      nx > PNG_UINT_31_MAX || ny > PNG_UINT_31_MAX || !io_png_mul(nx, nc, &row_bytes) ||
      !io_png_mul(row_bytes, ny, &bytes) || !io_png_mul(ny, sizeof(png_bytep), &table)) {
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

const char *io_png_info(void) { return io_png_tag; }

void io_png_remove_partial_files(void) {
  for (io_png_partial &p : io_png_partials)
    if (p.state.load() == 2) unlinkat(p.dirfd, p.name, 0);
}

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
