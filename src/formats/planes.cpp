// A channel of an image as a float plane and back, and premultiplied
// alpha: the rules that turn a stored sample into a float (u8 / 255, u16 /
// 65535 in single precision, f32 as it is, f64 rounded once) and a float
// into an output level (floor(FULL v + 0.5), the product in float and the
// sum in double, clamped; NaN gives 0), with the copies of one channel
// spread over the call's threads.
#include <scalon/image_file.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

#include <scalon/lib_scalon.h>
#include "formats/formats_internal.h"
#include "smoothing/threads.h"

namespace scalon_formats {

float level_to_float(const scalon_image *image, std::size_t i) {
  switch (image->sample) {
    case scalon_sample_u8: return level_of(static_cast<const unsigned char *>(image->data)[i]);
    case scalon_sample_u16: return level_of(static_cast<const std::uint16_t *>(image->data)[i]);
    case scalon_sample_f32: return level_of(static_cast<const float *>(image->data)[i]);
    case scalon_sample_f64: return level_of(static_cast<const double *>(image->data)[i]);
  }
  return 0.0f;
}

unsigned char quantize8(float v) {
  if (std::isnan(v)) return 0;
  const float x = v * 255.0f;
  const double t = std::floor(static_cast<double>(x) + 0.5);
  if (t < 0.0) return 0;
  if (t > 255.0) return 255;
  return static_cast<unsigned char>(t);
}

std::uint16_t quantize16(float v) {
  if (std::isnan(v)) return 0;
  // 65535 v in single precision, as the 8-bit writer forms 255 v; then
  // x + 0.5 in double rounded down, so that the largest float below 0.5
  // gives 0.
  const float x = v * 65535.0f;
  const double t = std::floor(static_cast<double>(x) + 0.5);
  if (t < 0.0) return 0;
  if (t > 65535.0) return 65535;
  return static_cast<std::uint16_t>(t);
}

}  // namespace scalon_formats

using namespace scalon_formats;

namespace {

// Where channel `channel` of page `page` begins among the interleaved
// samples (first), with the plane's samples (n) and the stride (c); false,
// the record filled in, for no image, no plane or a channel or page out of
// range.
bool locate_channel(const scalon_image *image, int page, int channel, const void *plane,
                    scalon_error *error, std::size_t *n, std::size_t *c, std::size_t *first) {
  if (image == nullptr || image->data == nullptr || plane == nullptr || page < 0 ||
      page >= image->pages || channel < 0 || channel >= image->channels) {
    if (error != nullptr) {
      error->status = scalon_bad_size;
      std::snprintf(error->text, sizeof error->text, "no channel %d of page %d in the image",
                    channel, page);
    }
    return false;
  }
  *n = scalon_plane_samples(image->width, image->height);
  *c = static_cast<std::size_t>(image->channels);
  *first = static_cast<std::size_t>(page) * *n * *c + static_cast<std::size_t>(channel);
  return true;
}

// Runs f(first, end) over the samples of one plane of the image, in bands
// of whole rows on the call's threads.
template <class F>
void over_rows(const scalon_image *image, F &&f) {
  const scalon_threads::call_threads call(0);
  scalon_threads::scalon_plane_bands(static_cast<std::size_t>(image->width), image->height,
                                     call.count(), f);
}

}  // namespace

extern "C" {

int scalon_image_get_plane(const scalon_image *image, int page, int channel, float *plane,
                           scalon_error *error) {
  std::size_t n = 0, c = 0, first = 0;
  if (!locate_channel(image, page, channel, plane, error, &n, &c, &first)) return -1;
  // One loop for each sample type, the samples of the channel c apart.
  auto get = [&](const auto *samples, std::size_t a, std::size_t b) {
    const auto *s = samples + first;
    for (std::size_t i = a; i < b; ++i) plane[i] = level_of(s[i * c]);
  };
  over_rows(image, [&](std::size_t a, std::size_t b) {
    switch (image->sample) {
      case scalon_sample_u8: get(static_cast<const unsigned char *>(image->data), a, b); break;
      case scalon_sample_u16: get(static_cast<const std::uint16_t *>(image->data), a, b); break;
      case scalon_sample_f32: get(static_cast<const float *>(image->data), a, b); break;
      case scalon_sample_f64: get(static_cast<const double *>(image->data), a, b); break;
    }
  });
  succeed(error);
  return 0;
}

int scalon_image_put_plane(scalon_image *image, int page, int channel, const float *plane,
                           scalon_error *error) {
  std::size_t n = 0, c = 0, first = 0;
  if (!locate_channel(image, page, channel, plane, error, &n, &c, &first)) return -1;
  over_rows(image, [&](std::size_t a, std::size_t b) {
    switch (image->sample) {
      case scalon_sample_u8: {
        unsigned char *d = static_cast<unsigned char *>(image->data) + first;
        for (std::size_t i = a; i < b; ++i) d[i * c] = quantize8(plane[i]);
        break;
      }
      case scalon_sample_u16: {
        std::uint16_t *d = static_cast<std::uint16_t *>(image->data) + first;
        for (std::size_t i = a; i < b; ++i) d[i * c] = quantize16(plane[i]);
        break;
      }
      case scalon_sample_f32: {
        float *d = static_cast<float *>(image->data) + first;
        for (std::size_t i = a; i < b; ++i) d[i * c] = plane[i];
        break;
      }
      case scalon_sample_f64: {
        double *d = static_cast<double *>(image->data) + first;
        for (std::size_t i = a; i < b; ++i) d[i * c] = plane[i];
        break;
      }
    }
  });
  succeed(error);
  return 0;
}

void scalon_premultiply(float *colour, const float *alpha, size_t n) {
  for (std::size_t i = 0; i < n; ++i) colour[i] = colour[i] * alpha[i];
}

void scalon_unpremultiply(float *colour, const float *alpha, size_t n) {
  for (std::size_t i = 0; i < n; ++i) colour[i] = alpha[i] > 0.0f ? colour[i] / alpha[i] : 0.0f;
}

}  // extern "C"
