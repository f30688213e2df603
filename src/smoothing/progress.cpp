// Progress of a long call, and its cancellation: see progress.h.
#include "smoothing/progress.h"

namespace {
thread_local const scalon_progress_hook *t_hook = nullptr;
}  // namespace

scalon_progress_scope::scalon_progress_scope(const scalon_progress_hook *hook)
    : previous_(t_hook) {
  // A null hook leaves the enclosing one in force.
  if (hook) t_hook = hook;
}

scalon_progress_scope::~scalon_progress_scope() { t_hook = previous_; }

bool scalon_progress_report(long long done, long long total) {
  const scalon_progress_hook *hook = t_hook;
  return !hook || !hook->fn || hook->fn(hook->ctx, done, total);
}

bool scalon_progress_hooked() {
  const scalon_progress_hook *hook = t_hook;
  return hook && hook->fn;
}
