#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::PropertyMap;
using core::Value;

// Random rows: repeated ids, Null properties, short and long records, and (when asked) a
// non-finite float or a text that is not UTF-8 somewhere in the batch.
std::vector<NodeUpsertRow> random_rows(std::mt19937_64& rng, size_t count, bool with_faults) {
  std::vector<NodeUpsertRow> rows;
  for (size_t i = 0; i < count; ++i) {
    PropertyMap properties;
    properties.emplace("n", Value::i64(static_cast<int64_t>(rng() % 1000)));
    if (rng() % 3 == 0) properties.emplace("long", Value::str(std::string(rng() % 300, 'x')));
    if (rng() % 50 == 0) properties.emplace("gone", Value::null());
    if (rng() % 5 == 0) properties.emplace("f", Value::f64(static_cast<double>(rng() % 7) / 3));
    if (with_faults && rng() % 700 == 0) {
      properties.insert_or_assign(
          "f", rng() % 2 ? Value::f64(std::nan("")) : Value::str(std::string("\xff", 1)));
    }
    rows.push_back({test_node_id(static_cast<uint8_t>(rng() % 200), static_cast<uint8_t>(i % 7)),
                    std::move(properties)});
  }
  return rows;
}

// merge_nodes, whose records are encoded ahead on the CPU pool, against the plain road (one
// upsert_node per row) on random batches large enough to be shared out: the same WAL bytes, the
// same overlay, the same refusal at the same row, and the rows before it staged alike.
TEST(MergeNodesEncoding, EqualsStagingRowByRow) {
  std::mt19937_64 rng(22);
  int refused_rounds = 0;
  for (int round = 0; round < 12; ++round) {
    const bool with_faults = round % 2 == 1;
    const std::vector<NodeUpsertRow> rows = random_rows(rng, 1500 + rng() % 3000, with_faults);
    const std::string label = round % 3 == 0 ? "Person" : "Label" + std::to_string(round);
    auto merged = WriterSession::open(MakeHandle(std::make_shared<InMemoryObjectStore>()));
    auto plain = WriterSession::open(MakeHandle(std::make_shared<InMemoryObjectStore>()));
    if (round % 3 == 0) {
      // The label known before the call, with an id other than the next one.
      merged->upsert_node("Other", test_node_id(250, 1), {{}, 0, {}});
      merged->upsert_node("Person", test_node_id(250, 2), {{}, 0, {}});
      plain->upsert_node("Other", test_node_id(250, 1), {{}, 0, {}});
      plain->upsert_node("Person", test_node_id(250, 2), {{}, 0, {}});
    }
    std::string merged_error, plain_error;
    try {
      merged->merge_nodes(label, rows);
    } catch (const core::StorageError& e) {
      merged_error = e.what();
    }
    try {
      for (const NodeUpsertRow& row : rows)
        plain->upsert_node(label, row.id, {row.properties, 0, {}});
    } catch (const core::StorageError& e) {
      plain_error = e.what();
    }
    EXPECT_EQ(merged_error, plain_error) << round;
    refused_rounds += merged_error.empty() ? 0 : 1;
    const WriteBatch& a = test_peer(*merged).batch();
    const WriteBatch& b = test_peer(*plain).batch();
    ASSERT_EQ(a.pending.size(), b.pending.size()) << round;
    EXPECT_EQ(a.pending.encode(), b.pending.encode()) << round;
    EXPECT_EQ(test_peer(*merged).next_lsn(), test_peer(*plain).next_lsn()) << round;
    ASSERT_TRUE(merged->commit_batch().has_value()) << round;
    ASSERT_TRUE(plain->commit_batch().has_value()) << round;
    const MemtableView x = merged->memtable_view(), y = plain->memtable_view();
    ASSERT_EQ(x->entry_count(), y->entry_count()) << round;
    for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
      ASSERT_EQ(i->first, j->first);
      EXPECT_EQ(i->second.payload.view(), j->second.payload.view());
    }
  }
  EXPECT_GT(refused_rounds, 0);  // the faults were met
}

}  // namespace
}  // namespace zelkra::storage
