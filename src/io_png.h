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
// applied. Every returned array is one malloc block that the caller releases
// with free(). A reader returns the null pointer on any failure; the sizes
// are then left unwritten (except when only the sample array itself could not
// be allocated: the sizes are then already stored).
//
// Damaged or hostile headers: before decoding, the reader compares the
// image height claimed by the IHDR chunk with the bytes left in the file.
// The image data cannot expand more than 1032-fold (the densest deflate
// code) and every row decodes to at least max(1, width*bits per pixel/8)
// bytes, so a file claiming more rows than that cannot be valid; libpng's
// height limit (png_set_user_limits) is lowered to that bound and libpng
// refuses the header before it allocates the claimed rows. This applies to
// regular files (also as standard input) and to pipes and FIFOs, which are
// first copied into memory chunk by chunk up to the end of the IEND chunk
// (nothing after it is consumed); devices keep only libpng's built-in
// limits. No valid file is refused by it. libpng's
// built-in limits themselves (1000000 columns and rows in common builds)
// apply to reading and writing alike.
//
// Writing: 8-bit PNG, Adam7-interlaced, colour type by channel count, no
// ancillary chunks. f32 samples are quantised to floor(x + 0.5) clamped to
// 0..255 (NaN gives 0). Writers return 0 on success and -1 on failure (also
// when the data cannot be flushed to the file at the end); the caller's
// array is only read. A channel count above 4, or a size that PNG or size_t
// cannot hold, fails after the file has been created: it is left empty.
//
// The file name "-" means standard input to the readers and standard output
// to the writers; those two streams are never closed. libpng's default error
// and warning handlers are in force, so libpng's own messages appear on
// standard error.
#ifndef SCALON_IO_PNG_H
#define SCALON_IO_PNG_H

#include <cstddef>

// "using io_png 0.20110608", the same pointer on every call; never freed.
const char *io_png_info(void);

// All channels, alpha kept: nc is 1 to 4.
unsigned char *io_png_read_u8(const char *fname, std::size_t *nx,
                              std::size_t *ny, std::size_t *nc);
float *io_png_read_f32(const char *fname, std::size_t *nx, std::size_t *ny,
                       std::size_t *nc);

// Exactly three planes (red, green, blue); alpha dropped without compositing;
// a grey image is copied into all three planes.
unsigned char *io_png_read_u8_rgb(const char *fname, std::size_t *nx,
                                  std::size_t *ny);
float *io_png_read_f32_rgb(const char *fname, std::size_t *nx,
                           std::size_t *ny);

// One grey plane. u8: (6969 R + 23434 G + 2365 B) >> 15. f32: 0.212671 R +
// 0.71516 G + 0.072169 B in double rounded once to float, levels 0..255.
unsigned char *io_png_read_u8_gray(const char *fname, std::size_t *nx,
                                   std::size_t *ny);
float *io_png_read_f32_gray(const char *fname, std::size_t *nx,
                            std::size_t *ny);

// Only the low eight bits of nc are used (the parameter type keeps them).
int io_png_write_u8(const char *fname, const unsigned char *data,
                    std::size_t nx, std::size_t ny, unsigned char nc);
int io_png_write_f32(const char *fname, const float *data, std::size_t nx,
                     std::size_t ny, unsigned char nc);

// Quantisation of one f32 sample to an 8-bit level, as the writers do it.
unsigned char io_png_quantize(float x);

#endif
