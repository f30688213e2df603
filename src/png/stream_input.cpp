// The copy of a PNG stream that cannot be examined by seeking (a pipe), read
// chunk by chunk into memory with a bound on what it may hold, and the bound
// on the height of the image worth allocating that both files and such
// copies are checked against before libpng allocates the rows.
#include "png/io_png_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace io_png_detail {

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
int io_png_file_height_bound(FILE *fp, png_uint_32 *max_rows, io_png_header *header) {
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
  if (header != nullptr) {
    std::memcpy(header->ihdr, h + 12, 13);
    header->rest = size - header_end;
  }
  return io_png_height_bound(h + 12, size - header_end, max_rows) ? 1 : 0;
}

// The height bound for the copy of a pipe (io_png_buffer_stream).
bool io_png_memory_height_bound(const unsigned char *buf, std::size_t len,
                                png_uint_32 *max_rows, io_png_header *header) {
  if (len < io_png_header_end || io_png_be32(buf + 8) != 13 ||
      std::memcmp(buf + 12, "IHDR", 4) != 0)
    return false;
  if (header != nullptr) {
    std::memcpy(header->ihdr, buf + 16, 13);
    header->rest = len - io_png_header_end;
  }
  return io_png_height_bound(buf + 16, len - io_png_header_end, max_rows);
}

bool io_png_limit_reason(const io_png_header &header, png_uint_32 max_rows, char *why,
                         std::size_t n) {
  const std::uint32_t width = io_png_be32(header.ihdr), height = io_png_be32(header.ihdr + 4);
  if (width > PNG_USER_WIDTH_MAX) {
    std::snprintf(why, n, "image width %lu is beyond the reader's limit of %lu columns",
                  static_cast<unsigned long>(width), static_cast<unsigned long>(PNG_USER_WIDTH_MAX));
    return true;
  }
  if (height > PNG_USER_HEIGHT_MAX) {
    std::snprintf(why, n, "image height %lu is beyond the reader's limit of %lu rows",
                  static_cast<unsigned long>(height), static_cast<unsigned long>(PNG_USER_HEIGHT_MAX));
    return true;
  }
  if (width > 0 && height > max_rows) {
    std::snprintf(why, n,
                  "image height %lu is more than its %llu bytes of data can fill (at most %lu "
                  "rows of %lu pixels)",
                  static_cast<unsigned long>(height), static_cast<unsigned long long>(header.rest),
                  static_cast<unsigned long>(max_rows), static_cast<unsigned long>(width));
    return true;
  }
  return false;
}

// True when the stream can be examined by seeking (regular files, also as
// standard input, and devices); false for pipes, FIFOs, sockets and
// terminals.
bool io_png_seekable(FILE *fp) {
  return std::ftell(fp) >= 0 && std::fseek(fp, 0, SEEK_CUR) == 0;
}

// The copy of a pipe: in memory up to io_png_copy_in_memory bytes, then in
// an unlinked temporary file (io_png_temporary_file), so that holding it
// costs a fixed amount of memory whatever its length. Where no temporary
// file can be made, the copy stays in memory.
const std::size_t io_png_copy_in_memory = std::size_t{4} << 20;

struct io_png_sink {
  unsigned char *buf = nullptr;
  std::size_t len = 0, cap = 0;
  FILE *file = nullptr;
  const char *folder = nullptr;  // where the temporary file is
  std::uint64_t size = 0;        // bytes held, in memory or in the file
  int err = 0;                   // ENOMEM, or why the temporary file failed
};

// The folder of temporary files: TMPDIR when it names one, else /tmp.
const char *io_png_temporary_folder() {
  const char *dir = std::getenv("TMPDIR");
  struct stat st;
  if (dir != nullptr && *dir != '\0' && stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  return "/tmp";
}

// A new unlinked file in dir: an unnamed one where the file system makes
// them, else a named one, unlinked at once. -1 when neither can be made.
int io_png_temporary_in(const char *dir) {
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  char name[4096];
  if (std::snprintf(name, sizeof name, "%s/.scalon-copy-XXXXXX", dir) >=
      static_cast<int>(sizeof name))
    return -1;
  fd = mkostemp(name, O_CLOEXEC);
  if (fd >= 0) unlink(name);
  return fd;
}

FILE *io_png_temporary_file(const char **folder) {
  // TMPDIR first; where it takes no file (read-only, no such folder), the
  // system's folder, as other programs do.
  const char *dir = io_png_temporary_folder();
  int fd = io_png_temporary_in(dir);
  if (fd < 0 && std::strcmp(dir, "/tmp") != 0) {
    dir = "/tmp";
    fd = io_png_temporary_in(dir);
  }
  if (folder != nullptr) *folder = dir;
  if (fd < 0) return nullptr;
  FILE *const f = fdopen(fd, "w+b");
  if (f == nullptr) close(fd);
  return f;
}

// Appends n bytes; false when memory ran out or the file could not take
// them (s->err says which).
bool io_png_sink_write(io_png_sink *s, const unsigned char *p, std::size_t n) {
  if (n == 0) return true;
  if (s->file == nullptr && s->len + n > io_png_copy_in_memory) {
    FILE *const f = io_png_temporary_file(&s->folder);
    if (f != nullptr) {
      if (std::fwrite(s->buf, 1, s->len, f) != s->len) {
        s->err = errno != 0 ? errno : EIO;
        std::fclose(f);
        return false;
      }
      std::free(s->buf);
      s->buf = nullptr;
      s->len = s->cap = 0;
      s->file = f;
    }
  }
  if (s->file != nullptr) {
    if (std::fwrite(p, 1, n, s->file) != n) {
      s->err = errno != 0 ? errno : EIO;
      return false;
    }
  } else {
    if (s->len + n > s->cap) {
      std::size_t grown = s->cap < 4096 ? 4096 : s->cap;
      while (grown < s->len + n) {
        if (!scalon_checked_mul(grown, 2, &grown)) {
          s->err = ENOMEM;
          return false;
        }
      }
      unsigned char *const q = static_cast<unsigned char *>(std::realloc(s->buf, grown));
      if (q == nullptr) {
        s->err = ENOMEM;
        return false;
      }
      s->buf = q;
      s->cap = grown;
    }
    std::memcpy(s->buf + s->len, p, n);
    s->len += n;
  }
  s->size += n;
  return true;
}

// Drops what was appended after the first `size` bytes.
bool io_png_sink_truncate(io_png_sink *s, std::uint64_t size) {
  if (s->file != nullptr) {
    if (std::fflush(s->file) != 0 || ftruncate(fileno(s->file), static_cast<off_t>(size)) != 0 ||
        fseeko(s->file, static_cast<off_t>(size), SEEK_SET) != 0) {
      s->err = errno != 0 ? errno : EIO;
      return false;
    }
  } else {
    s->len = static_cast<std::size_t>(size);
  }
  s->size = size;
  return true;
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

// libpng's read callback over an io_png_memory; a read past its end fails
// the way libpng's own reader of a stream fails at the end of the file.
void io_png_memory_read(png_structp png_ptr, png_bytep out, png_size_t n) {
  io_png_memory *const m = static_cast<io_png_memory *>(png_get_io_ptr(png_ptr));
  if (n > m->len - m->pos) png_error(png_ptr, "Read Error");
  std::memcpy(out, m->buf + m->pos, n);
  m->pos += n;
}

// Bytes of filtered image data (a filter byte before every row of every
// Adam7 pass) that the image of the IHDR chunk at ihdr holds: the exact
// length of the decompressed IDAT stream of a valid file.
std::uint64_t io_png_filtered_bytes(const unsigned char *ihdr, unsigned channels) {
  const std::uint64_t width = io_png_be32(ihdr);
  const std::uint64_t height = io_png_be32(ihdr + 4);
  const std::uint64_t bits = std::uint64_t{ihdr[8]} * channels;
  auto rows = [&](std::uint64_t w, std::uint64_t h) {
    return w == 0 || h == 0 ? 0 : h * (1 + (w * bits + 7) / 8);
  };
  if (ihdr[12] == 0) return rows(width, height);
  // Adam7: column and row starts and steps of the seven passes.
  const unsigned x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
  const unsigned y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  std::uint64_t total = 0;
  for (int p = 0; p < 7; ++p)
    total += rows((width + dx[p] - 1 - x0[p]) / dx[p], (height + dy[p] - 1 - y0[p]) / dy[p]);
  return total;
}

// The channel count of a valid IHDR chunk (its 13 data bytes at ihdr), or 0
// when libpng would refuse it: sizes of 0, beyond 2^31 - 1 or libpng's
// limits, a bit depth the colour type does not have, or methods other than
// PNG's only ones.
unsigned io_png_valid_ihdr(const unsigned char *ihdr) {
  const std::uint32_t width = io_png_be32(ihdr), height = io_png_be32(ihdr + 4);
  if (width == 0 || height == 0 || width > PNG_USER_WIDTH_MAX || height > PNG_USER_HEIGHT_MAX)
    return 0;
  if (ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] > 1) return 0;
  const unsigned depth = ihdr[8];
  const bool low = depth == 1 || depth == 2 || depth == 4;
  switch (ihdr[9]) {
    case PNG_COLOR_TYPE_GRAY: return low || depth == 8 || depth == 16 ? 1 : 0;
    case PNG_COLOR_TYPE_PALETTE: return low || depth == 8 ? 1 : 0;
    case PNG_COLOR_TYPE_RGB: return depth == 8 || depth == 16 ? 3 : 0;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return depth == 8 || depth == 16 ? 2 : 0;
    case PNG_COLOR_TYPE_RGB_ALPHA: return depth == 8 || depth == 16 ? 4 : 0;
    default: return 0;
  }
}

// The image data of a pipe, checked as it arrives: up to the last of the
// image's filtered bytes, the IDAT chunks' concatenation must be a zlib
// stream that zlib accepts, as libpng requires. Data beyond the image's
// bytes only earns a warning from libpng, which decodes it all the same;
// it is accepted while it decodes to at most io_png_extra_decoded bytes
// (more than any file of the fuzzers' size can hold, far less than the
// gigabytes of work a few MiB of junk can decode to). Decoded bytes are
// counted and dropped.
const std::uint64_t io_png_extra_decoded = std::uint64_t{16} << 20;

struct io_png_idat_check {
  z_stream z;
  bool started = false;
  bool done = false;    // the stream ended, or zlib refused data beyond the image
  bool beyond = false;  // decoded more than io_png_extra_decoded beyond the image
  std::uint64_t expected = 0;
  std::uint64_t decoded = 0;
};

// Feeds n bytes of IDAT data; false when zlib refuses them before the
// image's bytes are complete, or when they decode to more than
// io_png_extra_decoded bytes beyond the image. *no_memory tells a shortage
// of zlib's state.
bool io_png_idat_feed(io_png_idat_check *c, const unsigned char *p, std::size_t n,
                      bool *no_memory) {
  if (n == 0 || c->done) return true;
  if (!c->started) {
    std::memset(&c->z, 0, sizeof c->z);
    const int r = inflateInit(&c->z);
    if (r != Z_OK) {
      *no_memory = r == Z_MEM_ERROR;
      return false;
    }
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    inflateValidate(&c->z, 0);  // as the reader ignores the checksum there
#endif
    c->started = true;
  }
  unsigned char sink[16384];
  c->z.next_in = const_cast<unsigned char *>(p);
  c->z.avail_in = static_cast<uInt>(n);
  while (c->z.avail_in > 0 && !c->done) {
    c->z.next_out = sink;
    c->z.avail_out = sizeof sink;
    const int r = inflate(&c->z, Z_NO_FLUSH);
    c->decoded += sizeof sink - c->z.avail_out;
    const bool complete = c->decoded >= c->expected;
    if (r == Z_STREAM_END) c->done = true;
    if (complete && c->decoded - c->expected > io_png_extra_decoded) {
      c->beyond = true;
      return false;
    }
    if (r == Z_MEM_ERROR) *no_memory = true;
    if (r != Z_OK && r != Z_BUF_ERROR && r != Z_STREAM_END) {
      if (!complete || *no_memory) return false;
      c->done = true;  // libpng warns and goes on
    }
  }
  return true;
}

// A stream that cannot be examined by seeking (a pipe, a FIFO) is read chunk
// by chunk up to the end of its IEND chunk into a copy (io_png_sink: in
// memory up to 4 MiB, then in an unlinked temporary file), so that the
// height bound of a file applies to it as well: otherwise a header
// claiming, say, 100000 x 100000 pixels would make libpng allocate its rows
// before it finds that the data is not there.
//
// Every chunk is checked as it arrives, with the checks libpng makes of a
// file, in pieces of 64 KiB: a first chunk that is a valid IHDR (sizes
// within libpng's limits), chunk headers whose type is four ASCII letters
// and whose length is at most 2^31 - 1, critical chunks libpng knows, with
// their CRC, no second IHDR, IDAT data that zlib accepts up to the image's
// last filtered byte. At the first fault the copy takes up to 64 KiB more
// as it comes (the tail) and ends there: libpng then meets the fault in
// the copy where it would meet it in a file of the same bytes, and gives
// the same reason, while junk after a plausible header costs at most the
// chunk it spoils. Two things no file can show are refused here instead:
// a stream that goes on beyond the budget of its image
// (io_png_stream_budget), and image data that decodes to far more than the
// image (io_png_extra_decoded). Ancillary chunks (tRNS apart, which the
// reader uses) are read through and not copied: nothing reads them. So a
// valid stream costs the memory the same bytes as a file would, plus a few
// MiB. Nothing after IEND is read.
namespace {

const std::size_t io_png_tail_bytes = 65536 + 12;

// Where the copy is: each state reads what it names and says which comes
// next.
enum class io_png_copy_state {
  chunk_header,  // length and type of the next chunk
  chunk_data,    // the chunk's data, a piece at a time
  chunk_crc,     // its CRC, then the checks of the whole chunk
  tail,          // the stream cannot be valid: a little more for libpng to judge
  done,          // complete: IEND, the end of the input, or the tail copied
  refused,       // no file of this image goes on like this: refused with `why`
  failed,        // memory or the temporary file failed (sink.err)
};

struct io_png_copier {
  FILE *fp = nullptr;
  io_png_sink sink;
  io_png_idat_check idat;
  std::uint64_t budget = UINT64_MAX;  // bytes of stream the image can need
  std::uint64_t consumed = 8;         // bytes of stream so far, signature included
  bool ihdr_seen = false, idat_seen = false;
  unsigned char ihdr[13] = {};
  const char *why = nullptr;
  // The chunk being read.
  unsigned char head[8] = {};
  std::uint32_t left = 0;  // data bytes still to read
  bool critical = false, kept = false, is_idat = false;
  uLong crc = 0;
  std::uint64_t chunk_start = 0;  // where it begins in the copy
  unsigned char piece[65536];
};

io_png_copy_state io_png_copy_bytes(io_png_copier *c, const unsigned char *p, std::size_t n,
                                    io_png_copy_state next) {
  return io_png_sink_write(&c->sink, p, n) ? next : io_png_copy_state::failed;
}

// An empty chunk of a private type, which libpng skips: it stands in for an
// ancillary chunk after image data, which is not copied but ends the run of
// IDAT chunks for libpng, which then finds the image data short, as it
// would in the file.
bool io_png_copy_stand_in(io_png_copier *c) {
  unsigned char chunk[12] = {0, 0, 0, 0, 's', 'c', 'A', 'l', 0, 0, 0, 0};
  const uLong crc = crc32(0, chunk + 4, 4);
  for (int i = 0; i < 4; ++i) chunk[8 + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
  return io_png_sink_write(&c->sink, chunk, sizeof chunk);
}

io_png_copy_state io_png_copy_header(io_png_copier *c) {
  const std::size_t got = std::fread(c->head, 1, 8, c->fp);
  if (got != 8) return io_png_copy_bytes(c, c->head, got, io_png_copy_state::done);
  const std::uint32_t length = io_png_be32(c->head);
  const unsigned char *const type = c->head + 4;
  const bool is_ihdr = std::memcmp(type, "IHDR", 4) == 0;
  c->is_idat = std::memcmp(type, "IDAT", 4) == 0;
  c->critical = (type[0] & 0x20) == 0;
  const bool known = is_ihdr || c->is_idat || std::memcmp(type, "PLTE", 4) == 0 ||
                     std::memcmp(type, "IEND", 4) == 0;
  const bool letters = io_png_is_letter(type[0]) && io_png_is_letter(type[1]) &&
                       io_png_is_letter(type[2]) && io_png_is_letter(type[3]);
  if (length > PNG_UINT_31_MAX || !letters || c->ihdr_seen == is_ihdr ||
      (is_ihdr && length != 13) || (c->critical && !known))
    return io_png_copy_bytes(c, c->head, 8, io_png_copy_state::tail);
  c->consumed += std::uint64_t{length} + 12;
  if (c->consumed > c->budget) {
    c->why = "the stream goes on beyond any PNG file of its image";
    return io_png_copy_state::refused;
  }
  c->kept = c->critical || std::memcmp(type, "tRNS", 4) == 0;
  c->chunk_start = c->sink.size;
  if (c->kept && !io_png_sink_write(&c->sink, c->head, 8)) return io_png_copy_state::failed;
  if (!c->kept && c->idat_seen && !io_png_copy_stand_in(c)) return io_png_copy_state::failed;
  if (c->is_idat) c->idat_seen = true;
  c->crc = crc32(0, type, 4);
  c->left = length;
  return length > 0 ? io_png_copy_state::chunk_data : io_png_copy_state::chunk_crc;
}

io_png_copy_state io_png_copy_data(io_png_copier *c) {
  const std::size_t want = c->left < sizeof c->piece ? c->left : sizeof c->piece;
  const std::size_t got = std::fread(c->piece, 1, want, c->fp);
  if (c->kept && !io_png_sink_write(&c->sink, c->piece, got)) return io_png_copy_state::failed;
  if (got < want) return io_png_copy_state::done;  // short, as the file would be
  c->crc = crc32(c->crc, c->piece, static_cast<uInt>(got));
  if (!c->ihdr_seen) std::memcpy(c->ihdr + (13 - c->left), c->piece, got);
  c->left -= static_cast<std::uint32_t>(got);
  if (c->is_idat) {
    bool no_memory = false;
    if (!io_png_idat_feed(&c->idat, c->piece, got, &no_memory)) {
      if (no_memory) {
        c->sink.err = ENOMEM;
        return io_png_copy_state::failed;
      }
      if (c->idat.beyond) {
        c->why = "its image data decode to far more than the image";
        return io_png_copy_state::refused;
      }
      return io_png_copy_state::tail;
    }
  }
  return c->left > 0 ? io_png_copy_state::chunk_data : io_png_copy_state::chunk_crc;
}

io_png_copy_state io_png_copy_crc(io_png_copier *c) {
  unsigned char stored[4];
  const std::size_t got = std::fread(stored, 1, 4, c->fp);
  if (c->kept && !io_png_sink_write(&c->sink, stored, got)) return io_png_copy_state::failed;
  if (got != 4) return io_png_copy_state::done;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  const bool crc_ok = true;  // as the reader ignores checksums there
#else
  const bool crc_ok = c->crc == io_png_be32(stored);
#endif
  if (!crc_ok) {
    // libpng refuses a critical chunk with a wrong CRC; it drops an
    // ancillary one, and so does the copy.
    if (c->critical) return io_png_copy_state::tail;
    if (c->kept && !io_png_sink_truncate(&c->sink, c->chunk_start))
      return io_png_copy_state::failed;
    return io_png_copy_state::chunk_header;
  }
  if (!c->ihdr_seen) {
    const unsigned channels = io_png_valid_ihdr(c->ihdr);
    if (channels == 0) return io_png_copy_state::tail;
    c->ihdr_seen = true;
    c->budget = io_png_stream_budget(c->ihdr);
    c->idat.expected = io_png_filtered_bytes(c->ihdr, channels);
  }
  return std::memcmp(c->head + 4, "IEND", 4) == 0 ? io_png_copy_state::done
                                                  : io_png_copy_state::chunk_header;
}

io_png_copy_state io_png_copy_tail(io_png_copier *c) {
  for (std::size_t left = io_png_tail_bytes; left > 0;) {
    const std::size_t want = left < sizeof c->piece ? left : sizeof c->piece;
    const std::size_t got = std::fread(c->piece, 1, want, c->fp);
    if (!io_png_sink_write(&c->sink, c->piece, got)) return io_png_copy_state::failed;
    if (got < want) break;
    left -= got;
  }
  return io_png_copy_state::done;
}

}  // namespace

// sig holds the signature bytes already consumed; the copy starts with
// them. Returns true and the copy in *out (for libpng to decode, or to
// refuse where it would refuse the file); false with errno ENOMEM when
// memory runs out, the temporary file's error (ENOSPC, EIO, ...) when it
// cannot take the copy, out->folder naming its folder, or EINVAL and the
// reason in out->why when the stream cannot be a PNG file.
bool io_png_buffer_stream(FILE *fp, const unsigned char *sig, std::size_t sig_len,
                          io_png_stream_copy *out) {
  io_png_copier c;
  c.fp = fp;
  // The rest of the signature, then whole chunks.
  using state = io_png_copy_state;
  state s = io_png_copy_bytes(&c, sig, sig_len, state::chunk_header);
  if (s != state::failed) {
    const std::size_t rest = std::fread(c.piece, 1, 8 - sig_len, fp);
    s = io_png_copy_bytes(&c, c.piece, rest, rest == 8 - sig_len ? s : state::done);
  }
  while (s != state::done && s != state::refused && s != state::failed) {
    switch (s) {
      case state::chunk_header: s = io_png_copy_header(&c); break;
      case state::chunk_data: s = io_png_copy_data(&c); break;
      case state::chunk_crc: s = io_png_copy_crc(&c); break;
      case state::tail: s = io_png_copy_tail(&c); break;
      default: break;
    }
  }
  if (c.idat.started) inflateEnd(&c.idat.z);
  io_png_sink &sink = c.sink;
  if (s == state::done && sink.file != nullptr &&
      (std::fflush(sink.file) != 0 ||
       fseeko(sink.file, static_cast<off_t>(sig_len), SEEK_SET) != 0)) {
    sink.err = errno != 0 ? errno : EIO;
    s = state::failed;
  }
  out->why = c.why;
  out->folder = sink.folder;
  if (s != state::done) {
    std::free(sink.buf);
    if (sink.file != nullptr) std::fclose(sink.file);
    errno = s == state::refused ? EINVAL : sink.err != 0 ? sink.err : EIO;
    return false;
  }
  out->buf = sink.buf;
  out->len = sink.len;
  out->file = sink.file;
  return true;
}

scalon_status io_png_copy_failure(int err, const io_png_stream_copy &copy, char *why,
                                  std::size_t n) {
  if (err == ENOMEM) {
    std::snprintf(why, n, "out of memory");
    return scalon_no_memory;
  }
  if (err == EINVAL) {
    std::snprintf(why, n, "%s", copy.why != nullptr ? copy.why : "not a valid PNG stream");
    return scalon_not_png;
  }
  const char *const folder = copy.folder != nullptr ? copy.folder : "the temporary folder";
  if (err == ENOSPC)
    std::snprintf(why, n, "no space left on %.100s while writing the stream's temporary copy",
                  folder);
  else if (err == EDQUOT)
    std::snprintf(why, n, "disk quota exceeded on %.100s while writing the stream's temporary copy",
                  folder);
  else
    std::snprintf(why, n, "%s while writing the stream's temporary copy in %.100s",
                  std::strerror(err), folder);
  return scalon_cannot_read;
}

}  // namespace io_png_detail
