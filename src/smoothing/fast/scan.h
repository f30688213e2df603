// Scans of planes that the fast forms share: whether any sample is
// non-finite or a NaN, over a whole block or in bands of rows across
// threads, and whether two planes share memory.
#ifndef SCALON_SMOOTHING_FAST_SCAN_H
#define SCALON_SMOOTHING_FAST_SCAN_H

#include "smoothing/internal.h"
#include "smoothing/threads.h"

#include <cstddef>
#include <cstdint>

namespace scalon_scan {

// Whether is_hit(bits) holds for any of the n samples. Blocks of samples are
// scanned without an early exit so that the compiler vectorises the scan.
template <class IsHit>
bool any_sample(const float *p, std::size_t n, IsHit is_hit) {
  constexpr std::size_t kBlock = 1024;
  for (std::size_t i = 0; i < n; i += kBlock) {
    const std::size_t end = n - i < kBlock ? n : i + kBlock;
    std::uint32_t hit = 0;
    for (std::size_t j = i; j < end; ++j) hit |= is_hit(scalon_float_bits(p[j]));
    if (hit) return true;
  }
  return false;
}

// Whether any of the n samples is an infinity or a NaN (exponent bits all set).
inline bool any_nonfinite(const float *p, std::size_t n) {
  return any_sample(p, n, [](std::uint32_t b) { return (b & 0x7f800000u) == 0x7f800000u; });
}

// Whether any of the n samples is a NaN.
inline bool any_nan(const float *p, std::size_t n) {
  return any_sample(p, n, [](std::uint32_t b) { return (b & 0x7fffffffu) > 0x7f800000u; });
}

// Whether scan(row block, samples) holds for any row of the w x h plane p,
// each of nt bands of rows scanning its own.
template <class Scan>
bool any_in_bands(const float *p, int w, int h, int nt, Scan scan) {
  unsigned char hit[scalon_threads::kMaxThreads] = {};
  const std::size_t ws = static_cast<std::size_t>(w);
  scalon_threads::scalon_row_bands(h, nt, [&](int first, int end) {
    hit[scalon_threads::band_of(h, nt, first)] =
        scan(p + static_cast<std::size_t>(first) * ws, static_cast<std::size_t>(end - first) * ws);
  });
  bool any = false;
  for (int b = 0; b < nt; ++b) any = any || hit[b];
  return any;
}

// Whether two planes of n samples share memory.
inline bool planes_overlap(const float *a, const float *b, std::size_t n) {
  const std::uintptr_t pa = reinterpret_cast<std::uintptr_t>(a);
  const std::uintptr_t pb = reinterpret_cast<std::uintptr_t>(b);
  const std::uintptr_t bytes = n * sizeof(float);
  return pa < pb + bytes && pb < pa + bytes;
}

}  // namespace scalon_scan

#endif
