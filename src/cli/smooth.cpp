// scalon smooth: each input smoothed once into its output, the files spread
// over worker processes (cli/batch.h).
#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/output_names.h"
#include "formats/image_files.h"

#include <unistd.h>

#include <cstdio>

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
    for (const std::string &in : o.inputs) outputs.push_back(output_in(o.dir, in, format_extension(f)));
  }
  // Two outputs that are one file, or an output that is an input, under
  // any names: refused before anything is read or written.
  refuse_aliases(o.inputs, outputs, o.inputs);

  const int threads = p.threads > 0 ? p.threads : default_thread_count();
  const bool progress = !o.quiet && isatty(STDERR_FILENO) == 1;
  auto work = [&](std::size_t i, int share, file_progress &shown, scalon_error *error) {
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
    if (smooth_call(p, input.get(), output.get(), w, h, p.sigma, share, error, &shown) != 0)
      return refused_smoothing(error, in_name);
    input.reset();
    return write_plane(f, outputs[i].c_str(), output.get(), w, h, false, error) == 0;
  };
  const batch_result r = run_batch(o.inputs, threads, o.fail_fast, progress, work);
  if (has_d && !o.quiet) {
    std::fprintf(stderr, "scalon: %zu of %zu files smoothed (%s, %s) in %.1f s", r.done,
                 o.inputs.size(), method_name(p.method), format_name(f), r.seconds);
    if (r.failed > 0) std::fprintf(stderr, "; %zu failed", r.failed);
    if (r.skipped > 0) std::fprintf(stderr, "; %zu not started", r.skipped);
    std::fputs("\n", stderr);
  }
  return r.failed > 0 ? 1 : 0;
}

}  // namespace scalon_cmd
