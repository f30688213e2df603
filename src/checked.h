// Checked size arithmetic shared by the image files and the smoothing code
// (internal).
#ifndef SCALON_CHECKED_H
#define SCALON_CHECKED_H

#include <cstddef>
#include <cstdint>

// *out = a*b; false (out untouched) when the product does not fit size_t.
inline bool scalon_checked_mul(std::size_t a, std::size_t b, std::size_t *out) {
  if (a != 0 && b > SIZE_MAX / a) return false;
  *out = a * b;
  return true;
}

// *out = a+b; false (out untouched) when the sum does not fit size_t.
inline bool scalon_checked_add(std::size_t a, std::size_t b, std::size_t *out) {
  if (b > SIZE_MAX - a) return false;
  *out = a + b;
  return true;
}

#endif
