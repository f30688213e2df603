// scalon: the command for real work over the library. Subcommands:
//   smooth METHOD IN... (-o OUT | -d DIR) --sigma S [--k K] [--gamma G]
//          [--format F] [--depth D] [--compression L] [--grey] [--plain-alpha]
//          [--threads T] [--fail-fast] [--quiet]
//   semigroup METHOD IN --sigma S -n N [--k K] [--gamma G] [-d DIR]
//          [--format F] [--report csv|json] [--threads T]
//   info IN... [--json]
// Inputs: PNG of every kind, TIFF, .npy, JPEG, PGM/PPM, each channel
// smoothed as a plane of its own; outputs PNG, TIFF and .npy keeping the
// input's channels, depth and pages unless told otherwise (see
// scalon/image_file.h). Every option is checked before any file is read or
// written. Exit status: 0 after a complete run, 1 when a file failed (the
// others are still done), 2 for a bad command line.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"

#ifndef SCALON_VERSION
#define SCALON_VERSION "unknown"
#endif

using namespace scalon_cmd;

int main(int argc, char **argv) {
  CLI::App app{"Exact Gaussian smoothing of images, each channel alone, many files at once, at full precision.",
               "scalon"};
  app.set_version_flag("--version", "scalon " SCALON_VERSION);
  app.require_subcommand(1);
  app.failure_message([](const CLI::App *, const CLI::Error &e) {
    return std::string("scalon: ") + e.what() + "\nRun with --help for more information.\n";
  });

  auto add_method_options = [](CLI::App *sub, raw_parameters *raw) {
    sub->add_option("METHOD", raw->method, "dct, dft, sampled-kernel or lindeberg")
        ->required()
        ->type_name("");
    sub->add_option("--sigma", raw->sigma, "standard deviation of the Gaussian in pixels")
        ->required()
        ->type_name("S");
    sub->add_option("--k", raw->k, "sampled-kernel: truncation factor, radius trunc(k*sigma) (3)")
        ->type_name("K");
    sub->add_option("--gamma", raw->gamma, "lindeberg: five-point stencil weight in [0, 1] (0.5)")
        ->type_name("G");
    sub->add_option("--threads", raw->threads, "threads in all (0: the CPUs other work leaves free, or SCALON_NUM_THREADS)")
        ->type_name("T");
  };

  smooth_options so;
  CLI::App *smooth = app.add_subcommand("smooth", "smooth images once, one output each");
  add_method_options(smooth, &so.raw);
  smooth->add_option("IN", so.inputs, "input files: PNG, TIFF, .npy, JPEG, PGM/PPM")
      ->required()
      ->type_name("");
  CLI::Option *o_opt = smooth->add_option("-o,--output", so.output, "output file (one input)")->type_name("OUT");
  CLI::Option *d_opt = smooth->add_option("-d,--dir", so.dir, "output folder: DIR/STEM.EXT per input")
                             ->type_name("DIR");
  o_opt->excludes(d_opt);
  smooth->add_option("--format", so.format,
                     "png, png8, png16, tiff or npy (by the extension of -o, else the input's kind)")
      ->type_name("F");
  smooth->add_option("--depth", so.depth, "8, 16 or float: the outputs' samples (the input's own)")
      ->type_name("D");
  smooth->add_option("--compression", so.compression,
                     "PNG outputs: zlib level 0-9 or fast (6, libpng's)")->type_name("L");
  smooth->add_flag("--grey", so.grey, "smooth the one grey plane the eight programs read");
  smooth->add_flag("--plain-alpha", so.plain_alpha,
                   "smooth alpha as a plain channel, colour not premultiplied by it");
  smooth->add_flag("--fail-fast", so.fail_fast, "start no further file after a failure");
  smooth->add_flag("-q,--quiet", so.quiet,
                   "no progress bar and no summary line; failures are still reported");

  semigroup_options go;
  CLI::App *semigroup = app.add_subcommand(
      "semigroup", "N smoothings with sigma against one with sigma*sqrt(N), and their RMSE");
  add_method_options(semigroup, &go.raw);
  semigroup->add_option("IN", go.input, "input file")->required()->type_name("");
  semigroup->add_option("-n", go.n, "N, the number of iterations (at least 1)")
      ->required()
      ->type_name("N");
  semigroup->add_option("-d,--dir", go.dir, "output folder (.)")->type_name("DIR");
  semigroup->add_option("--format", go.format, "png8, png16, tiff or npy (png8)")->type_name("F");
  semigroup->add_option("--report", go.report, "the line on standard output: csv or json (csv)")
      ->type_name("R");

  std::vector<std::string> info_inputs;
  bool info_json = false;
  CLI::App *info = app.add_subcommand("info", "size, channels, bit depth and value range as read");
  info->add_option("IN", info_inputs, "input files")->required()->type_name("");
  info->add_flag("--json", info_json, "one JSON object a line for each file");

  // CLI11 says only that a subcommand is required when the first word
  // names none.
  if (argc > 1 && argv[1][0] != '-' && std::strcmp(argv[1], "smooth") != 0 &&
      std::strcmp(argv[1], "semigroup") != 0 && std::strcmp(argv[1], "info") != 0) {
    std::fprintf(stderr, "scalon: no subcommand \"%s\": smooth, semigroup or info.\n", argv[1]);
    return kUsageStatus;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return app.exit(e) == 0 ? 0 : kUsageStatus;
  }
  try {
    if (smooth->parsed()) return run_smooth(so, smooth);
    if (semigroup->parsed()) return run_semigroup(go, semigroup);
    return run_info(info_inputs, info_json);
  } catch (const usage_error &e) {
    std::fprintf(stderr, "scalon: %s\n", e.text.c_str());
    return kUsageStatus;
  }
}
