/*
 * Carries finished Arrow tables over to pyarrow and turns failures along the way into Python
 * exceptions. Table building and stream export run without the interpreter lock, while imports,
 * error raising and reading the stream back need it. A stream stays owned by a guard on the C++
 * side until pyarrow imports it.
 */
#include "zelkra/py/arrow_output.h"

#include <arrow/c/abi.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>

#include "zelkra/py/client_call.h"
#include "zelkra/py/errors.h"
#include "zelkra/storage/read/label_scan_table.h"
#include "zelkra/storage/read/table_stream_export.h"

namespace zelkra::py {

namespace {

constexpr const char* kPyarrowRequired =
    "pyarrow is required for Arrow / pandas / polars output. It is a hard dependency of "
    "`zelkra` \xe2\x80\x94 if you are seeing this, your environment is broken. Original error: ";

// "{type name}: {message}" of the exception in flight.
std::string describe(nb::python_error& error) {
  std::string text = nb::cast<std::string>(error.type().attr("__name__"));
  text += ": ";
  PyObject* message = PyObject_Str(error.value().ptr());
  if (message == nullptr) {
    // Clears the error raised by str() itself, so that it does not stay pending while the caller
    // sets the ImportError.
    PyErr_Clear();
    return text + "<exception str() failed>";
  }
  nb::str owned = nb::steal<nb::str>(message);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(owned.ptr(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return text + "<exception str() failed>";
  }
  return text + std::string(data, static_cast<size_t>(size));
}

// Needs the interpreter lock. If looking up the pyarrow.lib class fails, that Python error leaves
// here instead of the column's.
[[noreturn]] void raise_column_error(const storage::ArrowColumnError& error) {
  using Kind = storage::ArrowColumnError::Kind;
  nb::object type;
  switch (error.kind()) {
    case Kind::ArrowInvalid:
      type = nb::module_::import_("pyarrow.lib").attr("ArrowInvalid");
      break;
    case Kind::ArrowTypeError:
      type = nb::module_::import_("pyarrow.lib").attr("ArrowTypeError");
      break;
    case Kind::Overflow:
      type = nb::borrow(PyExc_OverflowError);
      break;
    case Kind::Value:
      type = nb::borrow(PyExc_ValueError);
      break;
  }
  PyErr_SetString(type.ptr(), error.what());
  raise_python_error();
}

// Releases a stream that no consumer took over.
struct StreamGuard {
  ArrowArrayStream stream{};
  ~StreamGuard() {
    // An importer that takes over the stream sets release to null, so this runs only when the
    // handover did not happen. A stream that was never filled is also null here, thanks to the
    // zero initialisation.
    if (stream.release != nullptr) stream.release(&stream);
  }
};

}  // namespace

nb::module_ import_pyarrow() {
  try {
    return nb::module_::import_("pyarrow");
  } catch (nb::python_error& e) {
    PyErr_SetString(PyExc_ImportError, (kPyarrowRequired + describe(e)).c_str());
    raise_python_error();
  }
}

std::shared_ptr<arrow::Table> build_arrow_table(
    const std::function<std::shared_ptr<arrow::Table>()>& build) {
  try {
    // The handler sits outside this call, so the Python exception is created after the lock-free
    // section has unwound.
    return without_gil(build);
  } catch (const storage::ArrowColumnError& e) {
    raise_column_error(e);
  }
}

nb::object table_to_pyarrow(const nb::module_& pyarrow, std::shared_ptr<arrow::Table> table) {
  StreamGuard guard;
  without_gil([&] { storage::export_table_stream(std::move(table), &guard.stream); });
  // _import_from_c takes the address as a plain integer, so the guard must outlive the import
  // call.
  const auto address = reinterpret_cast<uintptr_t>(&guard.stream);
  nb::object reader = pyarrow.attr("RecordBatchReader").attr("_import_from_c")(address);
  return reader.attr("read_all")();
}

}  // namespace zelkra::py
