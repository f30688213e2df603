// Progress of a long call, and its cancellation (internal).
//
// A caller that wants to hear how a long call is getting on, or to stop it,
// names a callback in scalon_options (progress, progress_ctx); the dispatch
// installs it as the hook for the calls its thread makes
// (scalon_progress_scope);
// the Lindeberg method calls it between sweeps (of four steps each). The
// Python package uses it to run a progress callback and to honour
// KeyboardInterrupt; the programs to draw a progress meter on a terminal.
// Without a hook nothing is called and nothing changes.
#ifndef SCALON_SMOOTHING_PROGRESS_H
#define SCALON_SMOOTHING_PROGRESS_H

#include <scalon/lib_scalon.h>

// fn(ctx, done, total): `done` of `total` units of the call are done (steps,
// for the Lindeberg method); returns false to stop the call, which is then
// refused with the status scalon_cancelled and its output left unspecified.
struct scalon_progress_hook {
  bool (*fn)(void *ctx, long long done, long long total);
  void *ctx;
};

// Installs the hook for the calls of the calling thread until the scope
// ends (scopes nest; the innermost hook is called; a null hook leaves the
// enclosing one in force).
class scalon_progress_scope {
 public:
  explicit scalon_progress_scope(const scalon_progress_hook *hook);
  ~scalon_progress_scope();
  scalon_progress_scope(const scalon_progress_scope &) = delete;
  scalon_progress_scope &operator=(const scalon_progress_scope &) = delete;

 private:
  const scalon_progress_hook *previous_;
};

// Reports progress to the calling thread's hook, if any: false when the
// hook asks the call to stop.
bool scalon_progress_report(long long done, long long total);

// Whether the calling thread has a hook (so that work is worth cutting
// into pieces that can be stopped between).
bool scalon_progress_hooked();

#endif
