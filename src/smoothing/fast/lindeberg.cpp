// The fast form of Lindeberg's discrete scale-space.
//
// Every sample of every step is computed from the same nine neighbours,
// with the same sums in the same order and the same roundings as in the
// reference (../lindeberg.cpp). What changes is the layout:
// - No padded plane and no Laplacian plane. A sweep keeps copies of the
//   unmodified rows above, at and below the current one, each widened by one
//   sample on both sides through the boundary rule, and writes the updated
//   row straight into the plane: the Laplacian and the update are one loop.
// - Several steps share one sweep (a wavefront): step k works on row
//   y - (k - 1) while step 1 works on row y, each step reading the rows the
//   step before it has just produced, kept in three-row rings. The plane is
//   read and written once per group of steps instead of once per step, and
//   the rings stay in cache. Ring rows hold their float samples as doubles,
//   converted once when the row is stored instead of at each of the nine
//   reads.
// - Neighbouring samples of a row run side by side (the kernel set), one
//   lane per sample.
// A plane holding a NaN takes the reference (the payload of a NaN result
// then follows the reference's code); every other plane, infinities
// included, takes the fast loops.
#include "smoothing/fast/kernels.h"
#include "smoothing/internal.h"

#include <cstdint>
#include <cstring>

namespace {

// Steps per sweep. The step count is always a multiple of 4.
constexpr int kSweepSteps = 4;

// Doubles per ring row of a plane w samples wide (w + 2 of them used).
// Consecutive rows start 320 bytes apart modulo 4096, so that the row a
// step stores and the rows it loads do not meet at the same offset within
// a page, which would make the loads wait for the stores. false when the
// size does not fit.
bool ring_stride(int w, std::size_t *stride) {
  std::size_t bytes = 0;
  if (!scalon_checked_mul(static_cast<std::size_t>(w) + 2, sizeof(double), &bytes) ||
      bytes > SIZE_MAX / 2)
    return false;
  *stride = ((bytes + 4095) / 4096 * 4096 + 320) / sizeof(double);
  return true;
}

bool any_nan(const float *p, std::size_t n) {
  constexpr std::size_t kBlock = 1024;
  for (std::size_t i = 0; i < n; i += kBlock) {
    const std::size_t end = n - i < kBlock ? n : i + kBlock;
    std::uint32_t hit = 0;
    for (std::size_t j = i; j < end; ++j) hit |= (scalon_float_bits(p[j]) & 0x7fffffffu) > 0x7f800000u;
    if (hit) return true;
  }
  return false;
}

// A sweep of `levels` steps (update) or one Laplacian evaluation (levels 1,
// update false) from src into dst, which may be the same plane: a row of
// dst is written only after the rows of src it depends on have been copied.
// ring holds 3 * levels rows of stride doubles: level 0 keeps copies of the
// source rows, level k the rows after step k, row y of a level in slot
// y % 3; tmp holds w floats.
// In sweep t, step k computes its row y = t - (k - 1) from rows y - 1, y and
// y + 1 of level k - 1 (the boundary rule: row -1 reads row 0, row h reads
// row h - 1), all of which exist by then; the last step writes into dst.
template <class Kernels>
void sweep(bool update, const float *src, float *dst, int w, int h, int levels, double *ring,
           std::size_t stride, float *tmp, const scalon_lindeberg_coefs &c) {
  const std::size_t ws = static_cast<std::size_t>(w);
  auto slot = [&](int level, int y) {
    return ring + (static_cast<std::size_t>(level) * 3 + static_cast<std::size_t>(y % 3)) * stride +
           1;
  };
  // Column -1 reads column 0, column w reads column w - 1.
  auto widen = [&](double *b) {
    b[-1] = b[0];
    b[w] = b[w - 1];
  };
  auto load = [&](int y) {
    double *b = slot(0, y);
    const float *s = src + static_cast<std::size_t>(y) * ws;
    for (int x = 0; x < w; ++x) b[x] = s[x];
    widen(b);
  };
  load(0);
  for (long long t = 0; t < static_cast<long long>(h) + levels - 1; ++t) {
    if (t + 1 < h) load(static_cast<int>(t + 1));
    for (int k = 1; k <= levels; ++k) {
      if (t - (k - 1) < 0 || t - (k - 1) >= h) continue;
      const int y = static_cast<int>(t - (k - 1));
      const double *above = slot(k - 1, y > 0 ? y - 1 : 0);
      const double *row = slot(k - 1, y);
      const double *below = slot(k - 1, y + 1 < h ? y + 1 : h - 1);
      if (k == levels) {
        Kernels::lindeberg_row(update, above, row, below, dst + static_cast<std::size_t>(y) * ws,
                               w, c);
      } else {
        double *next = slot(k, y);
        Kernels::lindeberg_ring_row(update, above, row, below, next, tmp, w, c);
        widen(next);
      }
    }
  }
}

}  // namespace

template <class Kernels>
scalon_status scalon_laplacian_fast(const float *u, float *lap, int w, int h, float gamma,
                                    scalon_refusal *r) {
  if (const scalon_status s = scalon_laplacian_gamma_check(gamma, r)) return s;
  std::size_t n = 0, stride = 0;
  scalon_scratch scratch;
  if (!scalon_plane_size(w, h, &n) || !ring_stride(w, &stride) ||
      (scratch.add(3 * stride, sizeof(double)), !scratch.ok()))
    return scalon_refuse(r, scalon_bad_size, "compute_laplacian_scheme", "plane size out of range");
  if (any_nan(u, n)) return scalon_laplacian_reference(u, lap, w, h, gamma, r);
  if (!scratch.take()) return scalon_refuse_memory(r, "compute_laplacian_scheme", scratch.bytes());
  const scalon_lindeberg_coefs c = {gamma, 1.0 - static_cast<double>(gamma), 0.0};
  // A single level writes straight into lap and needs no row of floats.
  sweep<Kernels>(false, u, lap, w, h, 1, scratch.at<double>(0), stride, nullptr, c);
  return scalon_ok;
}

template <class Kernels>
scalon_status scalon_lindeberg_fast(const float *in, float *out, int w, int h, float sigma,
                                    float gamma, scalon_refusal *r) {
  std::size_t n = 0;
  if (!scalon_plane_size(w, h, &n))
    return scalon_refuse(r, scalon_bad_size, "scalon_lindeberg", "plane size out of range");
  if (any_nan(in, n)) return scalon_lindeberg_reference(in, out, w, h, sigma, gamma, r);
  int steps = 0;
  float dt = 0.0f;
  if (const scalon_status s = scalon_lindeberg_steps(sigma, gamma, &steps, &dt, r)) return s;
  if (out != in) std::memmove(out, in, n * sizeof(float));
  if (steps <= 0) return scalon_ok;
  if (const scalon_status s = scalon_laplacian_gamma_check(gamma, r)) return s;
  std::size_t stride = 0;
  scalon_scratch scratch;
  std::size_t ring_at = 0, tmp_at = 0;
  if (ring_stride(w, &stride)) {
    ring_at = scratch.add(3 * static_cast<std::size_t>(kSweepSteps) * stride, sizeof(double));
    tmp_at = scratch.add(static_cast<std::size_t>(w), sizeof(float));
  }
  if (!scratch.ok() || stride == 0)
    return scalon_refuse(r, scalon_bad_size, "scalon_lindeberg", "plane size out of range");
  if (!scratch.take()) return scalon_refuse_memory(r, "scalon_lindeberg", scratch.bytes());
  const scalon_lindeberg_coefs c = {gamma, 1.0 - static_cast<double>(gamma), dt};
  for (int s = 0; s < steps; s += kSweepSteps) {
    const int levels = steps - s < kSweepSteps ? steps - s : kSweepSteps;
    sweep<Kernels>(true, out, out, w, h, levels, scratch.at<double>(ring_at), stride,
                   scratch.at<float>(tmp_at), c);
  }
  return scalon_ok;
}

template scalon_status scalon_laplacian_fast<scalon_portable_kernels>(const float *, float *, int,
                                                                      int, float, scalon_refusal *);
template scalon_status scalon_laplacian_fast<scalon_avx2_kernels>(const float *, float *, int, int,
                                                                  float, scalon_refusal *);
template scalon_status scalon_lindeberg_fast<scalon_portable_kernels>(const float *, float *, int,
                                                                      int, float, float,
                                                                      scalon_refusal *);
template scalon_status scalon_lindeberg_fast<scalon_avx2_kernels>(const float *, float *, int, int,
                                                                  float, float, scalon_refusal *);
