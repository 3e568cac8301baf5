// The asyncio bridge: runs a job of an `a...` method (acypher) on the process-wide bridge pool and
// completes an asyncio future on the caller's event loop.
//
//   call (loop thread, lock held)     get_running_loop, copy_context, create_future, a
//   done-callback
//                                     that sets the cancel flag when the future is cancelled;
//                                     the job is submitted; the future is returned at once
//   job (bridge thread, no lock)      `work(cancelled)` runs the storage work, observing the flag
//   delivery (bridge thread, lock)    unless the future is cancelled, `deliver()` builds the result
//                                     (or raises) and loop.call_soon_threadsafe(..., context=ctx)
//                                     sets it on the future, which checks cancelled() once more
//
// The lock is taken only after the work is done, so work holding the writer mutex never waits
// for it. After the module's exit hook no bridge thread touches the interpreter again: a job
// that ends then delivers nothing (and its Python references are left alone).
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <functional>
#include <memory>

namespace zelkra::py {

namespace nb = nanobind;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// Builds the result object, or raises; runs with the interpreter lock.
using BridgeDelivery = std::function<nb::object()>;
// The storage work; runs without the interpreter lock and must never take it.
using BridgeWork = std::function<BridgeDelivery(const CancelFlag& cancelled)>;

// Returns the asyncio future. `on_cancel` runs on the loop thread (lock held) right after the
// flag is set, to wake a wait that observes it. Raises get_running_loop's RuntimeError when no
// loop runs in the calling thread; nothing is submitted then.
nb::object spawn_on_bridge(BridgeWork work, std::function<void()> on_cancel);

}  // namespace zelkra::py
