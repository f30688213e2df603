// The scalon command's options, checked: see arguments.h.
#include "cli/arguments.h"

#include <scalon/io_png.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace scalon_cmd {

void refuse_usage(const std::string &text) { throw usage_error{text}; }

namespace {

struct method_choice {
  const char *name;
  scalon_method method;
};
const method_choice kMethods[] = {{"dct", SCALON_METHOD_DCT},
                                  {"dft", SCALON_METHOD_DFT},
                                  {"sampled-kernel", SCALON_METHOD_SAMPLED_KERNEL},
                                  {"lindeberg", SCALON_METHOD_LINDEBERG}};

}  // namespace

scalon_method parse_method(const std::string &text) {
  for (const method_choice &m : kMethods)
    if (text == m.name) return m.method;
  refuse_usage("METHOD must be one of dct, dft, sampled-kernel, lindeberg, not \"" + text + "\".");
}

const char *method_name(scalon_method m) {
  for (const method_choice &c : kMethods)
    if (c.method == m) return c.name;
  return "";
}

// A real value as atof reads it, but the whole text and finite; rounded to
// single precision as the eight programs round their arguments.
float parse_real(const char *option, const std::string &text) {
  const char *p = text.c_str();
  char *end = nullptr;
  errno = 0;
  const double v = std::strtod(p, &end);
  if (end == p || *end != '\0' || !std::isfinite(v) || !std::isfinite(static_cast<float>(v)))
    refuse_usage(std::string(option) + " must be a finite number, not \"" + text + "\".");
  return static_cast<float>(v);
}

int parse_whole(const char *option, const std::string &text, int least) {
  // The whole text must be the number (blanks aside): "3.5" or "1e3" is
  // refused, not read as 3 or 1 as the eight programs' atoi reading does.
  int v = 0;
  std::size_t end = text.find_last_not_of(" \t\n\v\f\r");
  const std::size_t digits_end = text.find_last_of("0123456789");
  const bool whole = end != std::string::npos && digits_end == end &&
                     text.find_first_not_of(" \t\n\v\f\r+-0123456789") == std::string::npos;
  if (!whole || !scalon_parse_int(text.c_str(), &v))
    refuse_usage(std::string(option) + " must be a whole number from -2147483648 to 2147483647, not \"" +
                 text + "\".");
  if (v < least)
    refuse_usage(std::string(option) + " must be a whole number of at least " +
                 std::to_string(least) + ", not \"" + text + "\".");
  return v;
}

int check_compression(const std::string &text) {
  if (text == "fast") return IO_PNG_LEVEL_FAST;
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') return text[0] - '0';
  refuse_usage("--compression must be 0 to 9 or fast, not \"" + text + "\".");
}

parameters check_parameters(const raw_parameters &raw, CLI::App *app, double sigma_factor) {
  parameters p;
  p.method = parse_method(raw.method);
  p.sigma = parse_real("--sigma", raw.sigma);
  const bool has_k = app->count("--k") > 0, has_gamma = app->count("--gamma") > 0;
  if (has_k && p.method != SCALON_METHOD_SAMPLED_KERNEL)
    refuse_usage("--k applies to the sampled-kernel method only.");
  if (has_gamma && p.method != SCALON_METHOD_LINDEBERG)
    refuse_usage("--gamma applies to the lindeberg method only.");
  if (has_k) p.k = parse_whole("--k", raw.k, INT_MIN);
  if (has_gamma) p.gamma = parse_real("--gamma", raw.gamma);
  if (app->count("--threads") > 0) p.threads = parse_whole("--threads", raw.threads, 0);
  if (p.method == SCALON_METHOD_SAMPLED_KERNEL) {
    if (!(p.sigma >= 0.0f))
      refuse_usage("--sigma must be 0 or more for the sampled kernel (check sigma>=0), not \"" +
                   raw.sigma + "\".");
    // The largest sigma a run uses (the semigroup's direct one) times k
    // must give a radius that fits an int: the library's own check.
    const float largest = static_cast<float>(static_cast<double>(p.sigma) * sigma_factor);
    int radius = 0;
    scalon_error why{};
    const scalon_options quiet{0, &why};
    if (scalon_sampled_kernel_radius_with(largest, p.k, &radius, &quiet) != 0)
      refuse_usage("--sigma and --k give a kernel radius sigma*k too large.");
  }
  if (p.method == SCALON_METHOD_LINDEBERG && !(p.gamma >= 0.0f && p.gamma <= 1.0f))
    refuse_usage("--gamma must lie in [0, 1] (check (0 <= gamma)&&( gamma <= 1)), not \"" +
                 raw.gamma + "\".");
  return p;
}

int smooth_call(const parameters &p, const float *in, float *out, int w, int h, float sigma,
                int threads, scalon_error *error) {
  const scalon_options opt{threads, error};
  return scalon_smooth(p.method, in, out, w, h, sigma, p.k, p.gamma, &opt);
}

// The smoothing refused: the library's text, with the file's name.
bool refused_smoothing(scalon_error *error, const char *fname) {
  const std::string text = "could not smooth \"" + std::string(fname).substr(0, 120) +
                           "\": " + error->text;
  std::snprintf(error->text, sizeof error->text, "%s", text.c_str());
  return false;
}

format check_format(const std::string &text) {
  format f = format::png8;
  if (!format_from_name(text.c_str(), &f))
    refuse_usage("--format must be one of png8, png16, tiff, npy, not \"" + text + "\".");
  return f;
}

void check_folder(const std::string &dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0)
    refuse_usage("-d \"" + dir + "\": " + std::strerror(errno) + ".");
  if (!S_ISDIR(st.st_mode)) refuse_usage("-d \"" + dir + "\": not a folder.");
}

// The name of a file in a folder: DIR/STEM SUFFIX, STEM the input's name
// without its folder and its last extension.
std::string output_in(const std::string &dir, const std::string &input, const std::string &suffix) {
  std::string base = input.substr(input.find_last_of('/') == std::string::npos
                                      ? 0
                                      : input.find_last_of('/') + 1);
  const std::size_t dot = base.find_last_of('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  if (base.empty() || base == "-") base = "stdin";
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  return out + base + suffix;
}

bool same_file(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string real(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.9g", v);
  return b;
}

}  // namespace scalon_cmd
