// The exception of a failed file call of scalon._scalon, shared by the
// binding's files.
#ifndef SCALON_PYTHON_FILE_ERRORS_H
#define SCALON_PYTHON_FILE_ERRORS_H

#include <pybind11/pybind11.h>

#include <cerrno>

#include <scalon/status.h>

namespace scalon_python {

// With the library's text: a missing file is FileNotFoundError, a file that
// cannot be opened, read as an image or written is OSError (errno attached
// where the system gave the reason); sizes are ValueError, memory
// MemoryError. The text quotes the file name, which need not be UTF-8: it
// is decoded as os.fsdecode does.
[[noreturn]] inline void raise_file_error(const scalon_error &e, int err) {
  namespace py = pybind11;
  PyObject *type = PyExc_OSError;
  switch (e.status) {
    case scalon_file_not_found: type = PyExc_FileNotFoundError; break;
    case scalon_bad_size: type = PyExc_ValueError; break;
    case scalon_no_memory: type = PyExc_MemoryError; break;
    default: break;
  }
  const py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(e.text));
  if (!text) throw py::error_already_set();
  // The text alone is the message: with errno and no filename attached,
  // str() of the exception is still exactly the library's line. errno is
  // attached where it is the system's reason for the text: the readers
  // leave EINVAL (not an image file, a folder) where there is none.
  py::object exc = py::reinterpret_borrow<py::object>(type)(text);
  const bool system_reason = e.status == scalon_file_not_found ||
                             e.status == scalon_cannot_read || e.status == scalon_cannot_write;
  if (system_reason && err != 0 && err != EINVAL) exc.attr("errno") = err;
  PyErr_SetObject(type, exc.ptr());
  throw py::error_already_set();
}

}  // namespace scalon_python

#endif
