// Storage work that a signal can stop. CPython runs signal handlers (Ctrl-C raising
// KeyboardInterrupt) only on the main thread, between bytecodes: a call that does its work on
// the main thread with the interpreter lock released leaves a signal pending until the work
// ends. So on the main thread the work runs on the process's call worker while the calling
// thread waits in short timed waits; after each it takes the interpreter lock back and runs
// the pending handlers. When a handler raises, `cancel` is called (it sets the work's
// cancellation flag and wakes its waits), the caller waits for the work to end, which a
// cancelled query does at its next limit check, and the handler's exception is raised; the
// work's own outcome is dropped.
//
// Off the main thread no signal is ever handled, and the work runs on the calling thread.
// Either way the calling thread never holds a lock of the work's while it takes the interpreter
// lock, and the work never takes the interpreter lock.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace zelkra::py {

// Runs `job` (which must not throw and must never take the interpreter lock) with the lock
// released; called with the lock held, returns with it held. Throws nb::python_error with the
// exception of a signal handler that raised meanwhile, after `cancel` ran and `job` ended.
void run_interruptible_job(const std::function<void()>& job, const std::function<void()>& cancel);

// run_interruptible_job for work expected to be short: on the main thread, while SIGINT has
// Python's default handler, `job` runs on the calling thread itself (a hop to the call worker
// and back costs two thread wake-ups, more than a point read on a busy machine). A SIGINT that
// arrives meanwhile sets `cancelled` (the job stops at its next limit check) and Python's
// handler raises KeyboardInterrupt once the job has ended. While SIGINT is ignored the job runs
// on the calling thread as well, with nothing to cancel it. Otherwise as run_interruptible_job.
void run_short_interruptible_job(const std::function<void()>& job, std::atomic<bool>& cancelled,
                                 const std::function<void()>& cancel);

// run_interruptible_job for work with a result: returns it, or rethrows its exception.
template <class Work>
auto run_interruptible(Work&& work, const std::function<void()>& cancel) {
  using Result = decltype(std::forward<Work>(work)());
  std::optional<Result> result;
  std::exception_ptr failure;
  run_interruptible_job(
      [&] {
        try {
          result.emplace(std::forward<Work>(work)());
        } catch (...) {
          failure = std::current_exception();
        }
      },
      cancel);
  if (failure) std::rethrow_exception(failure);
  return Result(std::move(*result));
}

// run_short_interruptible_job for work with a result.
template <class Work>
auto run_short_interruptible(Work&& work, std::atomic<bool>& cancelled,
                             const std::function<void()>& cancel) {
  using Result = decltype(std::forward<Work>(work)());
  std::optional<Result> result;
  std::exception_ptr failure;
  run_short_interruptible_job(
      [&] {
        try {
          result.emplace(std::forward<Work>(work)());
        } catch (...) {
          failure = std::current_exception();
        }
      },
      cancelled, cancel);
  if (failure) std::rethrow_exception(failure);
  return Result(std::move(*result));
}

}  // namespace zelkra::py
