// Thread counts and row bands for the smoothing loops (internal).
//
// Every sample of the sampled kernel, of a Lindeberg step and of the
// transform weighting is computed by the same operations in the same order
// whichever thread computes it, so the count decides the speed and never the
// bits. The policy:
// - the default is every CPU the calling thread may run on (its affinity
//   mask, so taskset and container cpusets are honoured);
// - OMP_NUM_THREADS, when it holds a positive decimal (or a list whose first
//   entry is one), replaces the default; anything else in it is ignored;
// - a call may ask for at most n threads (scalon_options::threads), which
//   replaces both, with no state kept between calls;
// - a plane too small to pay for a parallel region runs on one thread.
// Loops then split their rows into bands with scalon_row_bands.
#ifndef SCALON_SMOOTHING_THREADS_H
#define SCALON_SMOOTHING_THREADS_H

#include <cstdint>
#include <type_traits>

namespace scalon_threads {

// The largest count any call uses, whatever is asked: a bound on the threads
// one call may start, far above the CPUs of current machines.
constexpr int kMaxThreads = 1024;

// Work units (one tap of a pass, or one stencil sample) below which a thread
// is not worth starting: each thread of a parallel region is given at least
// this much. Measured with bench/bench_threads on 15 threads: an empty
// OpenMP region costs 2.5-5 us, one unit 0.29 ns for the sampled kernel and
// 0.13 ns for the Lindeberg Laplacian on one core, so 32 Ki units (4-10 us)
// a thread at least pays for the region. Below 64 Ki units in all (a
// Laplacian of about 85 x 85, a sampled kernel at sigma 2 of about 50 x 50) a
// loop runs on the calling thread. The region's cost is that of OpenMP's own
// waiting threads: starting std::thread for each call costs 50-800 us for
// 2-15 threads. With more runnable threads than free CPUs, a region waits
// for a thread that has no CPU (8 ms was seen with 15 threads on this
// machine under load); OMP_WAIT_POLICY=passive trades 3-5 us for about
// 0.2 ms without those waits. The bits are the same either way.
constexpr std::uint64_t kMinWorkPerThread = 32768;

// The least work a thread is given (kMinWorkPerThread unless changed). The
// tests set it to 1 so that planes of a few samples split into as many bands
// as they have rows; the bits never depend on it.
std::uint64_t min_work_per_thread();
void set_min_work_per_thread(std::uint64_t units);

// Number of CPUs in the calling thread's affinity mask (at least 1).
int cpus_available();

// OMP_NUM_THREADS read as its users expect: optional blanks, a positive
// decimal, then blanks, the end or a comma (the first level of a nested
// list). Returns that count (capped at kMaxThreads), or 0 for a null, empty,
// zero, negative, overflowing or otherwise malformed text.
int parse_thread_count(const char *text);

// The default count: OMP_NUM_THREADS when it parses, else cpus_available().
int default_threads();

// Threads for one call: requested >= 1 gives at most that many (capped at
// kMaxThreads); 0 or a negative value gives default_threads().
int threads_for_call(int requested);

// Caps n threads for a loop over `rows` rows that does `work` units in all,
// so that each thread gets at least one row and at least
// min_work_per_thread() units. Returns a count between 1 and max(n, 1).
int threads_for_work(int n, int rows, std::uint64_t work);

// First row of band b when rows [0, h) are split into n bands: the bands are
// [band_start(b), band_start(b + 1)), in order, their sizes differing by at
// most one, every row in exactly one band. Requires 1 <= n, 0 <= b <= n.
inline int band_start(int h, int n, int b) {
  return static_cast<int>(static_cast<std::int64_t>(h) * b / n);
}

// The band that starts at row `first` when [0, h) is split into n <= h
// bands: the b with band_start(h, n, b) == first (a worker's index for its
// own scratch).
inline int band_of(int h, int n, int first) {
  return static_cast<int>((static_cast<std::int64_t>(first) * n + h - 1) / h);
}

// Runs fn(ctx, first, end) for the bands of [0, h) split across at most n
// threads (one band per thread, none empty; on the calling thread alone when
// the count is 1 or h <= 1). Returns when every band is done. fn must not
// throw. Uses an OpenMP parallel region of static schedule.
void run_row_bands(int h, int n, void (*fn)(void *ctx, int first, int end), void *ctx);

// The same for any callable f(int first, int end).
template <class F>
void scalon_row_bands(int h, int n, F &&f) {
  using Fn = std::remove_reference_t<F>;
  run_row_bands(h, n,
                [](void *ctx, int first, int end) { (*static_cast<Fn *>(ctx))(first, end); },
                const_cast<void *>(static_cast<const void *>(&f)));
}

// Bands for a loop on n threads over `rows` rows: a few per thread, so that
// a thread that the system deschedules (a machine shared with other work)
// holds up only its current band, while the others take the rest.
constexpr int kBandsPerThread = 4;
// One thread takes the whole of [0, rows) as one band.
inline int bands_for(int n, int rows) {
  if (n <= 1) return 1;
  const long long nb = static_cast<long long>(n) * kBandsPerThread;
  return rows < 1 ? 1 : (nb < rows ? static_cast<int>(nb) : rows);
}

// Runs fn(ctx, first, end, worker) for each of the nb bands of [0, h)
// (band b is [band_start(h, nb, b), band_start(h, nb, b + 1)), none empty
// when nb <= h) on at most n threads: each band runs once, on one thread,
// the bands handed out in order as threads become free. worker, in [0, n),
// is the running thread's index, for scratch of its own; on the calling
// thread alone (worker 0) when n or nb is 1. fn must not throw.
void run_shared_bands(int h, int nb, int n, void (*fn)(void *ctx, int first, int end, int worker),
                      void *ctx);

// The same for any callable f(int first, int end, int worker).
template <class F>
void scalon_shared_bands(int h, int nb, int n, F &&f) {
  using Fn = std::remove_reference_t<F>;
  run_shared_bands(
      h, nb, n,
      [](void *ctx, int first, int end, int worker) {
        (*static_cast<Fn *>(ctx))(first, end, worker);
      },
      const_cast<void *>(static_cast<const void *>(&f)));
}

}  // namespace scalon_threads

#endif
