// Image files of every kind the scalon command and the Python package read
// and write: one image type and one set of rules.
//
// An image is pages x height x width pixels of channels samples each, all of
// one sample type, interleaved: the sample of channel c of pixel (x, y) of
// page p is element ((p*height + y)*width + x)*channels + c of data, in the
// host's byte order (numpy's (pages, rows, columns, channels) in C order).
// Channel counts 1 to 4 mean grey; grey and alpha; red, green, blue; red,
// green, blue, alpha.
//
// Readers: the kind of a file is told by its first bytes (one table,
// scalon_image_sniff), never by its name:
//   PNG   every colour type and depth: palette images expanded to RGB (RGBA
//         when the palette has transparency), a tRNS colour of a grey or RGB
//         image expanded to an alpha channel, 1-, 2- and 4-bit grey scaled to
//         the full 8-bit range as the PNG standard defines (level L of depth
//         d becomes L*255/(2^d - 1) exactly: bit replication); u8 for 1 to 8
//         bits, u16 for 16; no gamma applied; pHYs kept. Standard input
//         ("-"), pipes and FIFOs are copied first: a PNG stream chunk by
//         chunk within the PNG reader's bounds (io_png.h; ancillary chunks
//         such as pHYs are not kept), a stream of any other kind whole (up
//         to 16 GiB), into an unlinked temporary file in TMPDIR (else
//         /tmp).
//   TIFF  uint8, uint16, float32, float64 samples; 1 (grey), 2 (grey and
//         alpha), 3 (RGB) or 4 (RGBA) samples a pixel, contiguous or planar;
//         every compression libtiff decodes; strips or tiles; every page (all
//         of one size and layout) as a stack; X/YResolution kept.
//   NPY   uint8, uint16, float32, float64, either byte order, C or Fortran
//         order: 2-D (rows, columns); 3-D (rows, columns, channels) when the
//         last axis has 1 to 4 entries, else (pages, rows, columns); 4-D
//         (pages, rows, columns, channels) with 1 to 4 channels.
//   JPEG  baseline and progressive, grey or colour (decoded to RGB; CMYK is
//         refused), u8.
//   PNM   P5 and P6 (maxval up to 255: u8, up to 65535: u16, the levels
//         scaled to the full range of that type when maxval is below it) and
//         P2, P3, their text forms.
// A file of another kind is refused with a text naming the kinds read.
//
// Every function reports into a scalon_error record (status.h) when error is
// not null and writes nothing on standard error: after success the record
// holds scalon_ok and an empty text; after a failure a status and one line
// "could not read "NAME": REASON" or "could not write "NAME": REASON". Any
// number of threads may call these functions at once, each with its own
// image and record.
#ifndef SCALON_IMAGE_FILE_H
#define SCALON_IMAGE_FILE_H

#include <stddef.h>

#include <scalon/status.h>

#ifdef __cplusplus
extern "C" {
#endif

// The type of one sample; its value is the sample's size in bytes.
enum scalon_sample_type {
  scalon_sample_u8 = 1,
  scalon_sample_u16 = 2,
  scalon_sample_f32 = 4,
  scalon_sample_f64 = 8
};

// The kinds of file.
enum scalon_image_kind {
  scalon_kind_unknown = 0,
  scalon_kind_png,
  scalon_kind_tiff,
  scalon_kind_npy,
  scalon_kind_jpeg,
  scalon_kind_pnm
};

// The unit of a resolution: none (no resolution is known), an aspect ratio
// only (PNG's unknown unit, TIFF's ResolutionUnit 1), pixels a metre, an
// inch, a centimetre.
enum scalon_resolution_unit {
  scalon_resolution_none = 0,
  scalon_resolution_aspect,
  scalon_resolution_metre,
  scalon_resolution_inch,
  scalon_resolution_centimetre
};

struct scalon_image {
  int width;
  int height;
  int channels;                      // 1 to 4
  int pages;                         // 1 for a single image
  enum scalon_sample_type sample;
  void *data;                        // pages*height*width*channels samples, from malloc
  // What the file held, as the reader found it (a writer ignores these):
  enum scalon_image_kind kind;
  int bits;                          // bits a sample in the file (1, 2, 4, 8, 16, 32, 64)
  int palette;                       // 1 when the file held palette indices (expanded)
  // Pixels per unit along x and y (unit none: both 0).
  enum scalon_resolution_unit resolution_unit;
  double x_resolution;
  double y_resolution;
};

// The output formats of a write; scalon_format_auto takes the name's
// extension (.png, .tif/.tiff, .npy, case ignored).
enum scalon_image_format {
  scalon_format_auto = 0,
  scalon_format_png,
  scalon_format_tiff,
  scalon_format_npy
};

// How a write stores the image: the format (auto: from the name) and the
// sample type (0: the image's own, except that PNG holds floats as u8, the
// eight programs' output, and u8/u16 only). A change of sample type goes
// through the float plane of each channel (scalon_image_get_plane and
// scalon_image_put_plane).
struct scalon_write_options {
  enum scalon_image_format format;
  int sample;                        // 0 or a scalon_sample_type
  // PNG only: -1 the writer's default (zlib's level 6, as libpng writes);
  // 0 to 9 or IO_PNG_LEVEL_FAST (io_png.h) a level of the caller's choice,
  // the same pixels at every level. Another value, or a level for a TIFF
  // or .npy output, is refused.
  int compression = -1;
};

// An image with no data: every field zero, data null, pages 1 (what a reader
// leaves after a failure).
SCALON_API void scalon_image_init(struct scalon_image *image);

// Releases image->data and sets the image as scalon_image_init does. A null
// image, or one already released, is allowed.
SCALON_API void scalon_image_free(struct scalon_image *image);

// The kind of a file from its first n bytes (16 are enough for every kind).
SCALON_API enum scalon_image_kind scalon_image_sniff(const unsigned char *bytes, size_t n);

// "PNG", "TIFF", "NPY", "JPEG", "PNM"; "unknown" for scalon_kind_unknown. A
// constant that nobody frees.
SCALON_API const char *scalon_image_kind_name(enum scalon_image_kind kind);

// "u8", "u16", "f32", "f64"; "" for any other value. A constant.
SCALON_API const char *scalon_sample_name(int sample);

// Reads a file ("-" is standard input) into *image, which the call
// initialises first (its old contents are not released). Returns 0 with
// image->data a block from malloc that the caller releases with
// scalon_image_free; or -1 with *image as scalon_image_init leaves it and the
// record filled in: scalon_file_not_found, scalon_cannot_read, scalon_not_png
// (a file of no kind read, or a damaged one: the text says which),
// scalon_no_memory, scalon_bad_size (sizes beyond int planes).
SCALON_API int scalon_image_read(const char *fname, struct scalon_image *image,
                                 struct scalon_error *error);

// Reads a file as the one grey plane a page the eight programs would read:
// a PNG of 1 to 8 bits exactly read_image_to_gray's plane (lib_io_scalon.h);
// every other image the luma 0.299 R + 0.587 G + 0.114 B of the samples in
// double, rounded once to float, then converted as scalon_image_get_plane
// converts a sample of its type (u8 / 255, u16 / 65535 in float); grey stands
// for all three, alpha is not used. *image gets channels 1, sample f32, and
// the file's pages, kind, bits and resolution. Results as scalon_image_read.
SCALON_API int scalon_image_read_grey(const char *fname, struct scalon_image *image,
                                      struct scalon_error *error);

// Reads a file once as both: *image as scalon_image_read gives it (image
// may be null) and *grey as scalon_image_read_grey gives it, so that a
// stream is read once for both. Returns 0 with both blocks from malloc,
// each released with scalon_image_free; or -1 with both as
// scalon_image_init leaves them and the record filled in.
SCALON_API int scalon_image_read_with_grey(const char *fname, struct scalon_image *image,
                                           struct scalon_image *grey,
                                           struct scalon_error *error);

// The format a name's extension asks for: scalon_format_auto when none.
SCALON_API enum scalon_image_format scalon_image_format_from_extension(const char *fname);

// "png", "tiff", "npy", and "png8", "png16" (PNG of that depth: *sample set
// to u8 or u16, else *sample set to 0): 0 with *format set, -1 for any other
// name (nothing set). sample may be null.
SCALON_API int scalon_image_format_from_name(const char *name,
                                             enum scalon_image_format *format, int *sample);

// ".png", ".tif", ".npy" ("" for auto). A constant.
SCALON_API const char *scalon_image_format_extension(enum scalon_image_format format);

// Writes the image ("-" is standard output); options may be null (auto,
// the image's sample type). The image is only read.
//   PNG   u8 or u16, colour type by channel count; one page only. An 8-bit
//         image without a resolution goes through the library's threaded
//         writer (io_png.h: Adam7, the eight programs' files for grey);
//         otherwise libpng writes it, not interlaced, with pHYs for the
//         resolution (per inch and per centimetre converted to pixels a
//         metre, rounded).
//   TIFF  little-endian, samples interleaved (PLANARCONFIG_CONTIG),
//         uncompressed strips, one directory a page; u8, u16 unsigned, f32,
//         f64 IEEE floats; RGB photometric for 3 and 4 channels (the 4th an
//         unassociated alpha), a grey one with an extra alpha for 2.
//   NPY   version 1.0, little-endian, C order; shape (rows, columns),
//         (rows, columns, channels), (pages, rows, columns) or (pages, rows,
//         columns, channels), leaving out the axes of length one that a page
//         count or channel count of 1 gives (but a stack of one-channel
//         pages 1 to 4 columns wide keeps its channel axis of 1, so that it
//         does not read back as channels).
// A format and name's extension that contradict each other are refused
// ("the name's extension asks for FORMAT"), as is a PNG of several pages.
// Returns 0, or -1 with the record filled in and the name holding what it
// held (a regular file is replaced whole or not at all, as io_png.h says).
SCALON_API int scalon_image_write(const char *fname, const struct scalon_image *image,
                                  const struct scalon_write_options *options,
                                  struct scalon_error *error);

// Channel c of page p as a float plane, in the caller's block plane of
// width*height floats (only written): the conversion the grey plane uses
// for that sample type: u8 level L gives L / 255 and u16 level L gives
// L / 65535, the division in single precision; f32 bit for bit; f64 rounded
// once to the nearest float. Returns 0, or -1 (nothing written, the record
// filled in with scalon_bad_size) for a page or channel out of range.
SCALON_API int scalon_image_get_plane(const struct scalon_image *image, int page, int channel,
                                      float *plane, struct scalon_error *error);

// Puts a float plane (width*height floats, only read) back as channel c of
// page p with the output level rule of the image's sample type: u8 the level
// floor(255 v + 0.5) (255 v in float, the sum in double) clamped to 0..255,
// u16 floor(65535 v + 0.5) likewise clamped to 0..65535, NaN giving 0 in
// both; f32 bit for bit; f64 the float's value. Returns 0, or -1 as
// scalon_image_get_plane.
SCALON_API int scalon_image_put_plane(struct scalon_image *image, int page, int channel,
                                      const float *plane, struct scalon_error *error);

// A new image of the given shape and sample type, every sample zero (its
// reader fields zero, resolution none): 0 with image->data from malloc,
// released by scalon_image_free; -1 (scalon_bad_size, scalon_no_memory) with
// *image as scalon_image_init leaves it.
SCALON_API int scalon_image_alloc(struct scalon_image *image, int width, int height,
                                  int channels, int pages, enum scalon_sample_type sample,
                                  struct scalon_error *error);

// Premultiplied alpha, so that colour smoothed with its alpha does not
// bleed from transparent pixels: scalon_premultiply sets colour[i] =
// colour[i] * alpha[i] (one float product) for the n samples; after both
// planes are smoothed, scalon_unpremultiply sets colour[i] = colour[i] /
// alpha[i] (one float quotient) where alpha[i] > 0, and 0 where alpha[i] is
// 0, negative or NaN (no colour is left where nothing is seen). alpha is
// only read; colour and alpha may not overlap.
SCALON_API void scalon_premultiply(float *colour, const float *alpha, size_t n);
SCALON_API void scalon_unpremultiply(float *colour, const float *alpha, size_t n);

#ifdef __cplusplus
}
#endif

#endif
