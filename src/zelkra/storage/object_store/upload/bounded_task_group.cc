/*
 * Runs each task on its own thread in a free slot. The thread queues its outcome, and wait_one()
 * takes the oldest, joins that thread and so frees the slot for start().
 */
#include "zelkra/storage/object_store/upload/bounded_task_group.h"

#include <algorithm>

namespace zelkra::storage {

// Outcomes not yet collected are dropped here, errors included.
BoundedTaskGroup::~BoundedTaskGroup() {
  while (running_ > 0) wait_one();
}

void BoundedTaskGroup::start(size_t id, std::function<void()> task) {
  const auto free_slot = std::find_if(slots_.begin(), slots_.end(),
                                      [](const std::thread& t) { return !t.joinable(); });
  const size_t slot = static_cast<size_t>(free_slot - slots_.begin());
  slots_.at(slot) = std::thread([this, slot, id, task = std::move(task)] {
    Outcome outcome{id, nullptr};
    try {
      task();
    } catch (...) {
      // An exception escaping a std::thread would end the process, so it travels in the outcome.
      outcome.error = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      done_.emplace_back(slot, outcome);
    }
    cv_.notify_one();
  });
  ++running_;
}

BoundedTaskGroup::Outcome BoundedTaskGroup::wait_one() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !done_.empty(); });
  const auto [slot, outcome] = done_.front();
  done_.pop_front();
  lock.unlock();
  slots_[slot].join();
  --running_;
  return outcome;
}

}  // namespace zelkra::storage
