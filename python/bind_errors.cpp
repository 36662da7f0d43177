// The module's own exception: BatchError, raised by a batch call refused at
// one of its rows (common.h raises it). Every other library Error is a plain
// RuntimeError.

#include <pybind11/pybind11.h>

#include "bindings.h"
#include "common.h"

namespace py = pybind11;

namespace zuziz {

void bind_errors(py::module_& m) {
  static constexpr const char* kDoc =
      "A batch refused at one of its rows; nothing of it, or only the rows before that one "
      "(as the call documents), is stored. `row` is the refused row (0-based) and `reason` "
      "the row's own message; str() is \"Failed at index <row>: <reason>\".";
  PyObject* type =
      PyErr_NewExceptionWithDoc("zuziz.BatchError", kDoc, PyExc_RuntimeError, nullptr);
  if (type == nullptr) throw py::error_already_set();
  // The module keeps the reference; the type lives as long as the process.
  batch_error_type = type;
  m.add_object("BatchError", py::reinterpret_steal<py::object>(type));
  Py_INCREF(type);
}

}  // namespace zuziz
