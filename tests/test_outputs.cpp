// Output files of the eight programs replaced whole or not at all: writes cut
// short, symbolic links, FIFOs, folders that refuse or vanish, the input
// named as the output, two runs writing one name, and runs ended by a signal
// in the middle of a write. After each run the folder is listed: a failure
// leaves exactly what was there before, never a temporary or partial file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <scalon/io_png.h>
#include "test_util.h"

namespace {

using namespace scalon_test;

const char *const kInput = "pngsuite/basn0g08.png";  // 32 x 32 grey

// Names of the entries of a folder, sorted.
std::vector<std::string> entries_of(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = ::opendir(dir.c_str())) {
    while (dirent *e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The files a run writes for the output argument out.
std::vector<std::string> outputs_of(const Program &p, const std::string &out) {
  if (!p.demo) return {out};
  return {out + "_direct.png", out + "_iter.png", out + "_diff.png"};
}

// Runs the program through /bin/sh with `prelude` run first (ulimit, trap,
// cd ...), then exec.
RunResult run_sh(const Program &p, const std::vector<std::string> &args, const std::string &cwd,
                 const std::string &prelude) {
  std::vector<std::string> argv{"-c", prelude + " exec \"$0\" \"$@\"", program_path(p.name)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program("/bin/sh", argv, "", cwd);
}

// A failed write: status 1 (not a signal), the message naming every file.
void expect_failed_write(const Program &p, const RunResult &r, const std::string &out) {
  EXPECT_EQ(r.status, 1) << r.err;
  for (const std::string &n : outputs_of(p, out))
    EXPECT_NE(r.err.find("could not write \"" + n + "\""), std::string::npos) << r.err;
}

// The bytes each program writes for the input, from a plain run.
std::vector<std::string> reference_outputs(const Program &p, const std::string &in) {
  TempDir dir;
  const RunResult r = run_program(program_path(p.name), p.args(in, "ref"), "", dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> bytes;
  for (const std::string &n : outputs_of(p, "ref")) bytes.push_back(read_file(dir.file(n)));
  return bytes;
}

// A grey image of w x h levels from a simple pattern, written to path.
void write_pattern_png(const std::string &path, std::size_t w, std::size_t h) {
  std::vector<unsigned char> v(w * h);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>((i * 7 + i / w * 13) & 0xff);
  ASSERT_EQ(io_png_write_u8(path.c_str(), v.data(), w, h, 1), 0);
}

TEST(Outputs, WriteCutShortKeepsTheOldFileAndLeavesNoTemporary) {
  const std::string in = data_path(kInput);
  // With SIGXFSZ ignored, a file size limit of 0 makes the first write of
  // each file fail with EFBIG.
  const std::string prelude = "trap '' XFSZ; ulimit -f 0;";
  for (const Program &p : kPrograms) {
    SCOPED_TRACE(p.name);
    TempDir dir;
    const std::string out = p.demo ? "res" : "out.png";
    for (const std::string &n : outputs_of(p, out)) write_file(dir.file(n), "old " + n);
    const std::vector<std::string> before = dir.entries();
    const RunResult r = run_sh(p, p.args(in, out), dir.path, prelude);
    expect_failed_write(p, r, out);
    if (p.demo) {
      EXPECT_EQ(r.out.rfind("RMSE = ", 0), 0u) << r.out;
    }
    EXPECT_EQ(dir.entries(), before);
    for (const std::string &n : outputs_of(p, out)) EXPECT_EQ(read_file(dir.file(n)), "old " + n);
  }
  // Regular files whose names are spelt under /dev are regular files all
  // the same: replaced whole, so a cut write leaves the old bytes (a tmpfs
  // folder in /dev/shm, and a folder reached through /dev/..).
  {
    TempDir tmp;
    std::vector<std::string> folders{"/dev/.." + tmp.path};
    char shm[] = "/dev/shm/scalon-test-XXXXXX";
    const bool have_shm = ::mkdtemp(shm) != nullptr;
    if (have_shm) folders.push_back(shm);
    for (const std::string &folder : folders) {
      SCOPED_TRACE(folder);
      const std::string name = folder + "/x.png";
      write_file(name, "old");
      const RunResult r = run_sh(kPrograms[0], kPrograms[0].args(in, name), "/", prelude);
      expect_failed_write(kPrograms[0], r, name);
      EXPECT_EQ(read_file(name), "old");
      EXPECT_EQ(entries_of(folder), std::vector<std::string>{"x.png"});
    }
    if (have_shm) {
      ::unlink((std::string(shm) + "/x.png").c_str());
      ::rmdir(shm);
    }
  }
  // The input named as the output survives a cut write.
  TempDir dir;
  const std::string png = read_file(in);
  write_file(dir.file("orig.png"), png);
  const RunResult r =
      run_sh(kPrograms[2], {"orig.png", "1", "3", "orig.png"}, dir.path, prelude);
  expect_failed_write(kPrograms[2], r, "orig.png");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"orig.png"});
  EXPECT_TRUE(read_file(dir.file("orig.png")) == png);
}

// A symbolic link is followed (its target replaced, the link kept, also
// when the target does not exist yet); a FIFO is written directly.
TEST(Outputs, LinksAreFollowedAndFifosWrittenDirectly) {
  const std::string in = data_path(kInput);
  for (const Program &p : kPrograms) {
    SCOPED_TRACE(p.name);
    const std::vector<std::string> want = reference_outputs(p, in);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
    const std::string out = p.demo ? "res" : "out.png";
    const std::vector<std::string> names = outputs_of(p, out);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 1) write_file(dir.file("real/" + names[i]), "old");
      ASSERT_EQ(::symlink(("real/" + names[i]).c_str(), dir.file(names[i]).c_str()), 0);
    }
    const RunResult r = run_program(program_path(p.name), p.args(in, out), "", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    for (std::size_t i = 0; i < names.size(); ++i) {
      struct stat st;
      ASSERT_EQ(::lstat(dir.file(names[i]).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << names[i] << " is no longer a link";
      EXPECT_TRUE(read_file(dir.file("real/" + names[i])) == want[i]) << names[i];
    }
    EXPECT_EQ(dir.entries().size(), names.size() + 1);

    if (p.demo) continue;
    // A FIFO: a reader takes the bytes as they come.
    TempDir fdir;
    ASSERT_EQ(::mkfifo(fdir.file("fifo.png").c_str(), 0644), 0);
    std::vector<std::string> argv{"-c", "cat fifo.png > got.png & \"$0\" \"$@\"; s=$?; wait; exit $s",
                                  program_path(p.name)};
    for (const std::string &a : p.args(in, "fifo.png")) argv.push_back(a);
    const RunResult f = run_program("/bin/sh", argv, "", fdir.path);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_TRUE(read_file(fdir.file("got.png")) == want[0]);
    EXPECT_EQ(fdir.entries(), (std::vector<std::string>{"fifo.png", "got.png"}));
    // /dev/stdout, a stream that cannot be renamed over.
    const RunResult o = run_program(program_path(p.name), p.args(in, "/dev/stdout"), "", fdir.path);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out == want[0]);
  }
}

// A demonstration encodes its three files at the same time. When all three
// writes fail, libpng's message from each encoding is a whole line, and the
// program's own lines follow the RMSE line in the files' order.
TEST(Outputs, DemonstrationMessagesStayWholeLinesInOrder) {
  TempDir dir;
  write_pattern_png(dir.file("in.png"), 512, 512);  // each file well beyond a stdio buffer
  for (const Program &p : kPrograms) {
    if (!p.demo) continue;
    SCOPED_TRACE(p.name);
    const RunResult r = run_sh(p, p.args("in.png", "res"), dir.path, "trap '' XFSZ; ulimit -f 0;");
    expect_failed_write(p, r, "res");
    EXPECT_EQ(r.out.rfind("RMSE = ", 0), 0u) << r.out;
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(r.err.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 6u) << r.err;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)], "libpng error: Write Error");
    const std::vector<std::string> names = outputs_of(p, "res");
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(lines[3 + i], "Fatal error: could not write \"" + names[i] + "\".");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.png"});
  }
}

// Folders that refuse the output, for a user whom permissions stop (root
// passes every permission check, so the runs drop to user nobody), and a
// folder removed while the program runs in it.
TEST(Outputs, FoldersThatRefuseATemporaryFileAreWrittenInPlaceOrLeftAsTheyWere) {
  const std::string in = data_path(kInput);
  const bool root = ::geteuid() == 0;
  const bool can_drop = root && ::access("/usr/bin/setpriv", X_OK) == 0;
  const std::string drop =
      can_drop ? "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" \"$@\"" : "";
  for (const Program &p : kPrograms) {
    SCOPED_TRACE(p.name);
    const std::string out = p.demo ? "res" : "out.png";
    if (can_drop || !root) {
      // As a user without root's rights, in folders owned by root (or by
      // this user when the tests do not run as root). Each row: the folder's
      // mode, the old files' mode (0 for none), and whether the run writes
      // the files in place (folder refuses a temporary file or the rename,
      // the files themselves are writable) or is refused.
      struct PermissionCase {
        const char *what;
        mode_t folder, file;
        bool written;
      };
      const PermissionCase cases[] = {
          {"read-only folder, files anyone may write", 0755, 0666, true},
          {"read-only folder, new names", 0755, 0, false},
          {"sticky folder, another user's files anyone may write", 01777, 0666, true},
          {"sticky folder, another user's read-only files", 01777, 0644, false},
      };
      const std::vector<std::string> want = reference_outputs(p, in);
      for (const PermissionCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dir.file("f").c_str(), 0755), 0);
        for (const std::string &n : outputs_of(p, "f/" + out)) {
          if (c.file == 0) break;
          write_file(dir.file(n), "old");
          ASSERT_EQ(::chmod(dir.file(n).c_str(), c.file), 0);
        }
        ASSERT_EQ(::chmod(dir.file("f").c_str(), c.folder), 0);
        std::vector<std::string> argv{"-c", drop, program_path(p.name)};
        for (const std::string &a : p.args(in, "f/" + out)) argv.push_back(a);
        const RunResult r = can_drop ? run_program("/bin/sh", argv, "", dir.path)
                                     : run_program(program_path(p.name), p.args(in, "f/" + out), "", dir.path);
        const std::vector<std::string> names = outputs_of(p, "f/" + out);
        if (c.written) {
          EXPECT_EQ(r.status, 0) << r.err;
          for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_TRUE(read_file(dir.file(names[i])) == want[i]) << names[i];
            struct stat st;
            ASSERT_EQ(::stat(dir.file(names[i]).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.file) << "the file's own mode is kept";
            if (can_drop) {
              EXPECT_EQ(st.st_uid, 0u) << "the file's owner is kept";
            }
          }
        } else {
          expect_failed_write(p, r, "f/" + out);
          for (const std::string &n : names) {
            if (c.file != 0) {
              EXPECT_EQ(read_file(dir.file(n)), "old");
            }
          }
        }
        // Nothing else: no temporary file, no new name.
        EXPECT_EQ(entries_of(dir.file("f")).size(), c.file != 0 ? names.size() : 0u);
        ASSERT_EQ(::chmod(dir.file("f").c_str(), 0755), 0);
      }
    }
    // The working folder is removed before the program starts writing.
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("gone").c_str(), 0755), 0);
    const RunResult r = run_sh(p, p.args(in, out), dir.path, "cd gone && rmdir ../gone &&");
    expect_failed_write(p, r, out);
    EXPECT_TRUE(dir.entries().empty());
  }
  if (root && !can_drop) GTEST_SKIP() << "permission cases need setpriv to drop root's rights";
}

// Replacing a file keeps its mode, its owner (where the writer may give
// it: root may) and its extended attributes (where the file system has
// them), and splits a hard link: the other name keeps the old bytes.
TEST(Outputs, ReplacingKeepsModeOwnerAndAttributesAndSplitsHardLinks) {
  TempDir dir;
  write_file(dir.file("out.png"), "old");
  ASSERT_EQ(::chmod(dir.file("out.png").c_str(), 0640), 0);
  ASSERT_EQ(::link(dir.file("out.png").c_str(), dir.file("other").c_str()), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(dir.file("out.png").c_str(), 65534, 65534), 0);
  }
  const bool xattrs = ::setxattr(dir.file("out.png").c_str(), "user.scalon", "kept", 4, 0) == 0;
  const RunResult r = run_program(program_path("scalon_dct"), {data_path(kInput), "1", "out.png"}, "",
                                  dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::stat(dir.file("out.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_nlink, 1u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  if (xattrs) {
    char value[16] = {};
    EXPECT_EQ(::getxattr(dir.file("out.png").c_str(), "user.scalon", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }
  EXPECT_EQ(read_file(dir.file("other")), "old");
  EXPECT_EQ(read_file(dir.file("out.png")).substr(1, 3), "PNG");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"other", "out.png"}));
}

TEST(Outputs, TwoRunsWritingOneNameLeaveOneCompleteImage) {
  TempDir dir;
  write_pattern_png(dir.file("small.png"), 64, 64);
  write_pattern_png(dir.file("large.png"), 1024, 1024);
  const Program &p = kPrograms[2];
  std::vector<std::string> want;
  for (const char *in : {"small.png", "large.png"}) {
    ASSERT_EQ(run_program(program_path(p.name), p.args(in, std::string(in) + ".ref"), "", dir.path).status, 0);
    want.push_back(read_file(dir.file(std::string(in) + ".ref")));
  }
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string script = "\"$0\" large.png 1 3 out.png & \"$0\" small.png 1 3 out.png; a=$?; wait $!; "
                               "b=$?; exit $((a + b))";
    const RunResult r = run_program("/bin/sh", {"-c", script, program_path(p.name)}, "", dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string got = read_file(dir.file("out.png"));
    EXPECT_TRUE(got == want[0] || got == want[1]) << "a mixture of " << got.size() << " bytes";
  }
  EXPECT_EQ(dir.entries().size(), 5u);
}

// Starts the program with standard output on out_fd (standard error to
// /dev/null) in cwd; returns its process id.
pid_t spawn(const Program &p, const std::vector<std::string> &args, const std::string &cwd,
            int out_fd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    // The test process ignores SIGPIPE (run_program), which a child would
    // inherit.
    ::signal(SIGPIPE, SIG_DFL);
    // SIGQUIT and SIGXCPU would dump a core.
    const struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::dup2(out_fd, 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::vector<std::string> all{program_path(p.name)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

bool has_temporary(const std::string &dir) {
  for (const std::string &e : entries_of(dir))
    if (!e.empty() && e[0] == '.') return true;
  return false;
}

// A signal during a write: the run ends by that signal (or completes, when
// the write finished first), the temporary file is gone and each output is
// either the old file or a whole image. A closed pipe on
// standard output ends a run by SIGPIPE, as for other filters.
TEST(Outputs, SignalDuringAWriteLeavesNoTemporaryFile) {
  TempDir dir;
  // Large enough that encoding takes a good fraction of a second.
  write_pattern_png(dir.file("in.png"), 3072, 3072);
  // Every signal whose default action ends the process (SIGKILL aside,
  // which cannot be caught; faults are not sent from outside), for one
  // command; the two usual ones for a demonstration, which writes three
  // files at once.
  const std::vector<int> every{SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGALRM, SIGUSR1,
                               SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGRTMIN + 1};
  int runs = 0, ended_by_signal = 0;
  for (const Program &p : {kPrograms[2], kPrograms[6]}) {
    for (int sig : p.demo ? std::vector<int>{SIGINT, SIGTERM} : every) {
      SCOPED_TRACE(std::string(p.name) + " signal " + std::to_string(sig));
      TempDir out;
      const std::string name = p.demo ? "res" : "out.png";
      for (const std::string &n : outputs_of(p, name)) write_file(out.file(n), "old");
      CreationWatch watch(out.path);
      ASSERT_TRUE(watch.ok());
      const int devnull = ::open("/dev/null", O_WRONLY);
      const pid_t pid = spawn(p, p.args(dir.file("in.png"), name), out.path, devnull);
      ::close(devnull);
      // Wait for a temporary file to be created, then interrupt.
      bool seen = false;
      for (int i = 0; i < 30000 && !seen; ++i) seen = watch.temporary_created();
      ::kill(pid, sig);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (!seen) {
        ADD_FAILURE() << "no temporary file was seen";
        continue;
      }
      // The signal ends the run, unless the write it came during was the
      // last and ended first (a fast file system can finish one in less
      // time than the signal takes to arrive).
      if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), sig);
        ++ended_by_signal;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      }
      EXPECT_FALSE(has_temporary(out.path));
      for (const std::string &n : outputs_of(p, name)) {
        const std::string bytes = read_file(out.file(n));
        // Either not replaced yet, or replaced whole before the signal.
        EXPECT_TRUE(bytes == "old" || bytes.substr(bytes.size() - 8, 4) == "IEND") << n;
      }
      ++runs;
    }
  }
  EXPECT_GT(ended_by_signal, runs / 2);
  // SIGPIPE: standard output is a pipe whose reader has gone.
  for (const Program &p : {kPrograms[0], kPrograms[4]}) {
    SCOPED_TRACE(std::string(p.name) + " closed pipe");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    TempDir out;
    const pid_t pid = spawn(p, p.args(data_path(kInput), p.demo ? "res" : "-"), out.path, fds[1]);
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
    EXPECT_FALSE(has_temporary(out.path));
    // A demonstration has written its files before the RMSE line.
    EXPECT_EQ(out.entries().size(), p.demo ? 3u : 0u);
  }
}

}  // namespace
