#include "zelkra/py/calls/gil_release.h"

#include <nanobind/nanobind.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace zelkra::py {

namespace nb = nanobind;

namespace {

struct ExitState {
  std::mutex mutex;
  std::condition_variable changed;
  bool exiting = false;
  std::thread::id exit_thread;
  // Threads past the check, waiting for the lock (or, from a thread of our own, holding it).
  std::size_t reacquiring = 0;
};

ExitState& exit_state() {
  static auto* state = new ExitState();  // never destroyed: parked threads wait on it
  return *state;
}

void on_exit() {
  ExitState& s = exit_state();
  {
    std::lock_guard lock(s.mutex);
    s.exiting = true;
    s.exit_thread = std::this_thread::get_id();
  }
  // Let the threads already past the check take the lock and leave the module.
  PyThreadState* state = PyEval_SaveThread();
  {
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.reacquiring == 0; });
  }
  PyEval_RestoreThread(state);
}

}  // namespace

ReleasedGil::ReleasedGil() : state_(PyEval_SaveThread()) {}

void ReleasedGil::reacquire() {
  ExitState& s = exit_state();
  {
    std::unique_lock lock(s.mutex);
    if (s.exiting && std::this_thread::get_id() != s.exit_thread) {
      for (;;) s.changed.wait(lock);
    }
    ++s.reacquiring;
  }
  PyEval_RestoreThread(state_);
  {
    std::lock_guard lock(s.mutex);
    --s.reacquiring;
  }
  s.changed.notify_all();
}

bool run_with_gil_unless_exiting(const std::function<void()>& work) {
  ExitState& s = exit_state();
  {
    std::lock_guard lock(s.mutex);
    if (s.exiting) return false;
    ++s.reacquiring;
  }
  // Counted until the lock is given up for good, not only until it is taken: Python code run
  // by `work` may hand the lock to another thread and take it back (a blocking call, the switch
  // interval), and once finalisation has begun that would unwind this thread out of the module.
  // The exit hook waits for the count to drop, the lock released meanwhile.
  const PyGILState_STATE state = PyGILState_Ensure();
  work();
  PyGILState_Release(state);
  {
    std::lock_guard lock(s.mutex);
    --s.reacquiring;
  }
  s.changed.notify_all();
  return true;
}

void install_gil_exit_hook() {
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&on_exit));
}

}  // namespace zelkra::py
