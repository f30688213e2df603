// The scalon command's options: the values of its command line checked
// before any file is read or written, the names of its outputs, and the
// smoothing call they lead to (internal to the command).
#ifndef SCALON_CLI_ARGUMENTS_H
#define SCALON_CLI_ARGUMENTS_H

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include <scalon/lib_scalon.h>

#include "cli/image_files.h"
#include "scalon_cli.h"

namespace scalon_cmd {

constexpr int kUsageStatus = 2;

struct FreeDeleter {
  void operator()(float *p) const { std::free(p); }
};
using Plane = std::unique_ptr<float, FreeDeleter>;

// A refused command line: one line on standard error, status 2.
struct usage_error {
  std::string text;
};
[[noreturn]] void refuse_usage(const std::string &text);

// The method named on the command line, and its name back.
scalon_method parse_method(const std::string &text);
const char *method_name(scalon_method m);

// A real value as atof reads it, but the whole text and finite; rounded to
// single precision as the eight programs round their arguments.
float parse_real(const char *option, const std::string &text);
// A whole number of at least `least`, the whole text.
int parse_whole(const char *option, const std::string &text, int least);

// The method's parameters as given on the command line, checked against
// what the method accepts (the library's own checks, made before any file
// is touched).
struct parameters {
  scalon_method method = SCALON_METHOD_DCT;
  float sigma = 0.0f;
  int k = 3;
  float gamma = 0.5f;
  int threads = 0;
};
struct raw_parameters {
  std::string method, sigma, k, gamma, threads;
};
// sigma_factor: the largest sigma a run uses over --sigma (the
// semigroup's sqrt(N)), for the kernel radius check.
parameters check_parameters(const raw_parameters &raw, CLI::App *app, double sigma_factor);

// The method with the parameters on one plane, with `threads` threads,
// reporting into *error.
int smooth_call(const parameters &p, const float *in, float *out, int w, int h, float sigma,
                int threads, scalon_error *error);
// Puts the file's name before the library's refusal text; false.
bool refused_smoothing(scalon_error *error, const char *fname);

format check_format(const std::string &text);
// --compression: "0" to "9" or "fast", the writer's level (io_png.h).
int check_compression(const std::string &text);
void check_folder(const std::string &dir);
// DIR/STEM SUFFIX, STEM the input's name without its folder and its last
// extension ("stdin" for "-").
std::string output_in(const std::string &dir, const std::string &input, const std::string &suffix);
// Whether two names are one file.
bool same_file(const std::string &a, const std::string &b);

// A real number as the reports print it: nine significant digits.
std::string real(double v);

}  // namespace scalon_cmd

#endif
