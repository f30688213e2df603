// What the image-file fuzz targets share (fuzz_png_image, fuzz_tiff,
// fuzz_npy, fuzz_jpeg, fuzz_pnm): arbitrary bytes as a file, read through
// scalon_image_read and scalon_image_read_grey. Besides crashes, leaks and
// undefined behaviour it checks what must hold for any file: a refusal
// leaves an empty image and a record naming the file; a read image has a
// shape and sample type the header allows, of the kind its first bytes
// tell; every channel of every page converts to a float plane (levels in
// [0, 1]); the grey read agrees on the shape; and the image written as
// .npy and as TIFF reads back with the same samples.
#ifndef SCALON_FUZZ_IMAGE_READER_FUZZ_H
#define SCALON_FUZZ_IMAGE_READER_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include <scalon/image_file.h>

namespace scalon_fuzz {

inline std::size_t image_data_bytes(const scalon_image &im) {
  return static_cast<std::size_t>(im.width) * static_cast<std::size_t>(im.height) *
         static_cast<std::size_t>(im.channels) * static_cast<std::size_t>(im.pages) *
         static_cast<std::size_t>(im.sample);
}

// Writes the image in the format and reads it back: the same shape and
// samples.
inline void check_round_trip(const scalon_image &im, const std::string &path,
                             scalon_image_format format) {
  scalon_error error;
  scalon_write_options options{format, 0};
  FUZZ_CHECK(scalon_image_write(path.c_str(), &im, &options, &error) == 0);
  scalon_image back;
  FUZZ_CHECK(scalon_image_read(path.c_str(), &back, &error) == 0);
  FUZZ_CHECK(back.width == im.width && back.height == im.height && back.sample == im.sample);
  FUZZ_CHECK(back.pages == im.pages && back.channels == im.channels);
  FUZZ_CHECK(std::memcmp(back.data, im.data, image_data_bytes(im)) == 0);
  scalon_image_free(&back);
  std::remove(path.c_str());
}

inline int check_image_file(const char *target, const std::uint8_t *data, std::size_t size) {
  const std::string &path = scratch_file(target);
  write_bytes(path, data, size);
  scalon_image im;
  scalon_error error;
  const int r = scalon_image_read(path.c_str(), &im, &error);
  if (r != 0) {
    FUZZ_CHECK(r == -1 && im.data == nullptr && error.status != scalon_ok);
    FUZZ_CHECK(std::strncmp(error.text, "could not read \"", 16) == 0);
    FUZZ_CHECK(std::strstr(error.text, path.c_str()) != nullptr);
  } else {
    FUZZ_CHECK(im.data != nullptr && im.width >= 1 && im.height >= 1 && im.pages >= 1);
    FUZZ_CHECK(im.channels >= 1 && im.channels <= 4);
    FUZZ_CHECK(im.sample == scalon_sample_u8 || im.sample == scalon_sample_u16 ||
               im.sample == scalon_sample_f32 || im.sample == scalon_sample_f64);
    FUZZ_CHECK(im.kind == scalon_image_sniff(data, size));
    std::vector<float> plane(static_cast<std::size_t>(im.width) *
                             static_cast<std::size_t>(im.height));
    for (int p = 0; p < im.pages; ++p)
      for (int c = 0; c < im.channels; ++c) {
        FUZZ_CHECK(scalon_image_get_plane(&im, p, c, plane.data(), &error) == 0);
        if (im.sample == scalon_sample_u8 || im.sample == scalon_sample_u16)
          for (float v : plane) FUZZ_CHECK(v >= 0.0f && v <= 1.0f);
      }
    FUZZ_CHECK(scalon_image_get_plane(&im, im.pages, 0, plane.data(), &error) == -1);
  }
  scalon_image grey;
  const int g = scalon_image_read_grey(path.c_str(), &grey, &error);
  // The grey plane of an 8-bit PNG is the eight programs' reader's, which
  // may refuse what the other reads (or the reverse); every other kind
  // reads grey exactly when it reads.
  if (r == 0 && !(im.kind == scalon_kind_png && im.bits <= 8)) FUZZ_CHECK(g == 0);
  if (g == 0) {
    FUZZ_CHECK(grey.channels == 1 && grey.sample == scalon_sample_f32 && grey.data != nullptr);
    if (r == 0)
      FUZZ_CHECK(grey.width == im.width && grey.height == im.height && grey.pages == im.pages);
    scalon_image_free(&grey);
  } else {
    FUZZ_CHECK(grey.data == nullptr);
  }
  if (r == 0) {
    check_round_trip(im, path + ".npy", scalon_format_npy);
    check_round_trip(im, path + ".tif", scalon_format_tiff);
    scalon_image_free(&im);
  }
  return 0;
}

}  // namespace scalon_fuzz

#endif
