// scalon.read and scalon.write: image files of every kind through the
// library's one image type (scalon/image_file.h), so that Python reads the
// samples the scalon command reads and writes the files it writes. The
// samples cross as they are: a read array owns the reader's block (no
// copy), a written array is only read by the writer. The GIL is released
// while a file is read or written.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <scalon/image_file.h>

#include "file_errors.h"

namespace py = pybind11;

namespace {

[[noreturn]] void raise(PyObject *type, const std::string &text) {
  PyErr_SetString(type, text.c_str());
  throw py::error_already_set();
}

py::dtype dtype_of(scalon_sample_type sample) {
  switch (sample) {
    case scalon_sample_u8: return py::dtype::of<std::uint8_t>();
    case scalon_sample_u16: return py::dtype::of<std::uint16_t>();
    case scalon_sample_f32: return py::dtype::of<float>();
    case scalon_sample_f64: return py::dtype::of<double>();
  }
  raise(PyExc_RuntimeError, "the reader gave an unknown sample type");
}

// The file's image as an array that owns the reader's block: (rows,
// columns), with a leading pages axis for several pages and a trailing
// channels axis for several channels, as the .npy writer lays them out.
py::array read_image(const std::string &name, bool grey) {
  scalon_image image;
  scalon_image_init(&image);
  scalon_error error{};
  int result = 0, err = 0;
  {
    py::gil_scoped_release unlocked;
    errno = 0;
    result = grey ? scalon_image_read_grey(name.c_str(), &image, &error)
                  : scalon_image_read(name.c_str(), &image, &error);
    err = errno;
  }
  if (result) scalon_python::raise_file_error(error, err);
  std::unique_ptr<void, void (*)(void *)> block(image.data, std::free);
  std::vector<py::ssize_t> shape;
  if (image.pages > 1) shape.push_back(image.pages);
  shape.push_back(image.height);
  shape.push_back(image.width);
  if (image.channels > 1) shape.push_back(image.channels);
  const py::dtype dtype = dtype_of(image.sample);
  const py::capsule owner(block.get(), [](void *p) { std::free(p); });
  block.release();
  return py::array(dtype, shape, image.data, owner);
}

// Writes a C-contiguous, native-order array of u8, u16, f32 or f64 samples
// laid out as (pages, rows, columns, channels), the counts given by the
// package. format: "" (the name's extension) or a name the command's
// --format takes; sample: 0 (the array's own) or a scalon_sample_type.
void write_image(const std::string &name, const py::array &samples, int pages, int rows,
                 int columns, int channels, const std::string &format, int sample) {
  const int flags = py::detail::array_proxy(samples.ptr())->flags;
  if (!(flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) ||
      !(flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
    raise(PyExc_ValueError, "expected a C-contiguous, aligned array");
  const py::ssize_t size = static_cast<py::ssize_t>(pages) * rows * columns * channels;
  if (pages < 1 || rows < 1 || columns < 1 || channels < 1 || samples.size() != size)
    raise(PyExc_ValueError, "the layout does not match the array");
  scalon_image image;
  scalon_image_init(&image);
  switch (samples.itemsize()) {
    case 1: image.sample = scalon_sample_u8; break;
    case 2: image.sample = scalon_sample_u16; break;
    case 4: image.sample = scalon_sample_f32; break;
    case 8: image.sample = scalon_sample_f64; break;
    default: raise(PyExc_TypeError, "unsupported sample type");
  }
  image.width = columns;
  image.height = rows;
  image.channels = channels;
  image.pages = pages;
  image.data = const_cast<void *>(samples.data());
  scalon_write_options options{scalon_format_auto, sample};
  if (!format.empty()) {
    int format_sample = 0;
    if (scalon_image_format_from_name(format.c_str(), &options.format, &format_sample))
      raise(PyExc_ValueError, "format must be png, png8, png16, tiff or npy, not \"" + format +
                                  "\"");
    if (format_sample != 0 && sample != 0 && format_sample != sample)
      raise(PyExc_ValueError, "format \"" + format + "\" and dtype ask for different samples");
    if (format_sample != 0) options.sample = format_sample;
  }
  scalon_error error{};
  int result = 0, err = 0;
  {
    py::gil_scoped_release unlocked;
    errno = 0;
    result = scalon_image_write(name.c_str(), &image, &options, &error);
    err = errno;
  }
  if (result == 0) return;
  // The writer refuses what the arguments ask for before it opens anything:
  // no format (none given, none in the name), a format the name's
  // extension contradicts, or a PNG of several pages or of float samples.
  // Those are the caller's values (ValueError, the writer's text); the rest
  // are the file's (OSError).
  const scalon_image_format named = scalon_image_format_from_extension(name.c_str());
  const scalon_image_format format_used =
      options.format != scalon_format_auto ? options.format : named;
  const bool float_png = options.sample == scalon_sample_f32 ||
                         options.sample == scalon_sample_f64;
  const bool arguments = format_used == scalon_format_auto ||
                         (named != scalon_format_auto && named != format_used) ||
                         (format_used == scalon_format_png && (pages > 1 || float_png));
  if (arguments && name != "-") {
    const py::object text =
        py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(error.text));
    if (!text) throw py::error_already_set();
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw py::error_already_set();
  }
  scalon_python::raise_file_error(error, err);
}

}  // namespace

void scalon_add_image_files(py::module_ &m) {
  m.def("read_image", &read_image, py::arg("name"), py::arg("grey"),
        "The samples of an image file of any kind the library reads.");
  m.def("write_image", &write_image, py::arg("name"), py::arg("samples"), py::arg("pages"),
        py::arg("rows"), py::arg("columns"), py::arg("channels"), py::arg("format"),
        py::arg("sample"), "Writes (pages, rows, columns, channels) samples as an image file.");
}
