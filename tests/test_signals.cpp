// SIGINT, SIGTERM and SIGHUP sent to each of the eight programs and to the
// scalon command while the library's thread pool works: during the
// smoothing (pool threads running, nothing written yet) or during the
// threaded write (a temporary file beside the output). Whenever it comes,
// the run ends by that signal or completes, no temporary file is left, and
// the output holds either its old bytes or a whole new image.
#include <scalon/io_png.h>
#include "test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

using scalon_test::CreationWatch;
using scalon_test::kPrograms;
using scalon_test::Program;
using scalon_test::program_path;
using scalon_test::read_file;
using scalon_test::TempDir;
using scalon_test::write_file;

std::vector<std::string> entries_of(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

bool has_temporary(const std::string &dir) {
  for (const std::string &e : entries_of(dir))
    if (e[0] == '.') return true;
  return false;
}

// Threads of process pid (the pool's and the caller's).
int threads_of(pid_t pid) {
  return static_cast<int>(entries_of("/proc/" + std::to_string(pid) + "/task").size());
}

// Starts argv in folder cwd with 4 threads, every signal at its default
// (the test runner may ignore SIGINT or SIGHUP, as nohup does: a child
// would inherit that), output to /dev/null.
pid_t spawn(const std::vector<std::string> &argv, const std::string &cwd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setenv("SCALON_NUM_THREADS", "4", 1);
  const int devnull = open("/dev/null", O_RDWR);
  dup2(devnull, 1);
  dup2(devnull, 2);
  if (chdir(cwd.c_str()) != 0) _exit(126);
  std::vector<char *> args;
  std::vector<std::string> copy = argv;
  for (std::string &a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

struct Interrupted {
  std::string label;
  std::vector<std::string> argv;
  std::vector<std::string> outputs;
};

std::vector<Interrupted> runs(const std::string &in) {
  std::vector<Interrupted> all;
  for (const Program &p : kPrograms) {
    Interrupted r;
    r.label = p.name;
    r.argv.push_back(program_path(p.name));
    for (const std::string &a : p.args(in, p.demo ? "res" : "out.png")) r.argv.push_back(a);
    r.outputs = p.demo ? std::vector<std::string>{"res_direct.png", "res_iter.png", "res_diff.png"}
                       : std::vector<std::string>{"out.png"};
    all.push_back(r);
  }
  all.push_back({"scalon smooth",
                 {program_path("scalon"), "smooth", "sampled-kernel", in, "-o", "out.png", "--sigma",
                  "2"},
                 {"out.png"}});
  return all;
}

TEST(Signals, EveryProgramInterruptedWhileThePoolWorksLeavesOldOrWholeOutputs) {
  TempDir dir;
  const std::string in = dir.file("in.png");
  const std::size_t side = 2048;
  std::vector<unsigned char> v(side * side);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>((i * 7 + i / side * 13) & 0xff);
  ASSERT_EQ(io_png_write_u8(in.c_str(), v.data(), side, side, 1), 0);
  // Where each signal is sent: SIGTERM as soon as the pool's threads run
  // (the smoothing, before any output), SIGINT and SIGHUP once a temporary
  // output exists (the threaded write).
  const struct {
    int sig;
    bool during_write;
  } moments[] = {{SIGTERM, false}, {SIGINT, true}, {SIGHUP, true}};
  int ended_by_signal = 0;
  for (const Interrupted &run : runs(in)) {
    for (const auto &m : moments) {
      SCOPED_TRACE(run.label + " signal " + std::to_string(m.sig));
      TempDir out;
      for (const std::string &n : run.outputs) write_file(out.file(n), "old");
      CreationWatch watch(out.path);
      ASSERT_TRUE(watch.ok());
      const pid_t pid = spawn(run.argv, out.path);
      ASSERT_GT(pid, 0);
      bool reached = false;
      int status = 0;
      pid_t done = 0;
      for (int i = 0; i < 60000 && !reached && done == 0; ++i) {
        if (m.during_write) {
          reached = watch.temporary_created();
        } else {
          reached = threads_of(pid) > 1;
          if (!reached) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (!reached) done = waitpid(pid, &status, WNOHANG);
      }
      // A run that ended between a look and the wait has queued its events.
      if (!reached && m.during_write) reached = watch.temporary_created();
      if (done == 0) {
        kill(pid, m.sig);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
      }
      EXPECT_TRUE(reached) << "the moment was not seen before the run ended";
      if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), m.sig);
        ++ended_by_signal;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      }
      EXPECT_FALSE(has_temporary(out.path));
      for (const std::string &n : run.outputs) {
        const std::string bytes = read_file(out.file(n));
        EXPECT_TRUE(bytes == "old" ||
                    (bytes.size() > 12 && bytes.compare(bytes.size() - 8, 4, "IEND") == 0))
            << n << ": " << bytes.size() << " bytes, neither the old file nor a whole image";
      }
      EXPECT_EQ(entries_of(out.path).size(), run.outputs.size());
    }
  }
  // Most runs are still working when the signal comes.
  EXPECT_GT(ended_by_signal, 14);
}

}  // namespace
