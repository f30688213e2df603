// The pool of file workers of the scalon command and its progress bar.
#include "cli/batch.h"

#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <new>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace scalon_cmd {

int default_thread_count() {
  // The count a library call would take by itself: SCALON_NUM_THREADS or
  // OMP_NUM_THREADS where set, else the CPUs available that other work
  // leaves free, so a batch beside other work takes its share.
  return scalon_thread_budget(0);
}

namespace {

using clock_type = std::chrono::steady_clock;

// The progress bar and the failure lines, drawn under one lock.
class progress_line {
 public:
  progress_line(bool shown, std::size_t total)
      : shown_(shown), total_(total), start_(clock_type::now()) {}

  // Files done so far, the part of the files in progress (in files), and
  // the file being read.
  void show(std::size_t done, double partial, const std::string &name) {
    std::lock_guard<std::mutex> hold(lock_);
    done_ = done;
    partial_ = partial;
    current_ = name;
    draw(false);
  }

  void failure(const char *text) {
    std::lock_guard<std::mutex> hold(lock_);
    erase();
    std::fprintf(stderr, "scalon: %s\n", text);
    drawn_ = false;
    draw(true);
  }

  void end() {
    std::lock_guard<std::mutex> hold(lock_);
    erase();
    std::fflush(stderr);
  }

 private:
  void erase() {
    if (shown_ && drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }

  // Redrawn at most ten times a second, and whenever forced.
  void draw(bool force) {
    if (!shown_) return;
    const auto now = clock_type::now();
    if (!force && drawn_ && now - last_ < std::chrono::milliseconds(100) && done_ < total_) return;
    last_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Files done, with the parts of those in progress.
    const double so_far = static_cast<double>(done_) + (done_ < total_ ? partial_ : 0.0);
    char left[32] = "";
    if (so_far > 0.0 && done_ < total_) {
      const double rest = elapsed / so_far * (static_cast<double>(total_) - so_far);
      const long s = static_cast<long>(rest + 0.5);
      std::snprintf(left, sizeof left, "%ld:%02ld left", s / 60, s % 60);
    }
    int columns = 80;
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) columns = ws.ws_col;
    const int bar = 24;
    int filled = static_cast<int>(so_far * bar / static_cast<double>(total_ > 0 ? total_ : 1));
    if (filled > bar) filled = bar;
    char head[128];
    std::snprintf(head, sizeof head, "[%.*s%.*s] %zu/%zu  ", filled,
                  "########################", bar - filled, "                        ", done_,
                  total_);
    // The file's name, cut to what the terminal's width leaves.
    const int room = columns - 1 - static_cast<int>(std::strlen(head)) -
                     static_cast<int>(std::strlen(left)) - 2;
    std::string name = current_;
    if (room < 4) name.clear();
    else if (static_cast<int>(name.size()) > room)
      name = "..." + name.substr(name.size() - static_cast<std::size_t>(room - 3));
    std::fprintf(stderr, "\r\033[K%s%s  %s", head, name.c_str(), left);
    std::fflush(stderr);
    drawn_ = true;
  }

  std::mutex lock_;
  const bool shown_;
  const std::size_t total_;
  const clock_type::time_point start_;
  clock_type::time_point last_{};
  std::size_t done_ = 0;
  double partial_ = 0.0;
  bool drawn_ = false;
  std::string current_;
};

}  // namespace

namespace {

// What the file workers share with the parent: a page of shared memory.
// The atomics are lock-free, so they work across processes.
struct shared_state {
  std::atomic<std::size_t> next;
  std::atomic<std::size_t> done;
  std::atomic<std::size_t> failed;
  std::atomic<std::size_t> last_started;
  std::atomic<bool> stop;
};
constexpr std::size_t kIdle = SIZE_MAX;
// The part of a file a worker has done, in millionths.
constexpr std::uint32_t kWhole = 1000000;
static_assert(ATOMIC_LLONG_LOCK_FREE == 2 && ATOMIC_BOOL_LOCK_FREE == 2 &&
                  ATOMIC_INT_LOCK_FREE == 2,
              "the workers' counters are shared between processes");

// One worker's place, after the state in the shared page: the file it is
// on (or kIdle) and how far it has come.
struct worker_slot {
  std::atomic<std::size_t> file{kIdle};
  std::atomic<std::uint32_t> part{0};
};

// Sum of the parts of the files in progress, in files.
double parts_in_progress(const worker_slot *slots, int workers) {
  double sum = 0.0;
  for (int k = 0; k < workers; ++k)
    if (slots[k].file.load() != kIdle)
      sum += static_cast<double>(slots[k].part.load()) / static_cast<double>(kWhole);
  return sum;
}

// The progress of the file a worker is on: kept in its slot, where the
// parent reads it, and drawn at once by a worker that is the parent itself.
class slot_progress final : public file_progress {
 public:
  slot_progress(const shared_state *sh, worker_slot *slot, progress_line *line,
                const std::string *name)
      : sh_(sh), slot_(slot), line_(line), name_(name) {}
  void set(double fraction) override {
    const double f = fraction < 0.0 ? 0.0 : fraction > 1.0 ? 1.0 : fraction;
    slot_->part.store(static_cast<std::uint32_t>(f * kWhole));
    if (line_ != nullptr) line_->show(sh_->done.load() + sh_->failed.load(), f, *name_);
  }

 private:
  const shared_state *sh_;
  worker_slot *slot_;
  progress_line *line_;
  const std::string *name_;
};

// Writes the whole line to fd (one write of at most PIPE_BUF bytes, so
// lines of several workers never mix).
void send_line(int fd, const char *text) {
  char line[512];
  const int n = std::snprintf(line, sizeof line, "%.500s\n", text);
  if (n <= 0) return;
  ssize_t left = n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1;
  const char *p = line;
  while (left > 0) {
    const ssize_t w = write(fd, p, static_cast<std::size_t>(left));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= w;
  }
}

// One worker: takes files in order until none is left (or the batch stops).
// Failures go to report (a pipe to the parent, or -1 for the parent itself,
// which prints them through line).
void work_files(shared_state *sh, worker_slot *slot, std::size_t total, int share,
                bool fail_fast, const file_work &work, int report, progress_line *line,
                const std::vector<std::string> &names) {
  for (;;) {
    if (sh->stop.load()) break;
    const std::size_t i = sh->next.fetch_add(1);
    if (i >= total) break;
    slot->part.store(0);
    slot->file.store(i);
    sh->last_started.store(i);
    if (line != nullptr) line->show(sh->done.load() + sh->failed.load(), 0.0, names[i]);
    scalon_error error{};
    slot_progress progress(sh, slot, line, &names[i]);
    if (work(i, share, progress, &error)) {
      sh->done.fetch_add(1);
    } else {
      sh->failed.fetch_add(1);
      if (report >= 0)
        send_line(report, error.text);
      else if (line != nullptr)
        line->failure(error.text);
      if (fail_fast) sh->stop.store(true);
    }
    slot->file.store(kIdle);
    if (line != nullptr) line->show(sh->done.load() + sh->failed.load(), 0.0, names[i]);
  }
}

}  // namespace

batch_result run_batch(const std::vector<std::string> &names, int threads, bool fail_fast,
                       bool progress, const file_work &work) {
  const auto start = clock_type::now();
  const std::size_t total = names.size();
  if (threads < 1) threads = 1;
  const int workers = static_cast<int>(total < static_cast<std::size_t>(threads)
                                           ? total
                                           : static_cast<std::size_t>(threads));
  progress_line line(progress, total);
  const std::size_t bytes =
      sizeof(shared_state) + sizeof(worker_slot) * static_cast<std::size_t>(workers > 0 ? workers : 1);
  void *page = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  const bool shared = page != MAP_FAILED;
  shared_state local_state{};
  worker_slot local_slot;
  shared_state *sh = shared ? new (page) shared_state{} : &local_state;
  // One slot a worker after the state (alignof(worker_slot) divides the
  // state's size: both hold size_t atomics).
  static_assert(sizeof(shared_state) % alignof(worker_slot) == 0, "slots follow the state");
  worker_slot *slots = &local_slot;
  if (shared) {
    char *const base = static_cast<char *>(page) + sizeof(shared_state);
    for (int k = 0; k < workers; ++k)
      new (base + sizeof(worker_slot) * static_cast<std::size_t>(k)) worker_slot;
    slots = reinterpret_cast<worker_slot *>(base);
  }

  // The workers are processes forked before this process has started any
  // thread: each has the library (and FFTW, whose calls the library runs
  // one at a time within a process) to itself, as xargs -P would give it,
  // without starting a program for each file. A single worker, or a system
  // that refuses the processes, runs the files here.
  int pipe_fds[2] = {-1, -1};
  std::vector<pid_t> children;
  std::vector<int> child_index;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = getpid();
  if (workers > 1 && shared && pipe(pipe_fds) == 0) {
    for (int k = 0; k < workers; ++k) {
      const int share = threads / workers + (k < threads % workers ? 1 : 0);
      const pid_t pid = fork();
      if (pid < 0) break;  // fewer workers: the files are shared among those that run
      if (pid == 0) {
        // A worker does not outlive the run that started it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        close(pipe_fds[0]);
        work_files(sh, &slots[k], total, share, fail_fast, work, pipe_fds[1], nullptr, names);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
      }
      children.push_back(pid);
      child_index.push_back(k);
    }
    close(pipe_fds[1]);
    if (children.empty()) close(pipe_fds[0]);
  }

  if (children.empty()) {
    work_files(sh, &slots[0], total, threads, fail_fast, work, -1, &line, names);
  } else {
    // The parent prints the workers' failure lines, draws the bar, and
    // counts a worker that ended abnormally against the file it was on.
    const int started = static_cast<int>(children.size());
    std::string pending;
    bool open = true;
    std::size_t alive = children.size();
    while (open || alive > 0) {
      if (open) {
        struct pollfd pfd {pipe_fds[0], POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0) {
          char buf[4096];
          const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
          if (n > 0) {
            pending.append(buf, static_cast<std::size_t>(n));
          } else if (n == 0 || errno != EINTR) {
            open = false;
          }
          std::size_t nl;
          while ((nl = pending.find('\n')) != std::string::npos) {
            line.failure(pending.substr(0, nl).c_str());
            pending.erase(0, nl + 1);
          }
        }
      } else {
        usleep(20000);
      }
      for (std::size_t c = 0; c < children.size(); ++c) {
        if (children[c] <= 0) continue;
        int status = 0;
        const pid_t r = waitpid(children[c], &status, WNOHANG);
        if (r == 0 || (r < 0 && errno == EINTR)) continue;
        --alive;
        worker_slot &slot = slots[child_index[c]];
        const std::size_t on = slot.file.load();
        children[c] = 0;
        if (on != kIdle && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
          sh->failed.fetch_add(1);
          char text[256];
          std::snprintf(text, sizeof text, "could not smooth \"%.160s\": the worker ended (%s %d)",
                        names[on].c_str(), WIFSIGNALED(status) ? "signal" : "status",
                        WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
          line.failure(text);
          if (fail_fast) sh->stop.store(true);
        }
        slot.file.store(kIdle);
      }
      const std::size_t last = sh->last_started.load();
      line.show(sh->done.load() + sh->failed.load(), parts_in_progress(slots, started),
                last < total ? names[last] : std::string());
    }
    close(pipe_fds[0]);
  }
  line.end();
  const std::size_t d = sh->done.load(), f = sh->failed.load();
  if (shared) munmap(page, bytes);
  return batch_result{d, f, total - (d + f < total ? d + f : total),
                      std::chrono::duration<double>(clock_type::now() - start).count()};
}

}  // namespace scalon_cmd
