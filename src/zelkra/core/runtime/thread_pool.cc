#include "zelkra/core/runtime/thread_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>

#include "zelkra/core/runtime/profile_registry.h"

namespace zelkra::core {

namespace {

// Starting the I/O pool's 64 threads at once took 3-8 ms, paid by the first query after
// opening; most queries keep a few of them busy.
bool workers_on_demand() {
  static const bool on_demand = [] {
    const char* text = std::getenv("ZELKRA_POOL_WORKERS_ON_DEMAND");
    return text == nullptr || std::string_view(text) != "0";
  }();
  return on_demand;
}

}  // namespace

ThreadPool::ThreadPool(const char* name, size_t workers)
    : name_(name), capacity_(std::max<size_t>(1, workers)) {
  workers_.reserve(capacity_);
  if (workers_on_demand()) return;
  std::lock_guard lock(mutex_);
  while (workers_.size() < capacity_) start_worker();
}

void ThreadPool::start_worker() {
  profile::record("ThreadPool.worker_start", 0);
  workers_.emplace_back([this] { work(); });
  free_.fetch_add(1, std::memory_order_relaxed);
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
    // A free worker may be about to take another task, so a burst can start one worker more
    // than it needs; never one less.
    if (queue_.size() > free_.load(std::memory_order_relaxed) && workers_.size() < capacity_) {
      start_worker();
    }
  }
  ready_.notify_one();
}

void ThreadPool::work() {
  for (;;) {
    std::shared_ptr<detail::PoolTask> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
      free_.fetch_sub(1, std::memory_order_relaxed);
    }
    task->try_run();  // a waiter may have run it already
    free_.fetch_add(1, std::memory_order_relaxed);
  }
}

namespace {

std::atomic<ThreadPool*> cpu_pool_now{nullptr};
std::atomic<ThreadPool*> io_pool_now{nullptr};

// A child made by fork() has none of its parent's workers, and a pool's lock may have been held
// by one of them at the fork: the child forgets both pools (they stay allocated, untouched) and
// makes its own on first use.
void forget_pools_in_child() {
  cpu_pool_now.store(nullptr);
  io_pool_now.store(nullptr);
}

ThreadPool& process_pool(std::atomic<ThreadPool*>& slot, const char* name, size_t workers) {
  static std::once_flag fork_handler;
  std::call_once(fork_handler, [] { ::pthread_atfork(nullptr, nullptr, forget_pools_in_child); });
  ThreadPool* existing = slot.load();
  if (existing) return *existing;
  auto made = std::make_unique<ThreadPool>(name, workers);
  if (slot.compare_exchange_strong(existing, made.get())) return *made.release();
  return *existing;  // another thread made it first; `made` joins its idle workers
}

}  // namespace

size_t usable_cores() noexcept {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return static_cast<size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

ThreadPool& cpu_pool() { return process_pool(cpu_pool_now, "cpu", usable_cores()); }

ThreadPool& io_pool() { return process_pool(io_pool_now, "io", kIoPoolWorkers); }

}  // namespace zelkra::core
