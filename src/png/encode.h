// The image data of an 8-bit Adam7 PNG file on several threads: the rows of
// the seven passes filtered as libpng's adaptive filter chooses them, and
// the filtered bytes deflated in pieces of a fixed size (encode.cpp).
// Internal to the module; not installed.
//
// The bytes depend only on the pixels: the rows are filtered independently
// (each from its own raw row and the raw row above it in its pass), and the
// pieces are cut at fixed offsets of the filtered bytes, never at places
// that depend on the thread count or the machine.
#ifndef SCALON_PNG_ENCODE_H
#define SCALON_PNG_ENCODE_H

#include <zlib.h>

#include <cstddef>

namespace io_png_detail {

// Filtered bytes of one deflate piece, and the window each piece after the
// first is primed with (the 32 KiB of filtered bytes before it).
inline constexpr std::size_t io_png_piece_bytes = 256 * 1024;
inline constexpr std::size_t io_png_piece_window = 32 * 1024;
// Pieces deflated at once, at most (unless two a thread are more): about
// 33 MiB of output room. The bytes never depend on it.
inline constexpr std::size_t io_png_round_pieces = 128;
// Bytes of image data in each IDAT chunk but the last, as libpng writes
// them (the size of its compression buffer).
inline constexpr std::size_t io_png_idat_bytes = 8192;

// The seven Adam7 passes of an nx x ny image of nc 8-bit channels: pass p
// holds the pixels (x0 + i*dx, y0 + j*dy); its width and height (0 for an
// empty pass), the bytes of one raw row, the first filtered row of the pass
// in the whole data (rows[p]) and its byte offset (offset[p]).
struct io_png_adam7 {
  std::size_t nx, ny, nc;
  std::size_t width[7], height[7], row_bytes[7];
  std::size_t first_row[8];  // first_row[7]: all rows of all passes
  std::size_t offset[8];     // offset[7]: all filtered bytes
  std::size_t max_row;       // the longest raw row
  unsigned filters;          // the filters libpng tries (PNG_FILTER_* bits)
  std::size_t libpng_size;   // the data size libpng sizes its zlib window for
};

// Lays out the passes; false when a size does not fit size_t. The filters
// are those libpng tries (all five, fewer for one row or one column).
bool io_png_adam7_layout(std::size_t nx, std::size_t ny, std::size_t nc, io_png_adam7 *a);

// How the image data is compressed: a zlib level (0 stored, 1 fastest to
// 9 smallest; libpng's default is 6), or io_png_level_fast: zlib's level 1
// with every row filtered with Up instead of the adaptive choice (for
// smoothed images the best single filter, and the cheapest). round_pieces
// bounds the pieces deflated at once (io_png_round_pieces; the tests
// lower it so that small images take several rounds); the bytes depend on
// the level only.
inline constexpr int io_png_level_default = 6;
inline constexpr int io_png_level_fast = 10;
struct io_png_encoding {
  int level = io_png_level_default;
  std::size_t round_pieces = io_png_round_pieces;
};
// Whether level is one of the above.
inline bool io_png_level_valid(int level) { return level >= 0 && level <= io_png_level_fast; }
// Narrows a layout's filters to what the level filters with.
void io_png_filters_for_level(io_png_adam7 *a, int level);

// Filters every row of every pass of the planar array (nc planes of
// nx*ny samples) into out (a->offset[7] bytes): each row its filter type
// byte and its filtered bytes, the type chosen as libpng 1.6's adaptive
// filter does for 8-bit samples (the least sum of the filtered bytes taken
// as signed magnitudes, None, Sub, Up, Average, Paeth in that order of
// preference). f32 samples are quantised with io_png_quantize. Uses at
// most `threads` threads, fewer when scratch rows cannot be had; false
// (errno ENOMEM) only when not even one thread's rows can be had.
bool io_png_filter_adam7(const unsigned char *data, const io_png_adam7 &a, unsigned char *out,
                         int threads);
bool io_png_filter_adam7(const float *data, const io_png_adam7 &a, unsigned char *out,
                         int threads);

// The zlib stream of the filtered bytes, made round by round: each round
// deflates up to `round` pieces at once into buffers of its own, which the
// caller writes out before the next round. A plain struct set up by
// io_png_deflate_start and released by io_png_deflate_end (also when it
// was never started, or only partly); it owns no object with a destructor,
// so that a writer with a libpng error return point may hold it.
//
// Data that fits one piece is one zlib stream made as libpng makes it
// (libpng's level 6 or the level asked for, memLevel 8, the window
// narrowed to the data, Z_FILTERED unless the image is filtered with None
// alone), so that its bytes are libpng's at that level.
// Longer data: one zlib header, raw deflate pieces (all but the last ended
// with Z_SYNC_FLUSH, the last with Z_FINISH, each after the first primed
// with the 32 KiB before it as its dictionary), and the Adler-32 of all the
// data, combined from the pieces'.
struct io_png_deflater {
  const unsigned char *in;
  std::size_t len;
  std::size_t pieces;     // pieces of io_png_piece_bytes (the last shorter)
  int level;              // zlib's level
  int strategy;
  int window_bits;
  int threads;            // z_streams set up, one a thread
  z_stream *streams;
  std::size_t round;      // pieces deflated at once
  std::size_t cap;        // bytes of output room for one piece
  unsigned char *out;     // round * cap bytes
  std::size_t *out_len;   // bytes written by each piece of the round
  uLong *adler;           // Adler-32 of each piece of the round
  uLong adler_all;        // Adler-32 of the pieces deflated so far
};

// Sets up d for the filtered bytes in[0, len) of an image laid out as a,
// compressed as e asks, for at most `threads` threads: fewer, and fewer
// pieces a round, when memory for more cannot be had. False (errno ENOMEM)
// only when not even one thread's can be had.
bool io_png_deflate_start(io_png_deflater *d, const unsigned char *in, const io_png_adam7 &a,
                          int threads, const io_png_encoding &e);
// The filtered bytes [start, start + length) of piece k.
std::size_t io_png_piece_start(const io_png_deflater *d, std::size_t k);
std::size_t io_png_piece_length(const io_png_deflater *d, std::size_t k);
// Deflates pieces [first, first + count) (count <= d->round) on the
// threads: piece first + i into d->out + i*d->cap, its length in
// d->out_len[i]; piece 0 begins with the zlib header, the last piece ends
// with the Adler-32 trailer. Written out in order, the rounds' pieces are
// the zlib stream. False when zlib fails.
bool io_png_deflate_round(io_png_deflater *d, std::size_t first, std::size_t count);
// Releases what io_png_deflate_start took (d may be zeroed, or partly set
// up); the pointers are left null.
void io_png_deflate_end(io_png_deflater *d);

}  // namespace io_png_detail

#endif
