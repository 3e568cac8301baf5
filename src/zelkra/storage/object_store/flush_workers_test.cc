// The kept flush threads: tasks run side by side, a task's exception reaches its future, and a
// child made by fork() after the parent used the threads gets threads of its own.
#include "zelkra/storage/object_store/flush_workers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelkra::storage {
namespace {

// Waits up to ten seconds for `flag`; false when it never came.
bool await_flag(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// Three tasks that each wait for the others: they finish only when they run at once.
bool three_tasks_meet() {
  std::atomic<int> arrived{0};
  std::atomic<bool> all_here{false};
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(run_on_flush_worker([&] {
      if (++arrived == 3) all_here = true;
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

TEST(FlushWorkers, TasksRunSideBySide) {
  for (int round = 0; round < 20; ++round) ASSERT_TRUE(three_tasks_meet()) << round;
}

TEST(FlushWorkers, ATasksExceptionReachesItsFuture) {
  std::future<void> failed = run_on_flush_worker([] { throw std::runtime_error("flush failed"); });
  EXPECT_THROW(failed.get(), std::runtime_error);
  std::atomic<bool> ran{false};
  run_on_flush_worker([&] { ran = true; }).get();
  EXPECT_TRUE(ran.load());
}

TEST(FlushWorkers, AForkedChildRunsTasksOnThreadsOfItsOwn) {
  ASSERT_TRUE(three_tasks_meet());  // the parent's threads exist and wait for work
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(three_tasks_meet() ? 0 : 3);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(three_tasks_meet());
}

}  // namespace
}  // namespace zelkra::storage
