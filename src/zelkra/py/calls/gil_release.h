// Releasing the interpreter lock around storage work, safely at interpreter exit.
//
// CPython 3.11 to 3.13 end a thread that asks for the interpreter lock while the interpreter
// finalises by unwinding it (pthread_exit). Crossing the module's frames, which cannot be
// unwound that way, that would abort the process: a daemon thread still inside a Client call
// at exit is enough. So at exit (an atexit hook, which runs before finalisation) the module
// stops handing the lock back to other threads: a thread whose storage work ends later parks
// for good, as CPython 3.14 parks such threads itself. Threads already past that check are let
// through before finalisation goes on. The thread running the exit hooks is never parked.
#pragma once

#include <Python.h>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace zelkra::py {

// The interpreter lock, released by the calling thread until reacquire().
class ReleasedGil {
 public:
  ReleasedGil();
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;
  // Takes the lock back; after the exit hook ran, parks the thread instead (never returns).
  void reacquire();

 private:
  PyThreadState* state_;
};

// Runs `work` (which must not throw) with the interpreter lock on a thread of our own that does
// not hold it (a bridge thread). Once the exit hook has run, does nothing and returns false: the
// interpreter is finalising and the thread must not touch it.
bool run_with_gil_unless_exiting(const std::function<void()>& work);

// Registers the exit hook with atexit. Called once by the module initialiser.
void install_gil_exit_hook();

// Runs `work` with the interpreter lock released and takes it back afterwards (in plain code,
// not in a destructor or a handler), then returns the result or rethrows the exception.
template <class Work>
decltype(auto) run_without_gil(Work&& work) {
  using Result = decltype(std::forward<Work>(work)());
  ReleasedGil released;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<Result>) {
    try {
      std::forward<Work>(work)();
    } catch (...) {
      failure = std::current_exception();
    }
    released.reacquire();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(std::forward<Work>(work)());
    } catch (...) {
      failure = std::current_exception();
    }
    released.reacquire();
    if (failure) std::rethrow_exception(failure);
    return Result(std::move(*result));
  }
}

}  // namespace zelkra::py
