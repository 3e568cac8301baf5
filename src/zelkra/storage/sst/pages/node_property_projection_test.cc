/*
 * Checks the two projected readers against each other and against the table itself. `build_table`
 * writes the same random rows to an in-memory node table and to a property pages object; the
 * table's own read is the reference for `decode_projection`, which then serves as the reference
 * for `SequentialProjection`. The remaining tests damage the payload, skip or cut short the
 * batches, or tighten a limit, and separate the cases that give no rows from the one that throws.
 * Fixed seeds make each run use the same data.
 */
#include "zelkra/storage/sst/pages/node_property_projection.h"

#include <arrow/record_batch.h>
#include <gtest/gtest.h>

#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/nodes/read/node_row_decoding.h"
#include "zelkra/storage/sst/nodes/read/node_sst_object.h"
#include "zelkra/storage/sst/nodes/read/node_sst_reads.h"
#include "zelkra/storage/sst/nodes/write/node_sst_writer.h"
#include "zelkra/storage/sst/pages/node_property_pages_writer.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"

namespace zelkra::storage::sst::pages {
namespace {

using core::NodeId;
using core::PropertyMap;
using core::StorageError;
using core::Value;

// Values nest at most two containers deep: at depth 0 and 1 all nine cases can be drawn, while at
// depth 2 the modulus 7 leaves only the scalars and null, which ends the recursion.
Value sample_value(std::mt19937_64& rng, int depth = 0) {
  switch (rng() % (depth < 2 ? 9 : 7)) {
    case 0:
      return Value::boolean(rng() % 2);
    case 1:
      return Value::i64(static_cast<int64_t>(rng() % 1000000) - 500000);
    case 2:
      return Value::f64(static_cast<double>(rng() % 1000) / 8.0);
    case 3:
      return Value::str("s" + std::to_string(rng() % 100000));
    case 4:
      return Value::bytes({1, 2, static_cast<uint8_t>(rng())});
    case 5:
      return Value::date(static_cast<int32_t>(rng() % 30000));
    case 6:
      // A Null drawn here is a stored property, unlike a name that `build_table` leaves out of the
      // row, so both states reach the readers.
      return Value::null();
    case 7:
      return Value::list({sample_value(rng, depth + 1), sample_value(rng, depth + 1)});
    default:
      return Value::map({{"a", sample_value(rng, depth + 1)}, {"", Value::i64(1)}});
  }
}

// Turns a map into text that can be compared and that shows the difference when a check fails. A
// Null property still prints its name, so it does not compare equal to an absent one.
std::string property_text(const PropertyMap& map) {
  std::string out;
  for (const auto& [k, v] : map) out += k + "=" + v.debug() + ";";
  return out;
}

struct Table {
  nodes::InMemoryNodeSst sst;
  std::string pages_object;
  NodeIdBytes parent{};
};

// A node table whose properties all live in the overflow JSON, with its property pages.
Table build_table(size_t count, size_t properties, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const catalog::LabelDef label{"Person", {}};
  nodes::NodeSstWriter table(label, nodes::NodeSstWriterOptions{}, 512);
  Table t;
  // The pages are written under this parent id, and the tests hand the same id to `open_object`.
  t.parent[3] = 7;
  NodePropertyLimits limits;
  limits.page_target_bytes = 8192;
  NodePropertyPagesWriter pages(limits, t.parent);
  for (size_t i = 0; i < count; ++i) {
    NodeId id;
    id.bytes[0] = 1;
    // The row number goes in big-endian, so ids ascend with i as the pages writer requires: row
    // 300 gets bytes 1 and 44. Two bytes keep ids distinct for up to 65536 rows.
    id.bytes[14] = static_cast<uint8_t>(i >> 8);
    id.bytes[15] = static_cast<uint8_t>(i);
    // Rows 5, 18, 31 and so on are tombstones. The pages writer is given them too, with no
    // properties, so that its ordinals stay in step with the table's rows.
    if (i % 13 == 5) {
      table.push_row(nodes::testing::tombstone_row(id, 10 + i));
      pages.push_rows(id, i, {});
      continue;
    }
    PropertyMap row;
    for (size_t p = 0; p < properties; ++p) {
      // Leaves out about one property in four, so the cells of a property have gaps in their
      // ordinals.
      if (rng() % 4 != 0) row.emplace("q" + std::to_string(p), sample_value(rng));
    }
    table.push_row(nodes::testing::live_row(id, 10 + i, row, {0}, 3));
    pages.push_rows(id, i, row);
  }
  nodes::NodeSstSummary summary = std::move(table).finish();
  t.sst = nodes::open_in_memory_reader(label, summary.bytes);
  t.pages_object = std::move(pages).finish().read_object();
  return t;
}

// Follows each batch with its own random projection and compares every row with what the table's
// own decoder gives for the same id.
TEST(NodePropertyProjection, ProjectedReadsEqualTheParquetRead) {
  Table t = build_table(2000, 20, 17);
  auto pages = NodePropertyPages::open_object(
      std::make_shared<testing_paged::StringRangeSource>(t.pages_object), t.pages_object.size(),
      t.parent, NodePropertyLimits{});
  const catalog::LabelDict labels = catalog::LabelDict::from_names({"Person"});
  const nodes::RecordBatches batches = nodes::read_planned(t.sst, {}, std::nullopt);
  std::mt19937_64 rng(3);
  uint64_t first = 0;
  for (const auto& batch : batches) {
    std::vector<std::string> names;
    // Draws one to five names from q0 to q21, while the table has only q0 to q19, so some requests
    // name a property the pages lack. A name may also be drawn twice.
    for (int k = 1 + rng() % 5; k > 0; --k) names.push_back("q" + std::to_string(rng() % 22));
    const std::optional<ProjectedRows> got =
        decode_projection(*pages, names, *batch, first, labels, "Person");
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->rows.size(), static_cast<size_t>(batch->num_rows()));
    // The Parquet read of the same rows, restricted to the projection.
    nodes::NodeIdSet requested;
    for (const auto& id : batch_node_ids(*batch, 0, batch->num_rows())) requested.insert(id);
    nodes::NodeVersions versions;
    nodes::batch_rows_for_ids({batch}, {}, labels, "Person", requested, versions);
    for (const ProjectedNodeRow& row : got->rows) {
      const nodes::NodeVersion& want = versions.at(row.node_id);
      EXPECT_EQ(row.lsn, want.lsn);
      ASSERT_EQ(row.record.has_value(), want.record.has_value());
      // For a tombstone, the id, the lsn and the absence of a record are all there is to compare.
      if (!row.record) continue;
      PropertyMap projected;
      for (const std::string& n : names) {
        // A name the row lacks adds nothing, and inserting a repeated name again changes nothing,
        // so the expected map has each property once, like the record's.
        auto it = want.record->properties.find(n);
        if (it != want.record->properties.end()) projected.insert(*it);
      }
      EXPECT_EQ(property_text(row.record->properties), property_text(projected));
      EXPECT_EQ(row.record->labels, want.record->labels);
      EXPECT_EQ(row.record->schema_version, want.record->schema_version);
    }
    // `decode_projection` keeps no position between calls, so the caller carries the ordinal of
    // the next batch's first row.
    first += static_cast<uint64_t>(batch->num_rows());
  }
  // A batch read against the wrong first ordinal cannot be served by the pages.
  EXPECT_FALSE(
      decode_projection(*pages, {"q1"}, *batches.front(), 1, labels, "Person").has_value());
}

// Writes one line per row in the order given, so a misplaced row shows up as well as a wrong
// value. A tombstone prints only its id and lsn.
std::string rows_text(const std::vector<ProjectedNodeRow>& rows) {
  std::string out;
  for (const ProjectedNodeRow& row : rows) {
    out += row.node_id.to_string() + "@" + std::to_string(row.lsn);
    if (row.record) {
      out += "{" + property_text(row.record->properties) + "}";
      for (const std::string& label : row.record->labels) out += label + ",";
      out += std::to_string(row.record->schema_version);
    }
    out += "\n";
  }
  return out;
}

TEST(NodePropertyProjection, SequentialReadEqualsTheBatchReads) {
  // Small pages, so that every property spans many pages and batches cut through them.
  Table t = build_table(3000, 6, 29);
  auto pages = NodePropertyPages::open_object(
      std::make_shared<testing_paged::StringRangeSource>(t.pages_object), t.pages_object.size(),
      t.parent, NodePropertyLimits{});
  const catalog::LabelDict labels = catalog::LabelDict::from_names({"Person"});
  const nodes::RecordBatches batches = nodes::read_planned(t.sst, {}, std::nullopt);
  // At least three batches are needed for the reader to carry its cursors over more than one batch
  // boundary.
  ASSERT_GT(batches.size(), 2u);
  // The empty projection must still give every row, with no properties, and "absent" gets a cursor
  // without a catalog entry beside one that has pages.
  const std::vector<std::vector<std::string>> projections = {
      {}, {"q0"}, {"q1", "q4"}, {"q0", "q1", "q2", "q3", "q4", "q5"}, {"absent", "q2"}};
  for (const std::vector<std::string>& names : projections) {
    // A reader only moves forward, so each projection starts a new one over the same open pages.
    SequentialProjection sequential(*pages, names);
    uint64_t first = 0;
    uint64_t pages_read = 0;
    for (const auto& batch : batches) {
      const std::optional<ProjectedRows> want =
          decode_projection(*pages, names, *batch, first, labels, "Person");
      const std::optional<ProjectedRows> got = sequential.next(*batch, labels, "Person");
      ASSERT_TRUE(want && got) << names.size();
      EXPECT_EQ(rows_text(got->rows), rows_text(want->rows));
      pages_read += got->stats.pages;
      first += static_cast<uint64_t>(batch->num_rows());
    }
    EXPECT_TRUE(sequential.finished());
    // Each page is decoded once, whatever the number of batches it spans.
    uint64_t stored = 0;
    for (const std::string& name : names) {
      if (const NodePropertyCatalogEntry* entry = pages->find(name)) stored += entry->page_count;
    }
    // `finished` drops its own page counts, so equality also shows that the calls to `next`
    // reached the last page of each property without its help.
    EXPECT_EQ(pages_read, stored);
  }
}

TEST(NodePropertyProjection, SequentialReadDeclinesPagesThatDoNotDescribeTheTable) {
  Table t = build_table(1500, 3, 41);
  const catalog::LabelDict labels = catalog::LabelDict::from_names({"Person"});
  const nodes::RecordBatches batches = nodes::read_planned(t.sst, {}, std::nullopt);
  auto good = NodePropertyPages::open_object(
      std::make_shared<testing_paged::StringRangeSource>(t.pages_object), t.pages_object.size(),
      t.parent, NodePropertyLimits{});
  std::string damaged = t.pages_object;
  // Flips one bit halfway through the payload: with offset 100 and length 50 it would be byte 125.
  // The header and indexes stay intact, so the object still opens and the damage shows only when
  // the page is read.
  damaged[good->layout().payload_offset + good->layout().payload_length / 2] ^= 0x20;
  auto broken =
      NodePropertyPages::open_object(std::make_shared<testing_paged::StringRangeSource>(damaged),
                                     damaged.size(), t.parent, NodePropertyLimits{});
  // A damaged page: some batch cannot be served.
  {
    // Names all three properties of the table, so the damaged page is met whichever property it
    // belongs to.
    SequentialProjection sequential(*broken, {"q0", "q1", "q2"});
    bool declined = false;
    for (const auto& batch : batches) {
      // Which batch reaches the damaged page depends on the data, so the loop accepts a refusal at
      // any of them and stops there, as the reader is then spent.
      if (!sequential.next(*batch, labels, "Person")) {
        declined = true;
        break;
      }
    }
    EXPECT_TRUE(declined);
  }
  // Batches that skip the table's first batch: the cells of its rows match no row handed in.
  {
    SequentialProjection sequential(*good, {"q0"});
    // A new reader takes the first row it is handed as ordinal 0. The first q0 cell to match by
    // ordinal therefore carries the id of a row in the skipped batch, and the id check declines.
    EXPECT_FALSE(sequential.next(*batches[1], labels, "Person").has_value());
  }
  // The table's batches stopped short: cells remain past the last row handed in.
  {
    SequentialProjection sequential(*good, {"q1"});
    ASSERT_TRUE(sequential.next(*batches[0], labels, "Person").has_value());
    // The first batch by itself is served correctly; only this closing check reveals that the
    // table had more rows than were handed in.
    EXPECT_FALSE(sequential.finished());
  }
}

// Sets the two outcomes of `decode_projection` side by side: damage gives no rows, so the caller
// can read the table instead, while a request over a limit throws.
TEST(NodePropertyProjection, DamagedPagesFallBackAndLimitsAreReturned) {
  Table t = build_table(300, 3, 5);
  const catalog::LabelDict labels = catalog::LabelDict::from_names({"Person"});
  const nodes::RecordBatches batches = nodes::read_planned(t.sst, {}, std::nullopt);
  auto good = NodePropertyPages::open_object(
      std::make_shared<testing_paged::StringRangeSource>(t.pages_object), t.pages_object.size(),
      t.parent, NodePropertyLimits{});
  std::string damaged = t.pages_object;
  damaged[good->layout().payload_offset + good->layout().payload_length / 2] ^= 0x20;
  auto pages =
      NodePropertyPages::open_object(std::make_shared<testing_paged::StringRangeSource>(damaged),
                                     damaged.size(), t.parent, NodePropertyLimits{});
  EXPECT_FALSE(
      decode_projection(*pages, {"q0", "q1", "q2"}, *batches.front(), 0, labels, "P").has_value());
  NodePropertyLimits tight;
  // The limit is compared with the size of the batch, which exceeds 10 rows here. The object
  // opened below is the undamaged one, so the error can come only from the limit.
  tight.max_query_rows = 10;
  auto limited = NodePropertyPages::open_object(
      std::make_shared<testing_paged::StringRangeSource>(t.pages_object), t.pages_object.size(),
      t.parent, tight);
  EXPECT_THROW(decode_projection(*limited, {"q0"}, *batches.front(), 0, labels, "P"), StorageError);
}

}  // namespace
}  // namespace zelkra::storage::sst::pages
