// scalon._scalon, the passes over bands (scalon/passes.h) for scalon.dask:
// a band in, a new band out, the GIL released while the library runs.
// Complex bands travel as float32 arrays of interleaved re, im pairs (the
// Python half views complex64 arrays so).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <string>

#include <scalon/passes.h>

namespace py = pybind11;

namespace {

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;

[[noreturn]] void refused(const scalon_error &e) {
  switch (e.status) {
    case scalon_bad_sigma:
    case scalon_bad_gamma:
    case scalon_bad_size: throw py::value_error(e.text);
    case scalon_no_memory: PyErr_SetString(PyExc_MemoryError, e.text); throw py::error_already_set();
    default: throw std::runtime_error(e.text);
  }
}

scalon_pass_kind kind_of(int t) {
  if (t < scalon_pass_dct_forward || t > scalon_pass_dft_inverse)
    throw py::value_error("unknown transform");
  return static_cast<scalon_pass_kind>(t);
}

int dim(const Floats &a, int axis) {
  if (a.ndim() != 2) throw py::value_error("expected a band of shape (rows, columns)");
  const py::ssize_t n = a.shape(axis);
  if (n > INT_MAX) throw py::value_error("band too large");
  return static_cast<int>(n);
}

bool split(int t, int w, int h, int band) {
  scalon_error e{};
  const scalon_options opt{1, &e, nullptr, nullptr};
  int s = 0;
  if (scalon_passes_split(kind_of(t), w, h, band, &s, &opt) != 0) refused(e);
  return s == 1;
}

// The row pass: a band of `rows` rows in (w real samples, or w/2 + 1
// complex ones for the inverse DFT), the band after the pass out.
Floats pass_rows(int t, int w, int h, const Floats &in) {
  const scalon_pass_kind k = kind_of(t);
  const int rows = dim(in, 0);
  const py::ssize_t spectrum = 2 * (static_cast<py::ssize_t>(w) / 2 + 1);
  const py::ssize_t in_cols = k == scalon_pass_dft_inverse ? spectrum : w;
  const py::ssize_t out_cols = k == scalon_pass_dft_forward ? spectrum : w;
  if (dim(in, 1) != in_cols) throw py::value_error("band width does not match the plane");
  Floats out({static_cast<py::ssize_t>(rows), out_cols});
  scalon_error e{};
  const scalon_options opt{1, &e, nullptr, nullptr};
  int result = 0;
  {
    py::gil_scoped_release unlocked;
    result = scalon_pass_rows(k, w, h, rows, in.data(), out.mutable_data(), &opt);
  }
  if (result != 0) refused(e);
  return out;
}

// The column pass, and for the forward transforms the Gaussian's weights of
// the band from column `first` on (sigma not None) and for the DFT the
// inverse column pass after them: h x columns in, h x columns out.
Floats pass_columns(int t, int w, int h, int first, const Floats &in, py::object sigma,
                    bool inverse_after) {
  const scalon_pass_kind k = kind_of(t);
  const bool dft = k == scalon_pass_dft_forward || k == scalon_pass_dft_inverse;
  if (dim(in, 0) != h) throw py::value_error("band height does not match the plane");
  const int floats = dim(in, 1);
  if (dft && floats % 2 != 0) throw py::value_error("a complex band has an even float count");
  const int columns = dft ? floats / 2 : floats;
  const bool weigh = !sigma.is_none();
  const float s = weigh ? sigma.cast<float>() : 0.0f;
  Floats out({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(floats)});
  scalon_error e{};
  const scalon_options opt{1, &e, nullptr, nullptr};
  int result = 0;
  {
    py::gil_scoped_release unlocked;
    float *o = out.mutable_data();
    result = scalon_pass_columns(k, w, h, columns, in.data(), o, &opt);
    if (result == 0 && weigh)
      result = dft ? scalon_dft_weight_columns(o, o, w, h, s, first, columns, &opt)
                   : scalon_dct_weight_columns(o, o, w, h, s, first, columns, &opt);
    if (result == 0 && inverse_after && k == scalon_pass_dft_forward)
      result = scalon_pass_columns(scalon_pass_dft_inverse, w, h, columns, o, o, &opt);
  }
  if (result != 0) refused(e);
  return out;
}

Floats lindeberg_run_steps(const Floats &in, int steps, double dt, double gamma, int threads) {
  const int h = dim(in, 0), w = dim(in, 1);
  Floats out({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w)});
  scalon_error e{};
  const scalon_options opt{threads, &e, nullptr, nullptr};
  int result = 0;
  {
    py::gil_scoped_release unlocked;
    result = scalon_lindeberg_run_steps(in.data(), out.mutable_data(), w, h, steps,
                                        static_cast<float>(dt), static_cast<float>(gamma), &opt);
  }
  if (result != 0) refused(e);
  return out;
}

}  // namespace

void scalon_add_passes(py::module_ &m) {
  m.def("passes_split", &split, py::arg("transform"), py::arg("w"), py::arg("h"),
        py::arg("band"));
  m.def("pass_rows", &pass_rows, py::arg("transform"), py::arg("w"), py::arg("h"),
        py::arg("band"));
  m.def("pass_columns", &pass_columns, py::arg("transform"), py::arg("w"), py::arg("h"),
        py::arg("first"), py::arg("band"), py::arg("sigma") = py::none(),
        py::arg("inverse_after") = false);
  m.def("lindeberg_run_steps", &lindeberg_run_steps, py::arg("plane"), py::arg("steps"),
        py::arg("dt"), py::arg("gamma"), py::arg("threads") = 1);
}
