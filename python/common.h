#pragma once
// Conversions every binding area shares: library errors to Python
// exceptions, and NumPy arrays to and from float vectors. Called with the
// interpreter lock held.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/parallel.h"
#include "core/types.h"

namespace zuziz {

// Any array NumPy can turn into contiguous float32; other dtypes, sequences
// and strided views are copied on the way in.
using FloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

// Set on this thread when a Python encoder raised KeyboardInterrupt: the
// operation fails as for any encoder error, and raise_error raises
// KeyboardInterrupt in place of its Error.
inline thread_local bool encoder_interrupted = false;

// A Python callable owned by C++ code that may run without the interpreter
// lock: it is called with the lock held, and released with it taken.
class PythonCallable {
 public:
  explicit PythonCallable(pybind11::object fn) : fn_(std::move(fn)) {}
  ~PythonCallable() {
    if (!Py_IsInitialized()) {
      // The interpreter is gone and the object with it.
      (void)fn_.release();
      return;
    }
    pybind11::gil_scoped_acquire gil;
    fn_ = pybind11::object();
  }
  PythonCallable(const PythonCallable&) = delete;
  PythonCallable& operator=(const PythonCallable&) = delete;

  // Called with the interpreter lock held.
  pybind11::object operator()(const pybind11::list& arg) const { return fn_(arg); }
  const pybind11::object& object() const { return fn_; }

 private:
  pybind11::object fn_;
};

// zuziz.BatchError, a subclass of RuntimeError; set once by bind_errors.
inline PyObject* batch_error_type = nullptr;

// A library text as str; bytes that are not UTF-8 become U+FFFD.
inline pybind11::str decode_text(const std::string& text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (s == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(s);
}

// Raises RuntimeError carrying the error's message alone. A message that is
// not valid UTF-8 (a path or a file's bytes quoted in it) is decoded with
// U+FFFD in place of the bad bytes, so the caller still gets RuntimeError.
// A batch refused at a row raises BatchError, with the same message and the
// row and the row's own message in its `row` and `reason` attributes. When
// Ctrl-C interrupted a Python encoder during the call, or a signal came
// during it, KeyboardInterrupt (the handler's exception) is raised instead.
[[noreturn]] inline void raise_error(const vdb::Error& error) {
  if (std::exchange(encoder_interrupted, false)) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw pybind11::error_already_set();
  }
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  pybind11::str text = decode_text(error.message);
  const std::optional<vdb::BatchFailure> failure = vdb::batch_failure(error);
  if (failure && batch_error_type != nullptr) {
    pybind11::object instance =
        pybind11::reinterpret_borrow<pybind11::object>(batch_error_type)(text);
    instance.attr("row") = pybind11::int_(failure->row);
    instance.attr("reason") = decode_text(failure->reason);
    PyErr_SetObject(batch_error_type, instance.ptr());
  } else {
    PyErr_SetObject(PyExc_RuntimeError, text.ptr());
  }
  throw pybind11::error_already_set();
}

inline void check(const vdb::Status& status) {
  if (!status.ok()) raise_error(status.error());
}

template <typename T>
T unwrap(vdb::Result<T>&& result) {
  if (!result.ok()) raise_error(result.error());
  return std::move(result).value();
}

// threading.main_thread().ident, set when the module is loaded: Python runs
// signal handlers on that thread only.
inline unsigned long main_thread_ident = 0;

// How often a waiting batch call looks for signals.
inline constexpr std::chrono::milliseconds kSignalPoll{20};

// Runs `work(stop)`, a library batch call of `rows` rows that takes a
// StopFlag, with the interpreter lock released, and returns its result. On
// the main thread the call runs on a helper thread while this one checks for
// signals every kSignalPoll; when a handler raises (Ctrl-C:
// KeyboardInterrupt), the flag is set, the call is waited for, and the
// handler's exception is raised, whatever the call returned. Elsewhere, and
// for a single row, the call runs here without a flag.
template <typename Work>
auto run_stoppable(uint64_t rows, Work&& work)
    -> decltype(work(static_cast<const vdb::StopFlag*>(nullptr))) {
  using Out = decltype(work(static_cast<const vdb::StopFlag*>(nullptr)));
  if (rows <= 1 || PyThread_get_thread_ident() != main_thread_ident) {
    pybind11::gil_scoped_release release;
    return work(nullptr);
  }
  vdb::StopFlag stop{false};
  std::future<Out> done;
  bool raised = false;
  {
    pybind11::gil_scoped_release release;
    done = std::async(std::launch::async, [&work, &stop] { return work(&stop); });
    while (done.wait_for(kSignalPoll) != std::future_status::ready) {
      pybind11::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() != 0) {
        raised = true;
        stop.store(true);
        break;
      }
    }
    done.wait();
  }
  Out result = done.get();
  if (raised) throw pybind11::error_already_set();
  return result;
}

// A path as os.fsdecode would give it, so that it opens the same file again.
inline pybind11::object to_python(const std::filesystem::path& path) {
  const std::string& native = path.native();
  PyObject* s =
      PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
  if (s == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(s);
}

// A view of all the array's elements; RuntimeError "Expected 1D array" for
// any other number of dimensions. Valid while `array` is alive.
inline vdb::VectorView as_view(const FloatArray& array) {
  if (array.ndim() != 1) throw std::runtime_error("Expected 1D array");
  return vdb::VectorView(array.data(), static_cast<uint32_t>(array.size()));
}

// A view of a 2-D array's rows; RuntimeError "Expected 2D array" for any
// other number of dimensions. Valid while `array` is alive.
inline vdb::BatchView as_batch(const FloatArray& array) {
  if (array.ndim() != 2) throw std::runtime_error("Expected 2D array");
  return vdb::BatchView(array.data(), static_cast<uint64_t>(array.shape(0)),
                        static_cast<uint32_t>(array.shape(1)));
}

// A new float32 array that owns a copy of the floats.
inline pybind11::array_t<float> to_array(vdb::VectorView vector) {
  pybind11::array_t<float> array(static_cast<pybind11::ssize_t>(vector.dimension));
  if (vector.dimension != 0) {
    std::memcpy(array.mutable_data(), vector.data, sizeof(float) * vector.dimension);
  }
  return array;
}

}  // namespace zuziz
