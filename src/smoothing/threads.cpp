// Thread counts and row bands for the smoothing loops: see threads.h.
#include "smoothing/threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace scalon_threads {

namespace {
std::atomic<std::uint64_t> g_min_work{kMinWorkPerThread};
}  // namespace

std::uint64_t min_work_per_thread() { return g_min_work.load(std::memory_order_relaxed); }

void set_min_work_per_thread(std::uint64_t units) {
  g_min_work.store(units >= 1 ? units : 1, std::memory_order_relaxed);
}

int cpus_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n >= 1 ? n : 1;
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

int default_threads() {
  const int from_env = parse_thread_count(std::getenv("OMP_NUM_THREADS"));
  return from_env >= 1 ? from_env : cpus_available();
}

int threads_for_call(int requested) {
  if (requested >= 1) return requested > kMaxThreads ? kMaxThreads : requested;
  return default_threads();
}

int threads_for_work(int n, int rows, std::uint64_t work) {
  std::uint64_t cap = work / min_work_per_thread();
  if (rows < 1) return 1;
  if (cap > static_cast<std::uint64_t>(rows)) cap = static_cast<std::uint64_t>(rows);
  if (cap > static_cast<std::uint64_t>(n)) cap = static_cast<std::uint64_t>(n);
  return cap >= 1 ? static_cast<int>(cap) : 1;
}

namespace {

// Address space that one more thread of the OpenMP runtime takes: its stack
// (the default of new threads, which OMP_STACKSIZE replaces) and a guard.
std::size_t thread_address_space() {
  std::size_t stack = 8u << 20;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    std::size_t s = 0;
    if (pthread_attr_getstacksize(&attr, &s) == 0 && s > 0) stack = s;
    pthread_attr_destroy(&attr);
  }
  if (const char *env = std::getenv("OMP_STACKSIZE")) {
    // A number of KiB, or with the suffix B, K, M or G.
    char *end = nullptr;
    const unsigned long long v = std::strtoull(env, &end, 10);
    if (end != env && v > 0) {
      unsigned long long unit = 1024;
      if (*end == 'B' || *end == 'b') unit = 1;
      if (*end == 'M' || *end == 'm') unit = 1ull << 20;
      if (*end == 'G' || *end == 'g') unit = 1ull << 30;
      stack = static_cast<std::size_t>(v * unit);
    }
  }
  return stack + (64u << 10);
}

// A child forked after its parent ran a parallel region cannot run one:
// GCC's OpenMP runtime would hand the region to the parent's pool threads,
// which the child does not have, and wait for them for ever. Such a child
// runs every loop on its calling thread (the same bands, so the same bits).
std::atomic<bool> g_regions_run{false};
std::atomic<bool> g_forked_after_regions{false};
void note_fork_in_child() {
  if (g_regions_run.load(std::memory_order_relaxed))
    g_forked_after_regions.store(true, std::memory_order_relaxed);
}
const int g_fork_handler = pthread_atfork(nullptr, nullptr, note_fork_in_child);

int threads_that_fit_limit(int n);

// The threads a region may start: 1 in a child forked after a region, else
// threads_that_fit_limit. A count above 1 marks that a region has run.
int threads_that_fit(int n) {
  (void)g_fork_handler;
  if (n <= 1 || g_forked_after_regions.load(std::memory_order_relaxed)) return 1;
  n = threads_that_fit_limit(n);
  if (n > 1) g_regions_run.store(true, std::memory_order_relaxed);
  return n;
}

// The most of n threads whose stacks fit the address-space limit
// (RLIMIT_AS, ulimit -v): the OpenMP runtime ends the process when it
// cannot start a thread, so a region under a tight limit runs on fewer
// threads (the same bands, so the same bits) instead. Without a limit
// nothing is probed.
int threads_that_fit_limit(int n) {
  rlimit lim{};
  if (n <= 1 || getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return n;
  const std::size_t per = thread_address_space();
  for (; n > 1; n /= 2) {
    const std::size_t bytes = static_cast<std::size_t>(n - 1) * per + (1u << 20);
    void *p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) {
      munmap(p, bytes);
      return n;
    }
  }
  return 1;
}

}  // namespace

void run_row_bands(int h, int n, void (*fn)(void *ctx, int first, int end), void *ctx) {
  if (h <= 0) return;
  if (n > h) n = h;
  if (n > kMaxThreads) n = kMaxThreads;
  if (n <= 1) {
    fn(ctx, 0, h);
    return;
  }
#ifdef _OPENMP
  // One band per iteration and a static schedule: band b is always rows
  // [band_start(b), band_start(b + 1)), whichever thread runs it. Inside an
  // enclosing parallel region the runtime may give fewer threads (nested
  // regions are inactive by default); the bands, and so the bits, stay the
  // same.
  // Under an address-space limit the bands may run on fewer threads, each
  // band still on one thread at a time.
  const int nthreads = threads_that_fit(n);
  if (nthreads <= 1) {
    for (int b = 0; b < n; ++b) fn(ctx, band_start(h, n, b), band_start(h, n, b + 1));
    return;
  }
#pragma omp parallel for schedule(static, 1) num_threads(nthreads)
  for (int b = 0; b < n; ++b) fn(ctx, band_start(h, n, b), band_start(h, n, b + 1));
#else
  for (int b = 0; b < n; ++b) fn(ctx, band_start(h, n, b), band_start(h, n, b + 1));
#endif
}

void run_shared_bands(int h, int nb, int n, void (*fn)(void *ctx, int first, int end, int worker),
                      void *ctx) {
  if (h <= 0) return;
  if (nb > h) nb = h;
  if (nb < 1) nb = 1;
  if (n > nb) n = nb;
  if (n > kMaxThreads) n = kMaxThreads;
  const int nthreads = n <= 1 ? 1 : threads_that_fit(n);
  if (nthreads <= 1) {
    for (int b = 0; b < nb; ++b) fn(ctx, band_start(h, nb, b), band_start(h, nb, b + 1), 0);
    return;
  }
#ifdef _OPENMP
  // Which thread runs a band changes from run to run; what it computes, and
  // so the bits, does not.
#pragma omp parallel for schedule(dynamic, 1) num_threads(nthreads)
  for (int b = 0; b < nb; ++b)
    fn(ctx, band_start(h, nb, b), band_start(h, nb, b + 1), omp_get_thread_num());
#else
  for (int b = 0; b < nb; ++b) fn(ctx, band_start(h, nb, b), band_start(h, nb, b + 1), 0);
#endif
}

}  // namespace scalon_threads
