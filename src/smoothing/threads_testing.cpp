// Test hooks of the thread pool: see threads_testing.h. This file takes the
// place of threads_tuning.cpp in the internal target of the tests; the
// shipped library has none of it.
#include "smoothing/threads_testing.h"

#include "smoothing/threads.h"

#include <atomic>

namespace scalon_threads {

namespace {
std::atomic<std::uint64_t> g_min_work{kMinWorkPerThread};
// Threads the pool may still start (negative: no limit).
std::atomic<int> g_start_budget{-1};
// Runnable threads the machine is said to have (negative: the kernel's count).
std::atomic<int> g_running{-1};
}  // namespace

std::uint64_t min_work_per_thread() { return g_min_work.load(std::memory_order_relaxed); }

namespace detail {

void stop_pool();
int pool_threads();

bool take_thread_start() {
  int budget = g_start_budget.load(std::memory_order_relaxed);
  while (budget > 0 &&
         !g_start_budget.compare_exchange_weak(budget, budget - 1, std::memory_order_relaxed)) {
  }
  return budget != 0;
}

int machine_running() {
  const int forced = g_running.load(std::memory_order_relaxed);
  return forced >= 0 ? forced : read_running_threads();
}

}  // namespace detail
}  // namespace scalon_threads

namespace scalon_threads_testing {

void set_min_work_per_thread(std::uint64_t units) {
  scalon_threads::g_min_work.store(units >= 1 ? units : 1, std::memory_order_relaxed);
}

void set_thread_starts(int starts) {
  scalon_threads::g_start_budget.store(starts < 0 ? -1 : starts, std::memory_order_relaxed);
}

void set_machine_running(int running) {
  scalon_threads::g_running.store(running < 0 ? -1 : running, std::memory_order_relaxed);
}

void stop_pool() { scalon_threads::detail::stop_pool(); }

int pool_threads() { return scalon_threads::detail::pool_threads(); }

}  // namespace scalon_threads_testing
