// The fast form of the sampled Gaussian kernel convolution.
//
// Every output sample gets the same taps, weights and order of
// accumulation as in the reference (../sampled_kernel.cpp), so the same
// bits. What changes is which taps are evaluated and how the work is laid
// out:
// - Zero tails. Only the 2e + 1 central weights can be non-zero (exp
//   underflows beyond offset e). A tap of weight 0 on a finite sample adds
//   +0 or -0, which leaves the accumulator as it is except that -0 + +0 is
//   +0: the accumulator starts at +0, so the leading zero taps never change
//   it, and the trailing ones matter only when it has become -0; 2N
//   consecutive positions of a line of N samples read every sample, so at
//   most 2N of them are walked. A zero tap on an infinity or NaN makes the
//   accumulator NaN, and a NaN accumulator stays the same NaN under the adds
//   that follow it (on x86-64 an add of two NaNs keeps the first; the tests
//   hold this against the reference on planes of mixed NaN payloads): so
//   only the first zero tap on a non-finite sample of each tail counts, found
//   through a table of the distance from every position to the next
//   non-finite sample of the line. A tail thus costs O(1) a sample, or at
//   most 2N taps for a -0 accumulator, whatever r.
// - Rows are streamed. Scratch rows are computed four at a time into row
//   buffers and the four output rows from them right away, so no scratch
//   plane is needed. The source rows pass through a ring of 2e + 4 rows,
//   which stays in cache, and the four scratch rows share them: each source
//   sample is loaded and converted to double once for all four.
// - The boundary rule is applied per row, not per sample: the vertical taps
//   read whole rows chosen through mirror(), and each scratch row is widened
//   by e samples on each side, filled through mirror() and converted to
//   double once, so the horizontal taps read it without a test.
// - The taps of neighbouring samples run side by side (the kernel set: one
//   lane per sample, every accumulator rounded to float after every tap).
//   Rows whose samples are all +0 or in [FLT_MIN / least weight, 2^100]
//   (the test is made as each source row enters the ring and as each
//   scratch row is widened) take the split rounding (kernels.h), where
//   every rounded sum is a normal float or +0 and the split gives the
//   conversion's bits: the common case of non-negative images.
// - Threads: the output rows are split into bands, a few per thread, each
//   streamed through the ring and row buffers of the thread that runs it; a band reads the source
//   rows e beyond its ends, so a call in place on several threads reads a
//   copy of the input.
// A plane holding an infinity or NaN takes line-by-line passes with the
// bounded tails (columns, then rows, each split across threads); a scratch
// row that overflows to infinity from finite input takes the same
// horizontal line pass.
#include "smoothing/fast/kernels.h"
#include "smoothing/fast/poll.h"
#include "smoothing/fast/scan.h"
#include "smoothing/internal.h"
#include "smoothing/threads.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kBand = 4;  // scratch rows computed together

inline float tap(float acc, float s, float k) {
  return static_cast<float>(static_cast<double>(acc) +
                            static_cast<double>(s) * static_cast<double>(k));
}

inline bool is_nonfinite(float v) {
  return (scalon_float_bits(v) & 0x7f800000u) == 0x7f800000u;
}

inline bool is_negative_zero(float v) { return scalon_float_bits(v) == 0x80000000u; }

bool any_negative_zero(const float *p, std::size_t n) {
  std::uint32_t hit = 0;
  for (std::size_t j = 0; j < n; ++j) hit |= scalon_float_bits(p[j]) == 0x80000000u;
  return hit != 0;
}

// Position pos reduced into [0, 2 len): the phase of the mirror rule.
inline long long phase(long long pos, int len) {
  const long long period = 2LL * len;
  long long m = pos % period;
  return m < 0 ? m + period : m;
}

// The trailing zero taps of an accumulator of -0 on a line of finite samples
// (until the accumulator is +0, at most 2 len positions and at most count
// taps): positions from, from - 1, ... sample(pos) reads the line.
template <typename Sample>
float negative_zero_tail(float acc, long long from, long long count, int len, Sample sample) {
  const long long n = count < 2LL * len ? count : 2LL * len;
  for (long long j = 0; j < n && std::signbit(acc); ++j) acc = tap(acc, sample(from - j), 0.0f);
  return acc;
}

// The convolution of one line of len samples (line[0 .. len), through the
// mirror rule) into dst[p * stride], for any samples, infinities and NaN
// included. dist holds 2 len entries of scratch.
void line_with_tails(const float *line, int len, float *dst, std::size_t stride, int r, int e,
                     const float *Kc, long long *dist) {
  const long long period = 2LL * len;
  auto sample = [&](long long pos) { return line[mirror(pos, len)]; };
  // dist[q]: how many positions below phase q the next non-finite sample
  // lies (0 at one), or -1 when the line has none.
  long long start = -1;
  for (long long q = 0; q < period && start < 0; ++q)
    if (is_nonfinite(sample(q))) start = q;
  if (start >= 0) {
    long long d = 0;
    for (long long j = 0; j < period; ++j) {
      const long long q = (start + j) % period;
      d = is_nonfinite(sample(q)) ? 0 : d + 1;
      dist[q] = d;
    }
  }
  const long long tail = static_cast<long long>(r) - e;  // zero taps on each side
  for (int p = 0; p < len; ++p) {
    float acc = 0.0f;
    // Leading zero taps, positions p + r down to p + e + 1.
    if (tail > 0 && start >= 0) {
      const long long d = dist[phase(static_cast<long long>(p) + r, len)];
      if (d < tail) acc = tap(acc, sample(static_cast<long long>(p) + r - d), 0.0f);
    }
    for (int i = e; i >= -e; --i) acc = tap(acc, sample(static_cast<long long>(p) + i), Kc[e - i]);
    // Trailing zero taps, positions p - e - 1 down to p - r.
    if (tail > 0 && !std::isnan(acc)) {
      const long long from = static_cast<long long>(p) - e - 1;
      const long long d = start >= 0 ? dist[phase(from, len)] : -1;
      const bool hits = d >= 0 && d < tail;
      if (is_negative_zero(acc)) acc = negative_zero_tail(acc, from, hits ? d : tail, len, sample);
      if (hits) acc = tap(acc, sample(from - d), 0.0f);
    }
    dst[static_cast<std::size_t>(p) * stride] = acc;
  }
}

// The central weights K[0 .. 2e] of the kernel of radius r >= e >= 0 whose
// weights beyond offset e are 0: the running sum in single precision over
// i = -r .. r in order gains nothing from the zero weights (+0 added to a
// positive sum), so summing the central ones in the same order gives the
// same sum.
void central_kernel(float sigma, int e, float *K) {
  if (sigma == 0.0f) {
    K[0] = 1.0f;
    return;
  }
  float s = 0.0f;
  for (long long i = -e; i <= e; ++i) {
    K[i + e] = scalon_gaussian_weight(sigma, i);
    s = s + K[i + e];
  }
  for (long long l = 0; l <= 2LL * e; ++l) K[l] = K[l] / s;
}

// Largest offset e <= r whose weight is not 0 in single precision. The
// weight is decreasing in |i|, so a scan from the centre finds it.
int nonzero_radius(float sigma, int r) {
  if (r <= 0 || sigma == 0.0f) return 0;
  int e = 0;
  while (e < r && scalon_gaussian_weight(sigma, e + 1) != 0.0f) ++e;
  return e;
}

// What the streamed passes over a band of rows read and write.
struct Stream {
  const float *src;  // the input (or its copy)
  float *out;
  int w, h, r, e;
  std::size_t taps;
  const float *Kc;   // the 2e + 1 central weights
  const double *Kd;  // the same as doubles
  std::uint32_t split_low;  // scalon_split_low of the weights (0: no split)
  // Whether the vertical taps read the source rows where they are (the
  // planes do not overlap) instead of from copies in the ring.
  bool direct;
  // Not null when the plane was not scanned first: set when a source row
  // holds an infinity or NaN, and then every band stops.
  std::atomic<bool> *nonfinite;
  // Per worker:
  float *ring;                 // nring rows, ring_stride floats apart
  unsigned char *ring_split;   // per ring slot: whether its row passes the split test
  std::size_t nring, ring_stride;
  const void **pointers;       // taps + kBand row pointers
  float *band[kBand];          // the scratch rows
  double *row;                 // a scratch row widened by e on each side
  long long *dist;             // 2w entries for line_with_tails
  scalon_band_poll *poll;      // hears of each group of rows done
};

// The output rows first_row .. last_row - 1.
template <class Kernels>
void stream_rows(const Stream &s, int first_row, int last_row) {
  const int w = s.w, h = s.h, r = s.r, e = s.e;
  const std::size_t ws = static_cast<std::size_t>(w);
  auto ring_row = [&](long long j) {
    return s.ring + static_cast<std::size_t>(j) % s.nring * s.ring_stride;
  };
  auto source_row = [&](long long j) -> const float * {
    return s.direct ? s.src + static_cast<std::size_t>(j) * ws : ring_row(j);
  };
  // The source rows of a band y0 .. y0 + nb - 1 lie in [y0 - e, y0 + nb - 1 + e]
  // clipped to the plane (the boundary rule maps every position into that
  // range), so the ring holds them, row j in slot j % nring (its flags in
  // the same slot when the rows are read where they are).
  int next_row = first_row - e > 0 ? first_row - e : 0;  // first row not yet in the ring
  const float **src_rows = reinterpret_cast<const float **>(s.pointers);
  const double **tap_rows = reinterpret_cast<const double **>(s.pointers);
  double *row = s.row + e;  // row[-e .. w + e), the samples at [0, w)
  for (int y0 = first_row; y0 < last_row; y0 += kBand) {
    if (s.poll->stopped() || (s.nonfinite && s.nonfinite->load(std::memory_order_relaxed)))
      return;
    const int nb = last_row - y0 < kBand ? last_row - y0 : kBand;
    // Vertical pass, scratch rows y0 .. y0 + nb - 1: tap t of row y reads
    // source row y + e - t.
    const long long last = static_cast<long long>(y0) + nb - 1 + e;
    for (; next_row < h && next_row <= last; ++next_row) {
      const float *from = s.src + static_cast<std::size_t>(next_row) * ws;
      const std::size_t slot = static_cast<std::size_t>(next_row) % s.nring;
      if (!s.direct) std::memcpy(ring_row(next_row), from, ws * sizeof(float));
      // The split test and, where the plane was not scanned first, the
      // test for infinities and NaN, as the row enters.
      const unsigned flags = s.split_low || s.nonfinite ? scalon_scan_row(from, ws, s.split_low)
                                                        : kScalonRowNoSplit;
      if (s.nonfinite && (flags & kScalonRowNonFinite)) {
        s.nonfinite->store(true, std::memory_order_relaxed);
        return;
      }
      s.ring_split[slot] = !(flags & kScalonRowNoSplit);
    }
    bool split = s.split_low != 0;
    for (std::size_t i = 0; i < s.taps + static_cast<std::size_t>(nb) - 1; ++i) {
      const long long j = mirror(last - static_cast<long long>(i), h);
      src_rows[i] = source_row(j);
      split = split && s.ring_split[static_cast<std::size_t>(j) % s.nring];
    }
    if (split)
      Kernels::vertical_rows_split(src_rows, s.Kd, s.taps, nb, s.band, 0, w);
    else
      Kernels::vertical_rows(src_rows, s.Kd, s.taps, nb, s.band, 0, w);
    for (int b = 0; b < nb; ++b) {
      const int y = y0 + b;
      float *srow = s.band[b];
      float *orow = s.out + static_cast<std::size_t>(y) * ws;
      // The row in doubles, and what its samples are (the margins repeat
      // them), in one pass.
      unsigned flags = Kernels::widen_row(srow, row, w, s.split_low);
      if (r > e && (flags & kScalonRowNegativeZero)) {
        for (int x = 0; x < w; ++x)
          if (is_negative_zero(srow[x]))
            srow[x] = negative_zero_tail(srow[x], static_cast<long long>(y) - e - 1, r - e, h,
                                         [&](long long pos) {
                                           return s.src[static_cast<std::size_t>(mirror(pos, h)) *
                                                            ws + x];
                                         });
        flags = Kernels::widen_row(srow, row, w, s.split_low);
      }
      if (flags & kScalonRowNonFinite) {
        // Overflow in the vertical pass.
        line_with_tails(srow, w, orow, 1, r, e, s.Kc, s.dist);
        continue;
      }
      for (long long j = 1; j <= e; ++j) {
        row[-j] = row[mirror(-j, w)];
        row[w - 1 + j] = row[mirror(w - 1 + j, w)];
      }
      // Horizontal pass: tap t reads position x + e - t.
      for (std::size_t t = 0; t < s.taps; ++t) tap_rows[t] = row + e - static_cast<long long>(t);
      if (!(flags & kScalonRowNoSplit))
        Kernels::taps_run_split(tap_rows, s.Kd, s.taps, orow, w);
      else
        Kernels::taps_run(tap_rows, s.Kd, s.taps, orow, w);
      if (r > e && any_negative_zero(orow, ws)) {
        for (int x = 0; x < w; ++x)
          if (is_negative_zero(orow[x]))
            orow[x] = negative_zero_tail(orow[x], static_cast<long long>(x) - e - 1, r - e, w,
                                         [&](long long pos) { return srow[mirror(pos, w)]; });
      }
    }
    s.poll->advance();
  }
}

}  // namespace

void scalon_gaussian_kernel(float sigma, int r, float *K) {
  if (r < 0) return;
  const int e = nonzero_radius(sigma, r);
  for (long long l = 0; l <= 2LL * r; ++l) K[l] = 0.0f;
  central_kernel(sigma, e, K + (r - e));
}

namespace {

scalon_status stopped(scalon_refusal *why) {
  return scalon_refuse(why, scalon_cancelled, "scalon_sampled_kernel", "stopped by its caller");
}

// The line-by-line passes for a plane that holds an infinity or NaN: each
// column into a scratch plane, then each row, each split across threads,
// with scratch of their own; the caller's hook is polled every few lines.
scalon_status line_passes(const float *in, float *out, int w, int h, float sigma, int r, int e,
                          int nt_rows, int nt_cols, scalon_refusal *why) {
  const std::size_t ws = static_cast<std::size_t>(w);
  const std::size_t hs = static_cast<std::size_t>(h);
  const std::size_t longest = ws > hs ? ws : hs;
  const int nworkers = nt_rows > nt_cols ? nt_rows : nt_cols;
  scalon_scratch scratch;
  const std::size_t kc_at = scratch.add(2 * static_cast<std::size_t>(e) + 1, sizeof(float));
  std::size_t dist_at[scalon_threads::kMaxThreads], line_at[scalon_threads::kMaxThreads];
  for (int t = 0; t < nworkers; ++t) {
    dist_at[t] = scratch.add(2 * longest, sizeof(long long));
    line_at[t] = scratch.add(hs, sizeof(float));  // one column
  }
  const std::size_t plane_at = scratch.add(ws * hs, sizeof(float));  // the vertical pass
  if (!scratch.ok())
    return scalon_refuse(why, scalon_bad_size, "scalon_sampled_kernel", "plane size out of range");
  if (!scratch.take()) return scalon_refuse_memory(why, "scalon_sampled_kernel", scratch.bytes());
  float *Kc = scratch.at<float>(kc_at);
  central_kernel(sigma, e, Kc);
  scalon_band_poll poll;
  constexpr int kLines = 16;
  float *plane = scratch.at<float>(plane_at);
  scalon_threads::scalon_row_bands(w, nt_cols, [&](int first, int end) {
    const int t = scalon_threads::band_of(w, nt_cols, first);
    float *line = scratch.at<float>(line_at[t]);
    long long *dist = scratch.at<long long>(dist_at[t]);
    for (int x = first; x < end && !poll.stopped(); ++x) {
      for (int y = 0; y < h; ++y) line[y] = in[static_cast<std::size_t>(y) * ws + x];
      line_with_tails(line, h, plane + x, ws, r, e, Kc, dist);
      if ((x - first) % kLines == kLines - 1 || x + 1 == end)
        poll.advance();
    }
  });
  if (poll.stopped()) return stopped(why);
  scalon_threads::scalon_row_bands(h, nt_rows, [&](int first, int end) {
    long long *dist = scratch.at<long long>(dist_at[scalon_threads::band_of(h, nt_rows, first)]);
    for (int y = first; y < end && !poll.stopped(); ++y) {
      line_with_tails(plane + static_cast<std::size_t>(y) * ws, w,
                      out + static_cast<std::size_t>(y) * ws, 1, r, e, Kc, dist);
      if ((y - first) % kLines == kLines - 1 || y + 1 == end)
        poll.advance();
    }
  });
  return poll.finish() ? scalon_ok : stopped(why);
}

template <class Kernels>
scalon_status sampled_kernel_on(const float *in, float *out, int w, int h, float sigma, int k,
                                scalon_refusal *why, int threads) {
  int r = 0;
  std::size_t n = 0;
  if (const scalon_status st = scalon_sampled_kernel_checks(sigma, k, w, h, &r, &n, why))
    return st;
  // No weights: every sum is empty, every sample +0.
  if (r < 0) {
    std::memset(out, 0, n * sizeof(float));
    return scalon_ok;
  }
  const int e = nonzero_radius(sigma, r);
  const std::size_t taps = 2 * static_cast<std::size_t>(e) + 1;
  const std::size_t ws = static_cast<std::size_t>(w);
  const std::size_t hs = static_cast<std::size_t>(h);
  // Threads: each gets a band of rows (and, for the line passes, a band of
  // columns) and at least kMinWorkPerThread taps of the two passes.
  std::uint64_t work = 0;
  {
    std::size_t t2 = 0;
    work = scalon_checked_mul(n, 2 * taps, &t2) ? t2 : SIZE_MAX;
  }
  const int nt = scalon_threads::threads_for_work(threads, h, work);
  const int nt_cols = scalon_threads::threads_for_work(threads, w, work);
  // Planes that share memory are scanned for infinities and NaN first (the
  // line passes then read the input whole) and read through the ring;
  // other planes are read where they are and tested row by row as the
  // streamed passes take them in: a row that is not finite stops every
  // band, and the line passes start again from the untouched input.
  const bool overlap = scalon_scan::planes_overlap(in, out, n);
  if (overlap && scalon_scan::any_in_bands(in, w, h, nt, scalon_scan::any_nonfinite))
    return line_passes(in, out, w, h, sigma, r, e, nt, nt_cols, why);
  const std::size_t longest = ws > hs ? ws : hs;

  // The scratch layout. Ring rows are 64 bytes times an odd number apart,
  // so that the rows read at the same column fall into different sets of
  // the first-level cache (the rows of a plane 1024 or 4096 samples wide
  // would all meet in one).
  const std::size_t nring = taps + kBand - 1 < hs ? taps + kBand - 1 : hs;
  std::size_t ring_stride = (ws + 15) / 16 * 16;
  if ((ring_stride / 16) % 2 == 0) ring_stride += 16;
  // A ring row is taken before the output row of the same index is written,
  // so a call in place on one thread reads its source rows from the ring;
  // but the -0 tail reads rows beyond the ring, and each of several bands
  // reads rows beyond its own: a call in place that has either reads a copy
  // of the input.
  const int nb = scalon_threads::bands_for(nt, h);
  const bool copy_input = overlap && (r > e || nb > 1);
  const bool direct = !overlap || copy_input;
  std::size_t ring_samples = 0;
  scalon_scratch scratch;
  const std::size_t kc_at = scratch.add(taps, sizeof(float));
  const std::size_t kd_at = scratch.add(taps, sizeof(double));
  // Per worker: the distance table, the ring (or its flags alone), the
  // pointers, the scratch rows and the widened row.
  std::size_t dist_at[scalon_threads::kMaxThreads], ring_at[scalon_threads::kMaxThreads],
      pointers_at[scalon_threads::kMaxThreads], band_at[scalon_threads::kMaxThreads],
      row_at[scalon_threads::kMaxThreads], split_at[scalon_threads::kMaxThreads];
  if (!direct && !scalon_checked_mul(nring, ring_stride, &ring_samples))
    return scalon_refuse(why, scalon_bad_size, "scalon_sampled_kernel", "plane size out of range");
  for (int t = 0; t < nt; ++t) {
    dist_at[t] = scratch.add(2 * longest, sizeof(long long));
    ring_at[t] = scratch.add(ring_samples, sizeof(float));
    pointers_at[t] = scratch.add(taps + kBand, sizeof(void *));
    split_at[t] = scratch.add(nring, 1);
    band_at[t] = scratch.add(kBand * ws, sizeof(float));
    row_at[t] = scratch.add(ws + 2 * static_cast<std::size_t>(e), sizeof(double));
  }
  std::size_t copy_at = 0;
  if (copy_input) copy_at = scratch.add(n, sizeof(float));
  if (!scratch.ok())
    return scalon_refuse(why, scalon_bad_size, "scalon_sampled_kernel", "plane size out of range");
  if (!scratch.take()) return scalon_refuse_memory(why, "scalon_sampled_kernel", scratch.bytes());
  float *Kc = scratch.at<float>(kc_at);
  double *Kd = scratch.at<double>(kd_at);
  central_kernel(sigma, e, Kc);
  for (std::size_t t = 0; t < taps; ++t) Kd[t] = Kc[t];

  Stream s;
  s.src = in;
  if (copy_input) {
    float *copy = scratch.at<float>(copy_at);
    std::memcpy(copy, in, n * sizeof(float));
    s.src = copy;
  }
  s.out = out;
  s.w = w;
  s.h = h;
  s.r = r;
  s.e = e;
  s.taps = taps;
  s.Kc = Kc;
  s.Kd = Kd;
  s.split_low = scalon_split_low(Kd, taps);
  s.direct = direct;
  std::atomic<bool> nonfinite{false};
  s.nonfinite = overlap ? nullptr : &nonfinite;
  s.nring = nring;
  s.ring_stride = ring_stride;
  scalon_band_poll poll;
  s.poll = &poll;
  scalon_threads::scalon_shared_bands(h, nb, nt, [&](int first, int end, int t) {
    Stream own = s;
    own.ring = scratch.at<float>(ring_at[t]);
    own.pointers = scratch.at<const void *>(pointers_at[t]);
    own.ring_split = scratch.at<unsigned char>(split_at[t]);
    for (int b = 0; b < kBand; ++b)
      own.band[b] = scratch.at<float>(band_at[t]) + static_cast<std::size_t>(b) * ws;
    own.row = scratch.at<double>(row_at[t]);
    own.dist = scratch.at<long long>(dist_at[t]);
    stream_rows<Kernels>(own, first, end);
  });
  if (poll.stopped()) return stopped(why);
  if (nonfinite.load(std::memory_order_relaxed))
    return line_passes(in, out, w, h, sigma, r, e, nt, nt_cols, why);
  return poll.finish() ? scalon_ok : stopped(why);
}

}  // namespace

// Each thread has scratch of its own (a ring of rows, a distance table):
// when that of several threads cannot be had, one thread's may still be,
// and the bits are the same. Nothing is written before the scratch is
// taken, so the second try starts afresh.
template <class Kernels>
scalon_status scalon_sampled_kernel_fast(const float *in, float *out, int w, int h, float sigma,
                                         int k, scalon_refusal *why, int threads) {
  const scalon_status s = sampled_kernel_on<Kernels>(in, out, w, h, sigma, k, why, threads);
  if (s != scalon_no_memory || threads <= 1) return s;
  *why = scalon_refusal();
  return sampled_kernel_on<Kernels>(in, out, w, h, sigma, k, why, 1);
}

template scalon_status scalon_sampled_kernel_fast<scalon_portable_kernels>(
    const float *, float *, int, int, float, int, scalon_refusal *, int);
template scalon_status scalon_sampled_kernel_fast<scalon_avx2_kernels>(
    const float *, float *, int, int, float, int, scalon_refusal *, int);
template scalon_status scalon_sampled_kernel_fast<scalon_avx512_kernels>(
    const float *, float *, int, int, float, int, scalon_refusal *, int);
