// Many files at once for the scalon command: a pool of file workers that
// share the machine's threads, a progress bar on a terminal, the failures
// reported one line each. Internal to the command.
#ifndef SCALON_CLI_BATCH_H
#define SCALON_CLI_BATCH_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <scalon/lib_scalon.h>

namespace scalon_cmd {

// Threads a run may use by default: the library's budget
// (scalon_thread_budget(0): SCALON_NUM_THREADS, else OMP_NUM_THREADS, else
// the CPUs other work leaves free); at least 1.
int default_thread_count();

// How far the file a worker is on has come, for the progress bar: set
// fraction in [0, 1] as the file's planes are smoothed. Cheap enough to call
// from the library's progress callback.
class file_progress {
 public:
  virtual void set(double fraction) = 0;

 protected:
  ~file_progress() = default;
};

using file_work = std::function<bool(std::size_t, int, file_progress &, scalon_error *)>;

struct batch_result {
  std::size_t done;      // files that succeeded
  std::size_t failed;    // files that failed
  std::size_t skipped;   // files not started (after a failure with fail_fast)
  double seconds;        // wall time of the whole batch
};

// Runs work(i, threads, progress, &error) for every file i in [0, names.size()):
// min(files, threads) workers take the files in order, each calling work
// with its share of the threads (threads / workers, the first threads %
// workers workers one more), so a batch of at least as many files as
// threads runs one file a thread. The workers are processes forked here
// (a single worker is this process), so each has the library and FFTW to
// itself; the caller must not have started threads. work returns false
// after filling in the record; that file's line "scalon: TEXT" is written
// on standard error (as the failures happen), and the other files go on,
// unless fail_fast, after which no further file is started. A worker that
// ends abnormally fails the file it was on. With progress, a bar on
// standard error (files done, the part of the files in progress, the file
// last started, time left) is redrawn as files end and as the work reports
// its fraction (at most ten times a second), and erased at the end; failure
// lines are printed above it.
batch_result run_batch(const std::vector<std::string> &names, int threads, bool fail_fast,
                       bool progress, const file_work &work);

}  // namespace scalon_cmd

#endif
