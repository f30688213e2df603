// scalon smooth: each input smoothed once into its output, channel by
// channel (cli/channels.h), the files spread over worker processes
// (cli/batch.h).
#include "cli/batch.h"
#include "cli/channels.h"
#include "cli/commands.h"
#include "cli/output_names.h"

#include <unistd.h>

#include <cstdio>
#include <set>

namespace scalon_cmd {

namespace {

// An image released when the block ends.
struct image_holder {
  scalon_image image;
  image_holder() { scalon_image_init(&image); }
  ~image_holder() { scalon_image_free(&image); }
  image_holder(const image_holder &) = delete;
  image_holder &operator=(const image_holder &) = delete;
};

}  // namespace

int run_smooth(const smooth_options &o, CLI::App *app) {
  const parameters p = check_parameters(o.raw, app, 1.0);
  const bool has_o = app->count("-o") > 0, has_d = app->count("-d") > 0;
  if (has_o == has_d) refuse_usage("give either -o OUT (one input) or -d DIR.");
  if (has_o && o.inputs.size() != 1)
    refuse_usage("-o names one output; use -d DIR for " + std::to_string(o.inputs.size()) +
                 " inputs.");
  const bool has_format = app->count("--format") > 0, has_depth = app->count("--depth") > 0;
  const output_choice choice = check_output(has_format ? &o.format : nullptr,
                                            has_depth ? &o.depth : nullptr,
                                            has_o ? &o.output : nullptr);
  if (has_d) check_folder(o.dir);
  std::vector<std::string> outputs;
  std::vector<scalon_image_format> formats;
  for (const std::string &in : o.inputs) {
    formats.push_back(output_format(choice, in));
    outputs.push_back(has_o ? o.output
                            : output_in(o.dir, in, scalon_image_format_extension(formats.back())));
  }
  // Two outputs that are one file, or an output that is an input, under
  // any names: refused before anything is written.
  refuse_aliases(o.inputs, outputs, o.inputs);
  // A compression level of the PNG writer's, for PNG outputs only.
  const bool has_level = app->count("--compression") > 0;
  const int level = has_level ? check_compression(o.compression) : -1;
  if (has_level)
    for (const scalon_image_format f : formats)
      if (f != scalon_format_png) refuse_usage("--compression applies to PNG outputs only.");

  const int threads = p.threads > 0 ? p.threads : default_thread_count();
  const bool progress = !o.quiet && isatty(STDERR_FILENO) == 1;
  auto work = [&](std::size_t i, int share, file_progress &shown, scalon_error *error) {
    const char *in_name = o.inputs[i].c_str();
    image_holder in, out;
    if ((o.grey ? scalon_image_read_grey(in_name, &in.image, error)
                : scalon_image_read(in_name, &in.image, error)) != 0)
      return false;
    const scalon_image &read = in.image;
    if (scalon_image_alloc(&out.image, read.width, read.height, read.channels, read.pages,
                           output_sample(choice, formats[i], read, o.grey), error) != 0)
      return false;
    // The resolution is kept, except in the eight programs' grey plane,
    // whose file has none (an 8-bit grey PNG is then their file).
    if (!o.grey) {
      out.image.resolution_unit = read.resolution_unit;
      out.image.x_resolution = read.x_resolution;
      out.image.y_resolution = read.y_resolution;
    }
    if (!smooth_image(p, read, &out.image, o.plain_alpha, share, &shown, in_name, error))
      return false;
    scalon_image_free(&in.image);
    const scalon_write_options how{formats[i], out.image.sample, level};
    return scalon_image_write(outputs[i].c_str(), &out.image, &how, error) == 0;
  };
  const batch_result r = run_batch(o.inputs, threads, o.fail_fast, progress, work);
  if (has_d && !o.quiet) {
    // The format chosen, or those the inputs gave.
    std::string written = choice.name;
    if (written.empty()) {
      std::set<std::string> kinds;
      for (const scalon_image_format f : formats) kinds.insert(format_name(f));
      for (const std::string &k : kinds) written += (written.empty() ? "" : ", ") + k;
    }
    std::fprintf(stderr, "scalon: %zu of %zu files smoothed (%s, %s) in %.1f s", r.done,
                 o.inputs.size(), method_name(p.method), written.c_str(), r.seconds);
    if (r.failed > 0) std::fprintf(stderr, "; %zu failed", r.failed);
    if (r.skipped > 0) std::fprintf(stderr, "; %zu not started", r.skipped);
    std::fputs("\n", stderr);
  }
  return r.failed > 0 ? 1 : 0;
}

}  // namespace scalon_cmd
