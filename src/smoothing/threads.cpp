// Thread counts and row bands for the smoothing loops: see threads.h.
//
// The pool. The library keeps threads of its own instead of an OpenMP
// runtime, for three reasons measured on a shared machine:
// - OpenMP's libgomp ends the process when it cannot start a thread (a
//   process or pids limit, OMP_STACKSIZE beyond the address space), and
//   prints on standard error when OMP_* variables hold junk; here a thread
//   that cannot be started is simply not there;
// - its waiting threads spin between regions, which on a machine that runs
//   other work (8 runs at once, a load of 12) took the CPUs the work
//   needed: the Lindeberg sweeps of 8 concurrent runs took 6.3 times as
//   long as on one thread each. The pool's threads sleep on a condition
//   variable between regions;
// - the bands of a region go to the threads that are free, so a thread the
//   system deschedules holds up only the band it runs.
// A region (a job) lives on its caller's stack: the caller queues it, wakes
// as many sleeping threads as it has bands to share, takes bands itself and
// then waits until every thread that joined the job has left it. Several
// callers may run jobs at once; the pool's threads serve them in order.
// Threads are started when first needed and kept, except under an
// address-space limit (ulimit -v), where each job's helpers leave after it
// and their stacks, mapped here, are unmapped: the address space the
// threads took comes back for the caller's next allocation, so a run that
// fits on one thread fits under every higher limit.
#include "smoothing/threads.h"

#include "smoothing/fork_guard.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

namespace scalon_threads {

namespace {

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n >= 1 ? n : 1;
}

// The cgroup's CPU quota: ceil(quota / period) from cpu.max ("max PERIOD"
// or "QUOTA PERIOD"), 0 when there is none. Read once.
int quota_cpus() {
  static const int quota = [] {
    std::FILE *f = std::fopen("/sys/fs/cgroup/cpu.max", "re");
    if (!f) return 0;
    char q[32] = "";
    long long period = 0;
    const int got = std::fscanf(f, "%31s %lld", q, &period);
    std::fclose(f);
    if (got != 2 || period <= 0 || std::strcmp(q, "max") == 0) return 0;
    char *end = nullptr;
    const long long quota_us = std::strtoll(q, &end, 10);
    if (*end != '\0' || quota_us <= 0) return 0;
    const long long n = (quota_us + period - 1) / period;
    return n > kMaxThreads ? kMaxThreads : static_cast<int>(n);
  }();
  return quota;
}

}  // namespace

// Runnable threads of the machine now (the fourth field of /proc/loadavg,
// "running/total": the kernel's count of runnable threads, the procs_running
// of /proc/stat, not a load average), 0 when it cannot be read.
int detail::read_running_threads() {
  std::FILE *f = std::fopen("/proc/loadavg", "re");
  if (!f) return 0;
  double a = 0, b = 0, c = 0;
  int running = 0, total = 0;
  const int got = std::fscanf(f, "%lf %lf %lf %d/%d", &a, &b, &c, &running, &total);
  std::fclose(f);
  return got == 5 && running > 0 ? running : 0;
}

int cpus_available() {
  const int n = affinity_cpus();
  const int q = quota_cpus();
  return q >= 1 && q < n ? q : n;
}

int cpus_online() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) return 1;
  return n > kMaxThreads ? kMaxThreads : static_cast<int>(n);
}

// Runnable threads of other work that fall on this process's CPUs: all of
// them when the process may run on every online CPU, else their share in
// proportion, rounded up (the kernel's count is the whole machine's: a
// process pinned to 4 of 16 CPUs meets about a quarter of the others
// there, not all of them).
namespace {
int others_on_our_cpus(int others) {
  const int mine = affinity_cpus(), online = cpus_online();
  if (others <= 0 || mine >= online) return others;
  return static_cast<int>((static_cast<long long>(others) * mine + online - 1) / online);
}
}  // namespace

int cpus_free() {
  // The reading is kept for 50 ms: a caller that makes many small calls
  // opens the file once, not each time.
  static std::atomic<long long> read_at{-1};
  static std::atomic<int> running{0};
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  const long long then = read_at.load(std::memory_order_relaxed);
  if (then < 0 || now - then >= 50) {
    running.store(detail::machine_running(), std::memory_order_relaxed);
    read_at.store(now, std::memory_order_relaxed);
  }
  const int cpus = cpus_available();
  // The caller is one of the running threads; the pool's own sleeping
  // threads are not counted.
  const int others = others_on_our_cpus(running.load(std::memory_order_relaxed) - 1);
  const int free = others > 0 ? cpus - others : cpus;
  return free >= 1 ? free : 1;
}

int parse_thread_count(const char *text) {
  if (!text) return 0;
  const char *p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return 0;
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p - '0');
    if (v > 2147483647LL) return 0;
    ++p;
  }
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '\0' && *p != ',') return 0;
  if (v < 1) return 0;
  return v > kMaxThreads ? kMaxThreads : static_cast<int>(v);
}

int environment_threads() {
  const int own = parse_thread_count(std::getenv("SCALON_NUM_THREADS"));
  return own >= 1 ? own : parse_thread_count(std::getenv("OMP_NUM_THREADS"));
}

int default_threads() {
  const int from_env = environment_threads();
  if (from_env >= 1) {
    const int cpus = cpus_available();
    return from_env < cpus ? from_env : cpus;
  }
  return cpus_free();
}

int threads_for_call(int requested) {
  if (requested >= 1) {
    const int most = cpus_online();
    return requested < most ? requested : most;
  }
  return default_threads();
}

// The count the call follows, for the jobs this thread starts while a
// call_threads lives (none outside one).
namespace {
thread_local bool t_follow = false;
}  // namespace

call_threads::call_threads(int requested) : previous_(t_follow) {
  follow_ = requested < 1 && environment_threads() < 1;
  count_ = follow_ ? cpus_available() : threads_for_call(requested);
  t_follow = follow_;
}

call_threads::~call_threads() { t_follow = previous_; }

int threads_for_work(int n, int rows, std::uint64_t work) {
  std::uint64_t cap = work / min_work_per_thread();
  if (rows < 1) return 1;
  if (cap > static_cast<std::uint64_t>(rows)) cap = static_cast<std::uint64_t>(rows);
  if (cap > static_cast<std::uint64_t>(n)) cap = static_cast<std::uint64_t>(n);
  return cap >= 1 ? static_cast<int>(cap) : 1;
}

namespace {

// Stack of each pool thread: the band functions keep their scratch in the
// heap, so a small stack does (the sanitizers' builds take more).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackBytes = 8u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kStackBytes = 8u << 20;
#else
constexpr std::size_t kStackBytes = 1u << 20;
#endif
#else
constexpr std::size_t kStackBytes = 1u << 20;
#endif

constexpr std::size_t kGuardBytes = 64u << 10;

// Threads of this process inside the bands of a job, callers included.
std::atomic<int> g_busy{0};

// How many of them the machine has room for, as a job that follows the
// machine sees it: read again whenever the reading is kMachineMs old, by
// whichever thread of a job finds it so (one read of /proc/loadavg, a few
// microseconds). The room is the CPUs available less the runnable threads
// that are not this process's busy ones. The goal rises to the room at
// once, so that a call started under a burst takes the CPUs the moment
// they free up, and falls halfway from the busy count towards it at each
// reading, so that two processes that both follow the machine settle on
// sharing it instead of swinging between all and nothing, while a burst
// of others still takes the CPUs back within a few readings.
constexpr long long kMachineMs = 10;
std::atomic<long long> g_read_at{-1};
std::atomic<int> g_goal{1};

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int follow_goal() {
  const long long now = now_ms();
  long long then = g_read_at.load(std::memory_order_relaxed);
  if ((then < 0 || now - then >= kMachineMs) &&
      g_read_at.compare_exchange_strong(then, now, std::memory_order_relaxed)) {
    const int cpus = cpus_available();
    const int running = detail::machine_running();
    const int busy = g_busy.load(std::memory_order_relaxed);
    int others = running - busy;
    if (running <= 0 || others < 0) others = 0;
    int room = cpus - others_on_our_cpus(others);
    if (room < 1) room = 1;
    // Up to the room at once (a band may be long, and the next reading
    // comes only at the next band); down halfway, rounded away from the
    // busy count.
    int goal = room;
    if (then >= 0 && room < busy) goal = busy - (busy - room + 1) / 2;
    if (goal < 1) goal = 1;
    if (goal > cpus) goal = cpus;
    g_goal.store(goal, std::memory_order_relaxed);
    return goal;
  }
  return g_goal.load(std::memory_order_relaxed);
}

struct Job {
  void (*fn)(void *ctx, int first, int end, int worker);
  void *ctx;
  int h, nb, n;
  bool follow = false;          // the helpers follow the machine (call_threads)
  std::atomic<int> next{0};     // the next band to take
  // Under the pool's lock: worker indices in use (the caller's, 0, first),
  // pool threads inside the job, whether it is in the queue, and whether
  // its caller has taken its last band (nobody may queue it again then).
  std::atomic<int> joined{1};   // written under the lock, read without
  int active = 0;
  bool queued = false;
  bool closing = false;
  std::uint64_t used[kMaxThreads / 64] = {1};

  bool bands_left() const { return next.load(std::memory_order_relaxed) < nb; }

  // A free worker index below n (under the lock; one exists while
  // joined < n).
  int take_index() {
    for (int w = 0; w < kMaxThreads / 64; ++w)
      if (~used[w] != 0) {
        const int bit = __builtin_ctzll(~used[w]);
        used[w] |= std::uint64_t{1} << bit;
        joined.store(joined.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return w * 64 + bit;
      }
    return -1;
  }
  void release_index(int worker) {
    used[worker / 64] &= ~(std::uint64_t{1} << (worker % 64));
    joined.store(joined.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }
};

}  // namespace

std::size_t thread_stack_bytes() { return kStackBytes + kGuardBytes; }

std::size_t thread_arena_bytes() {
  // glibc gives a thread that allocates a malloc arena of its own, reserving
  // HEAP_MAX_SIZE (twice the largest mmap threshold: 64 MiB on 64-bit
  // systems) of address space; where that reservation fails it shares an
  // existing arena. Only an address-space limit makes it matter.
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return (sizeof(void *) >= 8 ? 64u : 1u) << 20;
}

namespace {

bool address_space_limited() {
  rlimit lim{};
  return getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY;
}

class Pool {
 public:
  // Runs the job on the calling thread and up to job.n - 1 pool threads:
  // all of them at once for a fixed count; for a job that follows the
  // machine, as many as it has room for, and then more or fewer at each
  // band as the room changes.
  void run(Job &job) {
    int helpers = (job.n < job.nb ? job.n : job.nb) - 1;
    if (job.follow) {
      const int room = follow_goal() - g_busy.load(std::memory_order_relaxed) - 1;
      if (room < helpers) helpers = room > 0 ? room : 0;
    }
    const bool limited = address_space_limited();
    {
      std::lock_guard<std::mutex> lock(m_);
      job.queued = true;
      jobs_.push_back(&job);
      call(helpers, helpers);
      // A job that follows the machine and starts with fewer helpers than
      // it may have needs a sleeping thread to watch for room.
      const int most = (job.n < job.nb ? job.n : job.nb) - 1;
      if (job.follow && helpers < most) {
        if (sleeping_ - asked_.load(std::memory_order_relaxed) <= 0 &&
            static_cast<int>(threads_.size()) < most)
          start_thread(false);
        if (watcher_ == nullptr) work_.notify_one();
      }
    }
    take_bands(job, 0, false);
    std::unique_lock<std::mutex> lock(m_);
    job.closing = true;
    if (job.queued) unqueue(&job);
    left_.wait(lock, [&] { return job.active == 0; });
    if (limited) shrink(lock);
  }

  // After fork() only the thread that forked exists in the child: the pool
  // it had is forgotten (see threads_after_fork_child), and a new one made
  // when first needed.
  static Pool *get() {
    Pool *p = instance_.load(std::memory_order_acquire);
    if (p) return p;
    scalon_fork_guard::install();
    std::lock_guard<std::mutex> lock(make_);
    p = instance_.load(std::memory_order_relaxed);
    if (!p) {
      p = new Pool;
      instance_.store(p, std::memory_order_release);
    }
    return p;
  }

  // Around fork(): the lock that makes the pool, then the pool's own, taken
  // before and released after on both sides. The child keeps the pool it
  // forgets reachable (retired_), without threads, never used again.
  static void prepare_fork() {
    make_.lock();
    Pool *p = instance_.load(std::memory_order_relaxed);
    if (p) p->m_.lock();
  }
  static void after_fork_parent() {
    Pool *p = instance_.load(std::memory_order_relaxed);
    if (p) p->m_.unlock();
    make_.unlock();
  }
  static void after_fork_child() {
    Pool *p = instance_.load(std::memory_order_relaxed);
    if (p) {
      p->m_.unlock();
      p->retired_before_ = retired_;
      retired_ = p;
      instance_.store(nullptr, std::memory_order_relaxed);
    }
    // The parent's threads at work are not the child's.
    g_busy.store(0, std::memory_order_relaxed);
    make_.unlock();
  }

  int size() {
    std::lock_guard<std::mutex> lock(m_);
    return static_cast<int>(threads_.size());
  }

  // Test hook: stops and joins every thread of the pool (no job running).
  void stop_all() {
    std::unique_lock<std::mutex> lock(m_);
    shrink(lock);
  }

 private:
  // A thread of the pool; `leave` (under the lock) asks it to end; a thread
  // just started comes with a call to serve the queue (`ticket`).
  struct Thread {
    Pool *pool;
    pthread_t id;
    void *stack;
    bool leave;
    bool ticket;
  };

  static void *main_of(void *t) {
    Thread *self = static_cast<Thread *>(t);
    self->pool->serve(self);
    return nullptr;
  }

  // Takes bands of the job until none is left, as worker index `worker`;
  // a helper of a job that follows the machine leaves early when the
  // machine has room for fewer of this process's threads, and any
  // participant calls more helpers when it has room for more.
  // Returns false when the helper left early.
  bool take_bands(Job &job, int worker, bool helper) {
    g_busy.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
      if (job.follow) {
        const int goal = follow_goal();
        int busy = g_busy.load(std::memory_order_relaxed);
        if (helper && busy > goal &&
            g_busy.compare_exchange_strong(busy, busy - 1, std::memory_order_relaxed))
          return false;
        if (busy + asked_.load(std::memory_order_relaxed) < goal &&
            job.joined.load(std::memory_order_relaxed) < job.n &&
            job.next.load(std::memory_order_relaxed) + 1 < job.nb)
          call_more(job, goal - busy - asked_.load(std::memory_order_relaxed));
      }
      const int b = job.next.fetch_add(1, std::memory_order_relaxed);
      if (b >= job.nb) break;
      job.fn(job.ctx, band_start(job.h, job.nb, b), band_start(job.h, job.nb, b + 1), worker);
    }
    g_busy.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  // Queues the job again if it left the queue and wakes up to `more`
  // helpers for it.
  void call_more(Job &job, int more) {
    std::lock_guard<std::mutex> lock(m_);
    if (job.closing || !job.bands_left()) return;
    const int room = job.n - job.joined.load(std::memory_order_relaxed);
    if (more > room) more = room;
    if (more <= 0) return;
    if (!job.queued) {
      job.queued = true;
      jobs_.push_back(&job);
    }
    call(more, job.joined.load(std::memory_order_relaxed) - 1 + more);
  }

  // Calls `helpers` more threads to the queue for a job that would then
  // have `total` helpers (under the lock): sleeping ones first, then new
  // ones as far as the pool's size allows (at most the most helpers any job
  // has wanted; threads busy in other jobs serve this one when they are
  // done).
  void call(int helpers, int total) {
    if (helpers <= 0) return;
    const int asleep = sleeping_ - asked_.load(std::memory_order_relaxed);
    int wake = asleep > 0 ? (asleep < helpers ? asleep : helpers) : 0;
    int start = helpers - wake;
    const int spare = total - static_cast<int>(threads_.size());
    if (start > spare) start = spare > 0 ? spare : 0;
    for (int i = 0; i < start; ++i)
      if (!start_thread()) break;
    if (wake > 0) {
      asked_.store(asked_.load(std::memory_order_relaxed) + wake, std::memory_order_relaxed);
      for (int i = 0; i < wake; ++i) work_.notify_one();
    }
  }

  // Whether a queued job that follows the machine has bands left and room
  // for another helper (under the lock).
  bool wants_helpers() const {
    for (const Job *j : jobs_)
      if (j->follow && !j->closing && j->bands_left() &&
          j->joined.load(std::memory_order_relaxed) < j->n)
        return true;
    return false;
  }

  void unqueue(Job *job) {
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
      if (*it == job) {
        jobs_.erase(it);
        break;
      }
    job->queued = false;
    if (jobs_.empty()) asked_.store(0, std::memory_order_relaxed);
  }

  void serve(Thread *self) {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      if (!self->ticket) {
        ++sleeping_;
        bool volunteer = false;
        while (!self->leave && !(asked_.load(std::memory_order_relaxed) > 0 && !jobs_.empty())) {
          // One sleeping thread watches the jobs that follow the machine
          // and could take more threads: their bands may be long (one a
          // thread), so the machine is read here every kMachineMs as well
          // as at each band, and the watcher joins when there is room.
          if (watcher_ != nullptr && watcher_ != self) {
            work_.wait(lock);
            continue;
          }
          if (!wants_helpers()) {
            if (watcher_ == self) watcher_ = nullptr;
            work_.wait(lock);
            continue;
          }
          watcher_ = self;
          work_.wait_for(lock, std::chrono::milliseconds(kMachineMs));
          if (self->leave || !wants_helpers()) continue;
          lock.unlock();
          const int goal = follow_goal();
          lock.lock();
          if (g_busy.load(std::memory_order_relaxed) + asked_.load(std::memory_order_relaxed) <
                  goal &&
              wants_helpers()) {
            volunteer = true;
            break;
          }
        }
        if (watcher_ == self) {
          watcher_ = nullptr;
          work_.notify_one();  // another sleeper may watch now
        }
        --sleeping_;
        if (self->leave) return;
        if (!volunteer)
          asked_.store(asked_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
      }
      self->ticket = false;
      if (self->leave) return;
      // The first job that has bands left and room for a helper; jobs
      // without either leave the queue.
      Job *job = nullptr;
      while (!jobs_.empty()) {
        Job *j = jobs_.front();
        if (j->closing || !j->bands_left() || j->joined.load(std::memory_order_relaxed) >= j->n) {
          unqueue(j);
          continue;
        }
        job = j;
        break;
      }
      if (job == nullptr) continue;
      const int worker = job->take_index();
      if (job->joined.load(std::memory_order_relaxed) >= job->n) unqueue(job);
      ++job->active;
      lock.unlock();
      const bool finished = take_bands(*job, worker, true);
      lock.lock();
      job->release_index(worker);
      if (job->queued && !job->bands_left()) unqueue(job);
      if (--job->active == 0) left_.notify_all();
      // A thread whose job ran out of bands serves the next job queued
      // before it sleeps (a job queued while every thread was busy called
      // none); one that left a job to the machine's other work sleeps.
      self->ticket = finished && !jobs_.empty();
    }
  }

  // Starts one thread, if the system allows (under the lock). A failure to
  // start one is no error: the jobs run on the threads there are.
  bool start_thread(bool ticket = true) {
    if (threads_.size() >= static_cast<std::size_t>(kMaxThreads)) return false;
    if (!detail::take_thread_start()) return false;
    Thread *t = new (std::nothrow) Thread{this, pthread_t{}, nullptr, false, ticket};
    if (!t) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
      delete t;
      return false;
    }
    // The stack is mapped here, so that it is unmapped when the thread has
    // been joined instead of kept in the C library's cache. A page below
    // it is left inaccessible, as a guard.
    const std::size_t bytes = kStackBytes + kGuardBytes;
    void *stack = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    bool ok = stack != MAP_FAILED && mprotect(stack, kGuardBytes, PROT_NONE) == 0 &&
              pthread_attr_setstack(&attr, static_cast<char *>(stack) + kGuardBytes,
                                    kStackBytes) == 0;
    t->stack = stack;
    if (ok) ok = pthread_create(&t->id, &attr, &Pool::main_of, t) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) {
      if (stack != MAP_FAILED) munmap(stack, bytes);
      delete t;
      return false;
    }
    threads_.push_back(t);
    return true;
  }

  // Asks every thread to leave and joins them (under the lock, which is
  // released while they leave).
  void shrink(std::unique_lock<std::mutex> &lock) {
    if (threads_.empty()) return;
    std::vector<Thread *> leaving;
    leaving.swap(threads_);
    for (Thread *t : leaving) t->leave = true;
    work_.notify_all();
    lock.unlock();
    for (Thread *t : leaving) {
      pthread_join(t->id, nullptr);
      munmap(t->stack, kStackBytes + kGuardBytes);
      delete t;
    }
    lock.lock();
  }

  std::mutex m_;
  std::condition_variable work_, left_;
  std::deque<Job *> jobs_;
  std::vector<Thread *> threads_;
  int sleeping_ = 0;             // threads waiting for a call (under the lock)
  const Thread *watcher_ = nullptr;  // the sleeping thread that watches (under the lock)
  std::atomic<int> asked_{0};    // calls not yet taken (written under the lock)
  Pool *retired_before_ = nullptr;

  static std::atomic<Pool *> instance_;
  static std::mutex make_;
  static Pool *retired_;
};

std::atomic<Pool *> Pool::instance_{nullptr};
std::mutex Pool::make_;
Pool *Pool::retired_ = nullptr;

void run_job(int h, int nb, int n, void (*fn)(void *ctx, int first, int end, int worker),
             void *ctx) {
  Job job;
  job.fn = fn;
  job.ctx = ctx;
  job.h = h;
  job.nb = nb;
  job.n = n;
  job.follow = t_follow;
  Pool::get()->run(job);
}

}  // namespace
// What the test hooks reach (threads_testing.cpp).
namespace detail {
void stop_pool() { Pool::get()->stop_all(); }
int pool_threads() { return Pool::get()->size(); }
}  // namespace detail

void threads_prepare_fork() { Pool::prepare_fork(); }
void threads_after_fork_parent() { Pool::after_fork_parent(); }
void threads_after_fork_child() { Pool::after_fork_child(); }

void run_row_bands(int h, int n, void (*fn)(void *ctx, int first, int end), void *ctx) {
  if (h <= 0) return;
  if (n > h) n = h;
  if (n > kMaxThreads) n = kMaxThreads;
  if (n <= 1) {
    fn(ctx, 0, h);
    return;
  }
  // One band per thread: band b is always rows [band_start(b),
  // band_start(b + 1)), whichever thread runs it.
  struct Row {
    void (*fn)(void *, int, int);
    void *ctx;
  } row{fn, ctx};
  run_job(h, n, n,
          [](void *c, int first, int end, int) {
            const Row *r = static_cast<const Row *>(c);
            r->fn(r->ctx, first, end);
          },
          &row);
}

void run_shared_bands(int h, int nb, int n, void (*fn)(void *ctx, int first, int end, int worker),
                      void *ctx) {
  if (h <= 0) return;
  if (nb > h) nb = h;
  if (nb < 1) nb = 1;
  if (n > nb) n = nb;
  if (n > kMaxThreads) n = kMaxThreads;
  if (n <= 1) {
    for (int b = 0; b < nb; ++b) fn(ctx, band_start(h, nb, b), band_start(h, nb, b + 1), 0);
    return;
  }
  // Which thread runs a band changes from run to run; what it computes, and
  // so the bits, does not.
  run_job(h, nb, n, fn, ctx);
}

}  // namespace scalon_threads
