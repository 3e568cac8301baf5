// The one place where the system's errors become Python exceptions.
//
//   StorageError                    RuntimeError  "zelkra storage error: " + text
//   ConstraintViolation             ValueError    text (a write the writer session refused)
//   StoreUriError (Backend)         RuntimeError  text
//   StoreUriError (other kinds)     ValueError    text
//   nb::python_error                the Python exception it carries, unchanged
//   std::bad_alloc                  MemoryError
//   any other exception             RuntimeError  its what() (an internal fault; never a crash)
//
// Code of this area raises Python exceptions by setting them and throwing nb::python_error
// (raise_type_error and friends), so every failure travels as a C++ exception until the method
// entry turns it into the interpreter's error state.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <utility>

namespace zelkra::py {

namespace nb = nanobind;

[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_runtime_error(const std::string& message);
// The interpreter has an error set (a failed C API call): carry it as a C++ exception.
[[noreturn]] void raise_python_error();

// Sets the interpreter's error for the exception being handled. Call only inside a catch block.
void set_python_error_from_current_exception() noexcept;

// Routes exceptions that leave nanobind-dispatched functions through the same mapping.
void register_error_translator();

// Runs one argument's conversion; a TypeError it raises becomes
// TypeError "argument '{name}': {message}". Any other exception passes unchanged.
template <class Convert>
auto convert_argument(const char* name, Convert&& convert) -> decltype(convert()) {
  try {
    return std::forward<Convert>(convert)();
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    // Formatted by the interpreter: a message with lone surrogates has no UTF-8 form.
    PyErr_Format(PyExc_TypeError, "argument '%s': %S", name, e.value().ptr());
    raise_python_error();
  }
}

}  // namespace zelkra::py
