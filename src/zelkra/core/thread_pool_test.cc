/*
 * Exercises the pool through its futures: results and exceptions, waits nested inside tasks,
 * single execution and draining on destruction. Each test builds a small pool of its own, whose
 * destructor joins the workers at the end of the scope.
 */
#include "zelkra/core/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace zelkra::core {
namespace {

TEST(ThreadPool, ResultsAndExceptionsTravelThroughFutures) {
  ThreadPool pool("test", 4);
  std::vector<TaskFuture<int>> futures;
  for (int i = 0; i < 100; ++i) futures.push_back(pool.submit([i] { return i * i; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(futures[i].get(), i * i);

  auto failing = pool.submit([]() -> int { throw std::runtime_error("task failed"); });
  EXPECT_THROW(
      {
        try {
          failing.get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "task failed");
          // Rethrown so that the surrounding EXPECT_THROW still sees the exception after its
          // message is checked.
          throw;
        }
      },
      std::runtime_error);
}

// Every worker blocks waiting for a task queued behind it; the waiters run those tasks
// themselves, so the pool cannot deadlock on nested waits.
TEST(ThreadPool, NestedWaitsOnASaturatedPoolComplete) {
  ThreadPool pool("test", 2);
  std::vector<TaskFuture<int>> outer;
  // Eight outer tasks compete for two workers, and each waits on eight inner tasks sent to the
  // same pool.
  for (int i = 0; i < 8; ++i) {
    outer.push_back(pool.submit([&pool, i] {
      std::vector<TaskFuture<int>> inner;
      for (int j = 0; j < 8; ++j) inner.push_back(pool.submit([i, j] { return i + j; }));
      int sum = 0;
      for (auto& f : inner) sum += f.get();
      return sum;
    }));
  }
  // The inner results are i + j for j from 0 to 7, so they sum to 8 * i plus 28.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(outer[i].get(), 8 * i + 28);
}

TEST(ThreadPool, EachTaskRunsExactlyOnce) {
  ThreadPool pool("test", 3);
  std::atomic<int> runs{0};
  std::vector<TaskFuture<void>> futures;
  for (int i = 0; i < 1000; ++i) futures.push_back(pool.submit([&runs] { ++runs; }));
  for (auto& f : futures) f.get();
  EXPECT_EQ(runs.load(), 1000);
}

TEST(ThreadPool, DetachedTasksRunBeforeThePoolIsDestroyed) {
  std::atomic<int> runs{0};
  {
    ThreadPool pool("test", 2);
    // The futures are dropped at once; only the pool's destructor, at the end of this scope,
    // guarantees that all 50 have run before the count is read.
    for (int i = 0; i < 50; ++i) pool.submit([&runs] { ++runs; });
  }
  EXPECT_EQ(runs.load(), 50);
}

}  // namespace
}  // namespace zelkra::core
