/*
 * Exercises the row decoding and scanning of node record batches with small batches built in
 * memory, so no Parquet file is involved. The NodeRowDecoding tests cover label names, the chunk
 * size setting, the choice between several rows of one node, and the overflow text. The
 * NodeSstScan test runs a batch through scan_batch and limited_scan with different limits, labels
 * and predicates. Rows go through batch_of, which lays them out for the one declared property x,
 * and the expected counts follow from the lsns and ids written there.
 */
#include "zelkra/storage/sst/nodes/read/node_row_decoding.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/nodes/node_sst_columns.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/sst/nodes/read/node_sst_object.h"
#include "zelkra/storage/sst/nodes/read/node_sst_reads.h"
#include "zelkra/storage/sst/nodes/read/node_sst_scan.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/node_sst_test_tables.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::sst::nodes {
namespace {

using catalog::DataType;
using core::StorageError;
using core::Value;
using testing::id_of;
using testing::live_row;
using testing::property;
using testing::tombstone_row;
using Kind = DataType::Kind;

// Only x is declared, so a row's y has no typed column; tests that read y back therefore depend on
// the overflow text.
const std::vector<catalog::PropertyDef> kProps{property("x", Kind::Int64)};

std::shared_ptr<arrow::RecordBatch> batch_of(const std::vector<NodeSstRow>& rows) {
  return build_node_columns(node_sst_schema(kProps), kProps, rows);
}

TEST(NodeRowDecoding, LabelsThroughTheDictionaryWithAFallback) {
  const auto dict = catalog::LabelDict::from_names({"A", "B", "C", "D"});
  struct Case {
    std::vector<uint32_t> ids;
    std::string fallback;
    std::set<std::string> want;
  };
  // The dictionary has four names, so id 9 is past its end. Ids 3, 1, 3 give D, B, D, which the
  // set reduces to B and D. With 0 and 9, the bad id is dropped and A remains, so the fallback
  // must not be added beside it.
  const Case cases[] = {
      {{3, 1, 3}, "", {"B", "D"}}, {{9}, "Person", {"Person"}},
      {{}, "Person", {"Person"}},  {{}, "", {}},
      {{0, 9}, "Person", {"A"}},
  };
  for (const auto& c : cases) EXPECT_EQ(label_names_from_ids(c.ids, dict, c.fallback), c.want);

  // A batch without __labels gives the fallback alone.
  const auto batch = batch_of({live_row(id_of(1), 1, {}, {2})});
  // The row carries label id 2, the third name of the dictionary.
  EXPECT_EQ(labels_at(*batch, 0, dict, ""), (std::set<std::string>{"C"}));
  const auto stripped =
      batch->RemoveColumn(batch->schema()->GetFieldIndex("__labels")).ValueOrDie();
  EXPECT_EQ(labels_at(*stripped, 0, dict, "Person"), (std::set<std::string>{"Person"}));
  // Without the column and with an empty fallback, the result is an empty set, not a set holding
  // an empty name.
  EXPECT_TRUE(labels_at(*stripped, 0, dict, "").empty());
}

TEST(NodeRowDecoding, BatchLookupChunkFromTheEnvironment) {
  const char* name = "ZELKRA_BATCH_LOOKUP_CHUNK";
  // The old value is copied into a string because the setenv and unsetenv calls below may
  // invalidate the pointer that getenv returned.
  const std::optional<std::string> old =
      std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt;
  // The value with twenty nines exceeds the largest 64-bit number, about 1.8e19, so it falls back
  // to 8192 instead of wrapping. An unset variable and an empty one are separate cases.
  const std::pair<std::optional<std::string>, uint64_t> cases[] = {
      {std::nullopt, 8192},           {"0", 8192}, {"-5", 8192}, {" 100", 8192}, {"+100", 100},
      {"99999999999999999999", 8192}, {"12", 12},  {"", 8192},
  };
  for (const auto& [text, want] : cases) {
    text ? ::setenv(name, text->c_str(), 1) : ::unsetenv(name);
    EXPECT_EQ(batch_lookup_chunk_from_env(), want) << text.value_or("unset");
  }
  // The loop uses EXPECT, not ASSERT, so a failing case still reaches this restore and later tests
  // see the environment they started with.
  old ? ::setenv(name, old->c_str(), 1) : ::unsetenv(name);
}

TEST(NodeRowDecoding, FirstRowWinsInFindAndNewestInBatches) {
  const auto dict = catalog::LabelDict::from_names({"A"});
  // Node 2 has three rows: x = 2 at lsn 9 in the first batch, then x = 3 at lsn 9 and x = 4 at lsn
  // 99 in the second. The differing x values show which row was taken.
  const RecordBatches batches{
      batch_of({live_row(id_of(1), 5, {{"x", Value::i64(1)}}),
                live_row(id_of(2), 9, {{"x", Value::i64(2)}})}),
      batch_of({live_row(id_of(2), 9, {{"x", Value::i64(3)}}),
                live_row(id_of(2), 99, {{"x", Value::i64(4)}}), tombstone_row(id_of(3), 1)})};
  // The first batch holding the id answers, whatever the lsns.
  const auto found = find_node_row(batches, kProps, id_of(2), dict, "");
  // ASSERT stops the test here, since the next line dereferences a record that exists only for a
  // live row.
  ASSERT_EQ(found.kind, NodeRowLookup::Kind::Live);
  EXPECT_EQ(found.record->properties.at("x").get_if<int64_t>()[0], 2);
  // Node 3 is only in the second batch, so this also shows that the search moves on after a batch
  // without the id.
  EXPECT_EQ(find_node_row(batches, kProps, id_of(3), dict, "").kind,
            NodeRowLookup::Kind::Tombstone);
  EXPECT_EQ(find_node_row(batches, kProps, id_of(4), dict, "").kind, NodeRowLookup::Kind::NotFound);

  // lsns 5, 9, 9: the first row with 9 stays; a later table at 7 changes nothing; a newer
  // tombstone replaces a live version.
  const RecordBatches same_id{batch_of({live_row(id_of(7), 5, {{"x", Value::i64(5)}}),
                                        live_row(id_of(7), 9, {{"x", Value::i64(9)}})}),
                              batch_of({live_row(id_of(7), 9, {{"x", Value::i64(10)}})})};
  const NodeIdSet wanted{id_of(7)};
  NodeVersions versions;
  batch_rows_for_ids(same_id, kProps, dict, "", wanted, versions);
  // Lsn 5 is stored first and 9 replaces it. The second row at lsn 9, with x = 10, is not strictly
  // newer, so x stays 9.
  EXPECT_EQ(versions.at(id_of(7)).record->properties.at("x").get_if<int64_t>()[0], 9);
  // The same map is passed again, as when several tables are searched in turn; the held lsn 9
  // beats this table's 7.
  batch_rows_for_ids({batch_of({live_row(id_of(7), 7, {{"x", Value::i64(7)}})})}, kProps, dict, "",
                     wanted, versions);
  EXPECT_EQ(versions.at(id_of(7)).lsn, 9u);
  batch_rows_for_ids({batch_of({tombstone_row(id_of(7), 12)})}, kProps, dict, "", wanted, versions);
  // Lsn 12 beats 9. The entry stays in the map without a record, so a tombstone can be told from a
  // node that was not seen; at() would throw if the entry were gone.
  EXPECT_FALSE(versions.at(id_of(7)).record.has_value());
  // An empty requested set takes nothing.
  NodeVersions none;
  batch_rows_for_ids(same_id, kProps, dict, "", {}, none);
  EXPECT_TRUE(none.empty());
}

TEST(NodeRowDecoding, OverflowWinsAndPropertiesDeclaredLaterReadAsAbsent) {
  const auto dict = catalog::LabelDict::from_names({});
  auto batch = batch_of({live_row(id_of(1), 1, {{"x", Value::i64(2)}, {"y", Value::str("b")}})});
  // Put x = 1 into the overflow text of a row whose typed x is 2.
  arrow::StringBuilder overflow;
  // One value is appended because the batch has one row, and a replacement column must have the
  // batch's length. The new text also displaces whatever the overflow held for y.
  ASSERT_TRUE(overflow.Append(R"({"x":1})").ok());
  const int at = batch->schema()->GetFieldIndex("__overflow_json");
  batch =
      batch->SetColumn(at, batch->schema()->field(at), overflow.Finish().ValueOrDie()).ValueOrDie();
  const auto found = find_node_row({batch}, kProps, id_of(1), dict, "");
  ASSERT_EQ(found.kind, NodeRowLookup::Kind::Live);
  EXPECT_EQ(found.record->properties.at("x").debug(), "I64(1)");

  // A property declared after the table was written has no column: it reads as absent.
  const std::vector<catalog::PropertyDef> more{property("x", Kind::Int64),
                                               property("z", Kind::Utf8)};
  const auto later = find_node_row({batch}, more, id_of(1), dict, "");
  ASSERT_EQ(later.kind, NodeRowLookup::Kind::Live);
  EXPECT_EQ(later.record->properties.count("z"), 0u);
  EXPECT_EQ(later.record->properties.at("x").debug(), "I64(1)");
  // Unlike __labels or a property column, lsn is required, so removing it must raise an error
  // rather than yield a default version.
  const auto no_lsn = batch->RemoveColumn(batch->schema()->GetFieldIndex("lsn")).ValueOrDie();
  NodeVersions versions;
  EXPECT_THROW_MESSAGE(batch_rows_for_ids({no_lsn}, kProps, dict, "", {id_of(1)}, versions),
                       StorageError, "invariant violation: lsn column missing");
}

TEST(NodeSstScan, LimitTombstonesAndTheRequestedProperties) {
  const catalog::LabelDef label{"P", kProps};
  const auto dict = catalog::LabelDict::from_names({"P", "Q"});
  std::vector<NodeSstRow> rows;
  rows.push_back(tombstone_row(id_of(0), 1));
  // Node n has lsn n and x = n. Its label id is n % 2, so nodes 1, 3, 5 and 7 are Q and nodes 2, 4
  // and 6 are P.
  for (uint64_t n = 1; n < 8; ++n) {
    rows.push_back(live_row(id_of(n), n, {{"x", Value::i64(int64_t(n))}, {"y", Value::i64(1)}},
                            {uint32_t(n % 2)}));
  }
  const auto batch = batch_of(rows);
  // No row has a property of this name, so the predicate is tested but excludes no live row.
  const std::vector<predicates::PropertyPredicate> is_null{
      predicates::PropertyPredicate::is_null("missing")};

  // Limit 3 over 7 qualifying rows: the first three; the tombstone is examined, not returned.
  ScanContext context{&label, "", &dict, is_null, std::nullopt, std::nullopt, std::nullopt, 3};
  std::vector<NodeRecord> out;
  // Four rows are examined: the tombstone of node 0, then nodes 1 to 3, which fill the limit.
  EXPECT_EQ(scan_batch(*batch, context, out), 4u);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, id_of(1));
  EXPECT_EQ(out[0].properties.size(), 2u);

  // A required label and an output set.
  context.row_limit = UINT64_MAX;
  context.required_label = "Q";
  context.output = std::set<std::string>{"y"};
  out.clear();
  // All eight rows are examined, but only the four odd nodes carry Q.
  EXPECT_EQ(scan_batch(*batch, context, out), 8u);
  ASSERT_EQ(out.size(), 4u);
  for (const auto& r : out) {
    EXPECT_EQ(r.labels, (std::set<std::string>{"Q"}));
    EXPECT_EQ(r.properties.size(), 1u);
    EXPECT_TRUE(r.properties.contains("y"));
  }

  // A predicate on x with only y requested still tests x.
  const std::vector<predicates::PropertyPredicate> x_ge_6{predicates::PropertyPredicate::compare(
      predicates::PropertyPredicate::Op::Ge, "x",
      catalog::StatScalar::of<catalog::StatScalar::Type::Int64>(int64_t{6}))};
  ScanContext on_x{&label,       "",           &dict,
                   x_ge_6,       std::nullopt, std::vector<std::string>{"y"},
                   std::nullopt, UINT64_MAX};
  out.clear();
  scan_batch(*batch, on_x, out);
  // Since x equals the node number, x >= 6 leaves nodes 6 and 7.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, id_of(6));
  EXPECT_EQ(out[0].properties.size(), 1u);
  EXPECT_TRUE(out[0].properties.contains("y"));

  // The reader stops at the limit, and a cancelled query fails between batches.
  auto reader = arrow::RecordBatchReader::Make({batch, batch, batch}).ValueOrDie();
  ScanContext limited{&label, "", &dict, {}, std::nullopt, std::nullopt, std::nullopt, 3};
  out.clear();
  // Eight is the row count of one batch and four the rows examined before the limit was met.
  // Pulling the second batch would have raised the first number to 16.
  EXPECT_EQ(limited_scan(*reader, limited, out), (std::pair<uint64_t, uint64_t>{8, 4}));
  QueryLimits cancelled;
  cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
  // Two batches hold 14 live rows, so a limit of 100 cannot end the scan before the cancel flag
  // does.
  limited.row_limit = 100;
  out.clear();
  auto again = arrow::RecordBatchReader::Make({batch, batch}).ValueOrDie();
  EXPECT_THROW(limited_scan(*again, limited, out, &cancelled), StorageError);
  // The seven live rows of the first batch stay in the output after the throw; the second batch
  // adds nothing.
  EXPECT_EQ(out.size(), 7u);
}

}  // namespace
}  // namespace zelkra::storage::sst::nodes
