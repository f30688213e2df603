// What the readers and writers of src/formats/ share: the record's texts,
// sizes of images checked once, and the float rules of each sample type.
// Internal to the library; not installed.
#ifndef SCALON_FORMATS_FORMATS_INTERNAL_H
#define SCALON_FORMATS_FORMATS_INTERNAL_H

#include <cstddef>
#include <cstdint>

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

// Sample i of the image as a float: u8 / 255, u16 / 65535 in single
// precision, f32 as it is, f64 rounded once.
float level_to_float(const scalon_image *image, std::size_t i);

// The output levels of a float v: floor(255 v + 0.5) and floor(65535 v +
// 0.5), the product in float and the sum in double, clamped; NaN gives 0.
unsigned char quantize8(float v);
std::uint16_t quantize16(float v);

}  // namespace scalon_formats

#endif
