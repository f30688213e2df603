// The image type of image_file.h: its allocation, the sniffer table, the
// names, the float planes of one channel and premultiplied alpha. The
// readers and writers of each kind are in the files beside this one and are
// chosen here.
#include <scalon/image_file.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <scalon/lib_scalon.h>
#include "checked.h"
#include "formats/formats_internal.h"

namespace scalon_formats {

void refuse(scalon_error *error, scalon_status status, const char *verb, const char *fname,
            const char *why) {
  if (error == nullptr) return;
  error->status = status;
  std::snprintf(error->text, sizeof error->text, "could not %s \"%.160s\": %s", verb,
                fname != nullptr ? fname : "(null)", why);
}

void succeed(scalon_error *error) {
  if (error == nullptr) return;
  error->status = scalon_ok;
  error->text[0] = '\0';
}

bool image_bytes(int width, int height, int channels, int pages, int sample, std::size_t *bytes) {
  if (width < 1 || height < 1 || channels < 1 || channels > 4 || pages < 1) return false;
  if (sample != 1 && sample != 2 && sample != 4 && sample != 8) return false;
  const std::size_t plane = scalon_plane_samples(width, height);
  std::size_t n = 0;
  return plane != 0 && scalon_checked_mul(plane, static_cast<std::size_t>(channels), &n) &&
         scalon_checked_mul(n, static_cast<std::size_t>(pages), &n) &&
         scalon_checked_mul(n, static_cast<std::size_t>(sample), bytes);
}

float level_to_float(const scalon_image *image, std::size_t i) {
  switch (image->sample) {
    case scalon_sample_u8:
      return static_cast<float>(static_cast<const unsigned char *>(image->data)[i]) / 255.0f;
    case scalon_sample_u16:
      return static_cast<float>(static_cast<const std::uint16_t *>(image->data)[i]) / 65535.0f;
    case scalon_sample_f32: return static_cast<const float *>(image->data)[i];
    case scalon_sample_f64:
      return static_cast<float>(static_cast<const double *>(image->data)[i]);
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

extern "C" {

void scalon_image_init(scalon_image *image) {
  if (image == nullptr) return;
  std::memset(image, 0, sizeof *image);
  image->pages = 1;
  image->sample = scalon_sample_u8;
}

void scalon_image_free(scalon_image *image) {
  if (image == nullptr) return;
  std::free(image->data);
  scalon_image_init(image);
}

int scalon_image_alloc(scalon_image *image, int width, int height, int channels, int pages,
                       scalon_sample_type sample, scalon_error *error) {
  scalon_image_init(image);
  std::size_t bytes = 0;
  if (!image_bytes(width, height, channels, pages, sample, &bytes)) {
    if (error != nullptr) {
      error->status = scalon_bad_size;
      std::snprintf(error->text, sizeof error->text,
                    "no image of %d x %d pixels, %d channels, %d pages of %s samples", width,
                    height, channels, pages, scalon_sample_name(sample));
    }
    return -1;
  }
  void *data = std::calloc(bytes, 1);
  if (data == nullptr) {
    if (error != nullptr) {
      error->status = scalon_no_memory;
      std::snprintf(error->text, sizeof error->text, "out of memory");
    }
    return -1;
  }
  image->width = width;
  image->height = height;
  image->channels = channels;
  image->pages = pages;
  image->sample = sample;
  image->data = data;
  image->bits = 8 * static_cast<int>(sample);
  succeed(error);
  return 0;
}

// The one table of kinds: the magic bytes that start a file of each kind.
scalon_image_kind scalon_image_sniff(const unsigned char *b, size_t n) {
  static const struct {
    const char *magic;
    std::size_t len;
    scalon_image_kind kind;
  } table[] = {
      {"\x89PNG\r\n\x1a\n", 8, scalon_kind_png},
      {"II*\0", 4, scalon_kind_tiff},
      {"MM\0*", 4, scalon_kind_tiff},
      {"II+\0", 4, scalon_kind_tiff},   // BigTIFF
      {"MM\0+", 4, scalon_kind_tiff},
      {"\x93NUMPY", 6, scalon_kind_npy},
      {"\xff\xd8\xff", 3, scalon_kind_jpeg},
  };
  if (b == nullptr) return scalon_kind_unknown;
  for (const auto &t : table)
    if (n >= t.len && std::memcmp(b, t.magic, t.len) == 0) return t.kind;
  // PNM: "P2", "P3", "P5" or "P6" followed by white space.
  if (n >= 3 && b[0] == 'P' && (b[1] == '2' || b[1] == '3' || b[1] == '5' || b[1] == '6') &&
      (b[2] == ' ' || b[2] == '\t' || b[2] == '\n' || b[2] == '\r' || b[2] == '#'))
    return scalon_kind_pnm;
  return scalon_kind_unknown;
}

const char *scalon_image_kind_name(scalon_image_kind kind) {
  switch (kind) {
    case scalon_kind_png: return "PNG";
    case scalon_kind_tiff: return "TIFF";
    case scalon_kind_npy: return "NPY";
    case scalon_kind_jpeg: return "JPEG";
    case scalon_kind_pnm: return "PNM";
    case scalon_kind_unknown: break;
  }
  return "unknown";
}

const char *scalon_sample_name(int sample) {
  switch (sample) {
    case scalon_sample_u8: return "u8";
    case scalon_sample_u16: return "u16";
    case scalon_sample_f32: return "f32";
    case scalon_sample_f64: return "f64";
  }
  return "";
}

scalon_image_format scalon_image_format_from_extension(const char *fname) {
  if (fname == nullptr) return scalon_format_auto;
  const char *slash = std::strrchr(fname, '/');
  const char *base = slash != nullptr ? slash + 1 : fname;
  const char *dot = std::strrchr(base, '.');
  if (dot == nullptr) return scalon_format_auto;
  if (strcasecmp(dot, ".png") == 0) return scalon_format_png;
  if (strcasecmp(dot, ".tif") == 0 || strcasecmp(dot, ".tiff") == 0) return scalon_format_tiff;
  if (strcasecmp(dot, ".npy") == 0) return scalon_format_npy;
  return scalon_format_auto;
}

int scalon_image_format_from_name(const char *name, scalon_image_format *format, int *sample) {
  static const struct {
    const char *name;
    scalon_image_format format;
    int sample;
  } names[] = {{"png", scalon_format_png, 0},
               {"png8", scalon_format_png, scalon_sample_u8},
               {"png16", scalon_format_png, scalon_sample_u16},
               {"tiff", scalon_format_tiff, 0},
               {"npy", scalon_format_npy, 0}};
  if (name == nullptr || format == nullptr) return -1;
  for (const auto &n : names)
    if (std::strcmp(name, n.name) == 0) {
      *format = n.format;
      if (sample != nullptr) *sample = n.sample;
      return 0;
    }
  return -1;
}

const char *scalon_image_format_extension(scalon_image_format format) {
  switch (format) {
    case scalon_format_png: return ".png";
    case scalon_format_tiff: return ".tif";
    case scalon_format_npy: return ".npy";
    case scalon_format_auto: break;
  }
  return "";
}

int scalon_image_get_plane(const scalon_image *image, int page, int channel, float *plane,
                           scalon_error *error) {
  if (image == nullptr || image->data == nullptr || plane == nullptr || page < 0 ||
      page >= image->pages || channel < 0 || channel >= image->channels) {
    if (error != nullptr) {
      error->status = scalon_bad_size;
      std::snprintf(error->text, sizeof error->text, "no channel %d of page %d in the image",
                    channel, page);
    }
    return -1;
  }
  const std::size_t n = scalon_plane_samples(image->width, image->height);
  const std::size_t c = static_cast<std::size_t>(image->channels);
  const std::size_t first = static_cast<std::size_t>(page) * n * c + static_cast<std::size_t>(channel);
  for (std::size_t i = 0; i < n; ++i) plane[i] = level_to_float(image, first + i * c);
  succeed(error);
  return 0;
}

int scalon_image_put_plane(scalon_image *image, int page, int channel, const float *plane,
                           scalon_error *error) {
  if (image == nullptr || image->data == nullptr || plane == nullptr || page < 0 ||
      page >= image->pages || channel < 0 || channel >= image->channels) {
    if (error != nullptr) {
      error->status = scalon_bad_size;
      std::snprintf(error->text, sizeof error->text, "no channel %d of page %d in the image",
                    channel, page);
    }
    return -1;
  }
  const std::size_t n = scalon_plane_samples(image->width, image->height);
  const std::size_t c = static_cast<std::size_t>(image->channels);
  const std::size_t first = static_cast<std::size_t>(page) * n * c + static_cast<std::size_t>(channel);
  switch (image->sample) {
    case scalon_sample_u8: {
      unsigned char *d = static_cast<unsigned char *>(image->data) + first;
      for (std::size_t i = 0; i < n; ++i) d[i * c] = quantize8(plane[i]);
      break;
    }
    case scalon_sample_u16: {
      std::uint16_t *d = static_cast<std::uint16_t *>(image->data) + first;
      for (std::size_t i = 0; i < n; ++i) d[i * c] = quantize16(plane[i]);
      break;
    }
    case scalon_sample_f32: {
      float *d = static_cast<float *>(image->data) + first;
      for (std::size_t i = 0; i < n; ++i) d[i * c] = plane[i];
      break;
    }
    case scalon_sample_f64: {
      double *d = static_cast<double *>(image->data) + first;
      for (std::size_t i = 0; i < n; ++i) d[i * c] = plane[i];
      break;
    }
  }
  succeed(error);
  return 0;
}

void scalon_premultiply(float *colour, const float *alpha, size_t n) {
  for (std::size_t i = 0; i < n; ++i) colour[i] = colour[i] * alpha[i];
}

void scalon_unpremultiply(float *colour, const float *alpha, size_t n) {
  for (std::size_t i = 0; i < n; ++i) colour[i] = alpha[i] > 0.0f ? colour[i] / alpha[i] : 0.0f;
}

int scalon_image_read(const char *fname, scalon_image *image, scalon_error *error) {
  scalon_image_init(image);
  refuse(error, scalon_cannot_read, "read", fname, "the image readers are not built yet");
  return -1;
}

int scalon_image_read_grey(const char *fname, scalon_image *image, scalon_error *error) {
  scalon_image_init(image);
  refuse(error, scalon_cannot_read, "read", fname, "the image readers are not built yet");
  return -1;
}

int scalon_image_write(const char *fname, const scalon_image *, const scalon_write_options *,
                       scalon_error *error) {
  refuse(error, scalon_cannot_write, "write", fname, "the image writers are not built yet");
  return -1;
}

}  // extern "C"
