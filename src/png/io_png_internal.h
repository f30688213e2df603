// What the parts of io_png share: the error record of the calls that report
// to the caller, small helpers, the copy of a pipe that libpng reads from
// memory (stream_input.cpp) and outputs replaced whole or not at all
// (output_file.cpp). Internal to the module; not installed.
#ifndef SCALON_PNG_IO_PNG_INTERNAL_H
#define SCALON_PNG_IO_PNG_INTERNAL_H

#include "checked.h"
#include "png/fast_decode.h"
#include <png.h>

#include <scalon/status.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace io_png_detail {

// Number of signature bytes read before libpng takes over.
inline constexpr std::size_t io_png_sig_bytes = 4;

// A deflate stream cannot expand more than 1032-fold: its densest code is a
// 258-byte match written in two bits.
inline constexpr std::uint64_t io_png_max_inflate_ratio = 1032;

// "-" alone names a standard stream; "--", "-x" and the rest are paths.
inline bool io_png_is_std(const char *fname) {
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
inline void io_png_refuse(const io_png_quiet *q, scalon_status status, const char *why) {
  if (q == nullptr) return;
  q->error->status = status;
  // A text longer than the record is cut, as the record's contract says.
  if (std::snprintf(q->error->text, sizeof q->error->text, "could not %s \"%.160s\": %s", q->verb,
                    q->fname != nullptr ? q->fname : "(null)", why) < 0)
    q->error->text[0] = '\0';
}

// The reason of a failed system call, as the C library words errno.
inline void io_png_refuse_errno(const io_png_quiet *q, scalon_status status, int err) {
  if (q != nullptr) io_png_refuse(q, status, std::strerror(err));
}

// libpng's handlers of a call with an error record: an error's text goes
// into the record and ends libpng's work through the error return point,
// as libpng's own handler would after printing it; warnings (about
// ancillary chunks libpng skips, for instance) are dropped, since the call
// goes on. Nothing is written on standard error.
//
// libpng's one text that hides a limit is given the limit: its reader's
// chunk lengths (the IHDR fields are judged before libpng sees them, see
// io_png_limit_reason).
inline void io_png_quiet_error(png_structp png_ptr, png_const_charp message) {
  const io_png_quiet *const q = static_cast<const io_png_quiet *>(png_get_error_ptr(png_ptr));
  if (message != nullptr && std::strcmp(message, "PNG unsigned integer out of range") == 0)
    message = "a chunk length beyond PNG's limit of 2147483647 bytes";
  io_png_refuse(q, q->libpng, message != nullptr ? message : "undefined");
  png_longjmp(png_ptr, 1);
}
inline void io_png_quiet_warning(png_structp, png_const_charp) {}

inline std::uint32_t io_png_be32(const unsigned char *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// ---------------------------------------------------------------------------
// Input that cannot be examined by seeking (stream_input.cpp).

// The IHDR chunk's 13 data bytes and the bytes of stream after that chunk:
// what the height bound and the reader's limits are judged on.
struct io_png_header {
  unsigned char ihdr[13];
  std::uint64_t rest;
};
// The largest height worth allocating for the PNG file behind fp, in
// *max_rows (and the header it was judged on in *header, when not null): 1
// when a bound was found, 0 when the stream cannot be examined (libpng's
// own checks decide), -1 when it could not be put back.
int io_png_file_height_bound(FILE *fp, png_uint_32 *max_rows, io_png_header *header = nullptr);
// The same bound for the copy of a pipe (io_png_buffer_stream).
bool io_png_memory_height_bound(const unsigned char *buf, std::size_t len,
                                png_uint_32 *max_rows, io_png_header *header = nullptr);
// The reader's own text for a header beyond one of its limits (libpng's
// default handler says only "Invalid IHDR data" after a warning): a width
// or height beyond libpng's limits of 1000000, or a height beyond what the
// rest of the stream can fill (max_rows). False when the header is within
// them.
bool io_png_limit_reason(const io_png_header &header, png_uint_32 max_rows, char *why,
                         std::size_t n);
// True when fp can be examined by seeking (regular files, devices).
bool io_png_seekable(FILE *fp);
// A new unlinked temporary file in TMPDIR (when it names a folder that
// takes one, else /tmp), opened for reading and writing; the folder in
// *folder when not null. The null pointer with errno set when none can be
// made.
FILE *io_png_temporary_file(const char **folder);
// The copy of a pipe, read chunk by chunk (see stream_input.cpp): either a
// block from malloc of len bytes (buf, which the caller frees with free()),
// or, beyond a few MiB, an unlinked temporary file (file, which the caller
// closes with fclose()), positioned just after the signature bytes already
// consumed. A stream found unable to be a valid file is still copied, up
// to a little after the fault, so that libpng refuses it for the reason it
// gives for the same bytes in a file. False with errno ENOMEM when memory
// runs out, the temporary file's error (ENOSPC, EIO, ...) when it cannot
// take the copy (folder names its folder), EINVAL when the stream cannot
// be a PNG file of any length (why says so).
struct io_png_stream_copy {
  unsigned char *buf;
  std::size_t len;
  FILE *file;
  const char *why;
  const char *folder;
};
bool io_png_buffer_stream(FILE *fp, const unsigned char *sig, std::size_t sig_len,
                          io_png_stream_copy *out);
// The status and the reason (in why, n bytes) of a copy that failed with
// errno err: "out of memory", the copy's why, or for the temporary file
// "no space left on FOLDER while writing the stream's temporary copy".
scalon_status io_png_copy_failure(int err, const io_png_stream_copy &copy, char *why,
                                  std::size_t n);

// A block in memory that libpng reads through io_png_memory_read.
struct io_png_memory {
  unsigned char *buf;
  std::size_t len;
  std::size_t pos;
};
// libpng's read callback over an io_png_memory.
void io_png_memory_read(png_structp png_ptr, png_bytep out, png_size_t n);

// ---------------------------------------------------------------------------
// Outputs replaced whole or not at all (output_file.cpp).

// Longest temporary name: ".", up to 200 bytes of the file's own name, ".",
// 12 hexadecimal digits and the terminating NUL; within any system's limit
// of 255 bytes a name.
inline constexpr std::size_t io_png_tmp_name_max = 1 + 200 + 1 + 12 + 1;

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

// Opens the output of one write into *out: standard output, a name written
// directly, or a new temporary file beside the file it will replace. False,
// with errno set, when it cannot be opened (nothing is left behind).
bool io_png_open_output(const char *fname, io_png_output *out);
// Ends a write (see output_file.cpp): true when the output is complete.
bool io_png_close_output(io_png_output *out, bool ok);

// ---------------------------------------------------------------------------
// Threads of the reader's copies (its rows into planes, the grey
// conversion): the default count, but one under an address-space limit
// (ulimit -v). The reader runs first in a program, and the thread stacks
// its region leaves mapped would take the room that the smoothing's planes
// need after it; the copies are cheap enough on one thread.
int io_png_reader_threads();

// libpng's limits in force for the read structure, as the fast decoder
// takes them (it declines a file beyond them, for libpng to refuse it).
io_png_fast_limits io_png_fast_limits_of(png_structp png_ptr);

// ---------------------------------------------------------------------------
// The generic reader for the tests, benchmarks and fuzz targets: the samples
// of io_png_read_u8_with and of its float twin (error null: the plain
// readers, libpng's texts on standard error), the alpha channel dropped
// when strip_alpha is set; fast false reads the file with libpng alone,
// without the fast decoder (png/fast_decode.cpp), so that the two can be
// compared.
unsigned char *io_png_read_u8_using(const char *fname, std::size_t *nx, std::size_t *ny,
                                    std::size_t *nc, bool strip_alpha, scalon_error *error,
                                    bool fast);
float *io_png_read_f32_using(const char *fname, std::size_t *nx, std::size_t *ny,
                             std::size_t *nc, bool strip_alpha, scalon_error *error, bool fast);

// The reader of read_image_to_gray: the 8-bit planes of io_png_read_u8_with,
// or, where the fast decoder takes the file (fast true), the programs' grey
// plane of floats in [0, 1] straight from its rows (*luma true, *nc 1).
void *io_png_read_levels_or_luma(const char *fname, std::size_t *nx, std::size_t *ny,
                                 std::size_t *nc, scalon_error *error, bool fast, bool *luma);
// read_image_to_gray_with (lib_io_scalon.cpp) with fast false: the grey
// plane from libpng's planes alone, for the tests.
float *read_image_to_gray_using(const char *fname, int *w, int *h, scalon_error *error,
                                bool fast);

// ---------------------------------------------------------------------------
// The writers on a chosen number of threads (0: the default count), for the
// tests and benchmarks: the file's bytes are the same for every count.
int io_png_write_u8_threads(const char *fname, const unsigned char *data, std::size_t nx,
                            std::size_t ny, unsigned char nc, int threads);
int io_png_write_f32_threads(const char *fname, const float *data, std::size_t nx,
                             std::size_t ny, unsigned char nc, int threads);
// The same with the level and the bound on pieces a round of
// png/encode.h (io_png_encoding; the level is assumed valid).
struct io_png_encoding;
int io_png_write_u8_encoded(const char *fname, const unsigned char *data, std::size_t nx,
                            std::size_t ny, unsigned char nc, int threads,
                            const io_png_encoding &e);

}  // namespace io_png_detail

#endif
