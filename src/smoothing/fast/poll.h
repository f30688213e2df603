// Progress and cancellation inside the parallel regions of a long call
// (internal).
//
// The caller's hook (progress.h) belongs to the thread that made the call:
// Python runs its signal handlers there, and the command draws its meter
// from it. The bands of a region run on the pool's threads as well, so a
// poll asks the hook only from the calling thread, between two of its own
// bands or batches (at once the first time, then at most every kInterval).
// The unit is the call itself: the hook hears 0 of 1 while the call runs
// and 1 of 1 when it is done, so that a caller counting calls (the
// semigroup flows, which count smoothings) and one counting the Lindeberg
// method's steps add up alike. Once the hook has asked the call to stop,
// every thread sees it before its next band and skips the rest, so a call
// ends within about one band of work; the caller then refuses it with
// scalon_cancelled. Polling never changes what a band computes, so the bits
// stay those of the call without a hook.
#ifndef SCALON_SMOOTHING_FAST_POLL_H
#define SCALON_SMOOTHING_FAST_POLL_H

#include "smoothing/progress.h"

#include <atomic>
#include <chrono>
#include <thread>

class scalon_band_poll {
 public:
  // Least time between two reports to the hook: a progress object in Python
  // costs some microseconds a call, and a band of rows can take less.
  static constexpr std::chrono::milliseconds kInterval{10};

  // A call polled from the thread that constructs it.
  scalon_band_poll()
      : caller_(std::this_thread::get_id()), hooked_(scalon_progress_hooked()) {}
  scalon_band_poll(const scalon_band_poll &) = delete;
  scalon_band_poll &operator=(const scalon_band_poll &) = delete;

  // Whether the calling thread has a hook: without one, nothing need be
  // cut into stoppable pieces.
  bool hooked() const { return hooked_; }

  // A band or batch is done, on any thread. On the calling thread the hook
  // hears 0 of 1; false once the hook has asked the call to stop (then on
  // every thread), true otherwise.
  bool advance() {
    if (stop_.load(std::memory_order_relaxed)) return false;
    if (!hooked_ || std::this_thread::get_id() != caller_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (reported_ && now - last_ < kInterval) return true;
    reported_ = true;
    last_ = now;
    if (scalon_progress_report(0, 1)) return true;
    stop_.store(true, std::memory_order_relaxed);
    return false;
  }

  // Whether the hook has asked the call to stop (any thread).
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }

  // On the calling thread once the work is done: 1 of 1. false when the
  // call was stopped, now or before.
  bool finish() {
    if (stopped()) return false;
    if (!hooked_ || scalon_progress_report(1, 1)) return true;
    stop_.store(true, std::memory_order_relaxed);
    return false;
  }

 private:
  const std::thread::id caller_;
  const bool hooked_;
  std::atomic<bool> stop_{false};
  // The calling thread's alone.
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_{};
};

#endif
