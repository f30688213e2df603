// PNG file access on top of libpng.
//
// Images are planar sample arrays: nc planes of nx*ny samples, channel after
// channel; the sample of channel c at column x, row y is at index
// c*nx*ny + y*nx + x. Channel counts 1 to 4 mean grey; grey and alpha; red,
// green, blue; red, green, blue, alpha. Samples are u8 (unsigned char) or f32
// (float holding the level 0..255).
//
// Reading: PNG files of any colour type and bit depth are reduced to 8-bit
// samples: 16-bit samples are reduced to 8 bits, 1/2/4-bit samples are
// unpacked to one byte each without stretching (0..1, 0..3, 0..15), palette
// images give one channel of palette indices, no gamma correction is
// applied. A reader stores the sizes when it succeeds, and when the file
// was decoded but its sample array cannot be allocated; on any other
// failure it leaves every size untouched. On failure it returns the null
// pointer and sets errno to ENOMEM when memory ran out, to the error of fopen when the file cannot be
// opened, and to another value (EINVAL) when the file is not a PNG image
// that can be read.
//
// Damaged or hostile headers: before decoding, the reader compares the
// image height claimed by the IHDR chunk with the bytes left in the file.
// libpng allocates every decoded row (width*channels bytes, one a sample)
// before decoding, and the image data cannot expand more than 1032-fold
// (the densest deflate code), so the height is capped at 1032 times the
// bytes left divided by the larger of the packed and the unpacked row:
// libpng refuses a header claiming more rows before it allocates them, and
// no file makes the reader allocate more than about 1032 times its size.
// A file whose data is not there is refused at once; a valid file is
// refused only when it has 1, 2 or 4-bit samples compressed better than
// 1032:1 counted in unpacked samples (129:1 for 1-bit). This applies to
// regular files (also as standard input) and to pipes and FIFOs, which are
// first copied chunk by chunk up to the end of the IEND chunk (nothing
// after it is consumed), in memory up to 4 MiB and beyond that into an
// unlinked temporary file (in TMPDIR, else the system's folder for them;
// in memory where none can be made), each chunk checked as it arrives: the
// IHDR chunk must be valid and within libpng's limits (1000000 columns and
// rows), every critical chunk's CRC must match, and the IDAT data must be
// a zlib stream that zlib accepts up to the image's last filtered byte. The
// copy stops at the first chunk that cannot be part of a valid file, which
// is then refused as not a PNG file (EINVAL), at the cost of that chunk;
// ancillary chunks (tRNS apart) are read through and not kept, and the copy
// also stops at twice the image's filtered rows plus 16 MiB. A pipe thus
// costs the memory that the same bytes in a file cost, plus a few MiB.
// Devices
// keep only libpng's built-in limits, which apply to writing as well.
//
// Writing: 8-bit PNG, Adam7-interlaced, colour type by channel count, no
// ancillary chunks. f32 samples are quantised to floor(x + 0.5) clamped to
// 0..255 (NaN gives 0). The rows are filtered as libpng's adaptive filter
// chooses and deflated at libpng's level 6 on all cores, in pieces of a
// fixed size: the file's bytes depend only on the pixels, never on the
// thread count (see docs/png_writer.md). Writers return 0 on success and -1 on failure, with
// errno set; the caller's array is only read. A channel count above 4, or a
// size that PNG or size_t cannot hold, fails before anything is opened.
//
// What the name is, after its symbolic links are followed, decides how it
// is written, never its spelling: a regular file, or a name that does not
// exist yet, is replaced whole or not at all: the image is written to a
// new temporary file ".NAME.XXXXXXXXXXXX" in the same folder (created
// exclusively, with the mode of the file it replaces, or 0666 less the
// umask for a new name), given the replaced file's owner where the user may
// give it (root may), its mode and its extended attributes (ACLs, labels,
// user attributes) where the user may set them, flushed to the disk
// (fsync), closed and renamed over the name, each step checked. On any
// failure the temporary file is removed and the name keeps what it held;
// two writers of one name leave one complete image. A hard link to the old
// file keeps the old bytes. Replacing needs the right to write the file;
// where its folder refuses the temporary file (a read-only folder) or the
// rename (another user's file in a sticky folder), a writable file is
// written in place instead, as fopen("wb") would, and a failed write there
// leaves it damaged. A FIFO, a device, a socket, a terminal and a link to
// an open descriptor (/dev/stdout, /dev/fd/N) are written directly, as
// standard output is, and may have received part of an image when the
// write fails.
//
// Signals: before its first temporary file, the writer installs, once per
// process, a handler for every signal whose default action ends the
// process (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2,
// SIGPIPE, SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSYS,
// SIGABRT, the real-time signals) whose disposition is still the default.
// It removes the temporary files of the writes in progress and ends the
// process by the same signal with its default action. A handler that the
// host installed, or an ignored signal, is left as it is; such a handler
// may call io_png_remove_partial_files itself.
//
// The file name "-" means standard input to the readers and standard output
// to the writers; those two streams are never closed. libpng's default error
// and warning handlers are in force while reading, so libpng's own messages
// appear on standard error; while writing, the same texts are printed one
// line in one call, so that writes in several threads cannot mix two lines.
//
// Calls with an error record: io_png_read_u8_with and io_png_write_u8_with
// do what io_png_read_u8 and io_png_write_u8 do, with the same results,
// sizes and errno, but write nothing on standard error: libpng's structures
// get this module's handlers, which copy libpng's error text into the
// record and return through libpng's error return point, and drop its
// warnings. The record (scalon_error of status.h) receives scalon_ok and
// an empty text after success; after a failure a status and one line
// "could not read "NAME": REASON" (or "could not write ..."), REASON being
// libpng's text, the system's wording of errno, or the module's own:
//   scalon_file_not_found  no file of that name (errno ENOENT);
//   scalon_cannot_read     the file cannot be opened or read (errno's text);
//   scalon_not_png         "not a PNG file", or libpng's text for a damaged
//                          or truncated one;
//   scalon_no_memory       "out of memory" (or libpng's text);
//   scalon_bad_size        a size or channel count that cannot be held;
//   scalon_cannot_write    the output cannot be opened, written, made
//                          durable or renamed (errno's or libpng's text);
//                          a write that fails for memory is
//                          scalon_no_memory, errno ENOMEM.
// A null record gives the plain function, messages included. Any number of
// threads may make these calls at once, each with its own record.
#ifndef SCALON_IO_PNG_H
#define SCALON_IO_PNG_H

#include <cstddef>

#include <scalon/status.h>

// "using io_png 0.20110608", the same pointer on every call, a constant
// that nobody frees.
SCALON_API const char *io_png_info(void);

// All channels, alpha kept: nc is 1 to 4. Returns a block of nc*nx*ny
// samples from malloc, which the caller frees with free(); on failure
// returns NULL and leaves nx, ny, nc untouched (but for the image's sizes
// when only the sample array could not be allocated).
SCALON_API unsigned char *io_png_read_u8(const char *fname, std::size_t *nx,
                              std::size_t *ny, std::size_t *nc);
// io_png_read_u8 reporting into *error instead of standard error (see
// Calls with an error record): the block from malloc is the caller's, freed
// with free(); on failure NULL, *error filled in, nx, ny, nc as for
// io_png_read_u8.
SCALON_API unsigned char *io_png_read_u8_with(const char *fname, std::size_t *nx,
                                   std::size_t *ny, std::size_t *nc,
                                   scalon_error *error);
// As io_png_read_u8, the levels held as floats (4*nc*nx*ny bytes).
SCALON_API float *io_png_read_f32(const char *fname, std::size_t *nx, std::size_t *ny,
                       std::size_t *nc);

// Exactly three planes (red, green, blue); alpha dropped without
// compositing; a grey image is copied into all three planes. Returns a
// block of 3*nx*ny bytes from malloc, which the caller frees with free(); on
// failure returns NULL and leaves nx, ny untouched.
SCALON_API unsigned char *io_png_read_u8_rgb(const char *fname, std::size_t *nx,
                                  std::size_t *ny);
// As io_png_read_u8_rgb, the levels held as floats (3*nx*ny floats).
SCALON_API float *io_png_read_f32_rgb(const char *fname, std::size_t *nx,
                           std::size_t *ny);

// One grey plane. u8: (6969 R + 23434 G + 2365 B) >> 15. Returns a block of
// nx*ny bytes from malloc, which the caller frees with free(); on failure
// returns NULL and leaves nx, ny untouched.
SCALON_API unsigned char *io_png_read_u8_gray(const char *fname, std::size_t *nx,
                                   std::size_t *ny);
// One grey plane of levels 0..255: 0.212671 R + 0.71516 G + 0.072169 B in
// double rounded once to float. Returns a block of nx*ny floats from malloc,
// which the caller frees with free(); on failure returns NULL and leaves
// nx, ny untouched.
SCALON_API float *io_png_read_f32_gray(const char *fname, std::size_t *nx,
                            std::size_t *ny);

// Writes nc planes of nx*ny bytes; only the low eight bits of nc are used
// (the parameter type keeps them). The array stays the caller's: it is only
// read, neither kept nor freed. Returns 0, or -1 with errno set and the
// name holding what it held before (see Writing above).
SCALON_API int io_png_write_u8(const char *fname, const unsigned char *data,
                    std::size_t nx, std::size_t ny, unsigned char nc);
// io_png_write_u8 reporting into *error instead of standard error (see
// Calls with an error record): data stays the caller's; returns 0, or -1
// with *error filled in, errno set and the name holding what it held.
SCALON_API int io_png_write_u8_with(const char *fname, const unsigned char *data,
                         std::size_t nx, std::size_t ny, unsigned char nc,
                         scalon_error *error);
// As io_png_write_u8, for float levels, each quantised as io_png_quantize.
SCALON_API int io_png_write_f32(const char *fname, const float *data, std::size_t nx,
                     std::size_t ny, unsigned char nc);

// The writers above at a compression level of the caller's choice: zlib's
// levels 0 (stored, no compression) to 9 (smallest and slowest), 6 being
// libpng's default and what the writers above use, or IO_PNG_LEVEL_FAST:
// zlib's level 1 with every row filtered with Up instead of libpng's
// adaptive choice (for smoothed images the fastest write, about 25 % larger
// than level 6). The pixels are the same at every level; the bytes depend
// on the pixels and the level only. A level outside these is refused
// (scalon_bad_size, "compression level must be 0 to 9 or fast", errno
// EINVAL) before anything is opened. error may be null (messages on
// standard error, as io_png_write_u8).
#define IO_PNG_LEVEL_FAST 10
SCALON_API int io_png_write_u8_level(const char *fname, const unsigned char *data,
                                     std::size_t nx, std::size_t ny, unsigned char nc,
                                     int level, scalon_error *error);
SCALON_API int io_png_write_f32_level(const char *fname, const float *data, std::size_t nx,
                                      std::size_t ny, unsigned char nc, int level,
                                      scalon_error *error);

// Removes the temporary files of the writes in progress in this process
// (every one is recorded). Safe to call from a signal handler,
// which is what it is for: a handler of SIGINT or SIGTERM that calls it
// and then ends the process leaves no temporary file behind, also with
// writes going on in other threads (it waits up to a tenth of a second for
// a temporary file being made). The writes it interrupts fail if they go
// on, and so does every later write of this process.
SCALON_API void io_png_remove_partial_files(void);

// Quantisation of one f32 sample to an 8-bit level, as the writers do it.
SCALON_API unsigned char io_png_quantize(float x);

#endif
