#include "zelkra/storage/writer/writer_mutex.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zelkra::storage
