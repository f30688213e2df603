// scalon smooth: each input smoothed once into its output, the files spread
// over worker processes (cli/batch.h).
#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/image_files.h"

#include <scalon/io_png.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <utility>

namespace scalon_cmd {

int run_smooth(const smooth_options &o, CLI::App *app) {
  const parameters p = check_parameters(o.raw, app, 1.0);
  const bool has_o = app->count("-o") > 0, has_d = app->count("-d") > 0;
  if (has_o == has_d) refuse_usage("give either -o OUT (one input) or -d DIR.");
  if (has_o && o.inputs.size() != 1)
    refuse_usage("-o names one output; use -d DIR for " + std::to_string(o.inputs.size()) +
                 " inputs.");
  format f = format::png8;
  std::vector<std::string> outputs;
  if (app->count("--format") > 0) {
    f = check_format(o.format);
  } else if (has_o && o.output != "-" && !format_from_extension(o.output.c_str(), &f)) {
    refuse_usage("-o \"" + o.output +
                 "\": the extension names no format (.png, .tif, .tiff, .npy); give --format.");
  }
  if (has_o) {
    outputs.push_back(o.output);
  } else {
    check_folder(o.dir);
    std::set<std::string> seen;
    for (const std::string &in : o.inputs) {
      outputs.push_back(output_in(o.dir, in, format_extension(f)));
      if (!seen.insert(outputs.back()).second)
        refuse_usage("two inputs would both be written to \"" + outputs.back() + "\".");
    }
  }
  // An output that is one of the inputs (the same file under any name).
  std::map<std::pair<dev_t, ino_t>, std::string> input_files;
  for (const std::string &in : o.inputs) {
    struct stat st;
    if (stat(in.c_str(), &st) == 0) input_files.emplace(std::make_pair(st.st_dev, st.st_ino), in);
  }
  for (const std::string &out : outputs) {
    struct stat st;
    if (out == "-" || stat(out.c_str(), &st) != 0) continue;
    const auto hit = input_files.find(std::make_pair(st.st_dev, st.st_ino));
    if (hit != input_files.end())
      refuse_usage("the output \"" + out + "\" is the input \"" + hit->second + "\".");
  }

  // A compression level of its own: png8 outputs only, written as
  // printImage writes them (each sample times 255, quantised).
  const bool has_level = app->count("--compression") > 0;
  const int level = has_level ? check_compression(o.compression) : 6;
  if (has_level && f != format::png8) refuse_usage("--compression applies to png8 outputs only.");
  const int threads = p.threads > 0 ? p.threads : default_thread_count();
  const bool progress = has_d && isatty(STDERR_FILENO) == 1;
  auto work = [&](std::size_t i, int share, scalon_error *error) {
    const char *in_name = o.inputs[i].c_str();
    int w = 0, h = 0;
    Plane input(read_plane(in_name, &w, &h, nullptr, error));
    if (!input) return false;
    const std::size_t n = scalon_plane_samples(w, h);
    Plane output(static_cast<float *>(std::malloc(n * sizeof(float))));
    if (!output) {
      refuse(error, scalon_no_memory, "smooth", in_name, "out of memory");
      return false;
    }
    if (smooth_call(p, input.get(), output.get(), w, h, p.sigma, share, error) != 0)
      return refused_smoothing(error, in_name);
    input.reset();
    if (has_level) {
      // In place: byte j is written after float j has been read, and
      // lies below every float not read yet.
      unsigned char *const bytes = reinterpret_cast<unsigned char *>(output.get());
      for (std::size_t j = 0; j < n; ++j) bytes[j] = io_png_quantize(output.get()[j] * 255.0f);
      return io_png_write_u8_level(outputs[i].c_str(), bytes, static_cast<std::size_t>(w),
                                   static_cast<std::size_t>(h), 1, level, error) == 0;
    }
    return write_plane(f, outputs[i].c_str(), output.get(), w, h, false, error) == 0;
  };
  const batch_result r = run_batch(o.inputs, threads, o.fail_fast, progress, work);
  if (has_d) {
    std::fprintf(stderr, "scalon: %zu of %zu files smoothed (%s, %s) in %.1f s", r.done,
                 o.inputs.size(), method_name(p.method), format_name(f), r.seconds);
    if (r.failed > 0) std::fprintf(stderr, "; %zu failed", r.failed);
    if (r.skipped > 0) std::fprintf(stderr, "; %zu not started", r.skipped);
    std::fputs("\n", stderr);
  }
  return r.failed > 0 ? 1 : 0;
}

}  // namespace scalon_cmd
