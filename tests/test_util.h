// Helpers shared by the test programs: temporary folders, file bytes, random
// planes, running the built programs with their streams captured, and
// capturing this process's own standard error.
#ifndef SCALON_TEST_UTIL_H
#define SCALON_TEST_UTIL_H

#include <cmath>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace scalon_test {

// Whether this build runs under AddressSanitizer, whose shadow memory rules
// out address-space limits.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAsan = true;
#else
inline constexpr bool kAsan = false;
#endif
#else
inline constexpr bool kAsan = false;
#endif

// Whether this build runs under ThreadSanitizer, which cannot start threads
// in a child forked from a process that has threads.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kTsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kTsan = true;
#else
inline constexpr bool kTsan = false;
#endif
#else
inline constexpr bool kTsan = false;
#endif

// Whether the process runs under valgrind, which changes what memory limits
// mean.
inline bool under_valgrind() {
#ifdef RUNNING_ON_VALGRIND
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

// Path of a file under tests/data.
std::string data_path(const std::string &name);
// Path of a built program.
std::string program_path(const std::string &name);

// A fresh empty folder, removed with its contents when the object dies.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string path;
  std::string file(const std::string &name) const { return path + "/" + name; }
  // Names of the entries, sorted.
  std::vector<std::string> entries() const;
};

bool file_exists(const std::string &path);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

// Result of running a program.
struct RunResult {
  int status = -1;      // exit status, or 128 + signal number
  std::string out;      // standard output
  std::string err;      // standard error
};
// Runs the program with the arguments (no shell), standard input from
// stdin_bytes, in the folder cwd (empty: the current folder).
RunResult run_program(const std::string &path,
                      const std::vector<std::string> &args,
                      const std::string &stdin_bytes = "",
                      const std::string &cwd = "");

// ---------------------------------------------------------------------------
// Images the programs write and the reports they give.

// Grey plane of an image file as the programs read it (width and height into
// *w and *h); empty, after a failed expectation, when it cannot be read.
std::vector<float> gray_of(const std::string &path, int *w, int *h);

// Grey levels of a written single-channel PNG file (size into *nx and *ny);
// empty, after a failed expectation, when it cannot be read.
std::vector<unsigned char> levels_of(const std::string &path, std::size_t *nx,
                                     std::size_t *ny);

// Inputs no program can read: a file that is not there, a text file, and a
// grey PNG cut short after 70 bytes or with a byte of its image data
// damaged. decoded: libpng has begun to decode the file when it fails.
struct UnreadableInput {
  const char *name;
  bool decoded;
};
inline constexpr UnreadableInput kUnreadableInputs[] = {
    {"missing.png", false}, {"text.png", false}, {"truncated.png", true}, {"damaged.png", true}};
// Writes the files of kUnreadableInputs into dir, the text file holding text.
void write_unreadable_inputs(const TempDir &dir, const std::string &text);

// The report of an unreadable input: exactly the fatal line, preceded only by
// libpng's own diagnostics when decoding had begun (libpng's default handlers
// stay in force and name what is wrong with the file).
void expect_not_found_report(const std::string &err, const std::string &name, bool decoded);

// A run ended by a failed check in the library: status 1, nothing on standard
// output, one line on standard error that holds each of texts, nothing
// written in dir. Stops at a fatal failure when standard error is empty (call
// it within ASSERT_NO_FATAL_FAILURE to end the test there).
void expect_failed_check_report(const RunResult &r, const TempDir &dir,
                                const std::vector<std::string> &texts);

// ---------------------------------------------------------------------------
// Standard error of this process.

// Collects what is written on file descriptor 2 while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture() { text(); }
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;
  // Whether fd 2 goes to the capture file (until text() is first called).
  bool capturing() const { return fd_ >= 0 && saved_ >= 0; }
  // Restores fd 2 (once) and returns everything captured.
  std::string text();

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string text_;
};

// Number of newline characters in s.
std::size_t count_lines(const std::string &s);

// Deterministic pseudo-random plane of w*h values in [lo, hi).
std::vector<float> random_plane(int w, int h, std::uint32_t seed,
                                float lo = 0.0f, float hi = 1.0f);

// Bit-for-bit comparison; the message names the first differing index.
bool same_bits(const std::vector<float> &a, const std::vector<float> &b,
               std::string *why = nullptr);
// Expects same_bits(got, want), naming the first difference on failure.
void expect_same_bits(const std::vector<float> &got, const std::vector<float> &want);

// ---------------------------------------------------------------------------
// For references written from the rounding rules.

// A quiet NaN with a payload the computation never produces; any sample that
// still holds it afterwards was not written.
extern const float kUnwritten;

// Rounds to single precision through a volatile store, so that the
// rounding stands out in the references whatever the optimiser does with
// the expressions around it.
float to_single(double v);

// Runs fn in a child process (fork); its exit status, or 128 + the signal
// number when a signal ended it.
int in_child(const std::function<int()> &fn);

// The 2r + 1 normalised weights of the sampled Gaussian, computed here from
// the rule, all taken (none skipped): float(exp(((-0.5 i) i) / sigma /
// sigma)), a float running sum, each weight divided by it in double and
// rounded; sigma = 0 gives the single weight 1.
std::vector<float> ref_kernel(float sigma, long long r);

// Half-sample symmetric extension, written out independently of the library.
int ref_mirror(long long s, int n);

// ---------------------------------------------------------------------------
// For references evaluated in double precision.

constexpr double kPi = 3.14159265358979323846;

// Index of sample (x, y) in a plane of width w.
inline std::size_t at(int x, int y, int w) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
}

// Number of samples of a w x h plane.
inline std::size_t samples(int w, int h) {
  return static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
}

// Largest |a - b|; infinite when a sample of a is not a number.
template <class T>
double max_abs_diff(const std::vector<float> &a, const std::vector<T> &b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
    if (!(d <= m)) m = std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
  }
  return m;
}

// Largest |error| a single-precision transform pair (DCT or DFT, forward,
// weighting, inverse) may leave on a w x h plane of values in [0, 1]:
// c * FLT_EPSILON * log2(w h), rounding errors growing with the depth of the
// transforms' butterflies, log2 of the sample count (at least 1).
double transform_tolerance(int w, int h);

// Sum of the samples, in double precision, in index order.
double sum(const std::vector<float> &p);

// Sampled normal density of standard deviation sigma.
double normal(double x, double sigma);

// The eight programs, each with an argument list around its input and its
// output (a file, or a demonstration's label): sigma 1, k 3, gamma 0.5, N 2.
// The demonstrations follow the four commands, in the same method order.
struct Program {
  const char *name;
  bool demo;
  std::vector<std::string> (*args)(const std::string &in, const std::string &out);
};
extern const Program kPrograms[8];

// Sets OMP_NUM_THREADS (value null: clears it) for this process and the
// programs it starts, and puts back what was there when it goes.
class ThreadEnv {
 public:
  explicit ThreadEnv(const char *value);
  ~ThreadEnv();
  ThreadEnv(const ThreadEnv &) = delete;
  ThreadEnv &operator=(const ThreadEnv &) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// Watches a folder for the creation of a temporary file (a name that
// starts with a dot). The kernel queues the event, so a creation is seen
// even when the file is renamed before anyone looks: on a fast file system
// (tmpfs) a whole write may take less than a millisecond.
class CreationWatch {
 public:
  explicit CreationWatch(const std::string &dir);
  ~CreationWatch();
  CreationWatch(const CreationWatch &) = delete;
  CreationWatch &operator=(const CreationWatch &) = delete;
  bool ok() const { return fd_ >= 0; }
  // Waits up to a millisecond; true once a temporary file was created.
  bool temporary_created();

 private:
  int fd_;
};

}  // namespace scalon_test

#endif
