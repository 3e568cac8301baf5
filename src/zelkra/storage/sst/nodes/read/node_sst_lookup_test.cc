/*
 * Checks single and batch node lookups on node SSTs built from generated rows. rows_of makes the
 * rows, testing::write_table turns them into a table, and PinnedTable serves it from a counting
 * object store through a fresh range cache. The first test reads 10000 nodes back, then uses the
 * counters to show that ids outside the row group bounds cost no read. The second merges two
 * overlapping tables into one NodeVersions map, in both orders.
 */
#include "zelkra/storage/sst/nodes/read/node_sst_lookup.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/metadata.h>

#include <random>
#include <vector>

#include "zelkra/storage/cache/immutable_range_cache.h"
#include "zelkra/storage/testing/counted_object.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/node_sst_test_tables.h"

namespace zelkra::storage::sst::nodes {
namespace {

using catalog::DataType;
using core::NodeId;
using core::Value;
using testing::id_of;
using testing::live_row;
using testing::property;
using testing::tombstone_row;
using Kind = DataType::Kind;

// rows_of also writes extra, which is not declared here, so reading it back covers a property
// without a declared column.
const catalog::LabelDef kLabel{"Person",
                               {property("age", Kind::Int64), property("name", Kind::Utf8)}};

// Node n has id_of(2n + 2), so every odd id is absent between two present ones.
NodeId present(uint64_t n) { return id_of(2 * n + 2); }

// Row n gets lsn_base + n, so an LSN leads back to its node. With tombstone_every at 7, nodes 0,
// 7, 14 and so on are tombstones; 0 means none, and is tested first because n % 0 is undefined.
std::vector<NodeSstRow> rows_of(uint64_t count, uint64_t lsn_base, uint64_t tombstone_every) {
  std::vector<NodeSstRow> rows;
  for (uint64_t n = 0; n < count; ++n) {
    if (tombstone_every != 0 && n % tombstone_every == 0) {
      rows.push_back(tombstone_row(present(n), lsn_base + n));
    } else {
      rows.push_back(live_row(present(n), lsn_base + n,
                              {{"age", Value::i64(int64_t(n))},
                               {"name", Value::str("n" + std::to_string(n))},
                               {"extra", Value::i64(int64_t(lsn_base))}},
                              {uint32_t(n % 2)}));
    }
  }
  return rows;
}

std::shared_ptr<ImmutableRangeCache> test_cache() {
  RangeCacheConfig config;
  config.namespace_ = "memory-only";
  config.ram_budget_bytes = 64 << 20;
  config.max_entry_bytes = 1 << 20;
  config.page_bytes = 16384;
  return ImmutableRangeCache::build(config);
}

// Members are initialised in declaration order, and the order matters: source takes its store and
// path from object, and input is built over source.
struct PinnedTable {
  CountedObject object;
  std::shared_ptr<PinnedObjectRangeSource> source;
  NodeSstInput input;

  explicit PinnedTable(const NodeSstSummary& summary)
      : object(summary.bytes->ToString(), "ns/sst/level0/t.parquet"),
        source(PinnedObjectRangeSource::open_with_cache(
            object.store, object.store->head(object.path), test_cache())),
        input(pinned_input(NodeSstFileReader(source, object.size))) {}
};

TEST(NodeSstLookup, TenThousandNodesThroughTheRangeCache) {
  const auto labels = catalog::LabelDict::from_names({"A", "B"});
  const NodeSstSummary summary = testing::write_table(kLabel, rows_of(10000, 100, 0), 256);
  PinnedTable table(summary);
  // 39 full groups of 256 rows hold 9984 nodes; the last 16 make the fortieth.
  ASSERT_EQ(table.input.metadata->num_row_groups(), 40);

  for (uint64_t n = 0; n < 10000; ++n) {
    const NodeRowLookup found = lookup_node(table.input, kLabel.properties, present(n), labels, "");
    ASSERT_EQ(found.kind, NodeRowLookup::Kind::Live) << n;
    ASSERT_EQ(found.record->properties.at("age").get_if<int64_t>()[0], int64_t(n));
    ASSERT_EQ(found.record->lsn, 100 + n);
    ASSERT_EQ(found.record->labels, (std::set<std::string>{n % 2 ? "B" : "A"}));
  }

  // Ids outside every row group's node_id bounds: below, above, and between two row groups.
  const uint64_t gets = table.object.store->gets.load();
  // Taken after the reads above, so an unchanged value below means the bounds alone ruled the ids
  // out.
  const uint64_t calls = table.source->counters().read_calls.load();
  // Present ids run from 2 to 20000. Row group 0 ends at node 255, id 512, and the next starts at
  // 514, so 513 falls between them; 1025 falls likewise between 1024 and 1026.
  for (const NodeId& absent :
       {id_of(1), id_of(2 * 10000 + 5), id_of(2 * 255 + 3), id_of(2 * 511 + 3), id_of(0, 9)}) {
    EXPECT_EQ(lookup_node(table.input, kLabel.properties, absent, labels, "").kind,
              NodeRowLookup::Kind::NotFound);
  }
  EXPECT_EQ(table.object.store->gets.load(), gets);
  EXPECT_EQ(table.source->counters().read_calls.load(), calls);
  // An absent id inside a row group's bounds is looked for in that row group only.
  EXPECT_EQ(lookup_node(table.input, kLabel.properties, id_of(7), labels, "").kind,
            NodeRowLookup::Kind::NotFound);
}

TEST(NodeSstLookup, BatchLookupsKeepTheNewestVersionAcrossTables) {
  const auto labels = catalog::LabelDict::from_names({"A", "B"});
  // The older table holds nodes 0..3999 at lsn 100+n; the newer one nodes 2000..5999 at lsn
  // 10000+n, every seventh a tombstone.
  const NodeSstSummary older = testing::write_table(kLabel, rows_of(4000, 100, 0), 700);
  std::vector<NodeSstRow> newer_rows;
  for (auto& row : rows_of(6000, 10000, 7)) {
    // LSN 12000 belongs to node 2000, so this drops nodes 0 to 1999 and keeps the tombstone
    // pattern of the rest.
    if (row.lsn >= 12000) newer_rows.push_back(std::move(row));
  }
  const NodeSstSummary newer = testing::write_table(kLabel, std::move(newer_rows), 700);
  PinnedTable old_table(older);
  PinnedTable new_table(newer);

  std::vector<NodeId> wanted;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 3000; ++i) wanted.push_back(present(rng() % 7000));  // some absent
  wanted.push_back(id_of(3));                                              // never written

  // The result has to depend on the LSNs and not on which table is looked up first.
  for (bool new_first : {false, true}) {
    NodeVersions versions;
    const PinnedTable& first = new_first ? new_table : old_table;
    const PinnedTable& second = new_first ? old_table : new_table;
    batch_lookup(first.input, kLabel.properties, wanted, labels, "", versions);
    batch_lookup(second.input, kLabel.properties, wanted, labels, "", versions);
    for (const NodeId& id : wanted) {
      uint64_t n = 0;
      for (int i = 8; i < 16; ++i) n = n << 8 | id.bytes[i];
      n = (n - 2) / 2;
      const auto it = versions.find(id);
      // Id 3 also maps to node 0 by the integer division (3 - 2) / 2, so it needs its own test.
      if (id == id_of(3) || n >= 6000) {
        EXPECT_EQ(it, versions.end());
        continue;
      }
      ASSERT_NE(it, versions.end()) << n;
      if (n >= 2000) {
        EXPECT_EQ(it->second.lsn, 10000 + n);
        // A tombstone keeps its entry, with an LSN and no record; node 2002, which is 7 * 286, is
        // one.
        EXPECT_EQ(it->second.record.has_value(), n % 7 != 0) << n;
      } else {
        EXPECT_EQ(it->second.lsn, 100 + n);
        ASSERT_TRUE(it->second.record.has_value());
        EXPECT_EQ(it->second.record->properties.at("extra").get_if<int64_t>()[0], 100);
      }
    }
  }
}

}  // namespace
}  // namespace zelkra::storage::sst::nodes
