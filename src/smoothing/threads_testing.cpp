// Test hooks of the thread pool: see threads_testing.h.
#include "smoothing/threads_testing.h"

#include "smoothing/threads.h"

#include <atomic>

namespace scalon_threads {
namespace detail {
// These declarations repeat types by hand and must match the definitions exactly, as linkers
// generally do not compare variable types.
extern std::atomic<std::uint64_t> g_min_work;
extern std::atomic<int> g_start_budget;
void stop_pool();
int pool_threads();
}  // namespace detail
}  // namespace scalon_threads

namespace scalon_threads_testing {

// Zero is raised to 1 because threads_for_work divides by this value.
void set_min_work_per_thread(std::uint64_t units) {
  scalon_threads::detail::g_min_work.store(units >= 1 ? units : 1, std::memory_order_relaxed);
}

// Every negative count is stored as -1, while 0 stays 0.
void set_thread_starts(int starts) {
  scalon_threads::detail::g_start_budget.store(starts < 0 ? -1 : starts,
                                               std::memory_order_relaxed);
}

void stop_pool() { scalon_threads::detail::stop_pool(); }

int pool_threads() { return scalon_threads::detail::pool_threads(); }

}  // namespace scalon_threads_testing
