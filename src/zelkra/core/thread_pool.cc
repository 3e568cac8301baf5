/*
 * Runs queued tasks on a fixed set of threads. Submitted work enters one queue under the mutex,
 * and an idle worker is woken to take the oldest task and run it outside the lock. Destruction
 * sets the stop flag, wakes all workers and joins them.
 */
#include "zelkra/core/thread_pool.h"

#include <algorithm>

namespace zelkra::core {

ThreadPool::ThreadPool(const char* name, size_t workers) : name_(name) {
  workers = std::max<size_t>(1, workers);
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ThreadPool::enqueue(std::shared_ptr<detail::PoolTask> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void ThreadPool::work() {
  for (;;) {
    std::shared_ptr<detail::PoolTask> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tests the queue, not stopping_, so tasks still queued at shutdown are run before the
      // workers leave.
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task->try_run();  // a waiter may have run it already
  }
}

ThreadPool& cpu_pool() {
  // The pool is never deleted, so its destructor does not run and join workers at program exit.
  static ThreadPool* pool =
      new ThreadPool("cpu", std::max(1u, std::thread::hardware_concurrency()));
  return *pool;
}

ThreadPool& io_pool() {
  static ThreadPool* pool = new ThreadPool("io", kIoPoolWorkers);
  return *pool;
}

}  // namespace zelkra::core
