// The smoothing command frame and the semigroup demonstration flow shared by
// the eight programs.
#include "scalon_cli.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <scalon/io_png.h>
#include <scalon/lib_io_scalon.h>
#include <scalon/lib_scalon.h>

namespace {

// Planes from read_image_to_gray and the programs' own malloc, released
// with free.
struct FreeDeleter {
  void operator()(float *p) const { std::free(p); }
};
using Plane = std::unique_ptr<float, FreeDeleter>;

Plane new_plane(std::size_t n) {
  return Plane(static_cast<float *>(std::malloc(n * sizeof(float))));
}

// Longest output label: the label, "_direct.png" and the terminating NUL
// must fit the 4096-byte name buffer.
constexpr std::size_t kNameBuffer = 4096;
constexpr std::size_t kLongestLabel = kNameBuffer - sizeof("_direct.png");

void vreport(const char *fmt, va_list ap) {
  std::fputs("Fatal error: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
}

// A signal that ends the run while an output is being written removes the
// output's temporary file first, then ends the process by the same signal
// (so SIGPIPE from a closed standard output ends it with status 141, as any
// filter). Signals that the run was started with ignored stay ignored: with
// SIGXFSZ ignored, a file size limit makes the write fail with status 1.
extern "C" void scalon_on_ending_signal(int sig) {
  io_png_remove_partial_files();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void install_cleanup_handlers() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = scalon_on_ending_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(sig, &sa, nullptr);
  }
}

// Reads the input plane; an unreadable input ends the run, nothing being
// held yet, with a message that tells a shortage of memory from a file
// that cannot be read.
float *read_input(const char *in_name, int *w, int *h) {
  float *input = read_image_to_gray(in_name, w, h);
  if (!input) {
    if (errno == ENOMEM) fatal_error("not enough memory to read \"%s\".", in_name);
    fatal_error("File \"%s\" not found.", in_name);
  }
  return input;
}

// One output file of a demonstration, written in a thread of its own.
struct DemoFile {
  const float *plane;
  bool rescaled;
  int w, h;
  char name[kNameBuffer];
  bool failed;
};

void write_demo_file(DemoFile *f) {
  f->failed = (f->rescaled ? printImage_LinearConversion(f->plane, f->w, f->h, f->name)
                           : printImage(f->plane, f->w, f->h, f->name)) != 0;
}

float rmse_of(const float *a, const float *b, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    sum = static_cast<float>(static_cast<long double>(sum) +
                             static_cast<long double>(d) * d);
  }
  const double quotient =
      static_cast<double>(sum) / static_cast<double>(static_cast<float>(n));
  return static_cast<float>(std::sqrt(quotient));
}

}  // namespace

int scalon_smooth(scalon_method method, const float *in, float *out, int w,
                  int h, float sigma, int k, float gamma) {
  switch (method) {
    case SCALON_METHOD_DCT: return scalon_dct(in, out, w, h, sigma);
    case SCALON_METHOD_DFT: return scalon_dft(in, out, w, h, sigma);
    case SCALON_METHOD_SAMPLED_KERNEL: return scalon_sampled_kernel(in, out, w, h, sigma, k);
    case SCALON_METHOD_LINDEBERG: return scalon_lindeberg(in, out, w, h, sigma, gamma);
  }
  return -1;
}

void fatal_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(fmt, ap);
  va_end(ap);
  std::exit(1);
}

bool scalon_parse_int(const char *text, int *value) {
  if (!text) return false;
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const char *digits = p + (*p == '+' || *p == '-');
  if (*digits < '0' || *digits > '9') return false;
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(p, &end, 10);
  if (errno == ERANGE || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

bool scalon_int_argument(const char *name, const char *text, int *value) {
  if (scalon_parse_int(text, value)) return true;
  report_failure("%s must be a whole number from %d to %d, not \"%s\".", name, INT_MIN,
                 INT_MAX, text);
  return false;
}

int report_failure(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(fmt, ap);
  va_end(ap);
  return 1;
}

float rmse(const float *a, const float *b, int n) {
  return rmse_of(a, b, n > 0 ? static_cast<std::size_t>(n) : 0);
}

int scalon_smoothing_command(scalon_method method, const char *in_name,
                             const char *out_name, float sigma, int k,
                             float gamma) {
  install_cleanup_handlers();
  int w = 0, h = 0;
  Plane input(read_input(in_name, &w, &h));
  const std::size_t n = scalon_plane_samples(w, h);
  Plane output = new_plane(n);
  if (!output) return report_failure("not enough memory for a %dx%d image.", w, h);

  // The method has written its reason on standard error if it refused.
  if (scalon_smooth(method, input.get(), output.get(), w, h, sigma, k, gamma)) return 1;
  if (printImage(output.get(), w, h, out_name))
    return report_failure("could not write \"%s\".", out_name);
  return 0;
}

int scalon_semigroup_demo(scalon_method method, const char *in_name,
                          const char *label, float sigma, int k, float gamma,
                          const char *n_text) {
  int n_iter = 0;
  if (!scalon_parse_int(n_text, &n_iter) || n_iter < 1)
    return report_failure("N must be a whole number of at least 1, not \"%s\".", n_text);
  if (std::strlen(label) > kLongestLabel)
    return report_failure("output label longer than %zu bytes.", kLongestLabel);

  install_cleanup_handlers();
  int w = 0, h = 0;
  Plane input(read_input(in_name, &w, &h));
  const std::size_t n = scalon_plane_samples(w, h);
  Plane iteration = new_plane(n);
  Plane direct = new_plane(n);
  Plane iterated = new_plane(n);
  Plane difference = new_plane(n);
  if (!iteration || !direct || !iterated || !difference)
    return report_failure("not enough memory for the planes of a %dx%d image.", w, h);

  // One smoothing with sigma*sqrt(N), then N smoothings with sigma, each
  // reading a copy of the previous result. The copy of the input is taken
  // after the direct smoothing, which leaves its input unchanged.
  const float direct_sigma = static_cast<float>(
      static_cast<double>(sigma) * std::sqrt(static_cast<double>(static_cast<float>(n_iter))));
  if (scalon_smooth(method, input.get(), direct.get(), w, h, direct_sigma, k, gamma)) return 1;
  std::memcpy(iteration.get(), input.get(), n * sizeof(float));
  for (int t = 0; t < n_iter; ++t) {
    if (scalon_smooth(method, iteration.get(), iterated.get(), w, h, sigma, k, gamma)) return 1;
    std::memcpy(iteration.get(), iterated.get(), n * sizeof(float));
  }
  for (std::size_t i = 0; i < n; ++i) difference.get()[i] = direct.get()[i] - iterated.get()[i];

  // Every file is attempted, the three encoded at the same time, each on
  // all cores (measured faster than one after another at 4096^2: the
  // files' serial steps and their flushes to the disk overlap, 3.1-3.4 s
  // against 3.9-4.9 s on a loaded machine); each file is complete
  // or absent, and failures are reported after the RMSE line, in the
  // files' order. Where a thread cannot be started, its file is written
  // here after the others.
  DemoFile files[3] = {{direct.get(), false, w, h, "", false},
                       {iterated.get(), false, w, h, "", false},
                       {difference.get(), true, w, h, "", false}};
  std::snprintf(files[0].name, kNameBuffer, "%s_direct.png", label);
  std::snprintf(files[1].name, kNameBuffer, "%s_iter.png", label);
  std::snprintf(files[2].name, kNameBuffer, "%s_diff.png", label);
  std::thread threads[2];
  bool started[2] = {false, false};
  for (int f = 0; f < 2; ++f) {
    try {
      threads[f] = std::thread(write_demo_file, &files[f + 1]);
      started[f] = true;
    } catch (const std::system_error &) {
    }
  }
  write_demo_file(&files[0]);
  for (int f = 0; f < 2; ++f) {
    if (started[f])
      threads[f].join();
    else
      write_demo_file(&files[f + 1]);
  }
  const bool failed[3] = {files[0].failed, files[1].failed, files[2].failed};
  const char *const names[3] = {files[0].name, files[1].name, files[2].name};
  // The RMSE line is the run's result: a standard output that cannot take
  // it (closed, a full disk) fails the run like a file that cannot be
  // written.
  const bool printed =
      std::printf("RMSE = %g \n", static_cast<double>(rmse_of(direct.get(), iterated.get(), n))) >= 0;
  const bool flushed = std::fflush(stdout) == 0;
  int status = 0;
  for (int f = 0; f < 3; ++f)
    if (failed[f]) status = report_failure("could not write \"%s\".", names[f]);
  if (!printed || !flushed)
    status = report_failure("could not write the RMSE line on standard output.");
  return status;
}
