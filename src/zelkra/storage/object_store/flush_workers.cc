#include "zelkra/storage/object_store/flush_workers.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace zelkra::storage {

namespace {

using FlushTask = std::shared_ptr<std::packaged_task<void()>>;

struct FlushWorkerPool {
  std::mutex mu;
  std::condition_variable work;
  std::deque<FlushTask> queue;
  size_t threads = 0;
  size_t idle = 0;
  // A pool abandoned by fork() in this process, kept reachable (it is never freed).
  FlushWorkerPool* abandoned = nullptr;
};

std::atomic<FlushWorkerPool*> current_pool{nullptr};
// Set in a forked child to the pool of its parent; the next pool made links it.
FlushWorkerPool* abandoned_pool = nullptr;

void abandon_pool_in_child() {
  FlushWorkerPool* parent = current_pool.exchange(nullptr);
  if (parent) abandoned_pool = parent;
}

FlushWorkerPool& pool() {
  static std::once_flag fork_handler;
  std::call_once(fork_handler, [] { ::pthread_atfork(nullptr, nullptr, abandon_pool_in_child); });
  FlushWorkerPool* existing = current_pool.load();
  if (existing) return *existing;
  auto made = std::make_unique<FlushWorkerPool>();
  made->abandoned = abandoned_pool;
  if (current_pool.compare_exchange_strong(existing, made.get())) return *made.release();
  return *existing;  // another thread made it first
}

void serve(FlushWorkerPool* pool) {
  std::unique_lock lock(pool->mu);
  for (;;) {
    ++pool->idle;
    pool->work.wait(lock, [&] { return !pool->queue.empty(); });
    --pool->idle;
    FlushTask task = std::move(pool->queue.front());
    pool->queue.pop_front();
    lock.unlock();
    (*task)();  // a packaged task keeps its exception for the future
    task.reset();
    lock.lock();
  }
}

}  // namespace

std::future<void> run_on_flush_worker(std::function<void()> task) {
  auto packaged = std::make_shared<std::packaged_task<void()>>(std::move(task));
  std::future<void> done = packaged->get_future();
  FlushWorkerPool& workers = pool();
  bool start = false;
  {
    std::lock_guard lock(workers.mu);
    workers.queue.push_back(packaged);
    if (workers.queue.size() > workers.idle && workers.threads < kMaxFlushWorkers) {
      ++workers.threads;
      start = true;
    }
  }
  workers.work.notify_one();
  if (!start) return done;
  try {
    std::thread(serve, &workers).detach();
  } catch (const std::system_error&) {
    bool run_here = false;
    {
      std::lock_guard lock(workers.mu);
      --workers.threads;
      // With no thread at all the task would wait forever: take it back and run it here.
      if (workers.threads == 0) {
        const auto it = std::find(workers.queue.begin(), workers.queue.end(), packaged);
        if (it != workers.queue.end()) {
          workers.queue.erase(it);
          run_here = true;
        }
      }
    }
    if (run_here) (*packaged)();
  }
  return done;
}

}  // namespace zelkra::storage
