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

// The copy of a pipe: in memory up to io_png_copy_in_memory bytes, then in
// an unlinked temporary file (in TMPDIR, or the system's folder for them),
// so that holding it costs a fixed amount of memory whatever its length.
// Where no temporary file can be made, the copy stays in memory.
const std::size_t io_png_copy_in_memory = std::size_t{4} << 20;

struct io_png_sink {
  unsigned char *buf = nullptr;
  std::size_t len = 0, cap = 0;
  FILE *file = nullptr;
  std::uint64_t size = 0;  // bytes held, in memory or in the file
  bool no_memory = false;
  bool failed = false;      // the temporary file could not be written
};

FILE *io_png_temporary_file() {
  const char *dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') {
    const int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      FILE *const f = fdopen(fd, "w+b");
      if (f != nullptr) return f;
      close(fd);
    }
  }
  return std::tmpfile();
}

// Appends n bytes; false when memory ran out or the file could not take them.
bool io_png_sink_write(io_png_sink *s, const unsigned char *p, std::size_t n) {
  if (s->file == nullptr && s->len + n > io_png_copy_in_memory) {
    FILE *const f = io_png_temporary_file();
    if (f != nullptr) {
      if (std::fwrite(s->buf, 1, s->len, f) != s->len) {
        std::fclose(f);
        s->failed = true;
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
      s->failed = true;
      return false;
    }
  } else {
    if (s->len + n > s->cap) {
      std::size_t grown = s->cap < 4096 ? 4096 : s->cap;
      while (grown < s->len + n) {
        if (grown > SIZE_MAX / 2) {
          s->no_memory = true;
          return false;
        }
        grown *= 2;
      }
      unsigned char *const q = static_cast<unsigned char *>(std::realloc(s->buf, grown));
      if (q == nullptr) {
        s->no_memory = true;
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
void io_png_sink_truncate(io_png_sink *s, std::uint64_t size) {
  if (s->file != nullptr) {
    if (std::fflush(s->file) != 0 || ftruncate(fileno(s->file), static_cast<off_t>(size)) != 0 ||
        fseeko(s->file, static_cast<off_t>(size), SEEK_SET) != 0)
      s->failed = true;
  } else {
    s->len = static_cast<std::size_t>(size);
  }
  s->size = size;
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
  bool done = false;  // the stream ended, or zlib refused data beyond the image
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
    if (complete && c->decoded - c->expected > io_png_extra_decoded) return false;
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
// before it finds that the data is not there. Every chunk is checked as it
// arrives, with the checks libpng makes of a file, in pieces of 64 KiB,
// and the copy stops at the first chunk that cannot be part of a valid
// file: a first chunk that is not a valid IHDR (sizes within libpng's
// limits), a chunk header whose type is not four ASCII letters or whose
// length exceeds 2^31 - 1, a critical chunk with a wrong CRC or one libpng
// does not know, a second IHDR, IDAT data that zlib refuses before the
// image's filtered bytes are complete. It also stops, handing
// libpng what it has, beyond the budget of the image
// (io_png_stream_budget). Ancillary chunks (tRNS apart, which the reader
// uses) are read through and not copied: nothing reads them. So junk is
// refused after the first chunk it spoils, at the cost of that chunk, and
// a valid stream costs the memory the same bytes as a file would, plus a
// few MiB. Nothing after IEND is read.
//
// sig holds the signature bytes already consumed; the copy starts with
// them. Returns true and the copy in *out; false with errno ENOMEM when
// memory runs out (or the temporary file cannot take the copy: EIO), or
// EINVAL when the stream cannot be a valid PNG file.
bool io_png_buffer_stream(FILE *fp, const unsigned char *sig, std::size_t sig_len,
                          io_png_stream_copy *out) {
  io_png_sink sink;
  std::uint64_t budget = UINT64_MAX, consumed = 8;
  io_png_idat_check idat;
  bool invalid = false, ended = false;
  unsigned char piece[65536];
  // The rest of the signature, then whole chunks: length, type, data, CRC.
  const std::size_t rest = std::fread(piece, 1, 8 - sig_len, fp);
  bool ok = io_png_sink_write(&sink, sig, sig_len) && io_png_sink_write(&sink, piece, rest);
  ended = rest != 8 - sig_len;
  bool first = true, idat_seen = false;
  unsigned char ihdr_data[13];
  while (ok && !ended) {
    unsigned char head[8];
    const std::size_t got_head = std::fread(head, 1, 8, fp);
    if (got_head != 8) {
      ok = io_png_sink_write(&sink, head, got_head);
      break;
    }
    const std::uint32_t length = io_png_be32(head);
    const unsigned char *const type = head + 4;
    invalid = length > PNG_UINT_31_MAX || !io_png_is_letter(type[0]) ||
              !io_png_is_letter(type[1]) || !io_png_is_letter(type[2]) ||
              !io_png_is_letter(type[3]);
    const bool ihdr = std::memcmp(type, "IHDR", 4) == 0;
    const bool is_idat = std::memcmp(type, "IDAT", 4) == 0;
    const bool critical = (type[0] & 0x20) == 0;
    invalid = invalid || first != ihdr || (ihdr && length != 13) ||
              (critical && !ihdr && !is_idat && std::memcmp(type, "PLTE", 4) != 0 &&
               std::memcmp(type, "IEND", 4) != 0);
    consumed += std::uint64_t{length} + 12;
    if (invalid || consumed > budget) break;
    const bool kept = critical || std::memcmp(type, "tRNS", 4) == 0;
    const std::uint64_t chunk_start = sink.size;
    if (kept) ok = io_png_sink_write(&sink, head, 8);
    if (!kept && idat_seen) {
      // A chunk after image data ends the run of IDAT chunks for libpng,
      // which then finds the image data short, as it would in the file: an
      // empty chunk of a private type that libpng skips stands in for it.
      static const unsigned char stand_in[12] = {0, 0, 0, 0, 's', 'c', 'A', 'l',
                                                 0, 0, 0, 0};
      unsigned char c[12];
      std::memcpy(c, stand_in, sizeof c);
      const uLong crc_of_type = crc32(0, c + 4, 4);
      c[8] = static_cast<unsigned char>(crc_of_type >> 24);
      c[9] = static_cast<unsigned char>(crc_of_type >> 16);
      c[10] = static_cast<unsigned char>(crc_of_type >> 8);
      c[11] = static_cast<unsigned char>(crc_of_type);
      ok = io_png_sink_write(&sink, c, sizeof c);
    }
    if (is_idat) idat_seen = true;
    uLong crc = crc32(0, type, 4);
    bool no_memory = false;
    for (std::uint32_t left = length; ok && left > 0;) {
      const std::size_t want = left < sizeof piece ? left : sizeof piece;
      const std::size_t got = std::fread(piece, 1, want, fp);
      if (kept) ok = io_png_sink_write(&sink, piece, got);
      if (got < want) {
        ended = true;
        break;
      }
      crc = crc32(crc, piece, static_cast<uInt>(got));
      if (first) std::memcpy(ihdr_data + (13 - left), piece, got);
      if (is_idat && !io_png_idat_feed(&idat, piece, got, &no_memory)) {
        invalid = !no_memory;
        sink.no_memory = sink.no_memory || no_memory;
        ok = false;
      }
      left -= static_cast<std::uint32_t>(got);
    }
    if (!ok || ended) break;
    unsigned char stored[4];
    const std::size_t got_crc = std::fread(stored, 1, 4, fp);
    if (kept) ok = io_png_sink_write(&sink, stored, got_crc);
    if (!ok || got_crc != 4) break;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    const bool crc_ok = true;  // as the reader ignores checksums there
#else
    const bool crc_ok = crc == io_png_be32(stored);
#endif
    if (!crc_ok) {
      // libpng refuses a critical chunk with a wrong CRC; it drops an
      // ancillary one, and so does the copy.
      invalid = critical;
      if (invalid) break;
      if (kept) io_png_sink_truncate(&sink, chunk_start);
      continue;
    }
    if (first) {
      const unsigned channels = io_png_valid_ihdr(ihdr_data);
      if (channels == 0) {
        invalid = true;
        break;
      }
      budget = io_png_stream_budget(ihdr_data);
      idat.expected = io_png_filtered_bytes(ihdr_data, channels);
    }
    first = false;
    if (std::memcmp(type, "IEND", 4) == 0) break;
  }
  if (idat.started) inflateEnd(&idat.z);
  if (sink.file != nullptr && !invalid && !sink.no_memory && !sink.failed &&
      (std::fflush(sink.file) != 0 ||
       fseeko(sink.file, static_cast<off_t>(sig_len), SEEK_SET) != 0))
    sink.failed = true;
  if (invalid || sink.no_memory || sink.failed) {
    std::free(sink.buf);
    if (sink.file != nullptr) std::fclose(sink.file);
    errno = invalid ? EINVAL : sink.no_memory ? ENOMEM : EIO;
    return false;
  }
  out->buf = sink.buf;
  out->len = sink.len;
  out->file = sink.file;
  return true;
}

}  // namespace io_png_detail
