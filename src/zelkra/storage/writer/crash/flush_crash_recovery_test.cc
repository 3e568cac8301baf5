// A writer process that commits and flushes in a loop, killed with SIGKILL at random moments,
// loses no acknowledged write and never leaves half a batch or half a flush behind: after every
// reopen the memtable and the edge tables together read exactly the acknowledged batches.
//
// Batch i upserts the edge NEXT (i-1) -> i twice (the second version wins), upserts MARK i -> i
// and tombstones MARK (i-1) -> (i-1). Even batches are made durable by a flush (which commits
// them first), odd ones by a commit; the child acknowledges (batch, LSN of the NEXT edge)
// through a pipe once the call returns. A batch in flight at the kill may survive whole or
// vanish whole; a flush in flight may be published (a claim adopts a complete body) or not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/local/local_file_object_store.h"
#include "zelkra/storage/testing/killed_writer.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/test_temp_dir.h"
#include "zelkra/storage/testing/visible_edges.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

core::NodeId FlushCrashNode(uint64_t i) { return test_node_id(i, 0x02); }

// Stages batch i and makes it durable; returns the LSN of its NEXT edge.
uint64_t WriteFlushCrashBatch(WriterSession& session, uint64_t i) {
  const core::EdgeWriteRecord first{{{"v", core::Value::i64(1)}}, 0};
  const core::EdgeWriteRecord second{{{"v", core::Value::i64(2)}}, 0};
  session.upsert_edge("NEXT", FlushCrashNode(i - 1), FlushCrashNode(i), first);
  const uint64_t lsn =
      session.upsert_edge("NEXT", FlushCrashNode(i - 1), FlushCrashNode(i), second);
  session.upsert_edge("MARK", FlushCrashNode(i), FlushCrashNode(i), core::EdgeWriteRecord{});
  session.tombstone_edge("MARK", FlushCrashNode(i - 1), FlushCrashNode(i - 1));
  if (i % 2 == 0) {
    session.flush(session.manifest().manifest.schema);
  } else {
    session.commit_batch();
  }
  return lsn;
}

// The batches the namespace holds (batch -> LSN of its NEXT edge); fails the test on a torn
// batch.
std::map<uint64_t, uint64_t> FlushCrashBatches(WriterSession& session) {
  std::map<uint64_t, uint64_t> batches;
  std::vector<uint64_t> marks;
  for (const auto& [key, lsn] : visible_edges(session)) {
    const auto& [type, src, dst] = key;
    if (type == "NEXT") {
      batches[test_node_number(dst)] = lsn;
    } else {
      marks.push_back(test_node_number(src));
    }
  }
  const uint64_t highest = batches.empty() ? 0 : batches.rbegin()->first;
  EXPECT_EQ(marks, highest == 0 ? std::vector<uint64_t>{} : std::vector<uint64_t>{highest})
      << "the MARK edges of a torn batch";
  return batches;
}

[[noreturn]] void RunFlushingWriter(const std::filesystem::path& root, int ack_fd) {
  try {
    auto session = WriterSession::open(MakeHandle(LocalFileObjectStore::open(root)));
    test_peer(*session).set_snapshot_every(2);
    const std::map<uint64_t, uint64_t> present = FlushCrashBatches(*session);
    uint64_t i = present.empty() ? 0 : present.rbegin()->first;
    for (;;) {
      ++i;
      testing::send_ack(ack_fd, i, WriteFlushCrashBatch(*session, i));
    }
  } catch (...) {
    _exit(2);
  }
}

TEST(FlushCrashRecovery, KilledFlushingWriterLosesNoAcknowledgedWrite) {
  TestTempDir dir;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  testing::AckedBatches acked;  // batch -> LSN of its NEXT edge, as acknowledged
  uint64_t durable = 0;         // highest batch known to be durable

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::run_and_kill_writer([&](int ack_fd) { RunFlushingWriter(dir.path(), ack_fd); }, rng,
                                 20000, acked);
    if (HasFatalFailure()) return;
    auto session = WriterSession::open(MakeHandle(LocalFileObjectStore::open(dir.path())));
    const uint64_t highest =
        testing::expect_recovered_batches(FlushCrashBatches(*session), acked, durable);
    // The reopened writer flushes on: the next batch is durable through a flush.
    const uint64_t next = highest + 1 + (highest % 2);  // an even batch: made durable by a flush
    for (uint64_t i = highest + 1; i <= next; ++i) acked[i] = WriteFlushCrashBatch(*session, i);
    durable = next;
    EXPECT_EQ(FlushCrashBatches(*session).size(), durable);
  }
  EXPECT_GT(durable, 20u);
}

}  // namespace
}  // namespace zelkra::storage
