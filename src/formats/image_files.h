// Image files of the scalon command: grey planes read from PNG (8 or 16
// bits), float32 TIFF and .npy files, and written as 8-bit or 16-bit grey
// PNG, float32 TIFF or float32 .npy, each output replaced whole or not at
// all (png/output_file.cpp). Internal to the command; not installed.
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
  const char *kind;   // "PNG", "TIFF" or "NPY"
  int channels;       // samples a pixel in the file (a palette image: 1)
  int bits;           // bits a sample in the file
  const char *sample; // "grey", "grey+alpha", "RGB", "RGBA", "palette", "float", "uint"
  bool full_precision;  // read at more than 8 bits (levels/65535, or floats)
};

// Reads the grey plane of a file, its kind told by its first bytes:
// - PNG of 16 bits a sample: the luma g = float(0.299 R + 0.587 G +
//   0.114 B) of the 16-bit levels (formed in double, rounded once), then
//   g / 65535 in single precision; grey stands for all three, alpha is not
//   used (read_png16_gray);
// - any other PNG: read_image_to_gray's plane, exactly the eight programs'
//   input;
// - standard input ("-"), a pipe or a FIFO: a PNG stream, copied within the
//   8-bit reader's bounds into an unnamed temporary file and read as above;
// - TIFF: one float32 sample a pixel, taken bit for bit;
// - .npy: a 2-D array of float32 (bit for bit), uint8 (v / 255) or uint16
//   (v / 65535), the division in single precision, either byte order, C or
//   Fortran order.
// Returns a block from malloc of w*h floats, which the caller frees with
// free(), and stores w, h and (when header is not null) the header; on
// failure returns the null pointer, leaves w, h and header untouched and
// fills in *error.
float *read_plane(const char *fname, int *w, int *h, image_header *header,
                  scalon_error *error);

// The 16-bit PNG reader behind read_plane (png16.cpp): a regular file of
// bit depth 16 (grey, grey+alpha, RGB, RGBA; interlaced or not). Returns a
// block from malloc of w*h floats, which the caller frees with free(); on
// failure the null pointer, w and h untouched, *error filled in (a file of
// another depth is refused as "not a 16-bit PNG file").
float *read_png16_gray(const char *fname, int *w, int *h, scalon_error *error);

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

// The writers behind write_plane for png16 (png16.cpp), tiff (tiff.cpp) and
// npy (npy.cpp), with the same results.
int write_png16(const char *fname, const float *plane, int w, int h, scalon_error *error);
int write_tiff(const char *fname, const float *plane, int w, int h, scalon_error *error);
int write_npy(const char *fname, const float *plane, int w, int h, scalon_error *error);

// The readers behind read_plane for TIFF (tiff.cpp) and .npy (npy.cpp), as
// read_plane describes them.
float *read_tiff(const char *fname, int *w, int *h, image_header *header, scalon_error *error);
float *read_npy(const char *fname, int *w, int *h, image_header *header, scalon_error *error);

// Fills in the record: status and "could not VERB "NAME": WHY" (the name
// cut after 160 bytes).
void refuse(scalon_error *error, scalon_status status, const char *verb, const char *fname,
            const char *why);
// Marks the record as a success.
void succeed(scalon_error *error);

// Writes n bytes to the output of a write (png/output_file.cpp) and ends
// it: 0 when the file is complete, -1 with *error filled in (errno's
// wording) and nothing left behind otherwise.
int write_whole_file(const char *fname, const void *head, unsigned long head_len,
                     const void *data, unsigned long data_len, scalon_error *error);

}  // namespace scalon_cmd

#endif
