// Grey image planes from and to PNG files.
//
// An image plane is w*h floats, row-major, nominally in [0, 1]: an 8-bit
// level L is held as L/255 in single precision.
//
// The functions ending in _with take a record (scalon_error of status.h)
// and write nothing on standard error when it is not null: the same results
// and errno as the plain function, and the record filled in as io_png.h's
// calls with an error record fill it (scalon_ok and an empty text after
// success; a status and "could not read "NAME": REASON" or "could not write
// "NAME": REASON" after a failure). A null record gives the plain function.
#ifndef SCALON_LIB_IO_SCALON_H
#define SCALON_LIB_IO_SCALON_H

#include <scalon/status.h>

// Reads any PNG file ("-" is standard input) into a new grey plane in [0, 1]:
// g = 0.299 R + 0.587 G + 0.114 B in double rounded once to float, then g/255
// in single precision (a grey level L gives exactly L/255). Returns a block
// that the caller releases with free(), and stores the width and height; or
// returns the null pointer, leaving *w and *h unwritten, when the file cannot
// be read, the image does not fit int sizes (errno EFBIG), or memory runs
// out (errno ENOMEM; errno is as io_png's readers leave it otherwise).
SCALON_API float *read_image_to_gray(const char *fname, int *w, int *h);
// read_image_to_gray reporting into *error: the plane is the caller's, freed
// with free(); on failure the null pointer, *w and *h unwritten, and the
// status (scalon_bad_size for sizes beyond int, scalon_no_memory, or the
// reader's own: scalon_file_not_found, scalon_cannot_read, scalon_not_png).
SCALON_API float *read_image_to_gray_with(const char *fname, int *w, int *h, scalon_error *error);

// Writes the w x h plane as an 8-bit grey, Adam7-interlaced PNG ("-" is
// standard output): a value v becomes the level 255*v rounded half up and
// clamped to 0..255. The plane is only read. Returns 0 when the file was
// written, -1 when it was not (the reason is not printed here). A regular
// file is replaced whole or not at all (io_png.h): after -1 it holds what it
// held before, and no temporary file is left.
SCALON_API int printImage(const float *plane, int w, int h, const char *fname);
// printImage reporting into *error: the plane is only read; -1 with
// scalon_bad_size for w, h that give no plane, scalon_no_memory, or the
// writer's status (scalon_cannot_write), the name keeping what it held.
SCALON_API int printImage_with(const float *plane, int w, int h, const char *fname,
                    scalon_error *error);

// Maps n samples of src affinely into dst so that the smallest becomes 0 and
// the largest 0.9 (NaN samples take no part and stay NaN): scale =
// float(0.9/(max - min)) in extended precision, offset = float(-min*scale)
// from that float scale, each sample float(scale*v + offset) rounded once.
// Only a range too small for a finite float scale (below about 2.6e-39)
// keeps scale and offset in extended precision. A plane whose
// numeric samples are all equal, or that has no two distinct finite extremes,
// maps every numeric sample to 0. n < 1 leaves dst untouched; src == dst is
// allowed.
SCALON_API void linear_conversion(const float *src, float *dst, int n);

// printImage of the plane after linear_conversion; the caller's plane is
// only read. Same result as printImage; -1 also when scratch memory cannot
// be obtained.
SCALON_API int printImage_LinearConversion(const float *plane, int w, int h,
                                const char *fname);
// printImage_LinearConversion reporting into *error, as printImage_with;
// the caller's plane is only read.
SCALON_API int printImage_LinearConversion_with(const float *plane, int w, int h,
                                     const char *fname, scalon_error *error);

#endif
