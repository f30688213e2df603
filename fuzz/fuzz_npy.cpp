// Fuzz target: arbitrary bytes as a .npy file (the header's grammar, every dtype and byte order, 2 to 4 dimensions, Fortran order),
// read through the image files of scalon/image_file.h with the properties
// of image_reader_fuzz.h.
#include "image_reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return scalon_fuzz::check_image_file("fuzz_npy", data, size);
}
