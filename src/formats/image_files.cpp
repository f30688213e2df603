// The scalon command's grey planes over the public image files
// (scalon/image_file.h): only the installed library's interface is used, so
// that the command can link libscalon alone.
#include "formats/image_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <scalon/image_file.h>
#include <scalon/lib_io_scalon.h>

namespace scalon_cmd {

void refuse(scalon_error *error, scalon_status status, const char *verb, const char *fname,
            const char *why) {
  error->status = status;
  if (std::snprintf(error->text, sizeof error->text, "could not %s \"%.160s\": %s", verb,
                    fname != nullptr ? fname : "(null)", why) < 0)
    error->text[0] = '\0';
}

void succeed(scalon_error *error) {
  error->status = scalon_ok;
  error->text[0] = '\0';
}

float *read_plane(const char *fname, int *w, int *h, image_header *header,
                  scalon_error *error) {
  scalon_image grey, full;
  if (scalon_image_read_with_grey(fname, header != nullptr ? &full : nullptr, &grey, error) != 0)
    return nullptr;
  if (grey.pages > 1) {
    char why[96];
    std::snprintf(why, sizeof why, "a stack of %d pages, where one plane is read", grey.pages);
    scalon_image_free(&grey);
    if (header != nullptr) scalon_image_free(&full);
    refuse(error, scalon_bad_size, "read", fname, why);
    return nullptr;
  }
  if (header != nullptr) {
    const int channels = full.channels;
    scalon_image_free(&full);
    static const char *const colours[5] = {"", "grey", "grey+alpha", "RGB", "RGBA"};
    header->kind = scalon_image_kind_name(grey.kind);
    header->channels = grey.palette ? 1 : channels;
    header->bits = grey.bits;
    // Floats are named as such (info tells the reading by it).
    header->sample = grey.palette ? "palette" : grey.bits >= 32 ? "float" : colours[channels];
    header->full_precision = grey.bits > 8;
  }
  *w = grey.width;
  *h = grey.height;
  succeed(error);
  return static_cast<float *>(grey.data);
}

bool format_from_name(const char *name, format *f) {
  static const struct { const char *name; format f; } names[] = {
      {"png8", format::png8}, {"png16", format::png16}, {"tiff", format::tiff},
      {"npy", format::npy}};
  for (const auto &n : names)
    if (std::strcmp(name, n.name) == 0) {
      *f = n.f;
      return true;
    }
  return false;
}

bool format_from_extension(const char *fname, format *f) {
  switch (scalon_image_format_from_extension(fname)) {
    case scalon_format_png: *f = format::png8; return true;
    case scalon_format_tiff: *f = format::tiff; return true;
    case scalon_format_npy: *f = format::npy; return true;
    case scalon_format_auto: break;
  }
  return false;
}

const char *format_extension(format f) {
  switch (f) {
    case format::png8:
    case format::png16: return ".png";
    case format::tiff: return ".tif";
    case format::npy: return ".npy";
  }
  return "";
}

const char *format_name(format f) {
  switch (f) {
    case format::png8: return "png8";
    case format::png16: return "png16";
    case format::tiff: return "tiff";
    case format::npy: return "npy";
  }
  return "";
}

int write_plane(format f, const char *fname, const float *plane, int w, int h, bool rescaled,
                scalon_error *error) {
  if (f == format::png8)
    return rescaled ? printImage_LinearConversion_with(plane, w, h, fname, error)
                    : printImage_with(plane, w, h, fname, error);
  const scalon_sample_type sample = f == format::png16 ? scalon_sample_u16 : scalon_sample_f32;
  scalon_image image;
  if (scalon_image_alloc(&image, w, h, 1, 1, sample, error) != 0) {
    const std::string why = error->text;
    refuse(error, error->status, "write", fname, why.c_str());
    return -1;
  }
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  float *mapped = nullptr;
  if (rescaled && f == format::png16) {
    mapped = static_cast<float *>(std::malloc(n * sizeof(float)));
    if (mapped == nullptr) {
      scalon_image_free(&image);
      refuse(error, scalon_no_memory, "write", fname, "out of memory");
      return -1;
    }
    linear_conversion(plane, mapped, static_cast<int>(n));
  }
  scalon_image_put_plane(&image, 0, 0, mapped != nullptr ? mapped : plane, nullptr);
  std::free(mapped);
  scalon_write_options options{f == format::png16 ? scalon_format_png
                               : f == format::tiff ? scalon_format_tiff
                                                   : scalon_format_npy,
                               0};
  const int result = scalon_image_write(fname, &image, &options, error);
  scalon_image_free(&image);
  return result;
}

}  // namespace scalon_cmd
