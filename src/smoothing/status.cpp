// The status model of the smoothing library: refusals as reasons and fixed
// texts, and the one reporter that writes them (or hands them to the
// caller).
#include "smoothing/internal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
const char kModule[] = "src/lib_scalon";
}  // namespace

// Sets every field, so callers may pass an uninitialised refusal, as forced() does. Only the
// pointers are kept: the strings must outlive the refusal, which literals do. Returning the status
// lets a caller refuse and return in one statement.
scalon_status scalon_refuse(scalon_refusal *r, scalon_status status, const char *function,
                            const char *why) {
  r->status = status;
  r->function = function;
  r->check = nullptr;
  r->why = why;
  r->bytes = 0;
  return status;
}

scalon_status scalon_refuse_check(scalon_refusal *r, scalon_status status, const char *function,
                                  const char *check) {
  // Must come first, since it clears check.
  scalon_refuse(r, status, function, nullptr);
  r->check = check;
  return status;
}

scalon_status scalon_refuse_memory(scalon_refusal *r, const char *function, std::size_t bytes) {
  scalon_refuse(r, scalon_no_memory, function, "out of memory");
  // Set after scalon_refuse, which zeroes it; a nonzero count makes scalon_report print the
  // allocation message.
  r->bytes = bytes;
  return scalon_no_memory;
}

void scalon_refusal_text(const scalon_refusal &r, char *text, std::size_t size) {
  // A failed check takes precedence over why, giving for example "src/lib_scalon:
  // scalon_sampled_kernel: check failed: sigma>=0". Text longer than size is cut and still
  // terminated.
  if (r.check)
    std::snprintf(text, size, "%s: %s: check failed: %s", kModule, r.function, r.check);
  else
    std::snprintf(text, size, "%s: %s: %s", kModule, r.function, r.why ? r.why : "");
}

// Returns only 0 or -1; the exact status reaches the caller through opt->error. On success r is
// not read.
int scalon_report(scalon_status status, const scalon_refusal &r, const scalon_options *opt) {
  scalon_error *error = opt ? opt->error : nullptr;
  if (status == scalon_ok) {
    if (error) {
      error->status = scalon_ok;
      error->text[0] = '\0';
    }
    return 0;
  }
  if (error) {
    error->status = status;
    scalon_refusal_text(r, error->text, sizeof error->text);
    // A caller that supplied an error record gets nothing on stderr.
    return -1;
  }
  if (status == scalon_no_memory && r.bytes != 0) {
    // The message xmalloc writes for the same request.
    const float mb = static_cast<float>(static_cast<double>(r.bytes) * (1.0 / 1048576.0));
    // A request of 4194304 bytes shows as 4MB.
    std::fprintf(stderr, "xmalloc: out of memory when requesting %zu bytes (%gMB)", r.bytes,
                 static_cast<double>(mb));
  }
  // sizeof does not evaluate its operand, so the null error is not dereferenced here.
  char text[sizeof error->text];
  scalon_refusal_text(r, text, sizeof text);
  std::fprintf(stderr, "%s\n", text);
  return -1;
}
