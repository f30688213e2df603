// Checked plane sizes and the one-block scratch of every call of the
// smoothing methods.
#include "smoothing/internal.h"

#include <cstdint>
#include <cstdlib>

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
