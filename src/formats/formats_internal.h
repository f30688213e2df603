// What the readers and writers of src/formats/ share: the record's texts,
// sizes of images checked once, and the float rules of each sample type.
// Internal to the library; not installed.
#ifndef SCALON_FORMATS_FORMATS_INTERNAL_H
#define SCALON_FORMATS_FORMATS_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <scalon/image_file.h>

namespace scalon_formats {

// Fills in the record (when not null): status and "could not VERB "NAME":
// WHY" (the name cut after 160 bytes).
void refuse(scalon_error *error, scalon_status status, const char *verb, const char *fname,
            const char *why);
// Marks the record (when not null) as a success.
void succeed(scalon_error *error);

// The bytes of an image of that shape and sample size: false when a size is
// out of range (width, height, pages below 1, channels outside 1..4, the
// plane beyond int sizes) or the product overflows size_t.
bool image_bytes(int width, int height, int channels, int pages, int sample, std::size_t *bytes);

// A sample as a float: u8 / 255, u16 / 65535 in single precision, f32 as
// it is, f64 rounded once.
inline float level_of(unsigned char v) { return static_cast<float>(v) / 255.0f; }
inline float level_of(std::uint16_t v) { return static_cast<float>(v) / 65535.0f; }
inline float level_of(float v) { return v; }
inline float level_of(double v) { return static_cast<float>(v); }

// Sample i of the image as a float (level_of).
float level_to_float(const scalon_image *image, std::size_t i);

// The output levels of a float v: floor(255 v + 0.5) and floor(65535 v +
// 0.5), the product in float and the sum in double, clamped; NaN gives 0.
unsigned char quantize8(float v);
std::uint16_t quantize16(float v);

// The readers of each kind, from a stream that can be examined by seeking,
// positioned at the file's first byte; fname is the name their records
// quote. 0 with *image filled in, or -1 with the record filled in and
// *image untouched. The stream stays the caller's.
int read_png(const char *fname, FILE *fp, scalon_image *image, scalon_error *error);
// As read_png; fast false reads with libpng alone (the tests' reference
// for the fast decoder's files).
int read_png_using(const char *fname, FILE *fp, scalon_image *image, scalon_error *error,
                   bool fast);
int read_tiff(const char *fname, FILE *fp, scalon_image *image, scalon_error *error);
int read_npy(const char *fname, FILE *fp, scalon_image *image, scalon_error *error);
int read_jpeg(const char *fname, FILE *fp, scalon_image *image, scalon_error *error);
int read_pnm(const char *fname, FILE *fp, scalon_image *image, scalon_error *error);

// The writers of each format, for an image already checked (sizes, a
// sample type the format holds, one page for PNG). 0, or -1 with the record
// filled in and the name holding what it held.
// level: -1 for libpng's default, else 0-9 or IO_PNG_LEVEL_FAST (checked
// by the caller).
int write_png_image(const char *fname, const scalon_image *image, int level,
                    scalon_error *error);
int write_tiff_image(const char *fname, const scalon_image *image, scalon_error *error);
int write_npy_image(const char *fname, const scalon_image *image, scalon_error *error);

// Writes head and data to the output of a write (png/output_file.cpp) and
// ends it: 0 when the file is complete, -1 with the record filled in
// (errno's wording) and nothing left behind otherwise.
int write_whole_file(const char *fname, const void *head, std::size_t head_len,
                     const void *data, std::size_t data_len, scalon_error *error);

// The .npy header parser alone (npy.cpp), for the tests and the fuzz
// target: null when text[0, n) is a valid header, its fields then in the
// outputs (descr cut to descr_size), else what is wrong.
const char *parse_npy_header(const char *text, std::size_t n, char *descr, std::size_t descr_size,
                             int *fortran, int *ndim, long long dims[8]);

}  // namespace scalon_formats

#endif
