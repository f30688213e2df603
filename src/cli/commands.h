// The scalon command's subcommands (internal to the command): each runs
// with its options parsed by CLI11 and checked before any file is touched,
// and returns the exit status.
#ifndef SCALON_CLI_COMMANDS_H
#define SCALON_CLI_COMMANDS_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "cli/arguments.h"

namespace scalon_cmd {

// smooth METHOD IN... (-o OUT | -d DIR): one smoothing of each input.
struct smooth_options {
  raw_parameters raw;
  std::vector<std::string> inputs;
  std::string output, dir, format, depth, compression;
  bool fail_fast = false;
  bool quiet = false;
  bool grey = false;         // the one grey plane the eight programs read
  bool plain_alpha = false;  // alpha smoothed as a plain channel
};
int run_smooth(const smooth_options &o, CLI::App *app);

// semigroup METHOD IN -n N: the demonstrations' flow, three outputs and a
// report line.
struct semigroup_options {
  raw_parameters raw;
  std::string input, n, dir = ".", format = "png8", report = "csv";
};
int run_semigroup(const semigroup_options &o, CLI::App *app);

// info IN... [--json]: what each file holds and how it is read, one line
// (or one JSON object) a file.
int run_info(const std::vector<std::string> &inputs, bool json);

}  // namespace scalon_cmd

#endif
