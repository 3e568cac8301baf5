#include "zelkra/core/runtime/thread_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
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
  for (int i = 0; i < 8; ++i) {
    outer.push_back(pool.submit([&pool, i] {
      std::vector<TaskFuture<int>> inner;
      for (int j = 0; j < 8; ++j) inner.push_back(pool.submit([i, j] { return i + j; }));
      int sum = 0;
      for (auto& f : inner) sum += f.get();
      return sum;
    }));
  }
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
    for (int i = 0; i < 50; ++i) pool.submit([&runs] { ++runs; });
  }
  EXPECT_EQ(runs.load(), 50);
}

// run_side_by_side: every task runs once and has finished when it returns or throws; the
// calling thread's failure wins, else the lowest failing index.
TEST(ThreadPool, SideBySideWaitsForEveryTaskAndReportsOneFailure) {
  struct Case {
    size_t n, here;
    std::vector<size_t> failing;
    const char* expected;  // the message thrown, or nullptr
  };
  const Case cases[] = {
      {0, 0, {}, nullptr},      {1, 0, {}, nullptr},      {4, 1, {}, nullptr},
      {4, 1, {2, 3}, "task 2"}, {4, 1, {1, 3}, "task 1"}, {4, 3, {0, 3}, "task 3"},
      {4, 0, {3}, "task 3"},
  };
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> runs(c.n);
    std::atomic<int> finished{0};
    std::string thrown;
    try {
      run_side_by_side(io_pool(), c.n, c.here, [&](size_t i) {
        ++runs[i];
        std::this_thread::sleep_for(std::chrono::milliseconds(i == c.here ? 0 : 5));
        ++finished;
        for (size_t f : c.failing) {
          if (f == i) throw std::runtime_error("task " + std::to_string(i));
        }
      });
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    EXPECT_EQ(finished.load(), static_cast<int>(c.n)) << "n " << c.n << " here " << c.here;
    for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(thrown, c.expected ? c.expected : "") << "n " << c.n << " here " << c.here;
  }
}

// Waits up to ten seconds for `flag`; false when it never came.
bool await_flag(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// `n` tasks of `pool` that each wait for the others: they finish only when workers run them at
// once (the waiter runs at most the one it waits for first), so the pool must have started a
// worker for each queued task while none was free.
bool tasks_meet(ThreadPool& pool, int n) {
  std::atomic<int> arrived{0};
  std::atomic<bool> all_here{false};
  std::vector<TaskFuture<void>> tasks;
  for (int i = 0; i < n; ++i) {
    tasks.push_back(pool.submit([&] {
      if (++arrived == n) all_here = true;
      if (!await_flag(all_here)) throw std::runtime_error("tasks ran one after another");
    }));
  }
  bool met = true;
  for (auto& t : tasks) {
    try {
      t.get();
    } catch (const std::runtime_error&) {
      met = false;
    }
  }
  return met;
}

bool three_io_tasks_meet() { return tasks_meet(io_pool(), 3); }

TEST(ThreadPool, IoTasksRunSideBySide) {
  for (int round = 0; round < 20; ++round) ASSERT_TRUE(three_io_tasks_meet()) << round;
}

// Workers start as tasks queue up: bursts of every size up to the pool's size, on a pool whose
// workers are idle, busy or not started yet, all run at once.
TEST(ThreadPool, EveryBurstUpToThePoolSizeRunsSideBySide) {
  for (int n : {1, 2, 5, 16, 40, static_cast<int>(kIoPoolWorkers)}) {
    ASSERT_TRUE(tasks_meet(io_pool(), n)) << n;
  }
  ThreadPool pool("test", 8);
  for (int n : {8, 1, 3, 8, 6}) ASSERT_TRUE(tasks_meet(pool, n)) << n;
  EXPECT_EQ(pool.worker_count(), 8u);
}

// The child of a fork has none of its parent's workers: it makes pools of its own.
TEST(ThreadPool, AForkedChildRunsTasksOnPoolsOfItsOwn) {
  ASSERT_TRUE(three_io_tasks_meet());  // the parent's workers exist and wait for work
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const bool cpu_runs = cpu_pool().submit([] { return 7; }).get() == 7;
    ::_exit(three_io_tasks_meet() && cpu_runs ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(three_io_tasks_meet());
}

// The CPU pool has one worker per core the process may run on: a child confined to one core
// makes a pool of one worker.
TEST(ThreadPool, TheCpuPoolHasAWorkerPerUsableCore) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(mask), &mask), 0);
  EXPECT_EQ(usable_cores(), static_cast<size_t>(CPU_COUNT(&mask)));
  int first = 0;
  while (!CPU_ISSET(first, &mask)) ++first;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof(one), &one) != 0) ::_exit(2);
    const bool one_worker = usable_cores() == 1 && cpu_pool().worker_count() == 1;
    const bool runs = cpu_pool().submit([] { return 7; }).get() == 7;
    ::_exit(one_worker && runs ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zelkra::core
