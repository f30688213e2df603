// The transforms as passes over bands of whole rows or whole columns, the
// weights of a column band, and the Lindeberg steps in blocks: the public
// face of include/scalon/passes.h.
//
// A band call plans its own pass (FFTW_ESTIMATE) on its band, laid out as
// the whole plane's pass sees its arrays: row bands with the plane's row
// length; column bands with a row stride padded to the plane's stride
// modulo 8 floats, so that every alignment FFTW tests comes out as for the
// plane. It then plans, on reserved untouched address space the size of
// the plane, the plane's own 2-D plan and its two whole passes, as the
// library's threaded transforms do (fast/passes.h): the band is run only
// when the 2-D plan is those two passes and the band's plan is the whole
// pass's algorithm (scalon_passes::plan_shape, which sets vector counts
// aside). Each band transform is then the one the plane's plan computes.
#include <scalon/passes.h>

#include "checked.h"
#include "smoothing/call_scope.h"
#include "smoothing/fast/passes.h"
#include "smoothing/fftw_guard.h"
#include "smoothing/internal.h"
#include "smoothing/progress.h"
#include "smoothing/threads.h"
#include "smoothing/transform.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <climits>

namespace {

constexpr int kBandUnit = 8;

// Address space of `bytes`, reserved without memory behind it and never
// touched: FFTW_ESTIMATE plans read only the addresses of their arrays.
class Reserved {
 public:
  explicit Reserved(std::size_t bytes) : bytes_(bytes ? bytes : 1) {
    void *p = mmap(nullptr, bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    at_ = p == MAP_FAILED ? nullptr : static_cast<float *>(p);
  }
  ~Reserved() {
    if (at_) munmap(at_, bytes_);
  }
  Reserved(const Reserved &) = delete;
  Reserved &operator=(const Reserved &) = delete;
  float *get() const { return at_; }

 private:
  std::size_t bytes_;
  float *at_ = nullptr;
};

// A buffer from fftwf_malloc (FFTW's alignment), freed on scope exit.
class Buffer {
 public:
  explicit Buffer(std::size_t floats)
      : at_(static_cast<float *>(fftwf_malloc((floats ? floats : 1) * sizeof(float)))) {}
  ~Buffer() { fftwf_free(at_); }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  float *get() const { return at_; }

 private:
  float *at_;
};

fftwf_complex *cx(float *p) { return reinterpret_cast<fftwf_complex *>(p); }

// A plan's shape (scalon_passes::plan_shape) with its vector loops' marks
// dropped too: a band of one transform is printed without the "-x" of a
// vector of them, and is solved by the same nodes.
std::string band_shape(const std::string &text) {
  const std::string s = scalon_passes::plan_shape(text.c_str());
  std::string o;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '-' && i + 1 < s.size() && s[i + 1] == 'x' &&
        (i + 2 == s.size() || s[i + 2] == '(' || s[i + 2] == ')' || s[i + 2] == '-')) {
      ++i;
      continue;
    }
    o += s[i];
  }
  return o;
}

bool is_dct(scalon_pass_kind t) { return t == scalon_pass_dct_forward || t == scalon_pass_dct_inverse; }

const char *function_of(scalon_pass_kind t) { return is_dct(t) ? "scalon_dct" : "scalon_dft"; }

// The row pass of t over `count` rows of w samples: out of place from in
// to out with the rows of the plane's layout.
fftwf_plan plan_rows(scalon_pass_kind t, int w, int count, float *in, float *out) {
  const int n = w;
  const int m1 = w / 2 + 1;
  switch (t) {
    case scalon_pass_dct_forward:
    case scalon_pass_dct_inverse: {
      const fftwf_r2r_kind kind = t == scalon_pass_dct_forward ? FFTW_REDFT10 : FFTW_REDFT01;
      return fftwf_plan_many_r2r(1, &n, count, in, nullptr, 1, w, out, nullptr, 1, w, &kind,
                                 FFTW_ESTIMATE);
    }
    case scalon_pass_dft_forward:
      return fftwf_plan_many_dft_r2c(1, &n, count, in, nullptr, 1, w, cx(out), nullptr, 1, m1,
                                     FFTW_ESTIMATE);
    case scalon_pass_dft_inverse:
      return fftwf_plan_many_dft_c2r(1, &n, count, cx(in), nullptr, 1, m1, out, nullptr, 1, w,
                                     FFTW_ESTIMATE);
  }
  return nullptr;
}

// The column pass of t over `count` columns of h samples, in place on a,
// whose rows are `stride` samples (floats, or complex values) apart.
fftwf_plan plan_columns(scalon_pass_kind t, int h, int count, int stride, float *a) {
  const int n = h;
  switch (t) {
    case scalon_pass_dct_forward:
    case scalon_pass_dct_inverse: {
      const fftwf_r2r_kind kind = t == scalon_pass_dct_forward ? FFTW_REDFT10 : FFTW_REDFT01;
      return fftwf_plan_many_r2r(1, &n, count, a, nullptr, stride, 1, a, nullptr, stride, 1,
                                 &kind, FFTW_ESTIMATE);
    }
    case scalon_pass_dft_forward:
    case scalon_pass_dft_inverse:
      return fftwf_plan_many_dft(1, &n, count, cx(a), nullptr, stride, 1, cx(a), nullptr, stride,
                                 1, t == scalon_pass_dft_forward ? FFTW_FORWARD : FFTW_BACKWARD,
                                 FFTW_ESTIMATE);
  }
  return nullptr;
}

// The plane's 2-D plan, as the methods make it, from in to out.
fftwf_plan plan_2d(scalon_pass_kind t, int w, int h, float *in, float *out) {
  switch (t) {
    case scalon_pass_dct_forward:
      return fftwf_plan_r2r_2d(h, w, in, out, FFTW_REDFT10, FFTW_REDFT10, FFTW_ESTIMATE);
    case scalon_pass_dct_inverse:
      return fftwf_plan_r2r_2d(h, w, in, out, FFTW_REDFT01, FFTW_REDFT01, FFTW_ESTIMATE);
    case scalon_pass_dft_forward: return fftwf_plan_dft_r2c_2d(h, w, in, cx(out), FFTW_ESTIMATE);
    case scalon_pass_dft_inverse: return fftwf_plan_dft_c2r_2d(h, w, cx(in), out, FFTW_ESTIMATE);
  }
  return nullptr;
}

// Floats of the real plane and of its spectrum (the larger of the two for
// the DFT), checked.
bool plane_floats(scalon_pass_kind t, int w, int h, std::size_t *floats) {
  std::size_t n = 0;
  if (!scalon_plane_size(w, h, &n)) return false;
  if (is_dct(t)) {
    *floats = n;
    return true;
  }
  std::size_t spectrum = 0;
  if (!scalon_checked_mul(static_cast<std::size_t>(h), 2 * (static_cast<std::size_t>(w) / 2 + 1),
                          &spectrum))
    return false;
  *floats = spectrum > n ? spectrum : n;
  return true;
}

// The shapes of the plane's whole row pass and whole column pass, planned
// on reserved address space as the threaded transforms plan them (rows out
// of place from the 2-D plan's input to its output, columns in place on the
// array the 2-D plan runs them on); false (shapes empty) when the 2-D plan
// is not those two passes. Under the lock.
struct PlaneShapes {
  bool passes = false;
  std::string rows, columns;
};

scalon_status plane_shapes(scalon_refusal *r, scalon_pass_kind t, int w, int h,
                           PlaneShapes *shapes) {
  // The plane's floats, and room for 64 more, must fit size_t as bytes.
  std::size_t floats = 0, padded = 0, padded_bytes = 0;
  if (!plane_floats(t, w, h, &floats) || !scalon_checked_add(floats, 64, &padded) ||
      !scalon_checked_mul(padded, sizeof(float), &padded_bytes))
    return scalon_refuse(r, scalon_bad_size, function_of(t), "plane size out of range");
  Reserved a(floats * sizeof(float)), b(floats * sizeof(float));
  if (!a.get() || !b.get())
    return scalon_refuse_memory(r, function_of(t), floats * sizeof(float));
  if (!scalon_fftw::reserve_for_plan(w, h))
    return scalon_refuse_memory(r, function_of(t), scalon_fftw::plan_reserve_bytes(w, h));
  *shapes = PlaneShapes{};
  fftwf_plan two_d = plan_2d(t, w, h, a.get(), b.get());
  if (!two_d) return scalon_refuse(r, scalon_no_plan, function_of(t), "no FFTW plan for the plane");
  const int m1 = w / 2 + 1;
  fftwf_plan rows = nullptr, columns = nullptr;
  if (w >= 2 && h >= 2) {
    rows = plan_rows(t, w, h, a.get(), b.get());
    // The inverse DFT runs its column pass on its input, the others on the
    // row pass's output.
    columns = t == scalon_pass_dft_inverse ? plan_columns(t, h, m1, m1, a.get())
              : is_dct(t)                  ? plan_columns(t, h, w, w, b.get())
                                           : plan_columns(t, h, m1, m1, b.get());
  }
  if (rows && columns) {
    const std::string rows_text = scalon_passes::plan_text(rows);
    const std::string columns_text = scalon_passes::plan_text(columns);
    if (scalon_passes::is_the_two_passes(scalon_passes::plan_text(two_d), rows_text,
                                         columns_text)) {
      shapes->passes = true;
      shapes->rows = band_shape(rows_text);
      shapes->columns = band_shape(columns_text);
    }
  }
  fftwf_destroy_plan(two_d);
  if (rows) fftwf_destroy_plan(rows);
  if (columns) fftwf_destroy_plan(columns);
  return scalon_ok;
}

// The row stride of a column band of `columns` (floats for the DCT,
// complex values for the DFT): at least `columns`, congruent to the plane's
// stride modulo 8 floats.
int band_stride(scalon_pass_kind t, int w, int columns) {
  const int plane = is_dct(t) ? w : w / 2 + 1;
  const int unit = is_dct(t) ? 8 : 4;
  return columns + (((plane - columns) % unit) + unit) % unit;
}

scalon_status bad_band(scalon_refusal *r, scalon_pass_kind t) {
  return scalon_refuse(r, scalon_bad_size, function_of(t), "band size out of range");
}

scalon_status band_solved_otherwise(scalon_refusal *r, scalon_pass_kind t) {
  return scalon_refuse(r, scalon_no_plan, function_of(t),
                       "FFTW solves this band otherwise than the whole plane");
}

// Transforms of nothing (zeros) that a band's plan may carry after its
// own: FFTW's planner chooses its codelets partly from the count of
// transforms (SIMD codelets that take two at once need an even count), so
// that a band of another count than the plane's may be solved otherwise; a
// band of a few more transforms is then solved as the plane is, and the
// extra ones are dropped.
constexpr int kMaxExtra = 8;

// Under the lock: the first plan(c), c = count .. count + kMaxExtra, whose
// shape is `shape`; null when none is (nothing kept), *planned its count.
template <class Plan>
fftwf_plan matching_plan(const std::string &shape, int count, int limit, Plan plan,
                         int *planned) {
  for (int c = count; c <= count + kMaxExtra && c <= limit; ++c) {
    fftwf_plan p = plan(c);
    if (!p) continue;
    if (band_shape(scalon_passes::plan_text(p)) == shape) {
      *planned = c;
      return p;
    }
    fftwf_destroy_plan(p);
  }
  return nullptr;
}

// Plans the band's pass (plan(count)), checks its shape against the
// plane's, and executes it (run(plan)) outside the lock.
template <class Plan, class Run>
scalon_status checked_pass(scalon_refusal *r, scalon_pass_kind t, int w, int h, bool rows_pass,
                           int count, int limit, Plan plan, Run run) {
  scalon_fftw::Session session;
  fftwf_plan band = nullptr;
  {
    scalon_fftw::Lock lock;
    PlaneShapes shapes;
    if (const scalon_status s = plane_shapes(r, t, w, h, &shapes)) return s;
    if (!shapes.passes) return band_solved_otherwise(r, t);
    int planned = 0;
    band = matching_plan(rows_pass ? shapes.rows : shapes.columns, count, limit, plan, &planned);
    if (!band) return band_solved_otherwise(r, t);
  }
  run(band);
  scalon_fftw::Lock lock;
  fftwf_destroy_plan(band);
  return scalon_ok;
}

scalon_status pass_rows(scalon_refusal *r, scalon_pass_kind t, int w, int h, int rows,
                        const float *in, float *out) {
  std::size_t floats = 0;
  if (rows < 1 || rows > h || !plane_floats(t, w, rows + kMaxExtra, &floats))
    return bad_band(r, t);
  // A plane of one row or one column is a 1-D problem to FFTW, with no
  // passes to split.
  if (w < 2 || h < 2) return band_solved_otherwise(r, t);
  const std::size_t m1 = static_cast<std::size_t>(w) / 2 + 1;
  const std::size_t in_row = t == scalon_pass_dft_inverse ? 2 * m1 : static_cast<std::size_t>(w);
  const std::size_t out_row = t == scalon_pass_dft_forward ? 2 * m1 : static_cast<std::size_t>(w);
  const std::size_t all = static_cast<std::size_t>(rows) + kMaxExtra;
  // The band in FFTW's alignment, with room for the extra rows (zeros);
  // the c2r transform overwrites its input, so it always gets a copy.
  Buffer bin(in_row * all), bout(out_row * all);
  if (!bin.get() || !bout.get())
    return scalon_refuse_memory(r, function_of(t), (in_row + out_row) * all * sizeof(float));
  const std::size_t in_floats = in_row * static_cast<std::size_t>(rows);
  std::memcpy(bin.get(), in, in_floats * sizeof(float));
  std::memset(bin.get() + in_floats, 0, in_row * kMaxExtra * sizeof(float));
  const scalon_status s = checked_pass(
      r, t, w, h, true, rows, INT_MAX,
      [&](int c) { return plan_rows(t, w, c, bin.get(), bout.get()); },
      [&](fftwf_plan p) {
        if (is_dct(t))
          fftwf_execute_r2r(p, bin.get(), bout.get());
        else if (t == scalon_pass_dft_forward)
          fftwf_execute_dft_r2c(p, bin.get(), cx(bout.get()));
        else
          fftwf_execute_dft_c2r(p, cx(bin.get()), bout.get());
      });
  if (s) return s;
  std::memcpy(out, bout.get(), out_row * static_cast<std::size_t>(rows) * sizeof(float));
  return scalon_ok;
}

scalon_status pass_columns(scalon_refusal *r, scalon_pass_kind t, int w, int h, int columns,
                           const float *in, float *out) {
  std::size_t n = 0;
  const int plane_columns = is_dct(t) ? w : w / 2 + 1;
  if (!scalon_plane_size(w, h, &n) || columns < 1 || columns > plane_columns)
    return bad_band(r, t);
  if (w < 2 || h < 2) return band_solved_otherwise(r, t);
  const int stride = band_stride(t, w, columns + kMaxExtra);
  const std::size_t per = is_dct(t) ? 1 : 2;  // floats a sample
  std::size_t floats = 0;
  if (!scalon_checked_mul(static_cast<std::size_t>(h), static_cast<std::size_t>(stride) * per,
                          &floats))
    return bad_band(r, t);
  // Zeros in the extra columns.
  Buffer band(floats);
  if (!band.get()) return scalon_refuse_memory(r, function_of(t), floats * sizeof(float));
  std::memset(band.get(), 0, floats * sizeof(float));
  const std::size_t row = static_cast<std::size_t>(columns) * per;
  for (int i = 0; i < h; ++i)
    std::memcpy(band.get() + static_cast<std::size_t>(i) * stride * per, in + i * row,
                row * sizeof(float));
  const scalon_status s = checked_pass(
      r, t, w, h, false, columns, stride,
      [&](int c) { return plan_columns(t, h, c, stride, band.get()); },
      [&](fftwf_plan p) {
        if (is_dct(t))
          fftwf_execute_r2r(p, band.get(), band.get());
        else
          fftwf_execute_dft(p, cx(band.get()), cx(band.get()));
      });
  if (s) return s;
  for (int i = 0; i < h; ++i)
    std::memcpy(out + i * row, band.get() + static_cast<std::size_t>(i) * stride * per,
                row * sizeof(float));
  return scalon_ok;
}

scalon_status weight_columns(scalon_refusal *r, bool dct, const float *in, float *out, int w,
                             int h, float sigma, int first, int columns) {
  const char *function = dct ? "scalon_dct" : "scalon_dft";
  std::size_t n = 0;
  if (const scalon_status s = scalon_transform_arguments(function, w, h, sigma, &n, r)) return s;
  const int plane_columns = dct ? w : w / 2 + 1;
  if (first < 0 || columns < 1 || columns > plane_columns - first)
    return scalon_refuse(r, scalon_bad_size, function, "band size out of range");
  const double minus_c = -static_cast<double>(dct ? scalon_dct_c(sigma) : scalon_dft_c(sigma));
  const float d = static_cast<float>(dct ? 4 * n : n);
  const std::size_t row = static_cast<std::size_t>(columns) * (dct ? 1 : 2);
  // The same operations, sample by sample, as scalon_dct_weight_rows and
  // scalon_dft_weight_rows on the whole plane.
  for (int i = 0; i < h; ++i) {
    const int fi = dct ? i : scalon_dft_frequency(i, h);
    const float fy = static_cast<float>(fi) / static_cast<float>(h);
    const double fy2 = static_cast<double>(fy) * fy;
    const float *a = in + static_cast<std::size_t>(i) * row;
    float *o = out + static_cast<std::size_t>(i) * row;
    for (int c = 0; c < columns; ++c) {
      const int j = first + c;
      const float fx = static_cast<float>(dct ? j : scalon_dft_frequency(j, w)) /
                       static_cast<float>(w);
      const double weight = scalon_gaussian_transfer(minus_c, static_cast<double>(fx) * fx + fy2);
      if (dct) {
        const float normalised = a[c] / d;
        o[c] = static_cast<float>(static_cast<double>(normalised) * weight);
      } else {
        const float wf = static_cast<float>(weight);
        o[2 * c] = wf * (a[2 * c] / d);
        o[2 * c + 1] = wf * (a[2 * c + 1] / d);
      }
    }
  }
  return scalon_ok;
}

bool known(scalon_pass_kind t) {
  return t == scalon_pass_dct_forward || t == scalon_pass_dct_inverse ||
         t == scalon_pass_dft_forward || t == scalon_pass_dft_inverse;
}

scalon_status unknown(scalon_refusal *r) {
  return scalon_refuse(r, scalon_bad_size, "scalon_passes", "unknown transform");
}

}  // namespace

int scalon_passes_split(scalon_pass_kind t, int w, int h, int band, int *split,
                        const scalon_options *opt) {
  scalon_refusal r;
  if (!known(t)) return scalon_report(unknown(&r), r, opt);
  std::size_t n = 0;
  if (!scalon_plane_size(w, h, &n))
    return scalon_report(scalon_refuse(&r, scalon_bad_size, function_of(t),
                                       "plane size out of range"),
                         r, opt);
  if (band < kBandUnit || band % kBandUnit != 0) return scalon_report(bad_band(&r, t), r, opt);
  if (w < 2 || h < 2) {
    // A 1-D problem to FFTW: no passes to split.
    *split = 0;
    return scalon_report(scalon_ok, r, opt);
  }
  const int m1 = w / 2 + 1;
  const int plane_columns = is_dct(t) ? w : m1;
  // The band sizes the passes meet: full bands and the shorter last one.
  const int row_sizes[2] = {band < h ? band : h, h % band};
  const int column_sizes[2] = {band < plane_columns ? band : plane_columns, plane_columns % band};
  scalon_fftw::Session session;
  scalon_status s = scalon_ok;
  bool ok = true;
  {
    scalon_fftw::Lock lock;
    PlaneShapes shapes;
    s = plane_shapes(&r, t, w, h, &shapes);
    ok = s == scalon_ok && shapes.passes;
    for (int k = 0; ok && k < 2; ++k) {
      if (row_sizes[k] > 0) {
        const int rows = row_sizes[k];
        const std::size_t all = static_cast<std::size_t>(rows) + kMaxExtra;
        const std::size_t in_f =
            t == scalon_pass_dft_inverse ? 2 * static_cast<std::size_t>(m1) * all
                                         : static_cast<std::size_t>(w) * all;
        const std::size_t out_f =
            t == scalon_pass_dft_forward ? 2 * static_cast<std::size_t>(m1) * all
                                         : static_cast<std::size_t>(w) * all;
        Reserved a(in_f * sizeof(float)), b(out_f * sizeof(float));
        int planned = 0;
        fftwf_plan p = a.get() && b.get()
                           ? matching_plan(shapes.rows, rows, INT_MAX,
                                           [&](int c) { return plan_rows(t, w, c, a.get(), b.get()); },
                                           &planned)
                           : nullptr;
        ok = p != nullptr;
        if (p) fftwf_destroy_plan(p);
      }
      if (ok && column_sizes[k] > 0) {
        const int columns = column_sizes[k];
        const int stride = band_stride(t, w, columns + kMaxExtra);
        Reserved a(static_cast<std::size_t>(h) * stride * (is_dct(t) ? 1 : 2) * sizeof(float));
        int planned = 0;
        fftwf_plan p =
            a.get() ? matching_plan(shapes.columns, columns, stride,
                                    [&](int c) { return plan_columns(t, h, c, stride, a.get()); },
                                    &planned)
                    : nullptr;
        ok = p != nullptr;
        if (p) fftwf_destroy_plan(p);
      }
    }
  }
  if (s == scalon_ok) *split = ok ? 1 : 0;
  return scalon_report(s, r, opt);
}

int scalon_pass_rows(scalon_pass_kind t, int w, int h, int rows, const float *in, float *out,
                     const scalon_options *opt) {
  scalon_refusal r;
  return scalon_report(known(t) ? pass_rows(&r, t, w, h, rows, in, out) : unknown(&r), r, opt);
}

int scalon_pass_columns(scalon_pass_kind t, int w, int h, int columns, const float *in,
                        float *out, const scalon_options *opt) {
  scalon_refusal r;
  return scalon_report(known(t) ? pass_columns(&r, t, w, h, columns, in, out) : unknown(&r), r,
                       opt);
}

int scalon_dct_weight_columns(const float *coef, float *weighted, int w, int h, float sigma,
                              int first_column, int columns, const scalon_options *opt) {
  scalon_refusal r;
  return scalon_report(
      weight_columns(&r, true, coef, weighted, w, h, sigma, first_column, columns), r, opt);
}

int scalon_dft_weight_columns(const float *spectrum, float *filtered, int w, int h, float sigma,
                              int first_column, int columns, const scalon_options *opt) {
  scalon_refusal r;
  return scalon_report(
      weight_columns(&r, false, spectrum, filtered, w, h, sigma, first_column, columns), r, opt);
}

int scalon_lindeberg_run_steps(const float *in, float *out, int w, int h, int steps, float dt,
                               float gamma, const scalon_options *opt) {
  scalon_refusal r;
  scalon_status s = scalon_ok;
  if (opt && opt->threads < 0) {
    s = scalon_refuse(&r, scalon_bad_size, "scalon_lindeberg", "thread count is negative");
  } else {
    const scalon_call_scope call(opt);
    const int threads = call.threads();
    s = scalon_cpu_has_avx2()
            ? scalon_lindeberg_fast_steps<scalon_avx2_kernels>(in, out, w, h, steps, dt, gamma,
                                                               &r, threads)
            : scalon_lindeberg_fast_steps<scalon_portable_kernels>(in, out, w, h, steps, dt,
                                                                   gamma, &r, threads);
  }
  return scalon_report(s, r, opt);
}
