// The smoothing command frame and the semigroup demonstration flow shared by
// the eight programs.
#include "scalon_cli.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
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
#include "smoothing/internal.h"
#include "smoothing/progress.h"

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

// The progress meter of a long run: one line on standard error, redrawn in
// place, only when standard error is a terminal and the run looks like
// lasting more than two seconds (after half a second, done/elapsed
// projects the whole); erased when the run ends, so that what is left on
// the terminal is what a run without it leaves. Scripts and pipes see
// nothing.
class Meter {
 public:
  Meter() : on_(isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}
  ~Meter() { erase(); }
  Meter(const Meter &) = delete;
  Meter &operator=(const Meter &) = delete;

  // The run's units (steps or smoothings), and those before the next call.
  long long total = 0, offset = 0;

  void show(long long done) {
    if (!on_ || total <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    if (!shown_) {
      if (elapsed < 0.5 || done <= 0) return;
      if (elapsed * static_cast<double>(total) / static_cast<double>(done) < 2.0) return;
    } else if (now - drawn_ < std::chrono::milliseconds(100) && done < total) {
      return;
    }
    drawn_ = now;
    shown_ = true;
    const long long pct = done * 100 / total;
    std::fprintf(stderr, "\r%3lld%%  %lld of %lld %s", pct, done, total, unit);
    std::fflush(stderr);
  }
  void erase() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }
  const char *unit = "steps";

  static bool hook(void *ctx, long long done, long long) {
    Meter *m = static_cast<Meter *>(ctx);
    m->show(m->offset + done);
    return true;
  }

 private:
  bool on_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_, drawn_{};
};

// Steps of a Lindeberg smoothing, 0 when it takes none or is refused.
long long lindeberg_steps_of(float sigma, float gamma) {
  int n = 0;
  float dt = 0.0f;
  scalon_refusal why;
  return scalon_lindeberg_steps(sigma, gamma, &n, &dt, &why) == scalon_ok && n > 0 ? n : 0;
}

// One output file of a demonstration, written in a thread of its own.
struct DemoFile {
  const float *plane;
  bool rescaled;
  int w, h;
  char name[kNameBuffer];
  bool failed;
  bool short_of_memory;  // failed for want of memory
};

void write_demo_file(DemoFile *f) {
  errno = 0;
  f->failed = (f->rescaled ? printImage_LinearConversion(f->plane, f->w, f->h, f->name)
                           : printImage(f->plane, f->w, f->h, f->name)) != 0;
  f->short_of_memory = f->failed && errno == ENOMEM;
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
  {
    Meter meter;
    if (method == SCALON_METHOD_LINDEBERG) meter.total = lindeberg_steps_of(sigma, gamma);
    const scalon_progress_hook hook{&Meter::hook, &meter};
    const scalon_progress_scope scope(&hook);
    const int refused = scalon_smooth(method, input.get(), output.get(), w, h, sigma, k, gamma);
    meter.erase();
    if (refused) return 1;
  }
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
  {
    // The meter counts Lindeberg steps, or smoothings for the other methods.
    Meter meter;
    long long direct_units = 1, iter_units = 1;
    if (method == SCALON_METHOD_LINDEBERG) {
      direct_units = lindeberg_steps_of(direct_sigma, gamma);
      iter_units = lindeberg_steps_of(sigma, gamma);
    } else {
      meter.unit = "smoothings";
    }
    meter.total = direct_units + iter_units * n_iter;
    const scalon_progress_hook hook{&Meter::hook, &meter};
    const scalon_progress_scope scope(&hook);
    int refused = scalon_smooth(method, input.get(), direct.get(), w, h, direct_sigma, k, gamma);
    meter.offset = direct_units;
    meter.show(meter.offset);
    std::memcpy(iteration.get(), input.get(), n * sizeof(float));
    for (int t = 0; t < n_iter && !refused; ++t) {
      refused = scalon_smooth(method, iteration.get(), iterated.get(), w, h, sigma, k, gamma);
      std::memcpy(iteration.get(), iterated.get(), n * sizeof(float));
      meter.offset = direct_units + iter_units * (t + 1);
      meter.show(meter.offset);
    }
    meter.erase();
    if (refused) return 1;
  }
  for (std::size_t i = 0; i < n; ++i) difference.get()[i] = direct.get()[i] - iterated.get()[i];

  // Every file is attempted, the three encoded at the same time (libpng's
  // encoding is most of a large run's writing time); each file is complete
  // or absent, and failures are reported after the RMSE line, in the
  // files' order. Where a thread cannot be started, its file is written
  // here after the others.
  DemoFile files[3] = {{direct.get(), false, w, h, "", false, false},
                       {iterated.get(), false, w, h, "", false, false},
                       {difference.get(), true, w, h, "", false, false}};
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
  // Encodes that ran short of memory side by side are tried again one at a
  // time, each then having what the others took (a file is complete or
  // absent, so a second try is safe).
  for (DemoFile &f : files)
    if (f.short_of_memory) write_demo_file(&f);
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
