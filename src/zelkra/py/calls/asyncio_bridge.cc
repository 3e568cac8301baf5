#include "zelkra/py/calls/asyncio_bridge.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <utility>

#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/py/calls/errors.h"
#include "zelkra/py/calls/gil_release.h"

namespace zelkra::py {

namespace {

// A call on the bridge may block on the writer mutex: with one thread per core alone, on two
// cores a running write and a write queued behind it held every thread, and reads, which take no
// mutex, waited for both. At least kFewestBridgeThreads leave reads room beside them.
constexpr size_t kFewestBridgeThreads = 4;

// Created on first use and never destroyed, like the other process-wide pools.
core::ThreadPool& bridge_pool() {
  static auto* pool =
      new core::ThreadPool("asyncio-bridge", std::max(core::usable_cores(), kFewestBridgeThreads));
  return *pool;
}

// The exception in flight as a Python exception object.
nb::object current_exception_object() {
  set_python_error_from_current_exception();
#if PY_VERSION_HEX >= 0x030C0000
  return nb::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return nb::steal(value);
#endif
}

// Scheduled on the future's loop: sets the outcome unless the future was cancelled meanwhile.
const nb::object& completion() {
  static auto* complete =
      new nb::object(nb::cpp_function([](nb::handle future, bool ok, nb::handle value) {
        if (nb::cast<bool>(future.attr("cancelled")())) return;
        future.attr(ok ? "set_result" : "set_exception")(value);
      }));
  return *complete;
}

// The Python side of one call; touched only with the interpreter lock held.
struct PendingCall {
  nb::object loop;
  nb::object context;
  nb::object future;
};

void deliver(PendingCall& call, const BridgeDelivery& delivery, std::exception_ptr failure) {
  if (nb::cast<bool>(call.future.attr("cancelled")())) return;
  bool ok = true;
  nb::object value;
  try {
    if (failure) std::rethrow_exception(failure);
    value = delivery();
  } catch (...) {
    ok = false;
    value = current_exception_object();
  }
  call.loop.attr("call_soon_threadsafe")(completion(), call.future, ok, value,
                                         nb::arg("context") = call.context);
}

}  // namespace

nb::object spawn_on_bridge(BridgeWork work, std::function<void()> on_cancel) {
  auto call = std::make_unique<PendingCall>();
  call->loop = nb::module_::import_("asyncio").attr("get_running_loop")();
  call->context = nb::module_::import_("contextvars").attr("copy_context")();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  call->future = call->loop.attr("create_future")();
  call->future.attr("add_done_callback")(
      nb::cpp_function([cancelled, on_cancel = std::move(on_cancel)](nb::handle future) {
        if (!nb::cast<bool>(future.attr("cancelled")())) return;
        cancelled->store(true, std::memory_order_release);
        on_cancel();
      }));
  nb::object future = call->future;
  bridge_pool().submit([work = std::move(work), cancelled, call = call.release()]() mutable {
    BridgeDelivery delivery;
    std::exception_ptr failure;
    try {
      delivery = work(cancelled);
    } catch (...) {
      failure = std::current_exception();
    }
    work = nullptr;
    run_with_gil_unless_exiting([&] {
      try {
        deliver(*call, delivery, failure);
      } catch (nb::python_error& e) {
        e.restore();
        PyErr_WriteUnraisable(call->future.ptr());
      } catch (...) {
        set_python_error_from_current_exception();
        PyErr_WriteUnraisable(call->future.ptr());
      }
      delivery = nullptr;
      delete call;
    });
  });
  return future;
}

}  // namespace zelkra::py
