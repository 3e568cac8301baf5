/*
 * Checks that record batches served from the decoded row-group cache match those the Parquet
 * decoder gives. Tables are built in memory, and each is read through for_each_node_table_batch
 * once without caches for the expected batches and twice with them, the first read able to fill
 * the cache and the second to find it filled. A second table under another path shares the same
 * cache object, so the lookups must tell paths apart. After the reads of a case the cache is asked
 * directly whether row group 0 stayed resident.
 */
#include "zelkra/storage/read/tables/node_table_scan.h"

#include <arrow/io/memory.h>
#include <arrow/record_batch.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zelkra/storage/read/tables/node_table_input.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/sst/nodes/read/node_sst_object.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/node_sst_test_tables.h"

namespace zelkra::storage {
namespace {

namespace t = sst::nodes::testing;
using catalog::DataType;
using core::Value;

// A table of `rows` rows in row groups of `group_rows`: typed columns a (int) and s (text), the
// rest in the overflow JSON; every seventh row a tombstone. `seed` varies the values.
NodeTableInput table_of(const std::string& path, uint64_t rows, uint64_t group_rows,
                        uint64_t seed) {
  catalog::LabelDef label{
      "P", {t::property("a", DataType::Kind::Int64), t::property("s", DataType::Kind::Utf8)}};
  // The generator is seeded by the caller, so a table comes out the same on each run, and two
  // seeds give tables of the same shape with different values.
  std::mt19937_64 rng(seed);
  std::vector<sst::nodes::NodeSstRow> written;
  for (uint64_t i = 0; i < rows; ++i) {
    // Rows 3, 10, 17 and so on become tombstones and draw nothing from `rng`; row 0 is live.
    if (i % 7 == 3) {
      written.push_back(t::tombstone_row(t::id_of(i), 5 + i));
      continue;
    }
    core::PropertyMap props{{"a", Value::i64(static_cast<int64_t>(rng() % 100))},
                            {"s", Value::str("s" + std::to_string(rng() % 9))}};
    // About a third of the live rows carry `x`, which the label does not declare and which
    // therefore has no typed column.
    if (rng() % 3 == 0) props.emplace("x", Value::f64(0.5 * static_cast<double>(rng() % 8)));
    written.push_back(t::live_row(t::id_of(i), 5 + i, std::move(props), {0}));
  }
  Bytes bytes = t::write_table(label, std::move(written), group_rows).bytes;
  NodeTableInput table{path, label, {}};
  table.input = {std::make_shared<arrow::io::BufferReader>(bytes), sst::nodes::load_metadata(bytes),
                 path};
  table.whole = true;
  return table;
}

std::vector<std::string> read_all(const NodeTableInput& table, const sst::nodes::ReadPlan& plan,
                                  int64_t batch_rows) {
  // One string per batch, so a read cut into more or fewer batches compares unequal even when the
  // rows agree.
  std::vector<std::string> out;
  for_each_node_table_batch(
      table, plan,
      [&](const arrow::RecordBatch& batch) {
        out.push_back(batch.ToString());
        return true;
      },
      batch_rows);
  return out;
}

std::shared_ptr<StorageCaches> caches_of(uint64_t decoded_budget) {
  StorageCacheBudgets budgets;
  budgets.object_bytes = budgets.property_sidecars = budgets.sst_metadata = 1 << 20;
  budgets.registry = 1 << 20;
  budgets.decoded_row_groups = decoded_budget;
  return StorageCaches::create(budgets);
}

// Batches served from kept row groups equal the decoder's for every projection and batch size,
// whether the groups were just kept, found resident, or could not be kept (a budget too small);
// a table at another path never finds the first one's groups.
TEST(NodeTableBatches, KeptRowGroupsServeTheDecodersBatches) {
  struct Case {
    const char* name;
    uint64_t rows;
    uint64_t group_rows;
    uint64_t decoded_budget;
  };
  // 3000 rows in groups of 2500 leave groups of 2500 and 500 rows, and 900 in groups of 128 leave
  // seven full groups and one of 4.
  const Case cases[] = {
      {"one small group", 30, 1000, 64 << 20},
      {"groups of many batches", 3000, 2500, 64 << 20},
      {"many small groups", 900, 128, 64 << 20},
      {"past the kept size", NodeTableBatches::kKeptTableRows + 10, 1000, 64 << 20},
      {"no room", 300, 100, 1},
  };
  const std::vector<std::optional<std::vector<std::string>>> requests = {
      std::nullopt, std::vector<std::string>{}, std::vector<std::string>{"a"},
      std::vector<std::string>{"s", "x"}, std::vector<std::string>{"a", "s"}};
  for (const Case& c : cases) {
    const NodeTableInput plain = table_of("mem://root/t1.parquet", c.rows, c.group_rows, 1);
    NodeTableInput kept = plain;
    kept.decoded_caches = caches_of(c.decoded_budget);
    NodeTableInput other = table_of("mem://root/t2.parquet", c.rows, c.group_rows, 2);
    other.decoded_caches = kept.decoded_caches;
    for (const auto& request : requests) {
      for (const int64_t batch_rows : {int64_t{1024}, int64_t{100}, int64_t{4096}}) {
        // The plan comes from the first table's metadata and is used for the second too, which
        // works because both have the same label, row count and group size.
        const auto plan =
            sst::nodes::plan_read(*plain.input.metadata, plain.label.properties, {}, request);
        const std::vector<std::string> want = read_all(plain, plan, batch_rows);
        // Without this, two reads that both returned nothing would count as equal.
        ASSERT_FALSE(want.empty()) << c.name;
        EXPECT_EQ(read_all(kept, plan, batch_rows), want) << c.name << " " << batch_rows;
        EXPECT_EQ(read_all(kept, plan, batch_rows), want) << c.name << " again";
        NodeTableInput other_plain = other;
        other_plain.decoded_caches = nullptr;
        EXPECT_EQ(read_all(other, plan, batch_rows), read_all(other_plain, plan, batch_rows))
            << c.name << " other table";
      }
    }
    // Kept groups are looked up by path and plain row-group number. A table over kKeptTableRows,
    // or a budget of one byte, must leave nothing there.
    if (c.decoded_budget > 1 && c.rows <= NodeTableBatches::kKeptTableRows) {
      EXPECT_NE(kept.decoded_caches->get_decoded_row_group(kept.path, 0), nullptr) << c.name;
    } else {
      EXPECT_EQ(kept.decoded_caches->get_decoded_row_group(kept.path, 0), nullptr) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelkra::storage
