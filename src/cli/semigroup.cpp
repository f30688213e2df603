// scalon semigroup: N smoothings with sigma against one with sigma*sqrt(N),
// in the demonstrations' order of operations, the three planes written and
// one report line (CSV or JSON) on standard output.
#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/output_names.h"

#include <scalon/image_file.h>
#include <scalon/lib_io_scalon.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace scalon_cmd {

namespace {

// The semigroup's output formats: the grey plane as the demonstrations
// write it (png8), or at 16 bits, or its floats.
enum class grey_format { png8, png16, tiff, npy };

grey_format check_grey_format(const std::string &text) {
  static const struct {
    const char *name;
    grey_format f;
  } names[] = {{"png8", grey_format::png8}, {"png16", grey_format::png16},
               {"tiff", grey_format::tiff}, {"npy", grey_format::npy}};
  for (const auto &n : names)
    if (text == n.name) return n.f;
  refuse_usage("--format must be one of png8, png16, tiff, npy, not \"" + text + "\".");
}

const char *grey_format_name(grey_format f) {
  switch (f) {
    case grey_format::png8: return "png8";
    case grey_format::png16: return "png16";
    case grey_format::tiff: return "tiff";
    case grey_format::npy: return "npy";
  }
  return "";
}

const char *grey_format_extension(grey_format f) {
  return f == grey_format::tiff ? ".tif" : f == grey_format::npy ? ".npy" : ".png";
}

// Writes a plane: png8 as the demonstrations write it (printImage, or with
// rescaled printImage_LinearConversion); png16 the 16-bit levels of the
// plane (of linear_conversion's values when rescaled); tiff and npy its
// floats. 0, or -1 with *error filled in.
int write_grey(grey_format f, const char *name, const float *plane, int w, int h, bool rescaled,
               scalon_error *error) {
  if (f == grey_format::png8)
    return rescaled ? printImage_LinearConversion_with(plane, w, h, name, error)
                    : printImage_with(plane, w, h, name, error);
  scalon_image image;
  if (scalon_image_alloc(&image, w, h, 1, 1,
                         f == grey_format::png16 ? scalon_sample_u16 : scalon_sample_f32,
                         error) != 0)
    return -1;
  int result = -1;
  const std::size_t n = scalon_plane_samples(w, h);
  Plane mapped(rescaled && f == grey_format::png16
                   ? static_cast<float *>(std::malloc(n * sizeof(float)))
                   : nullptr);
  if (rescaled && f == grey_format::png16 && !mapped) {
    error->status = scalon_no_memory;
    std::snprintf(error->text, sizeof error->text, "could not write \"%.160s\": out of memory",
                  name);
  } else {
    if (mapped) linear_conversion(plane, mapped.get(), static_cast<int>(n));
    const scalon_write_options how{f == grey_format::png16 ? scalon_format_png
                                   : f == grey_format::tiff ? scalon_format_tiff
                                                            : scalon_format_npy,
                                   image.sample};
    if (scalon_image_put_plane(&image, 0, 0, mapped ? mapped.get() : plane, error) == 0)
      result = scalon_image_write(name, &image, &how, error);
  }
  scalon_image_free(&image);
  return result;
}

// A field without a comma, quote or line break is returned as it is. Otherwise it is wrapped in
// quotes and the quotes inside are doubled: a"b,c becomes "a""b,c".
std::string csv_field(const std::string &s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

}  // namespace

int run_semigroup(const semigroup_options &o, CLI::App *app) {
  const int n_iter = parse_whole("-n", o.n, 1);
  const float sqrt_n = static_cast<float>(std::sqrt(static_cast<double>(static_cast<float>(n_iter))));
  const parameters p = check_parameters(o.raw, app, static_cast<double>(sqrt_n));
  const grey_format f = check_grey_format(o.format);
  if (o.report != "csv" && o.report != "json")
    refuse_usage("--report must be csv or json, not \"" + o.report + "\".");
  check_folder(o.dir);
  const std::string ext = grey_format_extension(f);
  const std::string names[3] = {output_in(o.dir, o.input, "_direct" + ext),
                                output_in(o.dir, o.input, "_iter" + ext),
                                output_in(o.dir, o.input, "_diff" + ext)};
  refuse_aliases({o.input}, {names[0], names[1], names[2]}, {o.input, o.input, o.input});

  const int threads = p.threads > 0 ? p.threads : default_thread_count();
  scalon_error error{};
  // The grey plane the eight programs read (of an image of one page).
  scalon_image grey;
  if (scalon_image_read_grey(o.input.c_str(), &grey, &error) != 0) {
    std::fprintf(stderr, "scalon: %s\n", error.text);
    return 1;
  }
  if (grey.pages != 1) {
    std::fprintf(stderr, "scalon: could not read \"%s\": semigroup takes an image of one page, "
                 "not %d\n", o.input.c_str(), grey.pages);
    scalon_image_free(&grey);
    return 1;
  }
  const int w = grey.width, h = grey.height;
  // The plane is the image's data (one channel of f32): taken over.
  Plane input(static_cast<float *>(grey.data));
  grey.data = nullptr;
  const std::size_t n = scalon_plane_samples(w, h);
  if (n > static_cast<std::size_t>(INT_MAX)) {
    std::fprintf(stderr, "scalon: \"%s\": too many samples for the RMSE of a demonstration\n",
                 o.input.c_str());
    return 1;
  }
  Plane iteration(static_cast<float *>(std::malloc(n * sizeof(float))));
  Plane direct(static_cast<float *>(std::malloc(n * sizeof(float))));
  Plane iterated(static_cast<float *>(std::malloc(n * sizeof(float))));
  Plane difference(static_cast<float *>(std::malloc(n * sizeof(float))));
  if (!iteration || !direct || !iterated || !difference) {
    std::fprintf(stderr, "scalon: not enough memory for the planes of a %dx%d image.\n", w, h);
    return 1;
  }
  // The demonstrations' flow: one smoothing with float(sigma*sqrt(float(N))),
  // then N smoothings with sigma, each of a copy of the previous result.
  const float direct_sigma = static_cast<float>(
      static_cast<double>(p.sigma) * std::sqrt(static_cast<double>(static_cast<float>(n_iter))));
  bool ok = smooth_call(p, input.get(), direct.get(), w, h, direct_sigma, threads, &error) == 0;
  if (ok) std::memcpy(iteration.get(), input.get(), n * sizeof(float));
  for (int t = 0; ok && t < n_iter; ++t) {
    ok = smooth_call(p, iteration.get(), iterated.get(), w, h, p.sigma, threads, &error) == 0;
    std::memcpy(iteration.get(), iterated.get(), n * sizeof(float));
  }
  if (!ok) {
    refused_smoothing(&error, o.input.c_str());
    std::fprintf(stderr, "scalon: %s\n", error.text);
    return 1;
  }
  for (std::size_t i = 0; i < n; ++i) difference.get()[i] = direct.get()[i] - iterated.get()[i];
  const float rms = rmse(direct.get(), iterated.get(), static_cast<int>(n));

  // The difference is rescaled as the demonstrations write it in the PNG
  // formats and kept as it is in the float formats.
  const float *planes[3] = {direct.get(), iterated.get(), difference.get()};
  int status = 0;
  for (int i = 0; i < 3; ++i)
    if (write_grey(f, names[i].c_str(), planes[i], w, h, i == 2, &error) != 0) {
      std::fprintf(stderr, "scalon: %s\n", error.text);
      status = 1;
    }

  const bool has_k = p.method == SCALON_METHOD_SAMPLED_KERNEL;
  const bool has_gamma = p.method == SCALON_METHOD_LINDEBERG;
  std::string line;
  if (o.report == "csv") {
    line = std::string(method_name(p.method)) + "," + csv_field(o.input) + "," +
           real(p.sigma) + "," + std::to_string(n_iter) + "," +
           (has_k ? std::to_string(p.k) : "") + "," + (has_gamma ? real(p.gamma) : "") + "," +
           real(direct_sigma) + "," + real(rms);
  } else {
    line = "{\"method\": \"" + std::string(method_name(p.method)) + "\", \"input\": ";
    json_string(&line, o.input);
    line += ", \"sigma\": " + real(p.sigma) + ", \"n\": " + std::to_string(n_iter) +
            ", \"k\": " + (has_k ? std::to_string(p.k) : "null") +
            ", \"gamma\": " + (has_gamma ? real(p.gamma) : "null") +
            ", \"direct_sigma\": " + real(direct_sigma) + ", \"rmse\": " + json_real(rms) +
            ", \"width\": " + std::to_string(w) + ", \"height\": " + std::to_string(h) +
            ", \"format\": \"" + grey_format_name(f) + "\", \"direct\": ";
    json_string(&line, names[0]);
    line += ", \"iterated\": ";
    json_string(&line, names[1]);
    line += ", \"difference\": ";
    json_string(&line, names[2]);
    line += "}";
  }
  if (std::printf("%s\n", line.c_str()) < 0 || std::fflush(stdout) != 0) {
    std::fputs("scalon: could not write the report line on standard output.\n", stderr);
    status = 1;
  }
  return status;
}

}  // namespace scalon_cmd
