// Process-wide thread pools: a CPU pool (one worker per usable core) for computation and an I/O
// pool (64 workers) for blocking store requests. "Spawn" is submit(); "await" is TaskFuture::get().
//
// A task that no worker has started yet is run by the thread that waits for it. Waiting is
// therefore safe inside a pool task, also when every worker is busy waiting: a waiter either
// runs the task itself or waits for a task that is already running on another thread, so
// nested waits never deadlock on a full queue. Exceptions thrown by a task travel through its
// future and are rethrown by get(). A future dropped without get() detaches its task, which
// still runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelkra::core {

namespace detail {

// One submitted task: whoever claims it first (a worker or a waiter) runs it.
struct PoolTask {
  std::atomic<bool> claimed{false};
  std::function<void()> body;

  bool try_run() {
    if (claimed.exchange(true, std::memory_order_acq_rel)) return false;
    body();
    body = nullptr;  // release captures as soon as the task is done
    return true;
  }
};

}  // namespace detail

template <class T>
class TaskFuture {
 public:
  TaskFuture() = default;
  TaskFuture(std::shared_ptr<detail::PoolTask> task, std::future<T> result)
      : task_(std::move(task)), result_(std::move(result)) {}

  bool valid() const noexcept { return result_.valid(); }

  // The task's value, or its exception rethrown. Runs the task here if it has not started.
  T get() {
    if (task_) task_->try_run();
    task_.reset();
    return result_.get();
  }

  // Waits for completion without taking the value (runs the task here if not started).
  void wait() {
    if (task_) task_->try_run();
    result_.wait();
  }

 private:
  std::shared_ptr<detail::PoolTask> task_;
  std::future<T> result_;
};

class ThreadPool {
 public:
  // A pool of `workers` threads (at least one). `name` is for diagnostics only. A worker starts
  // when a task is queued and no started worker is free, so a pool that never has many tasks
  // at once never starts many threads (unless ZELKRA_POOL_WORKERS_ON_DEMAND is exactly `0`:
  // every worker starts here).
  ThreadPool(const char* name, size_t workers);
  // Stops accepting work, runs what is queued and joins the workers.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The most workers the pool runs, started or not.
  size_t worker_count() const noexcept { return capacity_; }
  const char* name() const noexcept { return name_; }

  template <class F>
  auto submit(F&& fn) -> TaskFuture<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    std::future<R> result = packaged->get_future();
    auto task = std::make_shared<detail::PoolTask>();
    task->body = [packaged = std::move(packaged)] { (*packaged)(); };
    enqueue(task);
    return TaskFuture<R>(std::move(task), std::move(result));
  }

 private:
  void enqueue(std::shared_ptr<detail::PoolTask> task);
  void work();
  // Starts one more worker; the caller holds mutex_.
  void start_worker();

  const char* name_;
  size_t capacity_;
  std::atomic<size_t> free_{0};  // started workers not running a task
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<detail::PoolTask>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The process-wide pools, created on first use and never destroyed (their threads end with
// the process), so that no task ever meets a pool that static destruction already tore down.
// A child made by fork() gets pools of its own on first use (the crash tests fork writers).
ThreadPool& cpu_pool();
ThreadPool& io_pool();

// The cores this process may run on (its CPU affinity mask; the machine's core count where the
// mask cannot be read), at least one. The CPU pool has one worker per such core, so a process
// confined to a few cores (a container's cpuset, taskset) does not run more workers than cores.
size_t usable_cores() noexcept;

inline constexpr size_t kIoPoolWorkers = 64;

// Runs `task(i)` for every i in [0, n): `here` on the calling thread, the others on `pool`.
// Returns or throws only once every task has finished, since tasks may use the caller's frame;
// throws the calling thread's failure, else the first failed task's in index order. No task
// runs when `n` is 0.
template <class Task>
void run_side_by_side(ThreadPool& pool, size_t n, size_t here, Task&& task) {
  if (n == 0) return;
  std::vector<TaskFuture<void>> others;
  others.reserve(n);
  std::exception_ptr failure;
  try {
    for (size_t i = 0; i < n; ++i) {
      if (i != here) others.push_back(pool.submit([&task, i] { task(i); }));
    }
    task(here);
  } catch (...) {
    failure = std::current_exception();
  }
  for (TaskFuture<void>& other : others) {
    try {
      other.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Takes every future's result in order, waiting for all of them even after a failure (their
// tasks may use the caller's state); a failed task's result is default-made and the first
// failure in order is left in `failure` when none is there yet.
template <class T>
std::vector<T> get_each(std::vector<TaskFuture<T>>& futures, std::exception_ptr& failure) {
  std::vector<T> results;
  results.reserve(futures.size());
  for (auto& future : futures) {
    try {
      results.push_back(future.get());
    } catch (...) {
      if (!failure) failure = std::current_exception();
      results.emplace_back();
    }
  }
  return results;
}

// Every future's result in order, after all of them finished; the first failure is rethrown.
template <class T>
std::vector<T> get_all(std::vector<TaskFuture<T>>& futures) {
  std::exception_ptr failure;
  std::vector<T> results = get_each(futures, failure);
  if (failure) std::rethrow_exception(failure);
  return results;
}

// Waits for every future, then rethrows the first failure.
inline void wait_all(std::vector<TaskFuture<void>>& futures) {
  std::exception_ptr failure;
  for (auto& future : futures) {
    try {
      future.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zelkra::core
