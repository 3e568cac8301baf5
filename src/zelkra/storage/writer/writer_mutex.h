// WriterMutex: the mutex around a namespace's writer session. Fair: waiters get the session in
// the order they asked for it (a ticket lock), so a stream of short calls cannot starve a
// commit or a compaction install. Meets the Lockable requirements (std::unique_lock works).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace zelkra::storage {

class WriterMutex {
 public:
  void lock() {
    std::unique_lock guard(mu_);
    const uint64_t ticket = next_ticket_++;
    turn_changed_.wait(guard, [&] { return serving_ == ticket; });
  }
  // lock(), unless `cancelled` is set before the caller's turn comes: then the caller leaves
  // the queue (its ticket is skipped) and false is returned. Whoever sets the flag calls
  // wake_waiters() so that the waiter sees it.
  bool lock_unless(const std::atomic<bool>& cancelled) {
    std::unique_lock guard(mu_);
    if (cancelled.load(std::memory_order_acquire)) return false;
    const uint64_t ticket = next_ticket_++;
    turn_changed_.wait(
        guard, [&] { return serving_ == ticket || cancelled.load(std::memory_order_acquire); });
    if (serving_ == ticket) return true;
    abandoned_.insert(ticket);
    return false;
  }
  // Wakes every waiter to look at its cancellation flag again.
  void wake_waiters() {
    { std::lock_guard guard(mu_); }
    turn_changed_.notify_all();
  }
  bool try_lock() {
    std::lock_guard guard(mu_);
    if (serving_ != next_ticket_) return false;
    ++next_ticket_;
    return true;
  }
  // Callers queued behind the holder (for tests and diagnostics).
  uint64_t waiters() const {
    std::lock_guard guard(mu_);
    return next_ticket_ - serving_ - (next_ticket_ > serving_ ? 1 : 0) - abandoned_.size();
  }
  void unlock() {
    {
      std::lock_guard guard(mu_);
      ++serving_;
      // Tickets of waiters that left the queue are passed over.
      while (abandoned_.erase(serving_) > 0) ++serving_;
    }
    turn_changed_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable turn_changed_;
  uint64_t next_ticket_ = 0;      // the ticket the next caller draws
  uint64_t serving_ = 0;          // the ticket that holds the mutex (or may take it now)
  std::set<uint64_t> abandoned_;  // tickets whose waiters left the queue, not yet served
};

}  // namespace zelkra::storage
