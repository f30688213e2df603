// What the shipped library decides for the thread pool (threads.h,
// detail): the constants, and the machine as the kernel reports it. The
// tests' internal target links threads_testing.cpp in place of this file.
#include "smoothing/threads.h"

namespace scalon_threads {

std::uint64_t min_work_per_thread() { return kMinWorkPerThread; }

namespace detail {
bool take_thread_start() { return true; }
int machine_running() { return read_running_threads(); }
}  // namespace detail

}  // namespace scalon_threads
