// BoundedTaskGroup: runs tasks on threads of its own, at most `limit` at once, and hands back
// each outcome as it finishes. Multipart part uploads and the flush's uploads use it: they
// bound their own concurrency and act on each outcome in finishing order. Used by one owning
// thread (start, wait_one, the destructor); tasks report through a queue under the group's lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zelkra::storage {

class BoundedTaskGroup {
 public:
  explicit BoundedTaskGroup(size_t limit) : slots_(limit == 0 ? 1 : limit) {}
  BoundedTaskGroup(const BoundedTaskGroup&) = delete;
  BoundedTaskGroup& operator=(const BoundedTaskGroup&) = delete;
  // Waits for every running task: tasks reference their owner's state.
  ~BoundedTaskGroup();

  bool full() const { return running_ == slots_.size(); }
  size_t running() const { return running_; }

  // Starts `task` on a free slot; the caller makes sure one is free (not full()). `id` comes
  // back with the task's outcome.
  void start(size_t id, std::function<void()> task);

  struct Outcome {
    size_t id = 0;
    std::exception_ptr error;  // null on success
  };
  // Waits for one running task to finish.
  Outcome wait_one();

 private:
  std::vector<std::thread> slots_;
  size_t running_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<size_t, Outcome>> done_;  // slot, outcome
};

}  // namespace zelkra::storage
