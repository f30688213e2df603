// The public thread budget (lib_scalon.h) over the pool's own thread counts.
#include <scalon/lib_scalon.h>

#include "smoothing/threads.h"

int scalon_thread_budget(int requested) {
  if (requested < 0) return -1;
  if (requested == 0) return scalon_threads::default_threads();
  return requested < scalon_threads::kMaxThreads ? requested : scalon_threads::kMaxThreads;
}
