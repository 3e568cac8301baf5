// The call mechanism every Client method shares.
//
// A method enters through one of the two entry templates: it binds and converts its arguments
// with the interpreter lock held, does its storage work through without_gil, and builds its
// result with the lock held again. Every exception leaving the body becomes the Python
// exception that errors.h maps it to. Storage code never sees a PyObject, and no body waits for
// the interpreter lock while it holds the writer mutex: without_gil returns (and re-takes the
// lock) only after the storage work, and with it every lock it took, is done.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "zelkra/py/calls/errors.h"
#include "zelkra/py/calls/gil_release.h"
#include "zelkra/py/client/client.h"

namespace zelkra::py {

namespace nb = nanobind;

// The Client inside a Python instance; TypeError when `self` is not a constructed Client.
Client& borrow_client(PyObject* self);

// Runs storage work with the interpreter lock released. An exception is rethrown after the lock
// is taken back (gil_release.h: how a call that ends during interpreter exit is handled).
template <class Work>
decltype(auto) without_gil(Work&& work) {
  return run_without_gil(std::forward<Work>(work));
}

// A method without parameters: `Body(client)`.
template <nb::object (*Body)(Client&)>
PyObject* no_argument_entry(PyObject* self, PyObject* /*unused*/) noexcept {
  try {
    return Body(borrow_client(self)).release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// A method with parameters: `Body(client, args, kwargs)` binds and converts its own arguments
// (client_arguments.h).
template <nb::object (*Body)(Client&, PyObject*, PyObject*)>
PyObject* keyword_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  try {
    return Body(borrow_client(self), args, kwargs).release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

}  // namespace zelkra::py
