// What a call with options sets up for its duration (internal): its thread
// count (by default one that follows the machine as the call runs) and the
// caller's progress callback, installed for the calls this thread makes
// until the scope ends. The one dispatch and the passes over bands take
// their calls' options through it.
#ifndef SCALON_SMOOTHING_CALL_SCOPE_H
#define SCALON_SMOOTHING_CALL_SCOPE_H

#include <scalon/lib_scalon.h>

#include "smoothing/progress.h"
#include "smoothing/threads.h"

class scalon_call_scope {
 public:
  // opt may be null; its thread count must not be negative (the caller
  // refuses that first).
  explicit scalon_call_scope(const scalon_options *opt)
      : threads_(opt ? opt->threads : 0),
        hook_{&forward, const_cast<scalon_options *>(opt)},
        progress_(opt && opt->progress ? &hook_ : nullptr) {}
  scalon_call_scope(const scalon_call_scope &) = delete;
  scalon_call_scope &operator=(const scalon_call_scope &) = delete;

  int threads() const { return threads_.count(); }

 private:
  static bool forward(void *ctx, long long done, long long total) {
    const scalon_options *o = static_cast<const scalon_options *>(ctx);
    return o->progress(o->progress_ctx, done, total) != 0;
  }

  const scalon_threads::call_threads threads_;
  const scalon_progress_hook hook_;
  const scalon_progress_scope progress_;
};

#endif
