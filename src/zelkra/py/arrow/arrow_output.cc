/*
 * Hands Arrow tables and arrays to pyarrow by exporting them into C structs on the stack and
 * passing the structs' addresses to _import_from_c as integers. A successful import moves the
 * contents out and sets the release callback to null, so the guard then has nothing to do; if a
 * step throws before that, the guard's destructor releases the export.
 */
#include "zelkra/py/arrow/arrow_output.h"

#include <arrow/c/abi.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>

#include "zelkra/py/calls/errors.h"
#include "zelkra/py/client/client_call.h"
#include "zelkra/storage/read/labels/table_stream_export.h"

namespace zelkra::py {

namespace {

constexpr const char* kPyarrowRequired =
    "pyarrow is required for Arrow / pandas / polars output. It is a hard dependency of "
    "`zelkra` \xe2\x80\x94 if you are seeing this, your environment is broken. Original error: ";

// "{type name}: {message}" of the exception in flight.
std::string describe(nb::python_error& error) {
  std::string text = nb::cast<std::string>(error.type().attr("__name__"));
  text += ": ";
  // str() may run Python code and raise in turn. That second error is cleared here, so the caller
  // can set its ImportError with nothing else pending.
  PyObject* message = PyObject_Str(error.value().ptr());
  if (message == nullptr) {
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
  // The bytes belong to the Python string, so they are copied before its reference is dropped.
  return text + std::string(data, static_cast<size_t>(size));
}

// Releases a stream that no consumer took over.
struct StreamGuard {
  // Zeroed, so release is null and the destructor does nothing if the export never fills the
  // stream.
  ArrowArrayStream stream{};
  ~StreamGuard() {
    if (stream.release != nullptr) stream.release(&stream);
  }
};

// Releases an array and its type that no consumer took over.
struct ArrayGuard {
  ArrowArray array{};
  ArrowSchema schema{};
  // The two callbacks are tested separately, since an import may take one struct and fail before
  // the other.
  ~ArrayGuard() {
    if (array.release != nullptr) array.release(&array);
    if (schema.release != nullptr) schema.release(&schema);
  }
};

}  // namespace

nb::module_ import_pyarrow() {
  try {
    return nb::module_::import_("pyarrow");
  } catch (nb::python_error& e) {
    PyErr_SetString(PyExc_ImportError, (kPyarrowRequired + describe(e)).c_str());
    // Must not return: the function has no module to give back from this branch.
    raise_python_error();
  }
}

nb::object table_to_pyarrow(const nb::module_& pyarrow, std::shared_ptr<arrow::Table> table) {
  StreamGuard guard;
  // The lambda touches no Python object, as is required while the interpreter lock is released.
  without_gil([&] { storage::export_table_stream(std::move(table), &guard.stream); });
  const auto address = reinterpret_cast<uintptr_t>(&guard.stream);
  nb::object reader = pyarrow.attr("RecordBatchReader").attr("_import_from_c")(address);
  return reader.attr("read_all")();
}

nb::object array_to_pyarrow(const nb::module_& pyarrow,
                            const std::shared_ptr<arrow::Array>& array) {
  ArrayGuard guard;
  storage::export_array(array, &guard.array, &guard.schema);
  return pyarrow.attr("Array").attr("_import_from_c")(reinterpret_cast<uintptr_t>(&guard.array),
                                                      reinterpret_cast<uintptr_t>(&guard.schema));
}

}  // namespace zelkra::py
