/*
 * Translates between C++ exceptions and the interpreter's error state, in both directions. The
 * raise functions set a Python error and throw nb::python_error, which carries it up the C++
 * stack. At the boundary set_python_error_from_current_exception rethrows what is in flight and
 * sets the matching Python error. The registered translator reuses that mapping for the project's
 * own exception types.
 */
#include "zelkra/py/calls/errors.h"

#include <new>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/open/store_uri_error.h"
#include "zelkra/storage/writer/constraints/constraint_violation.h"

namespace zelkra::py {

namespace {

// Sized, since a message may quote text that holds NUL characters; bytes that are not UTF-8
// become U+FFFD rather than losing the message.
void set_error(PyObject* type, std::string_view text) {
  PyObject* message =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr) return;  // the decoder's MemoryError stays set
  PyErr_SetObject(type, message);
  // PyErr_SetObject takes its own reference, so the one from the decoder is dropped here.
  Py_DECREF(message);
}

}  // namespace

void raise_type_error(const std::string& message) {
  set_error(PyExc_TypeError, message);
  // The nb::python_error constructor picks up the error currently set in the interpreter, so
  // setting it must come first.
  throw nb::python_error();
}

void raise_value_error(const std::string& message) {
  set_error(PyExc_ValueError, message);
  throw nb::python_error();
}

void raise_runtime_error(const std::string& message) {
  set_error(PyExc_RuntimeError, message);
  throw nb::python_error();
}

void raise_python_error() { throw nb::python_error(); }

void set_python_error_from_current_exception() noexcept {
  try {
    // A bare throw with no exception in flight terminates the process. Handlers are tried from top
    // to bottom, so the specific ones must stay above std::exception.
    throw;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const core::StorageError& e) {
    set_error(PyExc_RuntimeError, "zelkra storage error: " + e.text());
  } catch (const storage::ConstraintViolation& e) {
    set_error(PyExc_ValueError, e.text());
  } catch (const storage::StoreUriError& e) {
    const bool backend = e.kind() == storage::StoreUriError::Kind::Backend;
    set_error(backend ? PyExc_RuntimeError : PyExc_ValueError, e.text());
  } catch (const nb::builtin_exception& e) {
    // nanobind's own casts and helpers; their type follows the exception's kind.
    PyObject* type = PyExc_RuntimeError;
    switch (e.type()) {
      case nb::exception_type::type_error:
        type = PyExc_TypeError;
        break;
      case nb::exception_type::value_error:
        type = PyExc_ValueError;
        break;
      case nb::exception_type::index_error:
        type = PyExc_IndexError;
        break;
      case nb::exception_type::key_error:
        type = PyExc_KeyError;
        break;
      case nb::exception_type::import_error:
        type = PyExc_ImportError;
        break;
      // Other nanobind kinds keep the RuntimeError chosen above.
      default:
        break;
    }
    set_error(type, e.what());
  } catch (const std::bad_alloc&) {
    // Avoids set_error, which would have to allocate a message string when memory has just run
    // out.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_error(PyExc_RuntimeError, e.what());
  } catch (...) {
    set_error(PyExc_RuntimeError, "zelkra: unknown internal failure");
  }
}

void register_error_translator() {
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      // Types not caught below leave the lambda again, which lets nanobind try its other
      // translators. The calls in the handlers run inside a catch block, as the mapping's own
      // rethrow requires.
      std::rethrow_exception(p);
    } catch (const core::StorageError&) {
      set_python_error_from_current_exception();
    } catch (const storage::ConstraintViolation&) {
      set_python_error_from_current_exception();
    } catch (const storage::StoreUriError&) {
      set_python_error_from_current_exception();
    }
  });
}

}  // namespace zelkra::py
