// A commit applies the staged overlay (each key's last staged entry, in key order) to the memtable
// instead of replaying the ops in staging order, and a withdrawal to a staged mark cuts both the
// ops and the overlay back. Checked against the plain road: a reopened session, whose memtable
// is the replay of the WAL's records in order.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::EdgeWriteRecord;
using core::NodeWriteRecord;
using core::Value;

// Every entry of a memtable as comparable values: key, payload text (empty for a tombstone),
// tombstone flag, LSN.
using Entries = std::vector<std::tuple<MemKey, std::string, bool, uint64_t>>;
Entries entries_of(const MemtableMap& map) {
  Entries out;
  for (const auto& [key, entry] : map) {
    out.emplace_back(key, std::string(entry.payload.view()), entry.is_tombstone(), entry.lsn);
  }
  return out;
}

TEST(StagedOverlayCommit, MemtableEqualsTheReplayOfTheWalOnRandomBatches) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const StoreHandle handle = MakeHandle(std::make_shared<InMemoryObjectStore>());
    auto session = WriterSession::open(handle);
    auto node = [&] { return test_node_id(pick(40) + 1); };
    auto stage_some = [&](uint32_t count) {
      for (uint32_t i = 0; i < count; ++i) {
        const std::string type = pick(2) ? "A" : "B";
        switch (pick(5)) {
          case 0:
            session->upsert_edge(type, node(), node(),
                                 EdgeWriteRecord{{{"w", Value::i64(pick(3))}}, 0});
            break;
          case 1:
            session->tombstone_edge(type, node(), node());
            break;
          case 2: {
            std::vector<EdgeUpsertRow> rows;
            for (uint32_t r = pick(30); r > 0; --r) {
              rows.push_back({node(), node(), {{"w", Value::i64(pick(3))}}});
            }
            session->merge_edges(type, std::move(rows), pick(2));
            break;
          }
          case 3:
            session->upsert_node(type, node(),
                                 NodeWriteRecord{{{"v", Value::i64(pick(4))}}, 0, {}});
            break;
          default:
            session->tombstone_node(node());
            break;
        }
      }
    };
    for (int round = 0; round < 8; ++round) {
      stage_some(pick(40));
      if (pick(2)) {
        // Staged after the mark, then withdrawn: neither the memtable nor the WAL may hold it.
        const WriterSession::StagedMark mark = session->staged_mark();
        const Entries overlay = entries_of(test_peer(*session).staged());
        stage_some(pick(40) + 1);
        session->withdraw_staged_since(mark);
        ASSERT_EQ(entries_of(test_peer(*session).staged()), overlay) << seed;
      }
      session->commit_batch();
    }
    const MemtableMap& applied = test_peer(*session).memtable();
    auto reopened = WriterSession::open(handle);
    const MemtableMap& replayed = test_peer(*reopened).memtable();
    EXPECT_EQ(entries_of(applied), entries_of(replayed)) << "seed " << seed;
    EXPECT_EQ(applied.approx_bytes(), replayed.approx_bytes()) << "seed " << seed;
  }
}

}  // namespace
}  // namespace zelkra::storage
