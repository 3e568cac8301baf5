// The hint written off the commit's path: the newest queued hint is what stays, a failed
// write is dropped, and wait() returns only once the queued hints are settled.
#include "zelkra/storage/manifest/current_hint_writer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/testing/faulty_object_store.h"
#include "zelkra/storage/testing/test_store_fixtures.h"

namespace zelkra::storage {
namespace {

using Match = FaultyObjectStore::Match;
using Op = FaultyObjectStore::Op;

class CurrentHintWriterTest : public ::testing::Test {
 protected:
  std::string Hint() {
    return get_object_bytes(*inner_, store_.paths.join({"manifest", "current.json"}));
  }

  std::shared_ptr<InMemoryObjectStore> inner_ = std::make_shared<InMemoryObjectStore>();
  std::shared_ptr<FaultyObjectStore> faulty_ = std::make_shared<FaultyObjectStore>(inner_);
  StoreHandle store_ = MakeHandle(faulty_);
};

TEST_F(CurrentHintWriterTest, TheNewestOfManyQueuedHintsStays) {
  manifest::CurrentHintWriter hints;
  for (int i = 1; i <= 200; ++i) hints.write(store_, "hint " + std::to_string(i));
  hints.wait();
  EXPECT_EQ(Hint(), "hint 200");
  // Later hints were coalesced while earlier ones were written, never written out of order.
  EXPECT_GE(faulty_->requests(Op::Put), 1u);
  EXPECT_LE(faulty_->requests(Op::Put), 200u);
  hints.write(store_, "after the wait");
  hints.wait();
  EXPECT_EQ(Hint(), "after the wait");
}

TEST_F(CurrentHintWriterTest, AFailedWriteIsDroppedAndTheNextOneLands) {
  faulty_->fail(Match::op(Op::Put).key_contains("current.json"), 1);
  manifest::CurrentHintWriter hints;
  hints.write(store_, "lost");
  hints.wait();
  EXPECT_EQ(faulty_->requests(Op::Put), 1u);
  hints.write(store_, "kept");
  hints.wait();
  EXPECT_EQ(Hint(), "kept");
}

TEST_F(CurrentHintWriterTest, DestructionWaitsForTheQueuedHint) {
  {
    manifest::CurrentHintWriter hints;
    hints.write(store_, "written before the destructor returns");
  }
  EXPECT_EQ(Hint(), "written before the destructor returns");
}

// A child forked while a hint is being written has no thread that could finish it: its wait
// (as the session's close in that child) returns instead of waiting forever.
TEST_F(CurrentHintWriterTest, AForkedChildDoesNotWaitForItsParentsHint) {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  faulty_->on_request([&](Op op, const ObjectPath&) {
    if (op != Op::Put) return;
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  manifest::CurrentHintWriter hints;
  hints.write(store_, "in flight");
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);  // a child that hangs dies of the alarm instead
    hints.wait();
    ::_exit(0);
  }
  int status = 0;
  const pid_t waited = ::waitpid(pid, &status, 0);
  release = true;
  ASSERT_EQ(waited, pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  hints.wait();
  EXPECT_EQ(Hint(), "in flight");
}

}  // namespace
}  // namespace zelkra::storage
