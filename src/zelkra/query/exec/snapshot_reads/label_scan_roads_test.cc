// The executor's label scans against the authoritative merge of the snapshot
// (LabelScanReader::scan_merged) on random writes: updates, deletes and label changes spread
// over several flushes, with and without rows in the memtable above the tables. Projected scans
// (node property pages), whole scans (table rows or the label-membership road) and bounded
// scans under a budget (the stream merge) give the merge's rows.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zelkra/query/exec/snapshot_reads/snapshot_graph_reads.h"
#include "zelkra/query/testing/test_rows.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::exec {
namespace {

using RV = RuntimeValue;
using Projection = std::optional<std::vector<std::string>>;

core::NodeId node(uint32_t n) {
  core::NodeId id;
  id.bytes[0] = static_cast<uint8_t>(n * 37);  // ids spread, so that tables overlap
  for (int i = 0; i < 4; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

core::Value random_value(std::mt19937& rng, uint32_t n) {
  switch (rng() % 5) {
    case 0:
      return core::Value::str("s" + std::to_string(n % 13));
    case 1:
      return core::Value::f64(static_cast<double>(rng() % 40) / 4);
    case 2:
      return core::Value::null();
    default:
      return core::Value::i64(static_cast<int64_t>(rng() % 10));
  }
}

std::vector<std::string> texts_of(std::vector<NodeValue> nodes) {
  std::vector<Row> rows;
  for (NodeValue& n : nodes) rows.push_back(Row{{"n", RV::node(std::move(n))}});
  return testing::row_texts(rows);
}

std::vector<std::string> merged_texts(const storage::Snapshot& snapshot,
                                      const std::optional<std::string>& label,
                                      const Projection& projection) {
  std::vector<NodeValue> nodes;
  for (storage::NodeRecord& r : snapshot.labels().scan_merged(label, projection, {})) {
    nodes.push_back(NodeValue::from_node_record(std::move(r)));
  }
  return texts_of(std::move(nodes));
}

TEST(LabelScanRoads, ScansEqualTheMergeOverRandomFlushedAndMemtableWrites) {
  const std::vector<std::optional<std::string>> labels{"A", "B", "C", std::nullopt};
  const std::vector<Projection> projections{std::nullopt, std::vector<std::string>{},
                                            std::vector<std::string>{"p1"},
                                            std::vector<std::string>{"p0", "p3", "absent"}};
  for (const uint32_t seed : {11u, 12u, 13u}) {
    auto store = std::make_shared<storage::InMemoryObjectStore>();
    std::unique_ptr<storage::WriterSession> session =
        storage::WriterSession::open(storage::MakeHandle(store));
    std::mt19937 rng(seed);
    for (int round = 0; round < 6; ++round) {
      for (int i = 0; i < 700; ++i) {
        const uint32_t n = rng() % 3000;
        const uint32_t roll = rng() % 10;
        if (roll == 0) {
          session->tombstone_node(node(n));
          continue;
        }
        core::NodeWriteRecord record;
        for (int p = 0; p < 5; ++p) {
          if (rng() % 4 != 0) record.properties["p" + std::to_string(p)] = random_value(rng, n);
        }
        // A small share of C, so that its scan over disjoint tables takes the membership road.
        std::vector<std::string> node_labels{roll < 4 ? "A" : "B"};
        if (rng() % 40 == 0) node_labels.push_back("C");
        session->upsert_node_with_labels(node_labels, node(n), record);
      }
      session->commit_batch();
      // Rounds 2 and 5 leave their writes in the memtable; the others flush.
      if (round != 2 && round != 5) session->flush(session->manifest().manifest.schema);
      const std::unique_ptr<storage::Snapshot> snapshot = session->snapshot();
      const SnapshotGraphReads reads(*snapshot);
      for (const auto& label : labels) {
        for (const Projection& projection : projections) {
          const std::string where = std::to_string(seed) + "/" + std::to_string(round) + "/" +
                                    label.value_or("*") + "/" +
                                    std::to_string(projection ? projection->size() : 99);
          const std::vector<std::string> want = merged_texts(*snapshot, label, projection);
          EXPECT_EQ(texts_of(reads.scan_nodes_projected(label, {}, projection)), want) << where;
          for (const uint64_t budget : {1u, 17u, 5000u}) {
            std::vector<NodeValue> bounded =
                reads.scan_nodes_limited(label, {}, projection, budget);
            ASSERT_GE(bounded.size(), std::min<size_t>(budget, want.size())) << where;
            bounded.resize(std::min<size_t>(budget, want.size()));
            const std::vector<std::string> first(want.begin(), want.begin() + bounded.size());
            EXPECT_EQ(texts_of(std::move(bounded)), first) << where << " budget " << budget;
          }
        }
      }
      // A tiny label over a single flushed, disjoint table: the same rows.
      if (round == 0) {
        EXPECT_TRUE(snapshot->labels().disjoint_tables().has_value());
      }
    }
  }
}

}  // namespace
}  // namespace zelkra::query::exec
