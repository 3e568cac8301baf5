// A writer process killed with SIGKILL at random moments loses no acknowledged commit and
// never leaves half a batch; after every reopen the next commit succeeds.
//
// The child commits numbered batches in a loop on a local store and, after each commit
// returns, writes (batch number, last LSN) to a pipe: that is the acknowledgement. Batch i is
// node i upserted twice (the second version wins) and the edge (i-1) -> i. A batch whose
// commit was in flight at the kill may survive whole (its body was written, and the next
// claim adopts it) or vanish whole; nothing else is allowed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>

#include "zelkra/storage/object_store/local_file_object_store.h"
#include "zelkra/storage/testing/chained_batches.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/test_temp_dir.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::NodeWriteRecord;
using core::Value;

std::optional<CommitReceipt> CommitBatch(WriterSession& session, uint64_t i) {
  stage_chained_batch(session, i);
  return session.commit_batch();
}

[[noreturn]] void RunWriter(const std::filesystem::path& root, int ack_fd) {
  try {
    auto session = WriterSession::open(MakeHandle(LocalFileObjectStore::open(root)));
    test_peer(*session).set_snapshot_every(3);
    uint64_t i = 0;
    for (const auto& [key, entry] : test_peer(*session).memtable()) {
      if (const MemKey::Node* n = key.as_node()) i = std::max(i, test_node_number(n->id));
    }
    for (;;) {
      ++i;
      const std::optional<CommitReceipt> receipt = CommitBatch(*session, i);
      const uint64_t ack[2] = {i, receipt->last_lsn};
      if (write(ack_fd, ack, sizeof ack) != sizeof ack) _exit(3);
    }
  } catch (...) {
    _exit(2);
  }
}

TEST(CrashRecovery, KilledWriterLosesNoAcknowledgedCommit) {
  TestTempDir dir;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::map<uint64_t, uint64_t> acked;  // batch -> LSN of its last write, as acknowledged
  uint64_t durable = 0;                // highest batch known to be committed

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      RunWriter(dir.path(), fds[1]);
    }
    close(fds[1]);
    // Kill after a random number of acknowledgements (0 kills during the open's claim or the
    // first commit) and a random short pause, so the kill lands anywhere in a commit.
    const int wait_acks = static_cast<int>(rng() % 6);
    uint64_t ack[2];
    for (int n = 0; n < wait_acks && read(fds[0], ack, sizeof ack) == sizeof ack; ++n) {
      acked[ack[0]] = ack[1];
    }
    usleep(static_cast<useconds_t>(rng() % 4000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;
    while (read(fds[0], ack, sizeof ack) == sizeof ack) acked[ack[0]] = ack[1];
    close(fds[0]);
    const uint64_t last_acked = acked.empty() ? 0 : acked.rbegin()->first;

    auto session = WriterSession::open(MakeHandle(LocalFileObjectStore::open(dir.path())));
    const std::map<uint64_t, uint64_t> batches = chained_batches_in(*session);
    const uint64_t highest = batches.empty() ? 0 : batches.rbegin()->first;
    EXPECT_EQ(batches.size(), highest) << "a gap in the recovered batches";
    EXPECT_GE(highest, std::max(last_acked, durable)) << "an acknowledged commit was lost";
    EXPECT_LE(highest, std::max(last_acked, durable) + 1) << "a batch never staged appeared";
    for (const auto& [i, lsn] : acked) {
      if (batches.count(i)) {
        EXPECT_EQ(batches.at(i), lsn) << "batch " << i;
      }
    }
    // The next commit succeeds and stays.
    const std::optional<CommitReceipt> receipt = CommitBatch(*session, highest + 1);
    ASSERT_TRUE(receipt);
    acked[highest + 1] = receipt->last_lsn;
    durable = highest + 1;
  }
  EXPECT_GT(durable, 20u);
}

}  // namespace
}  // namespace zelkra::storage
