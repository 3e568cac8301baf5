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
      return Value::null();
    case 7:
      return Value::list({sample_value(rng, depth + 1), sample_value(rng, depth + 1)});
    default:
      return Value::map({{"a", sample_value(rng, depth + 1)}, {"", Value::i64(1)}});
  }
}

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
  t.parent[3] = 7;
  NodePropertyLimits limits;
  limits.page_target_bytes = 8192;
  NodePropertyPagesWriter pages(limits, t.parent);
  for (size_t i = 0; i < count; ++i) {
    NodeId id;
    id.bytes[0] = 1;
    id.bytes[14] = static_cast<uint8_t>(i >> 8);
    id.bytes[15] = static_cast<uint8_t>(i);
    if (i % 13 == 5) {
      table.push_row(nodes::testing::tombstone_row(id, 10 + i));
      pages.push_rows(id, i, {});
      continue;
    }
    PropertyMap row;
    for (size_t p = 0; p < properties; ++p) {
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
      if (!row.record) continue;
      PropertyMap projected;
      for (const std::string& n : names) {
        auto it = want.record->properties.find(n);
        if (it != want.record->properties.end()) projected.insert(*it);
      }
      EXPECT_EQ(property_text(row.record->properties), property_text(projected));
      EXPECT_EQ(row.record->labels, want.record->labels);
      EXPECT_EQ(row.record->schema_version, want.record->schema_version);
    }
    first += static_cast<uint64_t>(batch->num_rows());
  }
  // A batch read against the wrong first ordinal cannot be served by the pages.
  EXPECT_FALSE(
      decode_projection(*pages, {"q1"}, *batches.front(), 1, labels, "Person").has_value());
}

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
  tight.max_query_rows = 10;
  auto limited = NodePropertyPages::open_object(
      std::make_shared<testing_paged::StringRangeSource>(t.pages_object), t.pages_object.size(),
      t.parent, tight);
  EXPECT_THROW(decode_projection(*limited, {"q0"}, *batches.front(), 0, labels, "P"), StorageError);
}

}  // namespace
}  // namespace zelkra::storage::sst::pages
