// Fuzz target: arbitrary bytes as a PGM or PPM file (P2, P3, P5, P6, maxval up to 65535),
// read through the image files of scalon/image_file.h with the properties
// of image_reader_fuzz.h.
#include "image_reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return scalon_fuzz::check_image_file("fuzz_pnm", data, size);
}
