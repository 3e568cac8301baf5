// A writer process killed with SIGKILL at random moments loses no acknowledged commit and
// never leaves half a batch; after every reopen the next commit succeeds.
//
// The child commits numbered batches in a loop on a local store and, after each commit
// returns, writes (batch number, last LSN) to a pipe: that is the acknowledgement. Batch i is
// node i upserted twice (the second version wins) and the edge (i-1) -> i. A batch whose
// commit was in flight at the kill may survive whole (its body was written, and the next
// claim adopts it) or vanish whole; nothing else is allowed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>

#include "zelkra/storage/object_store/local/local_file_object_store.h"
#include "zelkra/storage/testing/chained_batches.h"
#include "zelkra/storage/testing/killed_writer.h"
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
      testing::send_ack(ack_fd, i, receipt->last_lsn);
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
  testing::AckedBatches acked;  // batch -> LSN of its last write, as acknowledged
  uint64_t durable = 0;         // highest batch known to be committed

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::run_and_kill_writer([&](int ack_fd) { RunWriter(dir.path(), ack_fd); }, rng, 4000,
                                 acked);
    if (HasFatalFailure()) return;
    auto session = WriterSession::open(MakeHandle(LocalFileObjectStore::open(dir.path())));
    const uint64_t highest =
        testing::expect_recovered_batches(chained_batches_in(*session), acked, durable);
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
