// Test hooks of the thread pool (internal; threads_testing.cpp takes the
// place of threads_tuning.cpp in the internal target that the tests and
// benchmarks link, never in the installed library).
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

// From now on the machine is said to have `running` runnable threads (as
// /proc/loadavg would report them): 0 an idle machine, a count above the
// CPUs a machine full of other work. Negative: the kernel's count again.
void set_machine_running(int running);

// Stops and joins every thread of the pool (no call may be running), so
// that the next call starts its threads again.
void stop_pool();

// Threads in the pool now.
int pool_threads();

}  // namespace scalon_threads_testing

#endif
