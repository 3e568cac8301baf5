#include "zelkra/py/calls/interruptible_call.h"

#include <nanobind/nanobind.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "zelkra/py/calls/gil_release.h"

namespace zelkra::py {

namespace nb = nanobind;

namespace {

// How long the waiting thread leaves pending signals unhandled at most.
constexpr std::chrono::milliseconds kSignalPoll{50};

// The end of one job, shared by its waiter and the worker (which may still be notifying when
// the waiter has already returned).
struct JobEnd {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;

  void finish() {
    std::lock_guard lock(mutex);
    done = true;
    ended.notify_all();
  }
  bool wait_for(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex);
    return ended.wait_for(lock, time, [&] { return done; });
  }
  void wait() {
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return done; });
  }
};

// One thread that runs the jobs of the main thread in order. Only the main thread hands it
// work and waits for each job, so one suffices; a signal handler that calls the client while a
// job runs queues its own job behind it.
class CallWorker {
 public:
  CallWorker() {
    std::thread([this] { work(); }).detach();
  }

  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  [[noreturn]] void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};

std::atomic<CallWorker*> call_worker_now{nullptr};

// A child made by fork() has no thread of its parent's but the forking one: it forgets the
// worker (left allocated, untouched, since its lock may have been held at the fork) and starts
// its own on first use.
void forget_call_worker_in_child() { call_worker_now.store(nullptr); }

// Created on first use and never destroyed; its thread ends with the process.
CallWorker& call_worker() {
  static std::once_flag fork_handler;
  std::call_once(fork_handler,
                 [] { ::pthread_atfork(nullptr, nullptr, forget_call_worker_in_child); });
  CallWorker* existing = call_worker_now.load();
  if (existing) return *existing;
  auto made = std::make_unique<CallWorker>();
  // Only the main thread gets here, so no other thread races to make one.
  call_worker_now.store(made.get());
  return *made.release();
}

// The ident of the thread that runs signal handlers, as threading reports it; 0 until first
// asked, and again in a child made by fork(), whose main thread threading chooses anew.
std::atomic<unsigned long> main_thread_ident{0};

void forget_main_thread_in_child() { main_thread_ident.store(0); }

// Whether the calling thread (which holds the interpreter lock) is the one that runs signal
// handlers. threading tracks it across fork().
bool on_main_thread() {
  unsigned long ident = main_thread_ident.load(std::memory_order_relaxed);
  if (ident == 0) {
    static std::once_flag fork_handler;
    std::call_once(fork_handler,
                   [] { ::pthread_atfork(nullptr, nullptr, forget_main_thread_in_child); });
    static auto* main_thread =
        new nb::object(nb::module_::import_("threading").attr("main_thread"));
    const nb::object found = (*main_thread)().attr("ident");
    if (found.is_none()) return false;
    ident = nb::cast<unsigned long>(found);
    main_thread_ident.store(ident, std::memory_order_relaxed);
  }
  return ident == PyThread_get_thread_ident();
}

// Waits, with the interpreter lock released, until the job ends or `time` passes.
bool wait_released(JobEnd& end, std::optional<std::chrono::milliseconds> time) {
  ReleasedGil released;
  bool done = true;
  if (time) {
    done = end.wait_for(*time);
  } else {
    end.wait();
  }
  released.reacquire();
  return done;
}

// SIGINT while a short job runs on the main thread: the job's flag is set, then Python's own C
// handler runs (it only notes the signal; the Python handler runs after the job).
std::atomic<std::atomic<bool>*> short_job_cancel{nullptr};
struct sigaction python_sigint_action;

void on_sigint_during_short_job(int signal_number, siginfo_t* info, void* context) {
  if (std::atomic<bool>* flag = short_job_cancel.load()) flag->store(true);
  if (python_sigint_action.sa_flags & SA_SIGINFO) {
    python_sigint_action.sa_sigaction(signal_number, info, context);
  } else if (python_sigint_action.sa_handler != SIG_DFL &&
             python_sigint_action.sa_handler != SIG_IGN) {
    python_sigint_action.sa_handler(signal_number);
  }
}

// SIGINT's Python handler now, as the interpreter's own signal module holds it: `signal.getsignal`
// wraps the same call in an enum conversion that costs microseconds per statement.
nb::object sigint_handler() {
  static auto* signal_module = new nb::object(nb::module_::import_("_signal"));
  static auto* sigint = new nb::object(signal_module->attr("SIGINT"));
  static auto* getsignal = new nb::object(signal_module->attr("getsignal"));
  return (*getsignal)(*sigint);
}

// Whether SIGINT has Python's default handler (which raises KeyboardInterrupt).
bool sigint_raises_keyboard_interrupt() {
  static auto* default_handler =
      new nb::object(nb::module_::import_("_signal").attr("default_int_handler"));
  return sigint_handler().is(*default_handler);
}

// Whether SIGINT is ignored (as in a process started in the background), so that nothing can
// interrupt a job.
bool sigint_ignored() {
  static auto* ignored = new nb::object(nb::module_::import_("_signal").attr("SIG_IGN"));
  return sigint_handler().equal(*ignored);
}

}  // namespace

void run_short_interruptible_job(const std::function<void()>& job, std::atomic<bool>& cancelled,
                                 const std::function<void()>& cancel) {
  if (!on_main_thread()) {
    run_interruptible_job(job, cancel);
    return;
  }
  if (!sigint_raises_keyboard_interrupt()) {
    if (sigint_ignored()) {
      // No Ctrl-C can stop the job, so the hop to the worker would buy nothing. Another
      // signal's handler runs once the job has ended.
      ReleasedGil released;
      job();
      released.reacquire();
      if (PyErr_CheckSignals() != 0) throw nb::python_error();
      return;
    }
    run_interruptible_job(job, cancel);
    return;
  }
  // Only the main thread gets here, one job at a time.
  struct sigaction ours {};
  ours.sa_sigaction = on_sigint_during_short_job;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  short_job_cancel.store(&cancelled);
  if (::sigaction(SIGINT, &ours, &python_sigint_action) != 0) {
    short_job_cancel.store(nullptr);
    run_interruptible_job(job, cancel);
    return;
  }
  {
    ReleasedGil released;
    job();
    released.reacquire();
  }
  ::sigaction(SIGINT, &python_sigint_action, nullptr);
  short_job_cancel.store(nullptr);
  // A SIGINT during the job: Python's handler raises now, and the job's outcome is dropped.
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

void run_interruptible_job(const std::function<void()>& job, const std::function<void()>& cancel) {
  if (!on_main_thread()) {
    ReleasedGil released;
    job();
    released.reacquire();
    return;
  }
  auto end = std::make_shared<JobEnd>();
  // The waiter stays until the job has ended, so the job may be borrowed.
  call_worker().submit([&job, end] {
    job();
    end->finish();
  });
  while (!wait_released(*end, kSignalPoll)) {
    if (PyErr_CheckSignals() == 0) continue;
    // The handler's exception is pending in this thread until it is raised below.
    cancel();
    wait_released(*end, std::nullopt);
    throw nb::python_error();
  }
}

}  // namespace zelkra::py
