// Test hooks of the thread pool (internal; threads_testing.cpp is linked into
// the tests and benchmarks only, never into the installed library).
#ifndef SCALON_SMOOTHING_THREADS_TESTING_H
#define SCALON_SMOOTHING_THREADS_TESTING_H

#include <cstdint>

namespace scalon_threads_testing {

// The least work a thread is given (threads.h: min_work_per_thread); 1
// splits planes of a few samples into as many bands as they have rows.
// Values below 1 are taken as 1.
void set_min_work_per_thread(std::uint64_t units);

// From now on at most `starts` more pool threads can be started: the next
// ones fail as a process limit would make them fail. Negative: no limit.
void set_thread_starts(int starts);

// Stops and joins every thread of the pool (no call may be running), so
// that the next call starts its threads again.
void stop_pool();

// Threads in the pool now.
int pool_threads();

}  // namespace scalon_threads_testing

#endif
