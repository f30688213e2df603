// scalon: the command for real work over the library. Subcommands:
//   smooth METHOD IN... (-o OUT | -d DIR) --sigma S [--k K] [--gamma G]
//          [--format F] [--threads T] [--fail-fast]
//   semigroup METHOD IN --sigma S -n N [--k K] [--gamma G] [-d DIR]
//          [--format F] [--report csv|json] [--threads T]
//   info IN...
// Inputs: PNG (8-bit levels as the eight programs read them, 16-bit at full
// precision), float32 TIFF, .npy; outputs png8, png16, tiff, npy (see
// cli/image_files.h). Every option is checked before any file is read or
// written. Exit status: 0 after a complete run, 1 when a file failed (the
// others are still done), 2 for a bad command line.
#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include <scalon/io_png.h>
#include <scalon/lib_io_scalon.h>
#include <scalon/lib_scalon.h>

#include "cli/batch.h"
#include "cli/image_files.h"
#include "scalon_cli.h"

#ifndef SCALON_VERSION
#define SCALON_VERSION "unknown"
#endif

namespace {

using namespace scalon_cmd;

constexpr int kUsageStatus = 2;

struct FreeDeleter {
  void operator()(float *p) const { std::free(p); }
};
using Plane = std::unique_ptr<float, FreeDeleter>;

// A refused command line: one line on standard error, status 2.
struct usage_error {
  std::string text;
};

[[noreturn]] void refuse_usage(const std::string &text) { throw usage_error{text}; }

// A signal that ends the run while outputs are being written removes their
// temporary files, then ends the process by the same signal.
extern "C" void on_ending_signal(int sig) {
  io_png_remove_partial_files();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void install_cleanup_handlers() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = on_ending_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(sig, &sa, nullptr);
  }
}

// ---------------------------------------------------------------------------
// The values of the options, checked.

struct method_choice {
  const char *name;
  scalon_method method;
};
const method_choice kMethods[] = {{"dct", SCALON_METHOD_DCT},
                                  {"dft", SCALON_METHOD_DFT},
                                  {"sampled-kernel", SCALON_METHOD_SAMPLED_KERNEL},
                                  {"lindeberg", SCALON_METHOD_LINDEBERG}};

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
    // must give a radius that fits an int.
    const double radius = std::trunc(static_cast<double>(p.sigma) * sigma_factor * p.k);
    if (!(std::fabs(radius) < 2147483647.0))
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
  switch (p.method) {
    case SCALON_METHOD_DCT: return scalon_dct_with(in, out, w, h, sigma, &opt);
    case SCALON_METHOD_DFT: return scalon_dft_with(in, out, w, h, sigma, &opt);
    case SCALON_METHOD_SAMPLED_KERNEL:
      return scalon_sampled_kernel_with(in, out, w, h, sigma, p.k, &opt);
    case SCALON_METHOD_LINDEBERG:
      return scalon_lindeberg_with(in, out, w, h, sigma, p.gamma, &opt);
  }
  return -1;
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

// ---------------------------------------------------------------------------
// smooth

struct smooth_options {
  raw_parameters raw;
  std::vector<std::string> inputs;
  std::string output, dir, format;
  bool fail_fast = false;
};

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

  install_cleanup_handlers();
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

// ---------------------------------------------------------------------------
// semigroup

struct semigroup_options {
  raw_parameters raw;
  std::string input, n, dir = ".", format = "png8", report = "csv";
};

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

std::string csv_field(const std::string &s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

std::string real(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.9g", v);
  return b;
}

// JSON has no NaN or infinity: null stands for them.
std::string json_real(double v) { return std::isfinite(v) ? real(v) : "null"; }

int run_semigroup(const semigroup_options &o, CLI::App *app) {
  const int n_iter = parse_whole("-n", o.n, 1);
  const float sqrt_n = static_cast<float>(std::sqrt(static_cast<double>(static_cast<float>(n_iter))));
  const parameters p = check_parameters(o.raw, app, static_cast<double>(sqrt_n));
  const format f = check_format(o.format);
  if (o.report != "csv" && o.report != "json")
    refuse_usage("--report must be csv or json, not \"" + o.report + "\".");
  check_folder(o.dir);
  const std::string ext = format_extension(f);
  const std::string names[3] = {output_in(o.dir, o.input, "_direct" + ext),
                                output_in(o.dir, o.input, "_iter" + ext),
                                output_in(o.dir, o.input, "_diff" + ext)};
  for (const std::string &name : names)
    if (same_file(name, o.input))
      refuse_usage("the output \"" + name + "\" is the input \"" + o.input + "\".");

  install_cleanup_handlers();
  const int threads = p.threads > 0 ? p.threads : default_thread_count();
  scalon_error error{};
  int w = 0, h = 0;
  Plane input(read_plane(o.input.c_str(), &w, &h, nullptr, &error));
  if (!input) {
    std::fprintf(stderr, "scalon: %s\n", error.text);
    return 1;
  }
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
    if (write_plane(f, names[i].c_str(), planes[i], w, h, i == 2, &error) != 0) {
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
            ", \"format\": \"" + format_name(f) + "\", \"direct\": ";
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

// ---------------------------------------------------------------------------
// info

int run_info(const std::vector<std::string> &inputs) {
  int status = 0;
  for (const std::string &in : inputs) {
    scalon_error error{};
    image_header header{};
    int w = 0, h = 0;
    Plane plane(read_plane(in.c_str(), &w, &h, &header, &error));
    if (!plane) {
      std::fprintf(stderr, "scalon: %s\n", error.text);
      status = 1;
      continue;
    }
    const std::size_t n = scalon_plane_samples(w, h);
    float lo = INFINITY, hi = -INFINITY;
    std::size_t nan = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float v = plane.get()[i];
      if (std::isnan(v)) {
        ++nan;
        continue;
      }
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    const char *read_as = std::strcmp(header.sample, "float") == 0 ? "float32"
                          : header.full_precision                    ? "levels/65535"
                                                                     : "levels/255";
    std::printf("%s: %s %dx%d, %d channel%s (%s), %d bits, read as %s, values %s to %s", in.c_str(),
                header.kind, w, h, header.channels, header.channels == 1 ? "" : "s",
                header.sample, header.bits, read_as, real(lo).c_str(), real(hi).c_str());
    if (nan > 0) std::printf(", %zu not a number", nan);
    std::printf("\n");
  }
  if (std::fflush(stdout) != 0) status = 1;
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Exact Gaussian smoothing of grey images, many files at once, at full precision.",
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
  smooth->add_option("IN", so.inputs, "input files: PNG, float32 TIFF, .npy")
      ->required()
      ->type_name("");
  CLI::Option *o_opt = smooth->add_option("-o,--output", so.output, "output file (one input)")->type_name("OUT");
  CLI::Option *d_opt = smooth->add_option("-d,--dir", so.dir, "output folder: DIR/STEM.EXT per input")
                             ->type_name("DIR");
  o_opt->excludes(d_opt);
  smooth->add_option("--format", so.format, "png8, png16, tiff or npy (by the extension of -o, else png8)")
      ->type_name("F");
  smooth->add_flag("--fail-fast", so.fail_fast, "start no further file after a failure");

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
  CLI::App *info = app.add_subcommand("info", "size, channels, bit depth and value range as read");
  info->add_option("IN", info_inputs, "input files")->required()->type_name("");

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
    return run_info(info_inputs);
  } catch (const usage_error &e) {
    std::fprintf(stderr, "scalon: %s\n", e.text.c_str());
    return kUsageStatus;
  }
}
