// Threads kept for the short blocking calls of a commit: the file and directory flushes that run
// side by side and the hint written after the commit point. Starting a thread for each of them
// cost a commit more than some of the flushes themselves.
//
//   std::future<void> f = run_on_flush_worker([&] { body->write_and_flush(payload); });
//   ...                 // the caller's own share of the work
//   f.get();            // rethrows the task's exception
//
// The threads belong to the process and wait for work between commits. A child made by fork()
// has none of its parent's threads: a fork handler abandons the parent's pool in the child (its
// lock may be held there and is never touched again), and the child's first task starts a new
// one. Tasks must not wait for other tasks of the pool: the pool grows only to a fixed number
// of threads, and further tasks wait in line.
#pragma once

#include <functional>
#include <future>

namespace zelkra::storage {

// At most this many kept threads; a commit uses three at once, the hint writer one.
inline constexpr size_t kMaxFlushWorkers = 8;

// Runs `task` on a kept thread, starting one when none is free. When no thread can be started
// at all, the task runs on the calling thread before this returns. The future carries the
// task's outcome.
std::future<void> run_on_flush_worker(std::function<void()> task);

}  // namespace zelkra::storage
