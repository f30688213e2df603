#include "test_util.h"

#include <scalon/io_png.h>
#include <scalon/lib_io_scalon.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/inotify.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// One malloc arena for every test program, set before any thread starts.
// The memory ladders cap a forked child's address space at what it has
// mapped plus a margin; with the arenas of the parent's threads inherited,
// malloc would serve a request the cap refuses from their reserved (already
// counted) room, and a ladder would pass or fail with the parent's history.
[[maybe_unused]] const int kOneMallocArena = (mallopt(M_ARENA_MAX, 1), 0);

namespace scalon_test {

std::string data_path(const std::string &name) {
  return std::string(SCALON_TEST_DATA) + "/" + name;
}

std::string program_path(const std::string &name) {
  return std::string(SCALON_BIN_DIR) + "/" + name;
}

// Works depth first, because rmdir only takes an empty folder. lstat keeps a symbolic link to a
// folder from being followed: the link itself is unlinked and its target stays.
static void remove_tree(const std::string &path) {
  DIR *d = opendir(path.c_str());
  if (d) {
    while (dirent *e = readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      std::string p = path + "/" + e->d_name;
      struct stat st;
      if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A test may have taken away the permissions of a folder; without them its entries could
        // not be listed or removed.
        chmod(p.c_str(), 0700);
        remove_tree(p);
      } else {
        unlink(p.c_str());
      }
    }
    closedir(d);
  }
  rmdir(path.c_str());
}

// Folder for temporary files: $TMPDIR, else /tmp.
static std::string temp_base() {
  const char *base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// mkdtemp writes the chosen name over the X's, hence the writable, null-terminated copy of the
// template.
TempDir::TempDir() {
  std::string tmpl = temp_base() + "/scalon_test_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path = buf.data();
}

TempDir::~TempDir() { remove_tree(path); }

// Sorted because readdir promises no order. A folder that cannot be opened gives the same empty
// list as an empty one.
std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  if (DIR *d = opendir(path.c_str())) {
    while (dirent *e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
        names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A missing file reads as an empty string, so a caller that must tell the two apart needs
// file_exists.
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

// Feeds stdin and drains both outputs in one poll loop: writing all the input first could deadlock
// once the child blocks on a full output pipe. The status is the exit code, or 128 plus the signal
// number, so a child killed by signal 9 gives 137. A failed chdir shows as 126 and a failed exec
// as 127.
RunResult run_program(const std::string &path,
                      const std::vector<std::string> &args,
                      const std::string &stdin_bytes, const std::string &cwd) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe))
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The child must not keep the write end of its own stdin, or it would never see end of file
    // there.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      close(fd);
    // The change of folder comes before execv, so a relative program path is resolved from cwd.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // _exit leaves out the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  // While the parent held these write ends, its reads would never reach end of file and the loop
  // below would not finish.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // A child that exits without reading its input then makes write fail instead of killing the test
  // process. The setting outlasts this call.
  signal(SIGPIPE, SIG_IGN);
  RunResult r;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (stdin_bytes.empty()) { close(in_fd); in_fd = -1; }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    // Closed descriptors are left out, so slots shift: with stdin done, stdout sits at 0 and
    // stderr at 1. An index of -1 means not polled.
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in_fd >= 0) { idx_in = n; fds[n++] = {in_fd, POLLOUT, 0}; }
    if (out_fd >= 0) { idx_out = n; fds[n++] = {out_fd, POLLIN, 0}; }
    if (err_fd >= 0) { idx_err = n; fds[n++] = {err_fd, POLLIN, 0}; }
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) break;
    // Any event counts, not just POLLOUT: when the reader is gone, the write fails and the
    // descriptor is closed, which stops poll from reporting it again and again.
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t k = write(in_fd, stdin_bytes.data() + written,
                        std::min<std::size_t>(stdin_bytes.size() - written, sizeof buf));
      if (k > 0) written += static_cast<std::size_t>(k);
      if (k <= 0 || written == stdin_bytes.size()) { close(in_fd); in_fd = -1; }
    }
    if (idx_out >= 0 && fds[idx_out].revents) {
      ssize_t k = read(out_fd, buf, sizeof buf);
      if (k > 0) r.out.append(buf, static_cast<std::size_t>(k));
      else { close(out_fd); out_fd = -1; }
    }
    if (idx_err >= 0 && fds[idx_err].revents) {
      ssize_t k = read(err_fd, buf, sizeof buf);
      if (k > 0) r.err.append(buf, static_cast<std::size_t>(k));
      else { close(err_fd); err_fd = -1; }
    }
  }
  if (in_fd >= 0) close(in_fd);
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
  return r;
}

// Copies the reader's buffer into a vector and frees it. A failed read is recorded as a test
// failure and returns an empty vector, so the caller runs on.
std::vector<float> gray_of(const std::string &path, int *w, int *h) {
  float *g = read_image_to_gray(path.c_str(), w, h);
  EXPECT_NE(g, nullptr) << path;
  if (!g) return {};
  std::vector<float> v(g, g + static_cast<std::size_t>(*w) * static_cast<std::size_t>(*h));
  std::free(g);
  return v;
}

std::vector<unsigned char> levels_of(const std::string &path, std::size_t *nx,
                                     std::size_t *ny) {
  std::size_t nc = 0;
  unsigned char *p = io_png_read_u8(path.c_str(), nx, ny, &nc);
  EXPECT_NE(p, nullptr) << path;
  if (!p) return {};
  EXPECT_EQ(nc, 1u);
  std::vector<unsigned char> v(p, p + *nx * *ny * nc);
  std::free(p);
  return v;
}

void write_unreadable_inputs(const TempDir &dir, const std::string &text) {
  const std::string png = read_file(data_path("pngsuite/basn0g08.png"));
  std::string damaged = png;
  // XOR with a nonzero value is certain to change the byte, while the file keeps its length.
  damaged[png.size() / 2] = static_cast<char>(damaged[png.size() / 2] ^ 0x5a);
  write_file(dir.file("text.png"), text);
  write_file(dir.file("truncated.png"), png.substr(0, 70));
  write_file(dir.file("damaged.png"), damaged);
}

// With decoded set, the fatal line must come last and whatever precedes it must be whole libpng
// lines; otherwise it must be the entire text.
void expect_not_found_report(const std::string &err, const std::string &name, bool decoded) {
  const std::string fatal = "Fatal error: File \"" + name + "\" not found.\n";
  if (!decoded) {
    EXPECT_EQ(err, fatal);
    return;
  }
  // Has to be an ASSERT: the sizes are unsigned, and the subtraction below would wrap around on a
  // shorter text.
  ASSERT_GE(err.size(), fatal.size()) << err;
  EXPECT_EQ(err.substr(err.size() - fatal.size()), fatal) << err;
  std::size_t at = 0;
  while (at < err.size() - fatal.size()) {
    const std::size_t end = err.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = err.substr(at, end - at);
    EXPECT_TRUE(line.rfind("libpng error: ", 0) == 0 || line.rfind("libpng warning: ", 0) == 0)
        << "unexpected line: " << line;
    at = end + 1;
  }
}

void expect_failed_check_report(const RunResult &r, const TempDir &dir,
                                const std::vector<std::string> &texts) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(r.err.empty());
  // The first newline being the last character proves exactly one complete line; the check for
  // emptiness above keeps size() - 1 from wrapping.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  for (const std::string &t : texts) EXPECT_NE(r.err.find(t), std::string::npos) << t;
  EXPECT_TRUE(dir.entries().empty());
}

// Flushing first sends text already buffered to the old stderr rather than into the capture. The
// file is unlinked while open, so it disappears once its descriptors are closed. Redirecting
// descriptor 2 also catches writes that bypass stdio.
StderrCapture::StderrCapture() {
  std::fflush(stderr);
  std::string tmpl = temp_base() + "/scalon_stderr_XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  fd_ = mkstemp(name.data());
  if (fd_ >= 0) unlink(name.data());
  saved_ = dup(2);
  if (fd_ >= 0) dup2(fd_, 2);
}

// The first call ends the capture and restores stderr; later calls return the stored text.
std::string StderrCapture::text() {
  if (saved_ >= 0) {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    if (fd_ >= 0) {
      // Descriptor 2 was a duplicate sharing this file offset, which therefore stands at the end
      // of what was written.
      lseek(fd_, 0, SEEK_SET);
      char buf[4096];
      ssize_t k;
      while ((k = read(fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(k));
      close(fd_);
      fd_ = -1;
    }
  }
  return text_;
}

// Counts newlines, so an unfinished last line is left out: "a\nb" gives 1.
std::size_t count_lines(const std::string &s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

std::vector<float> random_plane(int w, int h, std::uint32_t seed, float lo,
                                float hi) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (auto &x : v) x = dist(gen);
  return v;
}

// Stricter than ==: 0.0 and -0.0 differ, while two NaNs with the same bits match. The why text is
// set only on a difference.
bool same_bits(const std::vector<float> &a, const std::vector<float> &b,
               std::string *why) {
  if (a.size() != b.size()) {
    if (why) *why = "sizes differ";
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
      if (why) {
        char msg[128];
        std::snprintf(msg, sizeof msg, "first difference at %zu: %.9g vs %.9g", i,
                      static_cast<double>(a[i]), static_cast<double>(b[i]));
        *why = msg;
      }
      return false;
    }
  }
  return true;
}

void expect_same_bits(const std::vector<float> &got, const std::vector<float> &want) {
  std::string why;
  EXPECT_TRUE(same_bits(got, want, &why)) << why;
}

static float bits_to_float(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// The exponent bits are all ones and the fraction is nonzero, so this is a NaN: == never matches
// it, and finding it takes a comparison of bits.
const float kUnwritten = bits_to_float(0x7fa5a5a5u);

// The volatile store forces rounding to float even where the compiler would keep extra precision
// in a register.
float to_single(double v) {
  volatile float f = static_cast<float>(v);
  return f;
}

// Mirrors with the edge sample repeated, at a period of 2n. Adding the period before the second
// remainder brings negative s into range. For n = 4, s = -1 gives m = 7 and index 0, and s = 5
// gives index 2.
int ref_mirror(long long s, int n) {
  const long long period = 2LL * n;
  long long m = ((s % period) + period) % period;
  return static_cast<int>(m < n ? m : period - 1 - m);
}

double transform_tolerance(int w, int h) {
  // The largest error seen, at sizes from 2 x 2 to 1024 x 1023, is about
  // 0.3 FLT_EPSILON log2(w h).
  constexpr double c = 1.0;
  const double depth = std::log2(static_cast<double>(w) * static_cast<double>(h));
  // The floor of 1 keeps the tolerance above zero for one sample, where the logarithm is 0.
  return c * static_cast<double>(FLT_EPSILON) * (depth > 1.0 ? depth : 1.0);
}

double sum(const std::vector<float> &p) {
  double s = 0.0;
  for (float v : p) s += v;
  return s;
}

double normal(double x, double sigma) {
  return std::exp(-x * x / (2.0 * sigma * sigma)) / (sigma * std::sqrt(2.0 * kPi));
}

// Each function builds an argument list with the input first and the output last. The entries
// flagged true take one more argument, "2", just before the output.
const Program kPrograms[8] = {
    {"scalon_dct", false, [](const std::string &i, const std::string &o) {
       return std::vector<std::string>{i, "1", o};
     }},
    {"scalon_dft", false, [](const std::string &i, const std::string &o) {
       return std::vector<std::string>{i, "1", o};
     }},
    {"scalon_sampled_kernel", false, [](const std::string &i, const std::string &o) {
       return std::vector<std::string>{i, "1", "3", o};
     }},
    {"scalon_lindeberg", false, [](const std::string &i, const std::string &o) {
       return std::vector<std::string>{i, "1", "0.5", o};
     }},
    {"demo_scalon_dct", true, [](const std::string &i, const std::string &o) {
       return std::vector<std::string>{i, "1", "2", o};
     }},
    {"demo_scalon_dft", true, [](const std::string &i, const std::string &o) {
       return std::vector<std::string>{i, "1", "2", o};
     }},
    {"demo_scalon_sampled_kernel", true, [](const std::string &i, const std::string &o) {
       return std::vector<std::string>{i, "1", "3", "2", o};
     }},
    {"demo_scalon_lindeberg", true, [](const std::string &i, const std::string &o) {
       return std::vector<std::string>{i, "1", "0.5", "2", o};
     }},
};

// The old value is copied into a string because setenv may invalidate the pointer from getenv. A
// null value unsets the variable, and the destructor restores absence as well as a value.
ThreadEnv::ThreadEnv(const char *value) {
  const char *old = std::getenv("OMP_NUM_THREADS");
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value)
    setenv("OMP_NUM_THREADS", value, 1);
  else
    unsetenv("OMP_NUM_THREADS");
}

ThreadEnv::~ThreadEnv() {
  if (had_)
    setenv("OMP_NUM_THREADS", old_.c_str(), 1);
  else
    unsetenv("OMP_NUM_THREADS");
}

// Builds 2r + 1 weights, with offset i at index i + r. Sigma 0 is handled apart, as it would
// divide 0 by 0 at the centre. For sigma 1 and r = 1 the raw weights 0.6065, 1, 0.6065 sum to
// 2.2131 and become about 0.274, 0.452, 0.274.
std::vector<float> ref_kernel(float sigma, long long r) {
  std::vector<float> K(static_cast<std::size_t>(2 * r + 1), 0.0f);
  if (sigma == 0.0f) {
    K[static_cast<std::size_t>(r)] = 1.0f;
    return K;
  }
  float s = 0.0f;
  for (long long i = -r; i <= r; ++i) {
    const double e = ((-0.5 * static_cast<double>(i)) * static_cast<double>(i)) /
                     static_cast<double>(sigma) / static_cast<double>(sigma);
    K[static_cast<std::size_t>(i + r)] = to_single(std::exp(e));
    // The sum is rounded to float after each addition, so the order from -r to r is part of the
    // result's bits.
    s = to_single(static_cast<double>(s) + K[static_cast<std::size_t>(i + r)]);
  }
  for (float &v : K) v = to_single(static_cast<double>(v) / s);
  return K;
}

// Flushing before the fork keeps pending output from being copied into the child and written
// twice. Since _exit does not flush, fn must flush what it prints through stdio. Only the low 8
// bits of its result come back; -1 means the fork or the wait failed.
int in_child(const std::function<int()> &fn) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}


CreationWatch::CreationWatch(const std::string &dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), IN_CREATE) < 0) {
    close(fd_);
    fd_ = -1;
  }
}

CreationWatch::~CreationWatch() {
  if (fd_ >= 0) close(fd_);
}

bool CreationWatch::temporary_created() {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 1) <= 0) return false;
  alignas(inotify_event) char buf[4096];
  const ssize_t got = read(fd_, buf, sizeof buf);
  bool seen = false;
  for (ssize_t at = 0; got > 0 && at < got;) {
    const inotify_event *e = reinterpret_cast<const inotify_event *>(buf + at);
    if (e->len > 0 && e->name[0] == '.') seen = true;
    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
  }
  return seen;
}

}  // namespace scalon_test
