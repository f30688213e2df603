// scalon info: what each file holds and how scalon reads it (kind, size,
// pages, channels, sample type, resolution, the range of the samples as
// read), one line a file, or one JSON object a line.
#include "cli/commands.h"

#include <scalon/image_file.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace scalon_cmd {

namespace {

const char *layout_name(int channels) {
  switch (channels) {
    case 1: return "grey";
    case 2: return "grey+alpha";
    case 3: return "RGB";
    case 4: return "RGBA";
  }
  return "";
}

// How a sample of the type becomes the float the methods smooth.
const char *read_as(scalon_sample_type t) {
  switch (t) {
    case scalon_sample_u8: return "levels/255";
    case scalon_sample_u16: return "levels/65535";
    case scalon_sample_f32: return "float32";
    case scalon_sample_f64: return "float64 rounded to float32";
  }
  return "";
}

const char *unit_name(scalon_resolution_unit u) {
  switch (u) {
    case scalon_resolution_aspect: return "aspect";
    case scalon_resolution_metre: return "metre";
    case scalon_resolution_inch: return "inch";
    case scalon_resolution_centimetre: return "centimetre";
    case scalon_resolution_none: break;
  }
  return "";
}

struct value_range {
  float lo = INFINITY, hi = -INFINITY;
  std::size_t nan = 0;
  bool any() const { return lo <= hi; }
};

// The range of every channel's float plane, as the smoothing reads it.
bool range_of(const scalon_image &image, value_range *r, scalon_error *error) {
  const std::size_t n = scalon_plane_samples(image.width, image.height);
  Plane plane(static_cast<float *>(std::malloc(n * sizeof(float))));
  if (!plane) {
    error->status = scalon_no_memory;
    std::snprintf(error->text, sizeof error->text, "out of memory");
    return false;
  }
  for (int page = 0; page < image.pages; ++page)
    for (int c = 0; c < image.channels; ++c) {
      if (scalon_image_get_plane(&image, page, c, plane.get(), error) != 0) return false;
      for (std::size_t i = 0; i < n; ++i) {
        const float v = plane.get()[i];
        if (std::isnan(v)) {
          ++r->nan;
          continue;
        }
        if (v < r->lo) r->lo = v;
        if (v > r->hi) r->hi = v;
      }
    }
  return true;
}

std::string text_line(const std::string &name, const scalon_image &im, const value_range &r) {
  std::string line = name + ": " + scalon_image_kind_name(im.kind) + " " +
                     std::to_string(im.width) + "x" + std::to_string(im.height);
  if (im.pages > 1) line += ", " + std::to_string(im.pages) + " pages";
  line += ", " + std::to_string(im.channels) + (im.channels == 1 ? " channel (" : " channels (") +
          layout_name(im.channels) + (im.palette ? " from a palette" : "") + "), " +
          std::to_string(im.bits) + " bits, read as " + read_as(im.sample) + ", values " +
          real(r.lo) + " to " + real(r.hi);
  if (r.nan > 0) line += ", " + std::to_string(r.nan) + " not a number";
  if (im.resolution_unit == scalon_resolution_aspect)
    line += ", aspect " + real(im.x_resolution) + ":" + real(im.y_resolution);
  else if (im.resolution_unit != scalon_resolution_none)
    line += ", " + real(im.x_resolution) + "x" + real(im.y_resolution) + " pixels per " +
            unit_name(im.resolution_unit);
  return line;
}

std::string json_line(const std::string &name, const scalon_image &im, const value_range &r) {
  std::string line = "{\"file\": ";
  json_string(&line, name);
  line += std::string(", \"kind\": \"") + scalon_image_kind_name(im.kind) +
          "\", \"width\": " + std::to_string(im.width) +
          ", \"height\": " + std::to_string(im.height) +
          ", \"pages\": " + std::to_string(im.pages) +
          ", \"channels\": " + std::to_string(im.channels) + ", \"layout\": \"" +
          layout_name(im.channels) + "\", \"palette\": " + (im.palette ? "true" : "false") +
          ", \"bits\": " + std::to_string(im.bits) + ", \"sample\": \"" +
          scalon_sample_name(im.sample) + "\", \"read_as\": \"" + read_as(im.sample) +
          "\", \"min\": " + (r.any() ? json_real(r.lo) : "null") +
          ", \"max\": " + (r.any() ? json_real(r.hi) : "null") +
          ", \"nan\": " + std::to_string(r.nan) + ", \"resolution\": ";
  if (im.resolution_unit == scalon_resolution_none)
    line += "null";
  else
    line += std::string("{\"unit\": \"") + unit_name(im.resolution_unit) +
            "\", \"x\": " + json_real(im.x_resolution) + ", \"y\": " + json_real(im.y_resolution) +
            "}";
  return line + "}";
}

}  // namespace

int run_info(const std::vector<std::string> &inputs, bool json) {
  int status = 0;
  for (const std::string &in : inputs) {
    scalon_error error{};
    scalon_image image;
    value_range r;
    const bool read = scalon_image_read(in.c_str(), &image, &error) == 0;
    if (!read || !range_of(image, &r, &error)) {
      std::fprintf(stderr, "scalon: %s\n", error.text);
      if (json) {
        std::string line = "{\"file\": ";
        json_string(&line, in);
        line += ", \"error\": ";
        json_string(&line, error.text);
        std::printf("%s}\n", line.c_str());
      }
      scalon_image_free(&image);
      status = 1;
      continue;
    }
    std::printf("%s\n", (json ? json_line(in, image, r) : text_line(in, image, r)).c_str());
    scalon_image_free(&image);
  }
  if (std::fflush(stdout) != 0) status = 1;
  return status;
}

}  // namespace scalon_cmd
