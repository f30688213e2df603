// Fuzz target: arbitrary bytes as a JPEG file (grey and colour, baseline and progressive),
// read through the image files of scalon/image_file.h with the properties
// of image_reader_fuzz.h.
#include "image_reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return scalon_fuzz::check_image_file("fuzz_jpeg", data, size);
}
