// The fast PNG decoder: the common files (not interlaced; grey, grey and
// alpha, RGB, RGBA of 8 or 16 bits; grey and palette of 1 to 8 bits)
// inflated by zlib (the inflater libpng uses, so that a stream is refused
// exactly where libpng refuses it) and unfiltered by loops laid out for
// speed, giving the readers' samples directly (the planes of the 8-bit and
// float readers, the programs' grey plane, or the image files' interleaved
// samples at the file's depth). It decodes only files it fully
// understands and takes nothing for granted: every chunk's CRC and the
// Adler-32 of the image data are checked, and anything else (a chunk it
// would have to interpret, an unknown critical chunk, a damaged or short
// stream, data beyond the image, interlacing, an index beyond the palette,
// a chunk or size beyond libpng's limits, memory it cannot have) makes it
// decline, leaving the stream where it was, so that libpng reads the file
// from the start and gives the authoritative result and message. Internal
// to the module; not installed.
#ifndef SCALON_PNG_FAST_DECODE_H
#define SCALON_PNG_FAST_DECODE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace io_png_detail {

// libpng's limits in force for the file (png_get_user_width_max,
// png_get_user_height_max, png_get_chunk_malloc_max of the read structure
// that would read it): a file beyond them is declined, for libpng to
// refuse it in its own words.
struct io_png_fast_limits {
  std::uint32_t width_max;
  std::uint32_t height_max;
  std::size_t chunk_max;  // 0: no limit
};

// Where the file's bytes come from: a block in memory (the copy of a pipe),
// from offset pos on, or, when buf is null, the regular file fp from its
// current position. Either is positioned just after the signature bytes
// the reader has already checked (sig_done of them).
struct io_png_fast_input {
  const unsigned char *buf;
  std::size_t len;
  std::size_t pos;
  FILE *fp;
  std::size_t sig_done;
};

// The samples delivered: what libpng gives with 16-bit samples reduced to
// their high byte and 1/2/4-bit samples unpacked to one byte each, palette
// images as indices, with the alpha channel dropped when strip_alpha is
// set; as bytes, or as floats holding the same levels; or, for luma, the
// one grey plane of the programs (read_image_to_gray): for the levels R,
// G, B of a pixel (R = G = B = the grey level or palette index of an image
// without colour; alpha unused) float(0.299 R + 0.587 G + 0.114 B), added
// in that order in double, divided by 255 in float.
// native: the samples as the file holds them, interleaved, every channel
// kept: bytes for 8-bit files, native-endian uint16 for 16-bit ones, as
// the image files' PNG reader gives them; only grey, grey and alpha, RGB
// and RGBA files of 8 or 16 bits without a tRNS or pHYs chunk (a palette,
// fewer bits, or either chunk is declined, for libpng to interpret).
enum class io_png_fast_sample { u8, f32, luma, native };

enum class io_png_fast_outcome {
  decoded,   // *samples, *nx, *ny, *nc set; samples is a block from malloc
  declined,  // nothing set; the stream is back where it was
  lost,      // nothing set; the file's position could not be put back
};

// threads: 2 or more lets a second thread unfilter the rows while the
// calling thread inflates the next ones (large images only); the samples
// are the same for every count.
// depth, when not null, receives the file's bit depth.
io_png_fast_outcome io_png_fast_read(const io_png_fast_input &in, bool strip_alpha,
                                     io_png_fast_sample sample, const io_png_fast_limits &limits,
                                     int threads, void **samples, std::size_t *nx, std::size_t *ny,
                                     std::size_t *nc, unsigned *depth = nullptr);

// The unfilter of one row, in place, for the tests and benchmarks: filter
// type 0-4 over row (n bytes) with prior the unfiltered row above (null for
// the first row) and bpp the bytes of a pixel (1 for samples below 8 bits).
// False for a filter type above 4.
bool io_png_fast_unfilter_row(unsigned filter, unsigned char *row, const unsigned char *prior,
                              std::size_t n, unsigned bpp);

// The grey plane's row conversion, for the tests: width pixels of an
// unfiltered row of the given depth and colour type into out.
void io_png_fast_luma_row(unsigned depth, unsigned colour, std::size_t width,
                          const unsigned char *row, float *out);

}  // namespace io_png_detail

#endif
