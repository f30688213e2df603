// The library's fork handlers: see fork_guard.h.
#include "smoothing/fork_guard.h"

#include <pthread.h>

#include <mutex>

#include "smoothing/fftw_guard.h"
#include "smoothing/threads.h"

namespace scalon_fork_guard {

namespace {

// One registration for both modules, so that their locks are taken in one
// fixed order (pthread_atfork runs separately registered prepare handlers
// in the reverse order of their registration).
void prepare() {
  scalon_fftw::prepare_fork();
  scalon_threads::threads_prepare_fork();
}

void after_parent() {
  scalon_threads::threads_after_fork_parent();
  scalon_fftw::after_fork_parent();
}

void after_child() {
  scalon_threads::threads_after_fork_child();
  scalon_fftw::after_fork_child();
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(prepare, after_parent, after_child); });
}

}  // namespace scalon_fork_guard
