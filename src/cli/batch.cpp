// The pool of file workers of the scalon command and its progress bar.
#include "cli/batch.h"

#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace scalon_cmd {

int default_thread_count() {
  // OMP_NUM_THREADS as the library reads it: blanks, a positive decimal,
  // then blanks, a comma or the end.
  if (const char *t = std::getenv("OMP_NUM_THREADS")) {
    while (*t == ' ' || *t == '\t') ++t;
    char *end = nullptr;
    const long v = std::strtol(t, &end, 10);
    while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
    if (end != t && v > 0 && v <= 1024 && (*end == '\0' || *end == ',')) return static_cast<int>(v);
  }
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

namespace {

using clock_type = std::chrono::steady_clock;

// The progress bar and the failure lines, drawn under one lock.
class progress_line {
 public:
  progress_line(bool shown, std::size_t total)
      : shown_(shown), total_(total), start_(clock_type::now()) {}

  void started(const std::string &name) {
    std::lock_guard<std::mutex> hold(lock_);
    current_ = name;
    draw(false);
  }

  void finished() {
    std::lock_guard<std::mutex> hold(lock_);
    ++done_;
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
    char left[32] = "";
    if (done_ > 0 && done_ < total_) {
      const double rest = elapsed / static_cast<double>(done_) * static_cast<double>(total_ - done_);
      const long s = static_cast<long>(rest + 0.5);
      std::snprintf(left, sizeof left, "%ld:%02ld left", s / 60, s % 60);
    }
    int columns = 80;
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) columns = ws.ws_col;
    const int bar = 24;
    const int filled = static_cast<int>(static_cast<double>(done_) * bar /
                                        static_cast<double>(total_ > 0 ? total_ : 1));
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
  bool drawn_ = false;
  std::string current_;
};

}  // namespace

batch_result run_batch(const std::vector<std::string> &names, int threads, bool fail_fast,
                       bool progress,
                       const std::function<bool(std::size_t, int, scalon_error *)> &work) {
  const auto start = clock_type::now();
  const std::size_t total = names.size();
  if (threads < 1) threads = 1;
  const int workers = static_cast<int>(total < static_cast<std::size_t>(threads)
                                           ? total
                                           : static_cast<std::size_t>(threads));
  progress_line line(progress, total);
  std::atomic<std::size_t> next{0}, done{0}, failed{0};
  std::atomic<bool> stop{false};

  auto worker = [&](int index) {
    const int share = threads / workers + (index < threads % workers ? 1 : 0);
    for (;;) {
      if (stop.load()) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= total) return;
      line.started(names[i]);
      scalon_error error{};
      if (work(i, share, &error)) {
        done.fetch_add(1);
      } else {
        failed.fetch_add(1);
        line.failure(error.text);
        if (fail_fast) stop.store(true);
      }
      line.finished();
    }
  };

  std::vector<std::thread> pool;
  for (int t = 1; t < workers; ++t) {
    try {
      pool.emplace_back(worker, t);
    } catch (const std::system_error &) {
      break;  // fewer workers: the files are shared among those that run
    }
  }
  if (workers > 0) worker(0);
  for (std::thread &t : pool) t.join();
  line.end();
  const std::size_t d = done.load(), f = failed.load();
  return batch_result{d, f, total - d - f,
                      std::chrono::duration<double>(clock_type::now() - start).count()};
}

}  // namespace scalon_cmd
