// scalon._scalon: the compiled half of the Python package. Thin calls into
// the library on arrays that the Python half has already brought into the
// library's layout (float32, C-contiguous, aligned to 4 bytes); the checks
// here only guard against a caller who bypasses it.
//
// Every call releases the GIL and reports refusals through the library's
// scalon_error, so nothing reaches standard error: the smoothing calls
// through their options, the file calls through the readers and writers
// with an error record of lib_io_scalon and io_png, which take libpng's
// texts into the record. File calls run at the same time in several
// threads.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <exception>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <scalon/io_png.h>
#include <scalon/lib_io_scalon.h>
#include <scalon/lib_scalon.h>

#include "file_errors.h"

namespace py = pybind11;
using scalon_python::raise_file_error;

namespace {

enum Method {
  kDct = SCALON_METHOD_DCT,
  kDft = SCALON_METHOD_DFT,
  kSampledKernel = SCALON_METHOD_SAMPLED_KERNEL,
  kLindeberg = SCALON_METHOD_LINDEBERG
};

[[noreturn]] void raise(PyObject *type, const std::string &text) {
  PyErr_SetString(type, text.c_str());
  throw py::error_already_set();
}

// The exception of a refused call, with the library's text and its status
// (exc.status): the package words the caller's message from the status and
// the parameters it passed.
[[noreturn]] void raise_refusal(const scalon_error &e) {
  PyObject *type = PyExc_RuntimeError;
  switch (e.status) {
    case scalon_bad_sigma:
    case scalon_bad_gamma:
    case scalon_bad_size: type = PyExc_ValueError; break;
    case scalon_no_memory: type = PyExc_MemoryError; break;
    default: break;
  }
  py::object exc = py::reinterpret_borrow<py::object>(type)(py::str(e.text));
  exc.attr("status") = static_cast<int>(e.status);
  PyErr_SetObject(type, exc.ptr());
  throw py::error_already_set();
}

// Progress and interruption of a long call. The library calls the hook
// between stretches of its work (Lindeberg sweeps, transform batches, and
// the semigroup flow between its smoothings), on the thread that made the
// call, with the GIL released: the hook takes the GIL, lets Python run its
// signal handlers (a SIGINT raises KeyboardInterrupt there) and calls the
// caller's progress object. An exception from either stops the call; it
// stays pending and is raised when the call returns. Signals are only
// checked on the main thread, where Python runs their handlers, and at most
// every 20 ms when there is no progress object to call anyway.
//
// Units: those the library reports. A stack's planes each report the same
// total, so a stack counts planes * that total; a flow of calls of other
// totals (the semigroup) sets `total` and moves `offset` itself. An object
// with update(n) (a tqdm bar) whose total is None is given the total at the
// first report.
struct Progress {
  py::object target;       // None, a callable(done, total) or an object with update(n)
  bool interruptible = false;
  bool stopped = false;    // an exception is pending
  long long offset = 0;    // units done by the earlier calls of a flow with `total`
  long long total = 0;     // units of the whole flow (0: planes * those of the call)
  long long planes = 1;    // planes of a stack, smoothed one call each
  long long plane = 0;     // the plane being smoothed
  long long last = 0;      // units reported so far
  bool bar_checked = false;
  bool inner_units = true; // the library's reports within a call are units of the flow
  std::chrono::steady_clock::time_point checked{};

  bool active() const { return interruptible || !target.is_none(); }

  // Called with the GIL released.
  // from_library: a report from within a call, which only checks signals
  // where the flow counts in other units.
  bool report(long long done_in_call, long long call_total, bool from_library) {
    long long done = 0, all = 0;
    if (total > 0) {
      done = offset + done_in_call;
      all = total;
    } else {
      done = plane * call_total + done_in_call;
      all = planes * call_total;
    }
    const bool quiet = target.is_none() || (from_library && !inner_units);
    if (quiet) {
      const auto now = std::chrono::steady_clock::now();
      if (now - checked < std::chrono::milliseconds(20)) return true;
      checked = now;
    }
    py::gil_scoped_acquire gil;
    if (interruptible && PyErr_CheckSignals() != 0) {
      stopped = true;
      return false;
    }
    // The transforms and the sampled kernel report 0 of 1 while they run:
    // a count that has not moved is not passed on.
    if (quiet || done == last) return true;
    try {
      if (py::hasattr(target, "update")) {
        if (!bar_checked) {
          bar_checked = true;
          if (py::hasattr(target, "total") && target.attr("total").is_none()) {
            target.attr("total") = all;
            if (py::hasattr(target, "refresh")) target.attr("refresh")();
          }
        }
        target.attr("update")(done - last);
      } else {
        target(done, all);
      }
      last = done;
    } catch (py::error_already_set &e) {
      e.restore();
      stopped = true;
      return false;
    }
    return true;
  }

  static int hook(void *ctx, long long done, long long total) {
    return static_cast<Progress *>(ctx)->report(done, total, true) ? 1 : 0;
  }
};

// The Lindeberg step count for sigma and gamma; false (nothing stored) when
// the method would refuse them.
bool lindeberg_steps_or_zero(float sigma, float gamma, int *steps) {
  float dt = 0.0f;
  scalon_error why;
  const scalon_options quiet = {0, &why, nullptr, nullptr};
  return scalon_lindeberg_steps_with(sigma, gamma, steps, &dt, &quiet) == 0;
}

// Raises the pending exception of a stopped flow, else the refusal.
[[noreturn]] void raise_stopped_or(const Progress &p, const scalon_error &e) {
  if (p.stopped && PyErr_Occurred()) throw py::error_already_set();
  raise_refusal(e);
}

// One plane of the method, through the call with options.
int smooth_plane(int method, const float *in, float *out, int w, int h, float sigma, int k,
                 float gamma, const scalon_options *opt) {
  return scalon_smooth_with(static_cast<scalon_method>(method), in, out, w, h, sigma, k, gamma,
                            opt);
}

// Checked while the GIL is held, before any plane is smoothed.
void check_method(int method) {
  if (method < kDct || method > kLindeberg) raise(PyExc_ValueError, "unknown method");
}

// A float32 array as the Python half prepares it: in the library's layout
// (C-contiguous, aligned to 4 bytes), or, for smooth(), any aligned view,
// such as the planes of one channel of a colour image.
struct PlaneStack {
  const float *data = nullptr;
  std::size_t planes = 1;
  int w = 0, h = 0;
  bool contiguous = true;
  // Bytes between rows, between columns, and along each leading axis.
  py::ssize_t row_stride = 0, column_stride = 0;
  std::vector<py::ssize_t> lead_shape, lead_strides;

  // The first sample of plane p (the leading axes in C order).
  const char *plane(std::size_t p) const {
    const char *at = reinterpret_cast<const char *>(data);
    for (std::size_t d = lead_shape.size(); d-- > 0;) {
      const std::size_t n = static_cast<std::size_t>(lead_shape[d]);
      at += static_cast<py::ssize_t>(p % n) * lead_strides[d];
      p /= n;
    }
    return at;
  }
};

PlaneStack stack_of(const py::array &a, bool writable, bool any_layout = false) {
  if (a.dtype().kind() != 'f' || a.itemsize() != 4)
    raise(PyExc_TypeError, "expected a float32 array");
  if (a.ndim() < 2) raise(PyExc_ValueError, "expected an array of shape (..., rows, columns)");
  const int flags = py::detail::array_proxy(a.ptr())->flags;
  const bool contiguous = (flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0;
  if (!(flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) || (!contiguous && !any_layout))
    raise(PyExc_ValueError, "expected a C-contiguous, aligned float32 array");
  if (writable && !(flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_))
    raise(PyExc_ValueError, "output array is read-only");
  PlaneStack s;
  const py::ssize_t rows = a.shape(a.ndim() - 2), cols = a.shape(a.ndim() - 1);
  if (rows > INT_MAX || cols > INT_MAX)
    raise(PyExc_ValueError, "rows and columns must each fit an int");
  s.h = static_cast<int>(rows);
  s.w = static_cast<int>(cols);
  for (py::ssize_t d = 0; d + 2 < a.ndim(); ++d) {
    s.planes *= static_cast<std::size_t>(a.shape(d));
    s.lead_shape.push_back(a.shape(d));
    s.lead_strides.push_back(a.strides(d));
  }
  s.row_stride = a.strides(a.ndim() - 2);
  s.column_stride = a.strides(a.ndim() - 1);
  s.contiguous = contiguous;
  s.data = static_cast<const float *>(a.data());
  return s;
}

// Whether plane p of a stack is itself one C-contiguous plane, so that the
// library reads or writes it in place.
bool plane_in_place(const PlaneStack &s, std::size_t p) {
  if (s.contiguous) return true;
  return (s.h == 1 || s.row_stride == static_cast<py::ssize_t>(s.w) * 4) &&
         (s.w == 1 || s.column_stride == 4) &&
         reinterpret_cast<std::uintptr_t>(s.plane(p)) % alignof(float) == 0;
}

// The planes of a stack that share their rows: `count` planes, the first
// at `first`, each `step` planes after the one before (one channel of each
// along the channel axis of interleaved colour). Each side of a call copies
// a group in one pass over its rows (each source line read once, all the
// channels it holds taken together) into a block of count planes, or reads
// or writes its planes in place.
struct PlaneGroup {
  std::size_t first = 0, count = 1, step = 1;
};

// The leading axis along which planes share rows on some side that is not
// in place: the axis of the smallest stride under that side's column
// stride, so that a row of one plane holds the samples of the others. -1
// when there is none (each plane is copied on its own).
int group_axis(const PlaneStack &s) {
  const py::ssize_t columns = s.column_stride < 0 ? -s.column_stride : s.column_stride;
  int best = -1;
  py::ssize_t best_stride = 0;
  for (std::size_t d = 0; d < s.lead_shape.size(); ++d) {
    if (s.lead_shape[d] < 2) continue;
    const py::ssize_t st = s.lead_strides[d] < 0 ? -s.lead_strides[d] : s.lead_strides[d];
    if (st == 0 || (s.w > 1 && st * s.lead_shape[d] > columns)) continue;
    if (best < 0 || st < best_stride) {
      best = static_cast<int>(d);
      best_stride = st;
    }
  }
  return best;
}

// A contiguous block of the planes of a group and the strided planes of a
// stack it comes from or goes to. Rows [y0, y1) of every plane, in one pass.
struct GroupCopy {
  const PlaneStack *s = nullptr;
  std::vector<char *> at;  // the first sample of each plane of the group
  float *block = nullptr;  // count planes of w * h samples
  std::size_t plane_size = 0;
  bool interleaved = false;  // channels innermost: planes 4 bytes apart, columns count * 4

  void prepare(const PlaneStack &stack, const PlaneGroup &g, float *to) {
    s = &stack;
    block = to;
    plane_size = static_cast<std::size_t>(stack.w) * static_cast<std::size_t>(stack.h);
    at.resize(g.count);
    for (std::size_t c = 0; c < g.count; ++c)
      at[c] = const_cast<char *>(stack.plane(g.first + c * g.step));
    interleaved = stack.column_stride == static_cast<py::ssize_t>(g.count * 4);
    for (std::size_t c = 1; c < g.count && interleaved; ++c)
      interleaved = at[c] == at[0] + 4 * c;
    interleaved = interleaved && reinterpret_cast<std::uintptr_t>(at[0]) % alignof(float) == 0;
  }

  template <std::size_t C, bool In>
  void interleaved_rows(int y0, int y1, std::size_t count) const {
    const std::size_t n = C ? C : count;
    const std::size_t w = static_cast<std::size_t>(s->w);
    for (int y = y0; y < y1; ++y) {
      float *row = reinterpret_cast<float *>(at[0] + y * s->row_stride);
      float *plane = block + static_cast<std::size_t>(y) * w;
      for (std::size_t x = 0; x < w; ++x)
        for (std::size_t c = 0; c < n; ++c) {
          if (In)
            plane[c * plane_size + x] = row[x * n + c];
          else
            row[x * n + c] = plane[c * plane_size + x];
        }
    }
  }

  template <bool In>
  void rows(int y0, int y1) const {
    const std::size_t count = at.size();
    if (interleaved) {
      if (count == 3) return interleaved_rows<3, In>(y0, y1, count);
      if (count == 4) return interleaved_rows<4, In>(y0, y1, count);
      if (count == 1) return interleaved_rows<1, In>(y0, y1, count);
      return interleaved_rows<0, In>(y0, y1, count);
    }
    // Any other layout: reversed, channels between rows and columns, other
    // column strides. A row of every plane after the other.
    const std::size_t w = static_cast<std::size_t>(s->w);
    for (int y = y0; y < y1; ++y) {
      for (std::size_t c = 0; c < count; ++c) {
        char *row = at[c] + y * s->row_stride;
        float *plane = block + c * plane_size + static_cast<std::size_t>(y) * w;
        if (s->column_stride == 4) {
          if (In)
            std::memcpy(plane, row, w * sizeof(float));
          else
            std::memcpy(row, plane, w * sizeof(float));
          continue;
        }
        for (std::size_t x = 0; x < w; ++x) {
          char *sample = row + static_cast<py::ssize_t>(x) * s->column_stride;
          if (In)
            std::memcpy(plane + x, sample, sizeof(float));
          else
            std::memcpy(sample, plane + x, sizeof(float));
        }
      }
    }
  }
};

// A block of samples for the copies of a group, left unset. Large blocks
// are aligned to 2 MiB and asked of the kernel as huge pages, where it
// offers them: a fresh block of three 4096 x 4096 planes otherwise costs
// some 50,000 page faults, more than the copy itself.
class Block {
 public:
  Block() = default;
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  ~Block() { std::free(data_); }
  float *get() const { return data_; }
  // Throws std::bad_alloc when the block cannot be had.
  void reset(std::size_t samples) {
    std::free(data_);
    data_ = nullptr;
    constexpr std::size_t huge = std::size_t{2} << 20;
    if (samples > SIZE_MAX / sizeof(float) - huge) throw std::bad_alloc();
    std::size_t bytes = samples * sizeof(float);
    void *p = nullptr;
    if (bytes >= huge) {
      bytes = (bytes + huge - 1) / huge * huge;
      p = std::aligned_alloc(huge, bytes);
#ifdef MADV_HUGEPAGE
      if (p) madvise(p, bytes, MADV_HUGEPAGE);
#endif
    } else {
      p = std::malloc(bytes ? bytes : 1);
    }
    if (!p) throw std::bad_alloc();
    data_ = static_cast<float *>(p);
  }

 private:
  float *data_ = nullptr;
};

// Copies spread over `threads` threads by rows (the calling thread takes the
// first share; a thread that cannot be started leaves its share to it).
// Blocks under a million samples stay on the calling thread.
template <bool In>
void copy_group(const GroupCopy &g, int threads) {
  const int h = g.s->h;
  const std::size_t samples = g.plane_size * g.at.size();
  int parts = threads < 1 ? 1 : threads;
  if (samples < (std::size_t{1} << 20)) parts = 1;
  if (parts > h) parts = h;
  if (parts <= 1) return g.template rows<In>(0, h);
  std::vector<std::thread> workers;
  try {
    workers.reserve(static_cast<std::size_t>(parts - 1));
  } catch (const std::exception &) {
    return g.template rows<In>(0, h);
  }
  auto bound = [&](int i) {
    return static_cast<int>(static_cast<long long>(h) * i / parts);
  };
  int started = 1;
  for (; started < parts; ++started) {
    const int y0 = bound(started), y1 = bound(started + 1);
    try {
      workers.emplace_back([&g, y0, y1] { g.template rows<In>(y0, y1); });
    } catch (const std::exception &) {
      break;
    }
  }
  g.template rows<In>(0, bound(1));
  if (started < parts) g.template rows<In>(bound(started), h);
  for (std::thread &t : workers) t.join();
}

// Smooths each plane of image into the same plane of out (same shape). The
// planes may lie anywhere in either array (one channel of interleaved
// colour: a stride of 3 or 4 samples): planes that are not one contiguous
// block are copied, the channels that share rows together, into a block
// before the calls and their results copied out after, so every plane is
// smoothed by the same call as the plane alone.
void smooth(int method, const py::array &image, py::array &out, double sigma, int k,
            double gamma, int threads, py::object progress, bool interruptible) {
  check_method(method);
  const PlaneStack in = stack_of(image, false, true);
  const PlaneStack to = stack_of(out, true, true);
  if (image.ndim() != out.ndim() ||
      !std::equal(image.shape(), image.shape() + image.ndim(), out.shape()))
    raise(PyExc_ValueError, "out must have the shape of the image");
  const std::size_t n = static_cast<std::size_t>(in.w) * static_cast<std::size_t>(in.h);
  scalon_error error{};
  Progress watch;
  watch.target = std::move(progress);
  watch.interruptible = interruptible;
  const scalon_options opt{threads, &error, watch.active() ? &Progress::hook : nullptr, &watch};
  watch.planes = static_cast<long long>(in.planes);
  bool in_placed = true, out_placed = true;
  for (std::size_t p = 0; p < in.planes; ++p) {
    in_placed = in_placed && plane_in_place(in, p);
    out_placed = out_placed && plane_in_place(to, p);
  }
  // The axis that groups planes: that of the input where it is copied,
  // else that of the output.
  int axis = in_placed ? -1 : group_axis(in);
  if (axis < 0 && !out_placed) axis = group_axis(to);
  const std::size_t count = axis < 0 ? 1 : static_cast<std::size_t>(in.lead_shape[axis]);
  std::size_t step = 1;
  for (std::size_t d = static_cast<std::size_t>(axis + 1); axis >= 0 && d < in.lead_shape.size(); ++d)
    step *= static_cast<std::size_t>(in.lead_shape[d]);
  int result = 0;
  {
    py::gil_scoped_release unlocked;
    // The copies take the call's threads (held to the library's most), by
    // default the count one call would take; small blocks stay on this one.
    int copiers = 1;
    if (n * count >= (std::size_t{1} << 20) && (!in_placed || !out_placed))
      copiers = scalon_thread_budget(threads);
    // One block of count planes for each side that is copied.
    Block in_block, out_block;
    if (!in_placed) in_block.reset(n * count);
    if (!out_placed) out_block.reset(n * count);
    GroupCopy gather, scatter;
    long long done = 0;
    const std::size_t groups = in.planes / count;
    for (std::size_t gi = 0; gi < groups && result == 0; ++gi) {
      PlaneGroup g;
      g.count = count;
      g.step = step;
      g.first = (gi / step) * step * count + gi % step;
      if (!in_placed) {
        gather.prepare(in, g, in_block.get());
        copy_group<true>(gather, copiers);
      }
      std::size_t c = 0;
      for (; c < count && result == 0; ++c) {
        const std::size_t p = g.first + c * step;
        watch.plane = done++;
        const float *src = in_placed ? reinterpret_cast<const float *>(in.plane(p))
                                     : in_block.get() + c * n;
        float *dst = out_placed ? reinterpret_cast<float *>(const_cast<char *>(to.plane(p)))
                                : out_block.get() + c * n;
        result = smooth_plane(method, src, dst, in.w, in.h, static_cast<float>(sigma), k,
                              static_cast<float>(gamma), &opt);
      }
      if (!out_placed) {
        // The planes smoothed before a refusal are written out as well.
        g.count = result == 0 ? count : c - 1;
        if (g.count > 0) {
          scatter.prepare(to, g, out_block.get());
          copy_group<false>(scatter, copiers);
        }
      }
    }
  }
  if (result) raise_stopped_or(watch, error);
}

// Wall-clock milliseconds of each of `repeats` library calls on the first
// plane, timed here around the call alone: the benchmark of the binding's
// overhead compares them with the same call made from Python.
std::vector<double> time_library(int method, const py::array &image, py::array &out,
                                 double sigma, int k, double gamma, int threads, int repeats) {
  check_method(method);
  const PlaneStack in = stack_of(image, false);
  stack_of(out, true);
  if (image.size() != out.size()) raise(PyExc_ValueError, "out must have the shape of the image");
  float *dst = static_cast<float *>(out.mutable_data());
  std::vector<double> ms;
  scalon_error error{};
  const scalon_options opt{threads, &error};
  int result = 0;
  {
    py::gil_scoped_release unlocked;
    for (int i = 0; i < repeats && result == 0; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      result = smooth_plane(method, in.data, dst, in.w, in.h, static_cast<float>(sigma), k,
                            static_cast<float>(gamma), &opt);
      const auto t1 = std::chrono::steady_clock::now();
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }
  if (result) raise_refusal(error);
  return ms;
}

// The Lindeberg step count and time step, once the parameters are known to
// be accepted.
py::tuple lindeberg_steps(double sigma, double gamma) {
  int n = 0;
  float dt = 0.0f;
  scalon_error why;
  const scalon_options quiet = {0, &why};
  if (scalon_lindeberg_steps_with(static_cast<float>(sigma), static_cast<float>(gamma), &n, &dt,
                                  &quiet))
    raise(PyExc_ValueError, "step count out of range");
  return py::make_tuple(n, dt);
}

int sampled_kernel_radius(double sigma, int k) {
  int r = 0;
  scalon_error why;
  const scalon_options quiet = {0, &why};
  if (scalon_sampled_kernel_radius_with(static_cast<float>(sigma), k, &r, &quiet))
    raise(PyExc_ValueError, "kernel radius sigma*k too large");
  return r;
}

// ---------------------------------------------------------------------------
// Files.

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

py::array_t<float> read_gray(const std::string &name) {
  int w = 0, h = 0;
  std::unique_ptr<float, FreeDeleter> plane;
  scalon_error error{};
  int err = 0;
  {
    py::gil_scoped_release unlocked;
    plane.reset(read_image_to_gray_with(name.c_str(), &w, &h, &error));
    err = errno;
  }
  if (!plane) raise_file_error(error, err);
  py::array_t<float> a({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w)});
  std::memcpy(a.mutable_data(), plane.get(), static_cast<std::size_t>(w) * h * sizeof(float));
  return a;
}

py::array_t<std::uint8_t> read_levels(const std::string &name) {
  std::size_t nx = 0, ny = 0, nc = 0;
  std::unique_ptr<unsigned char, FreeDeleter> data;
  scalon_error error{};
  int err = 0;
  {
    py::gil_scoped_release unlocked;
    data.reset(io_png_read_u8_with(name.c_str(), &nx, &ny, &nc, &error));
    err = errno;
  }
  if (!data) raise_file_error(error, err);
  py::array_t<std::uint8_t> a({static_cast<py::ssize_t>(ny), static_cast<py::ssize_t>(nx),
                               static_cast<py::ssize_t>(nc)});
  std::uint8_t *dst = a.mutable_data();
  const unsigned char *src = data.get();
  const std::size_t plane = nx * ny;
  for (std::size_t i = 0; i < plane; ++i)
    for (std::size_t c = 0; c < nc; ++c) dst[i * nc + c] = src[c * plane + i];
  return a;
}

void write_gray(const std::string &name, const py::array &plane, bool rescale) {
  const PlaneStack s = stack_of(plane, false);
  if (plane.ndim() != 2) raise(PyExc_ValueError, "expected an array of shape (rows, columns)");
  scalon_error error{};
  int result = 0, err = 0;
  {
    py::gil_scoped_release unlocked;
    result = rescale ? printImage_LinearConversion_with(s.data, s.w, s.h, name.c_str(), &error)
                     : printImage_with(s.data, s.w, s.h, name.c_str(), &error);
    err = errno;
  }
  if (result) raise_file_error(error, err);
}

void rescale(const py::array &src, py::array &dst) {
  const PlaneStack s = stack_of(src, false);
  stack_of(dst, true);
  if (src.size() != dst.size()) raise(PyExc_ValueError, "out must have the shape of the plane");
  if (src.size() > INT_MAX) raise(PyExc_ValueError, "too many samples for linear_conversion");
  float *d = static_cast<float *>(dst.mutable_data());
  const int n = static_cast<int>(src.size());
  py::gil_scoped_release unlocked;
  linear_conversion(s.data, d, n);
}

// ---------------------------------------------------------------------------
// The semigroup demonstration on a plane, step by step as the programs run
// it.

py::tuple semigroup(int method, const py::array &image, double sigma_in, int n_iter, int k,
                    double gamma_in, int threads, py::object progress, bool interruptible) {
  check_method(method);
  const PlaneStack in = stack_of(image, false);
  if (image.ndim() != 2) raise(PyExc_ValueError, "expected an array of shape (rows, columns)");
  if (n_iter < 1) raise(PyExc_ValueError, "N must be a whole number of at least 1");
  const std::size_t n = static_cast<std::size_t>(in.w) * static_cast<std::size_t>(in.h);
  if (n > INT_MAX) raise(PyExc_ValueError, "too many samples for the RMSE of a demonstration");
  const std::vector<py::ssize_t> shape{in.h, in.w};
  py::array_t<float> direct(shape), iterated(shape), difference(shape);
  std::vector<float> iteration;
  const float sigma = static_cast<float>(sigma_in), gamma = static_cast<float>(gamma_in);
  scalon_error error{};
  float rms = 0.0f;
  int result = 0;
  // The units: the Lindeberg steps of every smoothing, or one a smoothing
  // for the other methods.
  Progress watch;
  watch.target = std::move(progress);
  watch.interruptible = interruptible;
  const scalon_options opt{threads, &error, watch.active() ? &Progress::hook : nullptr, &watch};
  const float direct_sigma = static_cast<float>(
      static_cast<double>(sigma) * std::sqrt(static_cast<double>(static_cast<float>(n_iter))));
  long long direct_units = 1, iter_units = 1;
  // The Lindeberg flow counts steps, the others smoothings.
  watch.inner_units = method == kLindeberg;
  if (method == kLindeberg) {
    int a = 0, b = 0;
    if (lindeberg_steps_or_zero(direct_sigma, gamma, &a) &&
        lindeberg_steps_or_zero(sigma, gamma, &b)) {
      direct_units = a > 0 ? a : 0;
      iter_units = b > 0 ? b : 0;
    }
  }
  watch.total = direct_units + iter_units * n_iter;
  {
    py::gil_scoped_release unlocked;
    float *dir = direct.mutable_data(), *it = iterated.mutable_data(),
          *diff = difference.mutable_data();
    result = smooth_plane(method, in.data, dir, in.w, in.h, direct_sigma, k, gamma, &opt);
    // After each smoothing, the flow so far (the library has reported the
    // steps within it).
    auto between = [&](long long done) {
      watch.offset = 0;
      if (watch.active() && !watch.report(done, watch.total, false)) result = -1;
      watch.offset = done;
    };
    if (result == 0) between(direct_units);
    if (result == 0) {
      iteration.assign(in.data, in.data + n);
      for (int t = 0; t < n_iter && result == 0; ++t) {
        result = smooth_plane(method, iteration.data(), it, in.w, in.h, sigma, k, gamma, &opt);
        std::memcpy(iteration.data(), it, n * sizeof(float));
        if (result == 0) between(direct_units + iter_units * (t + 1));
      }
    }
    if (result == 0) {
      for (std::size_t i = 0; i < n; ++i) diff[i] = dir[i] - it[i];
      linear_conversion(diff, diff, static_cast<int>(n));
      rms = scalon_rmse(dir, it, n);
    }
  }
  if (result) raise_stopped_or(watch, error);
  return py::make_tuple(direct, iterated, difference, rms);
}

}  // namespace

// The passes over bands for scalon.dask (passes_binding.cpp).
void scalon_add_passes(py::module_ &m);
// Image files of every kind for scalon.read and scalon.write (image_files.cpp).
void scalon_add_image_files(py::module_ &m);

PYBIND11_MODULE(_scalon, m) {
  m.doc() = "The compiled calls of scalon; use the functions of the scalon package.";
  m.attr("__version__") = SCALON_VERSION;
  m.attr("DCT") = static_cast<int>(kDct);
  m.attr("DFT") = static_cast<int>(kDft);
  m.attr("SAMPLED_KERNEL") = static_cast<int>(kSampledKernel);
  m.attr("LINDEBERG") = static_cast<int>(kLindeberg);
  // The statuses of refusals (exc.status).
  m.attr("BAD_SIGMA") = static_cast<int>(scalon_bad_sigma);
  m.attr("BAD_GAMMA") = static_cast<int>(scalon_bad_gamma);
  m.attr("BAD_SIZE") = static_cast<int>(scalon_bad_size);
  m.attr("NO_MEMORY") = static_cast<int>(scalon_no_memory);
  m.attr("NO_PLAN") = static_cast<int>(scalon_no_plan);
  m.attr("CANCELLED") = static_cast<int>(scalon_cancelled);
  m.def("smooth", &smooth, py::arg("method"), py::arg("image"), py::arg("out"),
        py::arg("sigma"), py::arg("k"), py::arg("gamma"), py::arg("threads"),
        py::arg("progress") = py::none(), py::arg("interruptible") = false,
        "Smooths each plane of a float32 C-contiguous stack into out (same shape).");
  m.def("semigroup", &semigroup, py::arg("method"), py::arg("image"), py::arg("sigma"),
        py::arg("n"), py::arg("k"), py::arg("gamma"), py::arg("threads"),
        py::arg("progress") = py::none(), py::arg("interruptible") = false,
        "(direct, iterated, rescaled difference, rmse) of the demonstration flow.");
  m.def("time_library", &time_library, py::arg("method"), py::arg("image"), py::arg("out"),
        py::arg("sigma"), py::arg("k"), py::arg("gamma"), py::arg("threads"),
        py::arg("repeats"), "Milliseconds of each library call on the first plane (benchmark).");
  m.def("sampled_kernel_radius", &sampled_kernel_radius, py::arg("sigma"), py::arg("k"));
  m.def("lindeberg_steps", &lindeberg_steps, py::arg("sigma"), py::arg("gamma"));
  m.def("read_gray", &read_gray, py::arg("name"));
  m.def("read_levels", &read_levels, py::arg("name"));
  m.def("write_gray", &write_gray, py::arg("name"), py::arg("plane"), py::arg("rescale"));
  m.def("linear_conversion", &rescale, py::arg("src"), py::arg("dst"));
  scalon_add_passes(m);
  scalon_add_image_files(m);
}
