// The scalon command's options: the values of its command line checked
// before any file is read or written, the names of its outputs, and the
// smoothing call they lead to (internal to the command).
#ifndef SCALON_CLI_ARGUMENTS_H
#define SCALON_CLI_ARGUMENTS_H

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include <scalon/image_file.h>
#include <scalon/lib_scalon.h>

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

// A decimal number as atof reads it ([+-]digits[.digits][e[+-]digits],
// leading blanks allowed), but the whole text and finite: hexadecimal,
// inf and nan are refused. Rounded to single precision as the eight
// programs round their arguments.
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

class file_progress;

// The method with the parameters on one plane, with `threads` threads,
// reporting into *error; the method's own progress (where it reports one)
// goes to *shown as the fraction of the call, when shown is not null.
int smooth_call(const parameters &p, const float *in, float *out, int w, int h, float sigma,
                int threads, scalon_error *error, file_progress *shown = nullptr);
// Puts the file's name before the library's refusal text; false.
bool refused_smoothing(scalon_error *error, const char *fname);

// What the outputs are written as: a format (auto: each input's own kind,
// see output_format) and a sample type (0: each input's own, see
// output_sample), with the name of the choice for the summary line.
struct output_choice {
  scalon_image_format format = scalon_format_auto;
  int sample = 0;
  std::string name;
};
// --format (png, png8, png16, tiff, npy) and --depth (8, 16, float), each
// null when not given, checked against each other and against the
// extension of -o (null with -d): a --format the extension contradicts, a
// depth the format cannot hold, or an -o whose extension names no format
// and no --format, is refused.
output_choice check_output(const std::string *format, const std::string *depth,
                           const std::string *output);
// The format of the output of `input` when the choice has none: the
// input's own kind where it can be written (TIFF, NPY), else PNG (PNG,
// JPEG, PNM, standard input, pipes, and names that cannot be read, which
// fail when they are), or TIFF when the choice asks for floats.
scalon_image_format output_format(const output_choice &choice, const std::string &input);
// The sample type of the output of an image read (with --grey: its grey
// plane, whose file held `image.bits` bits a sample): the choice's, else the
// image's own (the grey plane's: u8 for up to 8 bits, u16 for 16, f64 for
// 64, else f32); a PNG holds a float as u8, the eight programs' output.
scalon_sample_type output_sample(const output_choice &choice, scalon_image_format format,
                                 const scalon_image &image, bool grey);
// "png", "tiff", "npy".
const char *format_name(scalon_image_format format);
// --compression: "0" to "9" or "fast", the PNG writer's level (io_png.h).
int check_compression(const std::string &text);
void check_folder(const std::string &dir);
// DIR/STEM SUFFIX, STEM the input's name without its folder and its last
// extension ("stdin" for "-").
std::string output_in(const std::string &dir, const std::string &input, const std::string &suffix);

// A real number as the reports print it: nine significant digits.
std::string real(double v);
// The same in JSON, which has no NaN or infinity: null stands for them.
std::string json_real(double v);
// s as a JSON string, quoted and escaped, appended to *out (the bytes of
// names are kept as they are, control characters escaped).
void json_string(std::string *out, const std::string &s);

}  // namespace scalon_cmd

#endif
