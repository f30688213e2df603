// What a process forked while the library works in other threads needs
// (internal): the child, which has only the thread that called fork(), can
// use the library at once.
//
// Before fork() the handlers take the library's locks in the order every
// other path takes them: FFTW's lock (scalon_fftw), then the thread pool's
// (scalon_threads). So no lock is held at the fork by a thread that does
// not exist in the child, and FFTW's planner state is copied between two
// planning steps, never in the middle of one. After fork() the parent
// releases them; the child releases them too, counts only the FFTW
// sessions of its one thread, and forgets the pool, whose threads it does
// not have: a new one is made when first needed.
#ifndef SCALON_SMOOTHING_FORK_GUARD_H
#define SCALON_SMOOTHING_FORK_GUARD_H

namespace scalon_fork_guard {

// Registers the handlers with pthread_atfork, once per process; cheap after
// the first call. Called before the library first takes a lock that a fork
// could catch held.
void install();

}  // namespace scalon_fork_guard

#endif
