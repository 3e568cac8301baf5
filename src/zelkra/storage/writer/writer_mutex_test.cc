#include "zelkra/storage/writer/writer_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace zelkra::storage {
namespace {

// Waiters are served in the order they queued. Each thread starts only after the previous one
// is known to wait (it has drawn its ticket), so the queue order is fixed.
TEST(WriterMutex, ServesWaitersInArrivalOrder) {
  WriterMutex mutex;
  mutex.lock();
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::lock_guard guard(mutex);
      std::lock_guard record(order_mu);
      order.push_back(i);
    });
    while (mutex.waiters() < static_cast<uint64_t>(i + 1)) std::this_thread::yield();
    EXPECT_FALSE(mutex.try_lock());
  }
  mutex.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

// A waiter whose flag is set leaves the queue: the holder's unlock passes its ticket to the
// waiter behind it, and the cancelled caller never holds the mutex.
TEST(WriterMutex, CancelledWaiterLeavesTheQueue) {
  WriterMutex mutex;
  mutex.lock();
  std::atomic<bool> cancel{false};
  std::atomic<int> outcome{-1};
  std::thread leaving([&] {
    const bool locked = mutex.lock_unless(cancel);
    outcome = locked ? 1 : 0;
    if (locked) mutex.unlock();
  });
  while (mutex.waiters() < 1) std::this_thread::yield();
  std::atomic<bool> next_ran{false};
  std::thread next([&] {
    std::lock_guard guard(mutex);
    next_ran = true;
  });
  while (mutex.waiters() < 2) std::this_thread::yield();
  cancel = true;
  mutex.wake_waiters();
  leaving.join();
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(mutex.waiters(), 1u);
  mutex.unlock();
  next.join();
  EXPECT_TRUE(next_ran);
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace zelkra::storage
