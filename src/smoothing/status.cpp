// The status model of the smoothing library: refusals as reasons and fixed
// texts, the one reporter that writes them (or hands them to the caller),
// and the checked sizes and one-block scratch of every call.
#include "smoothing/internal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
const char kModule[] = "src/lib_scalon";
}  // namespace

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
  scalon_refuse(r, status, function, nullptr);
  r->check = check;
  return status;
}

scalon_status scalon_refuse_memory(scalon_refusal *r, const char *function, std::size_t bytes) {
  scalon_refuse(r, scalon_no_memory, function, "out of memory");
  r->bytes = bytes;
  return scalon_no_memory;
}

void scalon_refusal_text(const scalon_refusal &r, char *text, std::size_t size) {
  if (r.check)
    std::snprintf(text, size, "%s: %s: check failed: %s", kModule, r.function, r.check);
  else
    std::snprintf(text, size, "%s: %s: %s", kModule, r.function, r.why ? r.why : "");
}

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
    return -1;
  }
  if (status == scalon_no_memory && r.bytes != 0) {
    // The message xmalloc writes for the same request.
    const float mb = static_cast<float>(static_cast<double>(r.bytes) * (1.0 / 1048576.0));
    std::fprintf(stderr, "xmalloc: out of memory when requesting %zu bytes (%gMB)", r.bytes,
                 static_cast<double>(mb));
  }
  char text[sizeof error->text];
  scalon_refusal_text(r, text, sizeof text);
  std::fprintf(stderr, "%s\n", text);
  return -1;
}

bool scalon_checked_mul(std::size_t a, std::size_t b, std::size_t *out) {
  if (a != 0 && b > SIZE_MAX / a) return false;
  *out = a * b;
  return true;
}

bool scalon_plane_size(int w, int h, std::size_t *n) {
  if (w <= 0 || h <= 0) return false;
  std::size_t samples = 0, bytes = 0;
  if (!scalon_checked_mul(static_cast<std::size_t>(w), static_cast<std::size_t>(h), &samples) ||
      !scalon_checked_mul(samples, 4 * sizeof(float), &bytes))
    return false;
  *n = samples;
  return true;
}

scalon_scratch::~scalon_scratch() { std::free(block_); }

std::size_t scalon_scratch::add(std::size_t count, std::size_t elem) {
  constexpr std::size_t kAlign = 64;
  std::size_t bytes = 0;
  const std::size_t start = (bytes_ + kAlign - 1) / kAlign * kAlign;
  if (!ok_ || start < bytes_ || !scalon_checked_mul(count, elem, &bytes) ||
      bytes > SIZE_MAX - start - kAlign) {
    ok_ = false;
    return 0;
  }
  bytes_ = start + bytes;
  return start;
}

bool scalon_scratch::take() {
  if (!ok_) return false;
  // One aligned block; a layout of no bytes still takes one line's worth.
  const std::size_t bytes = (bytes_ + 63) / 64 * 64;
  block_ = std::aligned_alloc(64, bytes ? bytes : 64);
  return block_ != nullptr;
}
