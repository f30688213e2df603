// Thread counts and row bands for the smoothing loops: see threads.h.
#include "smoothing/threads.h"

#include <sched.h>

#include <cstdlib>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace scalon_threads {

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
  std::uint64_t cap = work / kMinWorkPerThread;
  if (rows < 1) return 1;
  if (cap > static_cast<std::uint64_t>(rows)) cap = static_cast<std::uint64_t>(rows);
  if (cap > static_cast<std::uint64_t>(n)) cap = static_cast<std::uint64_t>(n);
  return cap >= 1 ? static_cast<int>(cap) : 1;
}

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
#pragma omp parallel for schedule(static, 1) num_threads(n)
  for (int b = 0; b < n; ++b) fn(ctx, band_start(h, n, b), band_start(h, n, b + 1));
#else
  for (int b = 0; b < n; ++b) fn(ctx, band_start(h, n, b), band_start(h, n, b + 1));
#endif
}

}  // namespace scalon_threads
