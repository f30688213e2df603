// Grey planes of the scalon command's earlier interface, over the image
// files of scalon/image_file.h: read as scalon_image_read_grey reads them
// (one page), written as 8-bit or 16-bit grey PNG, float32 TIFF or float32
// .npy, each output replaced whole or not at all. Internal; not installed,
// and kept only until the command calls scalon/image_file.h itself.
//
// Every function reports into a scalon_error record (lib_scalon.h) and
// writes nothing on standard error: after success the record holds
// scalon_ok; after a failure a status and one line "could not read "NAME":
// REASON" or "could not write "NAME": REASON". Any number of threads may
// call them at once, each with its own record.
#ifndef SCALON_FORMATS_IMAGE_FILES_H
#define SCALON_FORMATS_IMAGE_FILES_H

#include <scalon/lib_scalon.h>

namespace scalon_cmd {

// What a file holds, as the header says (for `scalon info`).
struct image_header {
  const char *kind;   // "PNG", "TIFF", "NPY", "JPEG" or "PNM"
  int channels;       // samples a pixel in the file (a palette image: 1)
  int bits;           // bits a sample in the file
  const char *sample; // "grey", "grey+alpha", "RGB", "RGBA", "palette", "float"
  bool full_precision;  // read at more than 8 bits (levels/65535, or floats)
};

// Reads the grey plane of a file as scalon_image_read_grey does (a PNG of
// 1 to 8 bits: the eight programs' plane; a 16-bit PNG: the luma of the
// levels / 65535; TIFF, .npy, JPEG, PGM/PPM: the luma of the samples in
// their type's float conversion); a stack of several pages is refused.
// Returns a block from malloc of w*h floats, which the caller frees with
// free(), and stores w, h and (when header is not null) the header; on
// failure returns the null pointer, leaves w, h and header untouched and
// fills in *error.
float *read_plane(const char *fname, int *w, int *h, image_header *header,
                  scalon_error *error);

// The output formats.
enum class format { png8, png16, tiff, npy };

// "png8", "png16", "tiff", "npy": true and *f set, false for any other name.
bool format_from_name(const char *name, format *f);
// The format an output name's extension asks for (.png: png8; .tif, .tiff:
// tiff; .npy: npy; case ignored): true and *f set, false when it names none.
bool format_from_extension(const char *fname, format *f);
// ".png", ".tif" or ".npy".
const char *format_extension(format f);
// "png8", "png16", "tiff" or "npy".
const char *format_name(format f);

// The 16-bit level of a plane value v: x = 65535 v in single precision, then
// floor(x + 0.5) in double, clamped to 0..65535; NaN gives 0.
unsigned short quantize16(float v);

// Writes the w x h plane ("-" is standard output):
// - png8: printImage's file (8-bit grey, Adam7-interlaced), or, with
//   rescaled, printImage_LinearConversion's;
// - png16: 16-bit grey PNG, not interlaced, no ancillary chunks, levels
//   quantize16(v) (of linear_conversion's values when rescaled);
// - tiff: little-endian float32 TIFF, one sample a pixel, uncompressed
//   strips, the plane's bits unchanged;
// - npy: .npy version 1.0, '<f4', C order, shape (h, w), bits unchanged.
// rescaled applies to the PNG formats only. The plane is only read.
// Returns 0, or -1 with *error filled in and the name holding what it held
// (a regular file is replaced whole or not at all).
int write_plane(format f, const char *fname, const float *plane, int w, int h,
                bool rescaled, scalon_error *error);

// Fills in the record: status and "could not VERB "NAME": WHY" (the name
// cut after 160 bytes).
void refuse(scalon_error *error, scalon_status status, const char *verb, const char *fname,
            const char *why);
// Marks the record as a success.
void succeed(scalon_error *error);

}  // namespace scalon_cmd

#endif
