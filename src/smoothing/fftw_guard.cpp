// Lock, memory reserve and alignment around FFTW: see fftw_guard.h.
#include "smoothing/fftw_guard.h"

#include "smoothing/fork_guard.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace scalon_fftw {

namespace {

std::mutex &fftw_mutex() {
  static std::mutex m;
  return m;
}

// Callers whose plans may be executing outside the lock (Session objects
// alive); read and written under the lock. t_sessions counts the calling
// thread's own, which are all a forked child has.
int g_sessions = 0;
thread_local int t_sessions = 0;

// fftwf_cleanup invalidates every plan, so it runs only when no caller's
// plans are alive; the last Session to end runs it instead.
void cleanup_unless_plans_live() {
  if (g_sessions == 0) fftwf_cleanup();
}

// Measured with bench/fftw_alloc (bytes that FFTW held at its peak while it
// planned, executed, destroyed and cleaned up one plan): about 150-200 KB of
// planner tables for any size, up to 0.7 MB for planes up to 8191 x 8191, and
// about 50 bytes per sample for a long prime dimension (3.3 MB for 1 x 65521,
// 50.3 MB for 1 x 1000003 with r2c). The reserve adds half as much again.
constexpr std::size_t kReserveFixed = 1u << 20;
constexpr std::size_t kReservePerSample = 80;

}  // namespace

Lock::Lock() : hold_((scalon_fork_guard::install(), fftw_mutex())) {}
Lock::~Lock() = default;

Session::Session() {
  Lock lock;
  ++g_sessions;
  ++t_sessions;
}

Session::~Session() {
  Lock lock;
  --g_sessions;
  --t_sessions;
  cleanup_unless_plans_live();
}

void prepare_fork() { fftw_mutex().lock(); }

void after_fork_parent() { fftw_mutex().unlock(); }

void after_fork_child() {
  // Sessions of the parent's other threads end in the parent; their plans
  // are never executed here.
  g_sessions = t_sessions;
  fftw_mutex().unlock();
}

bool reserve_bytes(std::size_t bytes) {
  // Address space is what runs out (ulimit -v, a container's limit), so the
  // block is obtained and released without being touched. The allocation is
  // made through a volatile pointer so that it is not optimised away.
  void *volatile block = std::malloc(bytes);
  if (!block) return false;
  std::free(block);
  return true;
}

std::size_t plan_reserve_bytes(int w, int h) {
  const std::size_t dims = static_cast<std::size_t>(w > 0 ? w : 0) +
                           static_cast<std::size_t>(h > 0 ? h : 0);
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  if (dims > (max - kReserveFixed) / kReservePerSample) return max;
  return kReserveFixed + dims * kReservePerSample;
}

bool reserve_for_plan(int w, int h) { return reserve_bytes(plan_reserve_bytes(w, h)); }

bool run_plan_once(fftwf_plan plan) {
  if (!plan) return false;
  fftwf_execute(plan);
  fftwf_destroy_plan(plan);
  cleanup_unless_plans_live();
  return true;
}

bool is_aligned(const void *p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

AlignedInput::AlignedInput(const float *in, std::size_t n) {
  if (is_aligned(in)) {
    plane_ = in;
    return;
  }
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(float)) return;
  scratch_ = static_cast<float *>(fftwf_malloc(n * sizeof(float)));
  if (!scratch_) return;
  std::memcpy(scratch_, in, n * sizeof(float));
  plane_ = scratch_;
}

AlignedInput::~AlignedInput() {
  if (scratch_) fftwf_free(scratch_);
}

AlignedOutput::AlignedOutput(float *out, std::size_t n) : out_(out), n_(n) {
  if (is_aligned(out)) {
    plane_ = out;
    return;
  }
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(float)) return;
  scratch_ = static_cast<float *>(fftwf_malloc(n * sizeof(float)));
  plane_ = scratch_;
}

AlignedOutput::~AlignedOutput() {
  if (scratch_) fftwf_free(scratch_);
}

void AlignedOutput::finish() {
  if (scratch_) std::memcpy(out_, scratch_, n_ * sizeof(float));
}

}  // namespace scalon_fftw
