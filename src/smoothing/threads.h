// Thread counts and row bands for the smoothing loops (internal).
//
// Every sample of the sampled kernel, of a Lindeberg step and of the
// transform weighting is computed by the same operations in the same order
// whichever thread computes it, so the count decides the speed and never the
// bits. The policy:
// - the default is the CPUs the calling thread may run on (its affinity
//   mask, so taskset and container cpusets are honoured, and the cgroup's
//   CPU quota in cpu.max); within them, a call made through call_threads
//   follows the machine while it runs: the threads taking its bands are as
//   many as other runnable threads of the machine leave room for (never
//   fewer than the calling thread), decided again at every band, so a call
//   started under a burst of other work spreads over the CPUs that free up
//   and a call started on an idle machine gives way when others arrive;
// - SCALON_NUM_THREADS, else OMP_NUM_THREADS, when it holds a positive
//   decimal (or a list whose first entry is one), replaces the default, held
//   to the CPUs available, as a fixed count; anything else in it is ignored
//   without a word;
// - a call may ask for n threads (scalon_options::threads), which replaces
//   both, held to the CPUs the machine has online, as a fixed count, with
//   no state kept between calls;
// - a plane too small to pay for a parallel region runs on one thread.
// Loops then split their rows into bands with scalon_row_bands or
// scalon_shared_bands, which run them on the library's own pool of threads
// (threads.cpp): a thread that cannot be started (a process or pids limit,
// an address-space limit) leaves the bands to the threads there are, down to
// the calling thread alone, with the same bits. The bands of a loop are
// fixed when it starts, by its size and the call's count, never by how
// many threads come to take them.
#ifndef SCALON_SMOOTHING_THREADS_H
#define SCALON_SMOOTHING_THREADS_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace scalon_threads {

// The largest count any call uses, whatever is asked: a bound on the threads
// one call may start, far above the CPUs of current machines.
constexpr int kMaxThreads = 1024;

// Work units (one tap of a pass, or one stencil sample) below which a thread
// is not worth waking: each thread of a parallel region is given at least
// this much. One unit costs 0.29 ns for the sampled kernel and 0.13 ns for
// the Lindeberg Laplacian on one core, so 32 Ki units are 4-10 us a thread.
// Below 64 Ki units in all (a Laplacian of about 85 x 85, a sampled kernel at
// sigma 2 of about 50 x 50) a loop runs on the calling thread. A region
// costs its caller a lock and a wake-up call per thread (bench/bench_threads:
// 0.4-0.7 us for 2-15 threads when the caller takes every band itself,
// against 50 us to 30 ms for starting std::thread on a loaded machine); the
// caller takes bands too, so a woken thread that is slow to come only takes
// fewer of them.
constexpr std::uint64_t kMinWorkPerThread = 32768;

// The least work a thread is given: kMinWorkPerThread in the library
// (threads_tuning.cpp); the tests' build may lower it (threads_testing.h).
// The bits never depend on it.
std::uint64_t min_work_per_thread();

// What the build of the library decides for the pool: the shipped library
// defines these in threads_tuning.cpp, the internal target of the tests in
// threads_testing.cpp (where a test may simulate a process limit or a
// machine's load); no build has both.
namespace detail {
// Whether one more pool thread may be started (the system may still refuse).
bool take_thread_start();
// Runnable threads of the machine now, 0 when unknown.
int machine_running();
// The kernel's count of runnable threads (/proc/loadavg), 0 when unknown.
int read_running_threads();
}  // namespace detail

// The address space each pool thread takes for its stack and guard page
// once started: callers that reserve memory for a call on n threads count
// it n - 1 times.
std::size_t thread_stack_bytes();

// The address space the C library reserves for the heap of a pool thread
// that allocates memory itself, under an address-space limit (0 without
// one): callers whose band functions allocate count it for each more
// thread.
std::size_t thread_arena_bytes();

// Number of CPUs in the calling thread's affinity mask, held to the
// cgroup's CPU quota (cpu.max, rounded up) where one is set (at least 1).
int cpus_available();

// Number of CPUs the machine has online (at least 1): the most threads a
// call may ask for.
int cpus_online();

// CPUs of cpus_available() that no other runnable thread of the machine
// occupies at this moment (the running count of /proc/loadavg less the
// caller itself), at least 1; read at most every 50 ms.
int cpus_free();

// A thread count as its users write it in OMP_NUM_THREADS: optional
// blanks, a positive decimal, then blanks, the end or a comma (the first
// level of a nested list). Returns that count (capped at kMaxThreads), or 0
// for a null, empty, zero, negative, overflowing or otherwise malformed text.
int parse_thread_count(const char *text);

// The count the environment asks for (SCALON_NUM_THREADS, else
// OMP_NUM_THREADS), or 0 when neither parses.
int environment_threads();

// The default count: environment_threads() held to cpus_available() when it
// parses, else cpus_free().
int default_threads();

// Threads for one call: requested >= 1 gives at most that many (held to
// cpus_online()); 0 or a negative value gives default_threads().
int threads_for_call(int requested);

// The threads of one call of the library, for the life of the object on
// the thread that makes it: requested >= 1, or a count in the environment,
// gives threads_for_call(requested) threads, all of them at work in every
// loop big enough; the default gives cpus_available() as the count to lay
// out bands and scratch for, and the jobs this thread starts meanwhile
// follow the machine (threads.h, the policy). The bits are those of the
// count either way. Not copyable; nests (the inner call's choice holds
// until it ends).
class call_threads {
 public:
  explicit call_threads(int requested);
  ~call_threads();
  call_threads(const call_threads &) = delete;
  call_threads &operator=(const call_threads &) = delete;
  int count() const { return count_; }
  bool follows() const { return follow_; }

 private:
  int count_;
  bool follow_;
  bool previous_;
};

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
// throw. The bands are handed to the pool's threads as they become free;
// band b is always the same rows, whichever thread runs it.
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

// Runs f(first, end) over the samples [first, end) of a w x h plane, in
// bands of whole rows on up to n threads, held to the plane's work (4 units
// a sample; one thread for a small plane): for the conversions that
// compute every sample on its own, so that the bands give the bits of one
// loop.
template <class F>
void scalon_plane_bands(std::size_t w, int h, int n, F &&f) {
  const int threads =
      threads_for_work(n, h, static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4);
  if (threads <= 1) {
    f(std::size_t{0}, w * static_cast<std::size_t>(h));
    return;
  }
  scalon_shared_bands(h, bands_for(threads, h), threads, [&](int first, int end, int) {
    f(static_cast<std::size_t>(first) * w, static_cast<std::size_t>(end) * w);
  });
}

// The pool's part of the library's fork handlers (smoothing/fork_guard.cpp):
// threads_prepare_fork takes the pool's locks, threads_after_fork_parent
// releases them, threads_after_fork_child releases them and forgets the
// pool, whose threads the child does not have; the child's first parallel
// loop makes a new one.
void threads_prepare_fork();
void threads_after_fork_parent();
void threads_after_fork_child();

}  // namespace scalon_threads

#endif
