// The smoothing command frame and the semigroup demonstration flow shared by
// the eight programs.
#include "scalon_cli.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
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

__attribute__((format(printf, 1, 0))) void vreport(const char *fmt, va_list ap) {
  std::fputs("Fatal error: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
}

// Reads the input plane; an unreadable input ends the run, nothing being
// held yet, with a message that tells a shortage of memory from a file
// that cannot be read where tell_memory is set. demo_scalon_lindeberg
// says "File "NAME" not found." for every input it cannot read, as its
// documented message is.
float *read_input(const char *in_name, int *w, int *h, bool tell_memory = true) {
  float *input = read_image_to_gray(in_name, w, h);
  if (!input) {
    if (tell_memory && errno == ENOMEM)
      fatal_error("not enough memory to read \"%s\".", in_name);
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

  static int hook(void *ctx, long long done, long long) {
    Meter *m = static_cast<Meter *>(ctx);
    m->show(m->offset + done);
    return 1;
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
  scalon_error why;
  const scalon_options quiet = {0, &why, nullptr, nullptr};
  return scalon_lindeberg_steps_with(sigma, gamma, &n, &dt, &quiet) == 0 && n > 0 ? n : 0;
}

// One output file of a demonstration, written in a thread of its own.
struct DemoFile {
  const float *plane;
  bool rescaled;
  int w, h;
  char name[kNameBuffer];
  bool failed;
  int err;  // errno after a failed write
};

void write_demo_file(DemoFile *f) {
  errno = 0;
  f->failed = (f->rescaled ? printImage_LinearConversion(f->plane, f->w, f->h, f->name)
                           : printImage(f->plane, f->w, f->h, f->name)) != 0;
  f->err = f->failed ? errno : 0;
}

// The message of a failed write: a shortage of memory says so, as a read
// does; any other cause (a folder or file that refuses, a full disk) is a
// write that could not be made.
int report_write_failure(const char *out_name, int err) {
  if (err == ENOMEM) return report_failure("not enough memory to write \"%s\".", out_name);
  return report_failure("could not write \"%s\".", out_name);
}

}  // namespace

void fatal_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(fmt, ap);
  va_end(ap);
  std::exit(1);
}

bool scalon_parse_int(const char *text, int *value) {
  if (!text) return false;
  // atoi's reading: leading white space, one sign, the digits that follow;
  // the rest of the text is not looked at, and no digit reads as 0.
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    // Beyond int, where atoi's result is undefined.
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v < INT_MIN || v > INT_MAX) return false;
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
  return scalon_rmse(a, b, n > 0 ? static_cast<std::size_t>(n) : 0);
}

int scalon_smoothing_command(scalon_method method, const char *in_name,
                             const char *out_name, float sigma, int k,
                             float gamma) {
  int w = 0, h = 0;
  Plane input(read_input(in_name, &w, &h));
  const std::size_t n = scalon_plane_samples(w, h);
  Plane output = new_plane(n);
  if (!output) return report_failure("not enough memory for a %dx%d image.", w, h);

  // The method has written its reason on standard error if it refused.
  {
    Meter meter;
    if (method == SCALON_METHOD_LINDEBERG) meter.total = lindeberg_steps_of(sigma, gamma);
    const scalon_options opt = {0, nullptr, &Meter::hook, &meter};
    const int refused =
        scalon_smooth_with(method, input.get(), output.get(), w, h, sigma, k, gamma, &opt);
    meter.erase();
    if (refused) return 1;
  }
  if (printImage(output.get(), w, h, out_name)) return report_write_failure(out_name, errno);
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

  int w = 0, h = 0;
  Plane input(read_input(in_name, &w, &h, method != SCALON_METHOD_LINDEBERG));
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
    const scalon_options opt = {0, nullptr, &Meter::hook, &meter};
    int refused =
        scalon_smooth_with(method, input.get(), direct.get(), w, h, direct_sigma, k, gamma, &opt);
    meter.offset = direct_units;
    meter.show(meter.offset);
    std::memcpy(iteration.get(), input.get(), n * sizeof(float));
    for (int t = 0; t < n_iter && !refused; ++t) {
      refused = scalon_smooth_with(method, iteration.get(), iterated.get(), w, h, sigma, k, gamma, &opt);
      std::memcpy(iteration.get(), iterated.get(), n * sizeof(float));
      meter.offset = direct_units + iter_units * (t + 1);
      meter.show(meter.offset);
    }
    meter.erase();
    if (refused) return 1;
  }
  for (std::size_t i = 0; i < n; ++i) difference.get()[i] = direct.get()[i] - iterated.get()[i];

  // Every file is attempted, the three encoded at the same time, each on
  // all cores (measured faster than one after another at 4096^2: the
  // files' serial steps and their flushes to the disk overlap, 3.1-3.4 s
  // against 3.9-4.9 s on a loaded machine); each file is complete
  // or absent, and failures are reported after the RMSE line, in the
  // files' order. Where a thread cannot be started, its file is written
  // here after the others.
  DemoFile files[3] = {{direct.get(), false, w, h, "", false, 0},
                       {iterated.get(), false, w, h, "", false, 0},
                       {difference.get(), true, w, h, "", false, 0}};
  std::snprintf(files[0].name, kNameBuffer, "%s_direct.png", label);
  std::snprintf(files[1].name, kNameBuffer, "%s_iter.png", label);
  std::snprintf(files[2].name, kNameBuffer, "%s_diff.png", label);
  // Under an address-space limit (ulimit -v) the files are written one
  // after another: each encoding thread would get a heap of its own from
  // the C library, reserving address space that the next allocation may
  // then not find, so that a run could fail under a limit that a tighter
  // one lets pass. Each file still uses every core the writer finds.
  std::thread threads[2];
  bool started[2] = {false, false};
  rlimit as{};
  const bool limited = getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
  for (int f = 0; f < 2 && !limited; ++f) {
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
    if (f.failed && f.err == ENOMEM) write_demo_file(&f);
  const bool failed[3] = {files[0].failed, files[1].failed, files[2].failed};
  const char *const names[3] = {files[0].name, files[1].name, files[2].name};
  // The RMSE line is the run's result: a standard output that cannot take
  // it (closed, a full disk) fails the run like a file that cannot be
  // written.
  const bool printed =
      std::printf("RMSE = %g \n",
                  static_cast<double>(scalon_rmse(direct.get(), iterated.get(), n))) >= 0;
  const bool flushed = std::fflush(stdout) == 0;
  int status = 0;
  for (int f = 0; f < 3; ++f)
    if (failed[f]) status = report_write_failure(names[f], files[f].err);
  if (!printed || !flushed)
    status = report_failure("could not write the RMSE line on standard output.");
  return status;
}
