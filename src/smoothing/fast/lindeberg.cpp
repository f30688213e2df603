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
// - Threads: each sweep splits the rows into bands, a few per thread, each
//   run with the rings of the thread that takes it. Step k of a sweep of L steps needs the rows of step
//   k - 1 one beyond its own, so a band [a, b) computes the rows
//   [a - (L - k), b + (L - k)) of step k, clipped to the plane, from the
//   source rows [a - L, b + L): the rows beyond its ends are computed twice,
//   by the same operations, and the source rows that belong to the
//   neighbouring bands (which overwrite them in place) are copied before the
//   sweep. One parallel region a sweep.
// A plane holding a NaN takes the reference (the payload of a NaN result
// then follows the reference's code); every other plane, infinities
// included, takes the fast loops.
#include "smoothing/fast/kernels.h"
#include "smoothing/fast/scan.h"
#include "smoothing/internal.h"
#include "smoothing/progress.h"
#include "smoothing/threads.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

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
  if (!scalon_checked_mul(static_cast<std::size_t>(w) + 2, sizeof(double), &bytes)) return false;
  // The row rounded up to whole pages, and 320 bytes more: checked with a
  // whole page more, which bounds both.
  const std::size_t pages = bytes / 4096 + (bytes % 4096 != 0);
  std::size_t room = 0;
  if (!scalon_checked_mul(pages + 1, 4096, &room)) return false;
  *stride = (pages * 4096 + 320) / sizeof(double);
  return true;
}

// A sweep of `levels` steps (update) or one Laplacian evaluation (levels 1,
// update false) from src into dst, which may be the same plane, over the
// output rows [a, b) of a plane of h rows: a row of dst is written only
// after the rows of src it depends on have been copied. Source rows outside
// [a, b) are read through halo(y) (the same rows, copied before the sweep
// when dst is src), rows inside from src.
// ring holds 3 * levels rows of stride doubles: level 0 keeps copies of the
// source rows, level k the rows after step k, row y of a level in slot
// y % 3; tmp holds w floats.
// Level k covers rows [lo(k), hi(k)) = [a - (levels - k), b + (levels - k))
// clipped to [0, h). At time t level 0 loads row t + 1 and step k computes
// its row y = t - (k - 1) from rows y - 1, y and y + 1 of level k - 1 (the
// boundary rule: row -1 reads row 0, row h reads row h - 1), all of which
// exist by then and none of which has yet left its ring; the last step
// writes into dst.
template <class Kernels, class Halo>
void sweep(bool update, const float *src, float *dst, int w, int h, int a, int b, int levels,
           double *ring, std::size_t stride, float *tmp, const scalon_lindeberg_coefs &c,
           Halo halo) {
  const std::size_t ws = static_cast<std::size_t>(w);
  auto slot = [&](int level, int y) {
    return ring + (static_cast<std::size_t>(level) * 3 + static_cast<std::size_t>(y % 3)) * stride +
           1;
  };
  auto lo = [&](int level) { return a - (levels - level) > 0 ? a - (levels - level) : 0; };
  auto hi = [&](int level) { return b + (levels - level) < h ? b + (levels - level) : h; };
  // Column -1 reads column 0, column w reads column w - 1.
  auto widen = [&](double *p) {
    p[-1] = p[0];
    p[w] = p[w - 1];
  };
  auto load = [&](int y) {
    double *p = slot(0, y);
    const float *s = y >= a && y < b ? src + static_cast<std::size_t>(y) * ws : halo(y);
    for (int x = 0; x < w; ++x) p[x] = s[x];
    widen(p);
  };
  const int lo0 = lo(0), hi0 = hi(0);
  load(lo0);
  // Step k's last row, hi(k) - 1, comes at time hi(k) - 1 + k - 1.
  long long end = 0;
  for (int k = 1; k <= levels; ++k)
    if (static_cast<long long>(hi(k)) + k - 1 > end) end = static_cast<long long>(hi(k)) + k - 1;
  for (long long t = lo0; t < end; ++t) {
    if (t + 1 < hi0) load(static_cast<int>(t + 1));
    for (int k = 1; k <= levels; ++k) {
      if (t - (k - 1) < lo(k) || t - (k - 1) >= hi(k)) continue;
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

// The rows a sweep of `levels` steps splits into nb bands on nt threads,
// with the scratch of each thread (its rings and its row of floats) and of
// each band (the copies of the up to 2 levels source rows beyond its ends).
struct Bands {
  int w, h, levels, nt;  // nt threads, each with its rings and row of floats
  int nb = 1;            // bands, each with its halo rows
  std::size_t stride;
  scalon_scratch scratch;
  std::size_t ring_at = 0, tmp_at = 0, halo_at = 0;
  std::size_t ring_per = 0, tmp_per = 0, halo_per = 0;

  // false when a size does not fit.
  bool lay_out() {
    const std::size_t ws = static_cast<std::size_t>(w);
    const std::size_t n = static_cast<std::size_t>(nt);
    const std::size_t lv = static_cast<std::size_t>(levels);
    if (!scalon_checked_mul(3 * lv, stride, &ring_per)) return false;
    tmp_per = ws;
    halo_per = 0;
    if (nb > 1 && !scalon_checked_mul(2 * lv, ws, &halo_per)) return false;
    std::size_t total = 0;
    if (!scalon_checked_mul(ring_per, n, &total)) return false;
    ring_at = scratch.add(total, sizeof(double));
    if (!scalon_checked_mul(tmp_per, n, &total)) return false;
    tmp_at = scratch.add(total, sizeof(float));
    if (!scalon_checked_mul(halo_per, static_cast<std::size_t>(nb), &total)) return false;
    halo_at = scratch.add(total, sizeof(float));
    return scratch.ok();
  }
  int first(int band) const { return scalon_threads::band_start(h, nb, band); }
  double *ring(int band) const {
    return scratch.at<double>(ring_at) + static_cast<std::size_t>(band) * ring_per;
  }
  float *tmp(int band) const {
    return scratch.at<float>(tmp_at) + static_cast<std::size_t>(band) * tmp_per;
  }
  // Slot of source row y of band `band`: rows a - levels .. a - 1 first,
  // then b .. b + levels - 1.
  float *halo(int band, int y) const {
    const int a = first(band), b = first(band + 1);
    const int i = y < a ? y - (a - levels) : levels + (y - b);
    return scratch.at<float>(halo_at) + static_cast<std::size_t>(band) * halo_per +
           static_cast<std::size_t>(i) * static_cast<std::size_t>(w);
  }
  // Copies the source rows each band reads beyond its ends (before any band
  // overwrites them).
  void copy_halos(const float *src) const {
    const std::size_t ws = static_cast<std::size_t>(w);
    scalon_threads::scalon_row_bands(nb, nt, [&](int b0, int b1) {
      for (int band = b0; band < b1; ++band) {
        const int a = first(band), b = first(band + 1);
        for (int y = a - levels; y < b + levels; ++y) {
          if (y < 0 || y >= h || (y >= a && y < b)) continue;
          std::memcpy(halo(band, y), src + static_cast<std::size_t>(y) * ws, ws * sizeof(float));
        }
      }
    });
  }
  // One sweep of every band, src into dst.
  template <class Kernels>
  void run(bool update, const float *src, float *dst, const scalon_lindeberg_coefs &c) const {
    if (nb > 1) copy_halos(src);
    scalon_threads::scalon_shared_bands(h, nb, nt, [&](int a, int b, int worker) {
      const int band = scalon_threads::band_of(h, nb, a);
      sweep<Kernels>(update, src, dst, w, h, a, b, levels, ring(worker), stride, tmp(worker), c,
                     [&](int y) -> const float * { return halo(band, y); });
    });
  }
};

}  // namespace

namespace {
template <class Kernels>
scalon_status run_steps(const float *in, float *out, int w, int h, std::size_t n, int nt,
                        int steps, float dt, float gamma, scalon_refusal *r);
}  // namespace

template <class Kernels>
scalon_status scalon_laplacian_fast(const float *u, float *lap, int w, int h, float gamma,
                                    scalon_refusal *r, int threads) {
  if (const scalon_status s = scalon_laplacian_gamma_check(gamma, r)) return s;
  std::size_t n = 0, stride = 0;
  if (!scalon_plane_size(w, h, &n) || !ring_stride(w, &stride))
    return scalon_refuse(r, scalon_bad_size, "compute_laplacian_scheme", "plane size out of range");
  Bands bands;
  bands.w = w;
  bands.h = h;
  bands.levels = 1;
  bands.nt = scalon_threads::threads_for_work(threads, h, static_cast<std::uint64_t>(n) * 9);
  bands.nb = scalon_threads::bands_for(bands.nt, h);
  bands.stride = stride;
  if (!bands.lay_out())
    return scalon_refuse(r, scalon_bad_size, "compute_laplacian_scheme", "plane size out of range");
  if (scalon_scan::any_in_bands(u, w, h, bands.nt, scalon_scan::any_nan))
    return scalon_laplacian_reference(u, lap, w, h, gamma, r);
  if (!bands.scratch.take())
    return scalon_refuse_memory(r, "compute_laplacian_scheme", bands.scratch.bytes());
  const scalon_lindeberg_coefs c = {gamma, 1.0 - static_cast<double>(gamma), 0.0};
  // A single level writes straight into lap and uses no row of floats.
  bands.run<Kernels>(false, u, lap, c);
  return scalon_ok;
}

template <class Kernels>
scalon_status scalon_lindeberg_fast(const float *in, float *out, int w, int h, float sigma,
                                    float gamma, scalon_refusal *r, int threads) {
  std::size_t n = 0;
  if (!scalon_plane_size(w, h, &n))
    return scalon_refuse(r, scalon_bad_size, "scalon_lindeberg", "plane size out of range");
  const int nt = scalon_threads::threads_for_work(threads, h,
                                                  static_cast<std::uint64_t>(n) * 9 * kSweepSteps);
  if (scalon_scan::any_in_bands(in, w, h, nt, scalon_scan::any_nan))
    return scalon_lindeberg_reference(in, out, w, h, sigma, gamma, r);
  int steps = 0;
  float dt = 0.0f;
  if (const scalon_status s = scalon_lindeberg_steps(sigma, gamma, &steps, &dt, r)) return s;
  return run_steps<Kernels>(in, out, w, h, n, nt, steps, dt, gamma, r);
}

template <class Kernels>
scalon_status scalon_lindeberg_fast_steps(const float *in, float *out, int w, int h, int steps,
                                          float dt, float gamma, scalon_refusal *r,
                                          int threads) {
  std::size_t n = 0;
  if (!scalon_plane_size(w, h, &n))
    return scalon_refuse(r, scalon_bad_size, "scalon_lindeberg", "plane size out of range");
  if (steps % kSweepSteps != 0)
    return scalon_refuse(r, scalon_bad_size, "scalon_lindeberg",
                         "step count is not a multiple of 4");
  const int nt = scalon_threads::threads_for_work(threads, h,
                                                  static_cast<std::uint64_t>(n) * 9 * kSweepSteps);
  if (scalon_scan::any_in_bands(in, w, h, nt, scalon_scan::any_nan))
    return scalon_lindeberg_reference_steps(in, out, w, h, steps, dt, gamma, r);
  return run_steps<Kernels>(in, out, w, h, n, nt, steps, dt, gamma, r);
}

namespace {

// The steps of the method on a plane without NaN, with nt threads.
template <class Kernels>
scalon_status run_steps(const float *in, float *out, int w, int h, std::size_t n, int nt,
                        int steps, float dt, float gamma, scalon_refusal *r) {
  // The first sweep reads the input and writes the output, which saves a
  // copy of the plane; planes that overlap without being the same start
  // from a copy instead.
  const bool disjoint = !scalon_scan::planes_overlap(in, out, n);
  if (steps <= 0 || (!disjoint && out != in)) {
    if (out != in) std::memmove(out, in, n * sizeof(float));
    if (steps <= 0) return scalon_ok;
  }
  if (const scalon_status s = scalon_laplacian_gamma_check(gamma, r)) return s;
  std::size_t stride = 0;
  if (!ring_stride(w, &stride))
    return scalon_refuse(r, scalon_bad_size, "scalon_lindeberg", "plane size out of range");
  // Each thread has rings of its own and each band its halo rows: when the
  // scratch of nt threads cannot be had, one thread's may still be.
  Bands one, many;
  Bands *bands = nullptr;
  for (Bands *b : {&many, &one}) {
    const int t = b == &many ? nt : 1;
    if (b == &many && nt <= 1) continue;
    b->w = w;
    b->h = h;
    b->levels = kSweepSteps;
    b->nt = t;
    b->nb = scalon_threads::bands_for(t, h);
    b->stride = stride;
    if (!b->lay_out())
      return scalon_refuse(r, scalon_bad_size, "scalon_lindeberg", "plane size out of range");
    if (b->scratch.take()) {
      bands = b;
      break;
    }
    if (b == &one) return scalon_refuse_memory(r, "scalon_lindeberg", b->scratch.bytes());
  }
  const scalon_lindeberg_coefs c = {gamma, 1.0 - static_cast<double>(gamma), dt};
  // The step count is a multiple of kSweepSteps: every sweep has all levels.
  const float *src = disjoint ? in : out;
  for (int s = 0; s < steps; s += kSweepSteps) {
    bands->run<Kernels>(true, src, out, c);
    src = out;
    if (!scalon_progress_report(s + kSweepSteps, steps))
      return scalon_refuse(r, scalon_cancelled, "scalon_lindeberg", "stopped by its caller");
  }
  return scalon_ok;
}

}  // namespace

template scalon_status scalon_laplacian_fast<scalon_portable_kernels>(const float *, float *, int,
                                                                      int, float, scalon_refusal *,
                                                                      int);
template scalon_status scalon_laplacian_fast<scalon_avx2_kernels>(const float *, float *, int, int,
                                                                  float, scalon_refusal *, int);
template scalon_status scalon_lindeberg_fast<scalon_portable_kernels>(const float *, float *, int,
                                                                      int, float, float,
                                                                      scalon_refusal *, int);
template scalon_status scalon_lindeberg_fast<scalon_avx2_kernels>(const float *, float *, int, int,
                                                                  float, float, scalon_refusal *,
                                                                  int);
template scalon_status scalon_lindeberg_fast_steps<scalon_portable_kernels>(
    const float *, float *, int, int, int, float, float, scalon_refusal *, int);
template scalon_status scalon_lindeberg_fast_steps<scalon_avx2_kernels>(
    const float *, float *, int, int, int, float, float, scalon_refusal *, int);
template scalon_status scalon_laplacian_fast<scalon_avx512_kernels>(const float *, float *, int,
                                                                    int, float, scalon_refusal *,
                                                                    int);
template scalon_status scalon_lindeberg_fast<scalon_avx512_kernels>(const float *, float *, int,
                                                                    int, float, float,
                                                                    scalon_refusal *, int);
