// WriterMutex: the mutex around a namespace's writer session. Fair: waiters get the session in
// the order they asked for it (a ticket lock), so a stream of short calls cannot starve a
// commit or a compaction install. Meets the Lockable requirements (std::unique_lock works).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zelkra::storage {

class WriterMutex {
 public:
  void lock() {
    std::unique_lock guard(mu_);
    const uint64_t ticket = next_ticket_++;
    turn_changed_.wait(guard, [&] { return serving_ == ticket; });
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
    return next_ticket_ - serving_ - (next_ticket_ > serving_ ? 1 : 0);
  }
  void unlock() {
    {
      std::lock_guard guard(mu_);
      ++serving_;
    }
    turn_changed_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable turn_changed_;
  uint64_t next_ticket_ = 0;  // the ticket the next caller draws
  uint64_t serving_ = 0;      // the ticket that holds the mutex (or may take it now)
};

}  // namespace zelkra::storage
