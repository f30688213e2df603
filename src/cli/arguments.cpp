// The scalon command's options, checked: see arguments.h.
#include "cli/arguments.h"
#include "cli/batch.h"

#include <scalon/io_png.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

// A decimal number, the whole text after optional leading blanks: an
// optional sign, digits with at most one decimal point (at least one digit),
// and an optional exponent of e or E, a sign and digits. strtod also takes
// hexadecimal ("0x1.8" is 1.5), "inf", "infinity" and "nan(...)": none of
// them is a value a user means by a standard deviation.
bool decimal_text(const char *p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  if (*p == '+' || *p == '-') ++p;
  int digits = 0;
  while (*p >= '0' && *p <= '9') ++p, ++digits;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p, ++digits;
  }
  if (digits == 0) return false;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!(*p >= '0' && *p <= '9')) return false;
    while (*p >= '0' && *p <= '9') ++p;
  }
  return *p == '\0';
}

}  // namespace

// A decimal number read as atof reads it, but the whole text and finite;
// rounded to single precision as the eight programs round their arguments.
float parse_real(const char *option, const std::string &text) {
  const char *p = text.c_str();
  char *end = nullptr;
  const double v = decimal_text(p) ? std::strtod(p, &end) : 0.0;
  if (end == nullptr || *end != '\0' || !std::isfinite(v) || !std::isfinite(static_cast<float>(v)))
    refuse_usage(std::string(option) + " must be a finite decimal number, not \"" + text + "\".");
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
                int threads, scalon_error *error, file_progress *shown) {
  scalon_options opt{threads, error};
  if (shown != nullptr) {
    opt.progress = [](void *ctx, long long done, long long total) {
      if (total > 0)
        static_cast<file_progress *>(ctx)->set(static_cast<double>(done) /
                                               static_cast<double>(total));
      return 1;
    };
    opt.progress_ctx = shown;
  }
  return scalon_smooth_with(p.method, in, out, w, h, sigma, p.k, p.gamma, &opt);
}

// The smoothing refused: the library's text, with the file's name.
bool refused_smoothing(scalon_error *error, const char *fname) {
  const std::string text = "could not smooth \"" + std::string(fname).substr(0, 120) +
                           "\": " + error->text;
  std::snprintf(error->text, sizeof error->text, "%s", text.c_str());
  return false;
}

const char *format_name(scalon_image_format format) {
  switch (format) {
    case scalon_format_png: return "png";
    case scalon_format_tiff: return "tiff";
    case scalon_format_npy: return "npy";
    case scalon_format_auto: break;
  }
  return "";
}

output_choice check_output(const std::string *format, const std::string *depth,
                           const std::string *output) {
  output_choice c;
  int format_sample = 0;
  if (format != nullptr) {
    if (scalon_image_format_from_name(format->c_str(), &c.format, &format_sample) != 0)
      refuse_usage("--format must be one of png, png8, png16, tiff, npy, not \"" + *format + "\".");
    c.name = *format;
  }
  if (depth != nullptr) {
    if (*depth == "8") c.sample = scalon_sample_u8;
    else if (*depth == "16") c.sample = scalon_sample_u16;
    else if (*depth == "float") c.sample = scalon_sample_f32;
    else refuse_usage("--depth must be one of 8, 16, float, not \"" + *depth + "\".");
    if (format_sample != 0 && format_sample != c.sample)
      refuse_usage("--format " + *format + " and --depth " + *depth + " contradict each other.");
  } else {
    c.sample = format_sample;
  }
  if (output != nullptr && *output != "-") {
    const scalon_image_format named = scalon_image_format_from_extension(output->c_str());
    if (format == nullptr && named == scalon_format_auto)
      refuse_usage("-o \"" + *output +
                   "\": the extension names no format (.png, .tif, .tiff, .npy); give --format.");
    if (format != nullptr && named != scalon_format_auto && named != c.format)
      refuse_usage("--format " + *format + " contradicts the extension of -o \"" + *output +
                   "\", which asks for " + format_name(named) + ".");
    if (format == nullptr) c.format = named;
  }
  if (c.format == scalon_format_png && c.sample == scalon_sample_f32)
    refuse_usage("--depth float: a PNG file holds 8 or 16 bits a sample; give --format tiff or npy.");
  return c;
}

scalon_image_format output_format(const output_choice &choice, const std::string &input) {
  if (choice.format != scalon_format_auto) return choice.format;
  // A float asked for where the input's kind is one PNG would take: TIFF.
  const scalon_image_format png =
      choice.sample == scalon_sample_f32 ? scalon_format_tiff : scalon_format_png;
  struct stat st;
  if (input == "-" || stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return png;
  unsigned char first[16];
  ssize_t got = 0;
  const int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    got = read(fd, first, sizeof first);
    close(fd);
  }
  switch (got > 0 ? scalon_image_sniff(first, static_cast<std::size_t>(got)) : scalon_kind_unknown) {
    case scalon_kind_tiff: return scalon_format_tiff;
    case scalon_kind_npy: return scalon_format_npy;
    default: return png;
  }
}

scalon_sample_type output_sample(const output_choice &choice, scalon_image_format format,
                                 const scalon_image &image, bool grey) {
  scalon_sample_type t = image.sample;
  if (choice.sample != 0) {
    t = static_cast<scalon_sample_type>(choice.sample);
  } else if (grey) {
    t = image.bits <= 8 ? scalon_sample_u8
        : image.bits == 16 ? scalon_sample_u16
        : image.bits == 64 ? scalon_sample_f64
                           : scalon_sample_f32;
  }
  if (format == scalon_format_png && (t == scalon_sample_f32 || t == scalon_sample_f64))
    t = scalon_sample_u8;
  return t;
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

std::string real(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.9g", v);
  return b;
}

std::string json_real(double v) { return std::isfinite(v) ? real(v) : "null"; }

void json_string(std::string *out, const std::string &s) {
  *out += '"';
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
    } else if (c < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      *out += u;
    } else {
      *out += static_cast<char>(c);
    }
  }
  *out += '"';
}

}  // namespace scalon_cmd
