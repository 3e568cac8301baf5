// The batches of the writer's crash and fault tests. Batch i is node i upserted twice (the
// second version wins) and the edge (i-1) -> i, so a torn batch shows as a node without its
// edge, an edge without its node, or a node at its first version.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {

inline core::NodeId chained_batch_node(uint64_t i) { return test_node_id(i, 0x01); }

// Stages batch i in `session` (not committed).
inline void stage_chained_batch(WriterSession& session, uint64_t i) {
  const auto props = [i](int64_t v) {
    return core::PropertyMap{{"i", core::Value::i64(static_cast<int64_t>(i))},
                             {"v", core::Value::i64(v)}};
  };
  session.upsert_node("B", chained_batch_node(i), core::NodeWriteRecord{props(1), 0, {}});
  session.upsert_edge("NEXT", chained_batch_node(i - 1), chained_batch_node(i),
                      core::EdgeWriteRecord{});
  session.upsert_node("B", chained_batch_node(i), core::NodeWriteRecord{props(2), 0, {}});
}

// The batches the memtable of `session` holds, with the LSN of each batch's last write. Fails
// the test on a torn batch.
inline std::map<uint64_t, uint64_t> chained_batches_in(WriterSession& session) {
  std::map<uint64_t, uint64_t> batches;
  size_t edges = 0;
  for (const auto& [key, entry] : test_peer(session).memtable()) {
    const MemKey::Node* node = key.as_node();
    if (node == nullptr) {
      edges += key.as_edge() ? 1 : 0;
      continue;
    }
    const uint64_t i = test_node_number(node->id);
    const core::NodeWriteRecord record = core::NodeWriteRecord::from_json(*entry.payload);
    EXPECT_EQ(record.properties.at("v").debug(), "I64(2)") << "batch " << i;
    EXPECT_NE(test_peer(session).memtable().get(
                  MemKey::edge("NEXT", chained_batch_node(i - 1), chained_batch_node(i))),
              nullptr)
        << "batch " << i << " lost its edge";
    batches[i] = entry.lsn;
  }
  EXPECT_EQ(edges, batches.size()) << "an edge without its node";
  return batches;
}

}  // namespace zelkra::storage
