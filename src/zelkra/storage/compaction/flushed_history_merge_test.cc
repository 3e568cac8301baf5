// Node merges of the tables that real flushes wrote: random histories of upserts, overwrites
// and deletes, flushed several times, fetched back from the store and merged as a pass would
// merge the whole unlabelled group; the result must be the namespace's final state.
#include <arrow/buffer.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "zelkra/storage/compaction/compaction_input.h"
#include "zelkra/storage/compaction/leveled_selection.h"
#include "zelkra/storage/compaction/node_merge.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage::compaction {
namespace {

using core::Value;
namespace nt = sst::nodes::testing;

// "n" is declared indexed after the first flush: earlier tables have no column for it.
catalog::Schema schema_declaring_n(const catalog::Schema& current) {
  catalog::Schema schema = current;
  catalog::PropertyDef n;
  n.name = "n";
  n.data_type.kind = catalog::DataType::Kind::Int64;
  n.nullable = true;
  n.indexed = true;
  // The assignment replaces any earlier definition of P whole, while the other labels of the
  // current schema are kept.
  schema.labels["P"] = catalog::LabelDef{"P", {n}};
  return schema;
}

TEST(FlushedHistoryMerge, AuthoritativeMergeEqualsTheFinalState) {
  for (uint64_t seed = 0; seed < 6; ++seed) {
    std::mt19937_64 rng(seed);
    auto session =
        WriterSession::open(MakeHandle(std::make_shared<InMemoryObjectStore>(), "merge"));
    std::map<core::NodeId, std::optional<int64_t>> state;  // none: deleted
    // 81 ids meet 240 operations per seed, about a fifth of them deletes, so ids recur across
    // flushes, are overwritten and can come back after a delete.
    std::uniform_int_distribution<uint64_t> key(0, 80);
    std::uniform_int_distribution<int> op(0, 9);
    for (int flush = 0; flush < 4; ++flush) {
      for (int i = 0; i < 60; ++i) {
        const core::NodeId id = nt::id_of(key(rng));
        // The id may never have been written; the state then records none, just as after a delete
        // of a live node.
        if (op(rng) < 2) {
          session->tombstone_node(id);
          state[id] = std::nullopt;
          continue;
        }
        const auto n = static_cast<int64_t>(key(rng));
        core::NodeWriteRecord record;
        record.properties["n"] = Value::i64(n);
        // The label follows the parity of i, so a node can change between P and Q from one write
        // to the next.
        session->upsert_node(i % 2 ? "P" : "Q", id, record);
        state[id] = n;
      }
      session->flush(session->manifest().manifest.schema);
      if (flush == 0) {
        session->publish_catalog_change(schema_declaring_n(session->manifest().manifest.schema));
      }
    }
    // This copy must stay alive while groups is in use, because the groups point at its
    // descriptors.
    const catalog::Manifest manifest = session->manifest().manifest;
    const auto groups = compaction_groups(manifest);
    ASSERT_EQ(groups.size(), 1u);
    // Each of the four flushes adds one table, holding P and Q nodes together.
    ASSERT_EQ(groups[0].tables.size(), 4u);
    const catalog::LabelDef declared = merged_index_property_definitions(manifest);
    ASSERT_EQ(declared.properties.size(), 1u);

    NodeMergeRequest request{
        {}, declared, manifest.schema, manifest.label_dict, core::Uuid::new_v7(), true};
    // Newest table first, as its versions win ties.
    for (auto it = groups[0].tables.rbegin(); it != groups[0].tables.rend(); ++it) {
      const catalog::SstDescriptor& d = **it;
      request.sources.push_back(NodeMergeSource{fetch_compaction_input(session->store(), d),
                                                core::NodeId{d.min_key}, d.path});
    }
    NodeMergeOutput out = merge_node_inputs(std::move(request));

    std::map<core::NodeId, int64_t> expected;
    // Deleted ids are left out, so an old value that outlives its delete shows up as an extra
    // entry in got.
    for (const auto& [id, n] : state) {
      if (n) expected[id] = *n;
    }
    std::map<core::NodeId, int64_t> got;
    NodeMergeCursor cursor =
        NodeMergeCursor::open(declared.properties, NodeMergeSource{out.table.bytes, {}});
    // activate() comes before the first current(), and an empty current() ends the walk.
    for (cursor.activate(); cursor.current(); cursor.advance()) {
      const MaterializedNodeRow row = cursor.materialize();
      ASSERT_TRUE(row.record) << "seed " << seed;
      // A P node rewritten as Q must have its label replaced, not a second one added.
      EXPECT_EQ(row.record->labels.size(), 1u);
      // n must read back as an Int64 also for rows of the first table, which was written before n
      // was declared.
      got[row.node_id] = *row.record->properties.at("n").get_if<int64_t>();
    }
    EXPECT_EQ(got, expected) << "seed " << seed;
    // Label statistics must be present exactly when at least one node is still alive.
    EXPECT_EQ(out.label_stats.empty(), expected.empty()) << "seed " << seed;
  }
}

}  // namespace
}  // namespace zelkra::storage::compaction
