// What the transform methods need around FFTW (internal): one lock, a memory
// reserve before planning, and planes routed to 16-byte alignment.
//
// - FFTW's planner, its plans and fftwf_cleanup share global state, so every
//   planning, execution, destruction and cleanup in the library runs while
//   one scalon_fftw::Lock is held. A caller's own FFTW use in other threads is
//   not covered by the lock.
// - FFTW aborts the process (an assertion on its own allocation) when memory
//   runs out while it plans or executes. reserve_for_plan(), called under the
//   lock just before planning, obtains and releases more than FFTW takes for
//   the plans of the methods, so that a shortage is reported as "no memory"
//   instead. What remains open: another thread allocating between the reserve
//   and FFTW's own allocations, and a size whose planning takes more than the
//   reserve (none of the measured ones; see bench/fftw_alloc).
// - FFTW_ESTIMATE chooses its algorithm partly from the alignment of the
//   arrays it is given, so a caller's plane at an address that is not a
//   multiple of 16 bytes gives other bits. AlignedInput and AlignedOutput
//   hand FFTW an aligned copy of such a plane, and the caller's plane itself
//   when it is aligned.
// - The plans are single-threaded: FFTW's threaded plans give other bits.
//   The threaded transforms (fast/passes.cpp) execute several such plans at
//   once outside the lock, which FFTW allows for distinct plans and for one
//   plan on distinct arrays. fftwf_cleanup invalidates every live plan, so
//   while any caller holds a Session it is deferred: the last Session to
//   end runs it.
// - fork(): the lock is taken before a fork and released on both sides, so
//   a child never inherits it held by a thread it does not have
//   (smoothing/fork_guard.h registers the handlers).
#ifndef SCALON_SMOOTHING_FFTW_GUARD_H
#define SCALON_SMOOTHING_FFTW_GUARD_H

#include <fftw3.h>

#include <cstddef>
#include <mutex>

namespace scalon_fftw {

// Holds the library-wide FFTW lock for its lifetime. Not reentrant: a thread
// takes it once around its planning, execution, destruction and cleanup.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  std::unique_lock<std::mutex> hold_;
};

// Marks a caller whose plans live outside the lock (made under it, executed
// without it, destroyed under it again). Constructed and destroyed without
// the Lock held; its destructor runs fftwf_cleanup when it is the last one.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
};

// The fork handlers' part (smoothing/fork_guard.cpp): prepare_fork takes the
// lock; after_fork_parent releases it; after_fork_child releases it and
// keeps the count of Sessions alive to those of the one thread the child
// has, so that its own transforms clean up after themselves.
void prepare_fork();
void after_fork_parent();
void after_fork_child();

// Bytes reserved before planning a w x h plan of the methods (r2r
// REDFT10/REDFT01, r2c or c2r, FFTW_ESTIMATE): a fixed part for the planner's
// tables plus a part for each sample along either dimension, about one and a
// half times the largest peak measured. Saturates instead of overflowing.
std::size_t plan_reserve_bytes(int w, int h);

// Under the lock, before planning a w x h plan: obtains plan_reserve_bytes
// and releases them. Returns false when they could not be obtained, in which
// case the caller must not plan and reports that memory ran out.
bool reserve_for_plan(int w, int h);

// Obtains `bytes` of address space and releases them untouched: false when
// they could not be obtained.
bool reserve_bytes(std::size_t bytes);

// Executes a plan, destroys it and drops FFTW's accumulated planning state
// (unless a Session is alive, whose end drops it), under the lock that the
// caller holds. Returns false (and does nothing) for
// a null plan.
bool run_plan_once(fftwf_plan plan);

// Whether FFTW sees p as aligned (a multiple of 16 bytes).
bool is_aligned(const void *p);

// An input plane of n floats as FFTW should see it: the caller's plane when
// it is aligned, else an aligned copy. get() is null when the copy could not
// be allocated (report that memory ran out).
class AlignedInput {
 public:
  AlignedInput(const float *in, std::size_t n);
  ~AlignedInput();
  AlignedInput(const AlignedInput &) = delete;
  AlignedInput &operator=(const AlignedInput &) = delete;
  const float *get() const { return plane_; }
  // Whether the plane handed to FFTW is a copy.
  bool copied() const { return scratch_ != nullptr; }

 private:
  float *scratch_ = nullptr;
  const float *plane_ = nullptr;
};

// An output plane of n floats: FFTW writes into get(), the caller's plane
// when it is aligned, else an aligned scratch plane that finish() copies to
// the caller's plane. get() is null when the scratch could not be allocated.
class AlignedOutput {
 public:
  AlignedOutput(float *out, std::size_t n);
  ~AlignedOutput();
  AlignedOutput(const AlignedOutput &) = delete;
  AlignedOutput &operator=(const AlignedOutput &) = delete;
  float *get() const { return plane_; }
  bool copied() const { return scratch_ != nullptr; }
  // Copies what FFTW wrote to the caller's plane (nothing to do when FFTW
  // wrote there itself).
  void finish();

 private:
  float *out_;
  std::size_t n_;
  float *scratch_ = nullptr;
  float *plane_ = nullptr;
};

}  // namespace scalon_fftw

#endif
