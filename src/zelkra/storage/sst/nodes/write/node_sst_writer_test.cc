/*
 * Runs node tables through NodeSstWriter and checks the summary and the Parquet object it returns,
 * which is reopened from memory with Parquet's own reader. Small helpers build the label, the
 * options and the ids, and each test pushes rows in ascending id order, then calls finish() on the
 * moved writer, since finish consumes it. Row groups and batches have independent sizes, and
 * several tests choose them so that a batch straddles a row group boundary. Settings that come
 * from environment variables are process-wide, so the tests change them only through ScopedEnv,
 * which has to be in place before the code that reads them runs.
 */
#include "zelkra/storage/sst/nodes/write/node_sst_writer.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/nodes/node_sst_columns.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/sst/nodes/write/node_sst_spool.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage::sst::nodes {
namespace {

using catalog::DataType;
using core::NodeId;
using core::StorageError;
using core::Value;
using testing::id_of;
using testing::live_row;
using testing::property;
using testing::tombstone_row;
using Kind = DataType::Kind;

// Sets an environment variable for one scope (unset with nullopt), restoring it afterwards.
class ScopedEnv {
 public:
  // Copies the old value into a string before changing the variable, because setenv and unsetenv
  // can invalidate the pointer getenv returned. The name is kept as a bare pointer that the
  // destructor reads again, so it must outlive the object; the tests pass literals.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  // A variable that was unset before is unset again, not left as an empty one. Scopes on the same
  // variable may nest, because destruction in reverse order puts back each outer value in turn.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The reader shares ownership of the buffer, so it stays usable after the summary is destroyed.
std::unique_ptr<parquet::ParquetFileReader> open_object(const NodeSstSummary& summary) {
  return parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(summary.bytes));
}

std::vector<int64_t> row_group_rows_of(const std::string& object) {
  // This Buffer only points at the string's characters, so the string must outlive the reader; the
  // counts are copied out before the function returns.
  const auto buffer = std::make_shared<arrow::Buffer>(object);
  const auto footer =
      parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(buffer))
          ->metadata();
  std::vector<int64_t> rows;
  for (int g = 0; g < footer->num_row_groups(); ++g)
    rows.push_back(footer->RowGroup(g)->num_rows());
  return rows;
}

std::vector<int64_t> row_group_rows(const NodeSstSummary& summary) {
  const auto footer = open_object(summary)->metadata();
  std::vector<int64_t> rows;
  for (int g = 0; g < footer->num_row_groups(); ++g)
    rows.push_back(footer->RowGroup(g)->num_rows());
  return rows;
}

// The label name is fixed because the reserved-name test expects 'Person' in its error text.
catalog::LabelDef label_with(std::vector<catalog::PropertyDef> properties) {
  return catalog::LabelDef{"Person", std::move(properties)};
}

NodeSstWriterOptions options_with(uint64_t row_group_rows, uint64_t expected_keys = 0) {
  NodeSstWriterOptions options;
  options.max_row_group_rows = row_group_rows;
  options.expected_keys = expected_keys;
  return options;
}

// Ascending random ids: they do not compress, so the object is as large as a real table's.
std::vector<NodeId> random_sorted_ids(size_t count) {
  // The fixed seed makes every run use the same ids. Each byte takes the low 8 bits of one 64-bit
  // draw.
  std::mt19937_64 rng(23);
  std::vector<NodeId> ids(count);
  for (auto& id : ids) {
    for (auto& b : id.bytes) b = static_cast<uint8_t>(rng());
  }
  std::sort(ids.begin(), ids.end());
  // The writer rejects equal neighbours, so duplicates are dropped. The result could then be
  // shorter than count, which is why a test relying on an exact number asserts the size first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Two full row groups and a partial one, with every tenth row a tombstone and the schema version
// of live rows cycling through 2, 3 and 4, so each summary field has a value that can be worked
// out from the loop.
TEST(NodeSstWriter, RowGroupsFillUpAcrossChunksAndTheSummaryCoversEveryRow) {
  const auto ids = random_sorted_ids(300000);
  ASSERT_EQ(ids.size(), 300000u);
  NodeSstWriter writer(label_with({property("age", Kind::Int64)}), options_with(131072, ids.size()),
                       16384);
  for (size_t i = 0; i < ids.size(); ++i) {
    // 7919 shares no factor with 300000, so the product modulo 300000 hits every value from 0 to
    // 299999 exactly once. The lsn range is therefore exactly 1000 to 300999, with the extremes
    // away from the ends of the table.
    const uint64_t lsn = 1000 + (i * 7919) % 300000;  // not in row order
    if (i % 10 == 3) {
      writer.push_row(tombstone_row(ids[i], lsn));
    } else {
      writer.push_row(
          live_row(ids[i], lsn, {{"age", Value::i64(int64_t(i % 90))}}, {0}, 2 + i % 3));
    }
  }
  const NodeSstSummary summary = std::move(writer).finish();

  // 2 * 131072 = 262144 rows fill two groups and 300000 - 262144 = 37856 remain. Eight chunks of
  // 16384 rows make up one full group.
  EXPECT_EQ(row_group_rows(summary), (std::vector<int64_t>{131072, 131072, 37856}));
  EXPECT_EQ(summary.row_count, 300000u);
  EXPECT_EQ(summary.tombstone_count, 30000u);
  EXPECT_EQ(summary.min_key, ids.front());
  EXPECT_EQ(summary.max_key, ids.back());
  EXPECT_EQ(summary.lsn_min, 1000u);
  EXPECT_EQ(summary.lsn_max, 1000u + 299999u);
  // Tombstones carry schema version 0.
  EXPECT_EQ(summary.schema_version_min, 0u);
  EXPECT_EQ(summary.schema_version_max, 4u);

  ASSERT_GE(summary.bytes->size(), static_cast<int64_t>(kBloomSidecarMinObjectBytes));
  ASSERT_TRUE(summary.bloom.has_value());
  EXPECT_EQ(summary.bloom->key_count(), 300000u);
  EXPECT_EQ(summary.bloom->block_count(), BloomFilter::blocks_for(300000, 10));
  // A bloom filter may answer yes for an absent key but must not answer no for a present one, so
  // every written id is probed.
  for (const auto& id : ids) ASSERT_TRUE(summary.bloom->may_contain(id));

  ASSERT_EQ(summary.property_stats.size(), 1u);
  const auto& age = summary.property_stats[0];
  EXPECT_EQ(age.column, "prop_age");
  // Every live row has an age, so the nulls are exactly the 30000 tombstones.
  EXPECT_EQ(age.null_count, 30000u);
  EXPECT_EQ(age.min, catalog::StatScalar::of<catalog::StatScalar::Type::Int64>(int64_t{0}));
  EXPECT_EQ(age.max, catalog::StatScalar::of<catalog::StatScalar::Type::Int64>(int64_t{89}));
  ASSERT_TRUE(age.hll.has_value());
  // i % 90 over rows with i % 10 != 3: 81 distinct ages.
  EXPECT_NEAR(static_cast<double>(HllSketch::from_bytes(*age.hll).estimate()), 81, 4);
}

// Encoding the columns of a row group side by side changes no byte of the object: random rows
// with declared and overflow properties, tombstones and several labels, over row groups that
// fill across chunks, written with and without Arrow's threads.
TEST(NodeSstWriter, ColumnsEncodedSideBySideGiveTheBytesOfOneThread) {
  const auto ids = random_sorted_ids(40000);
  const auto label = label_with({property("age", Kind::Int64), property("name", Kind::Utf8),
                                 property("score", Kind::Float64)});
  // Two seeds give two different mixes of nulls, tombstones and overflow values over the same ids.
  for (const uint64_t seed : {1u, 2u}) {
    std::mt19937_64 rng(seed);
    std::vector<NodeSstRow> rows;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (rng() % 9 == 0) {
        rows.push_back(tombstone_row(ids[i], 1 + rng() % 100000));
        continue;
      }
      core::PropertyMap properties;
      if (rng() % 4 != 0) properties.emplace("age", Value::i64(static_cast<int64_t>(rng() % 90)));
      if (rng() % 3 != 0)
        properties.emplace("name", Value::str("n" + std::to_string(rng() % 5000)));
      if (rng() % 2 != 0)
        properties.emplace("score", Value::f64(static_cast<double>(rng() % 1000) / 7));
      if (rng() % 2 != 0) properties.emplace("extra", Value::str(std::string(rng() % 40, 'x')));
      // The order in which these arguments draw from rng is up to the compiler, so the rows can
      // differ between builds. The comparison is unaffected because both objects are written from
      // this one vector.
      rows.push_back(live_row(ids[i], 1 + rng() % 100000, properties,
                              {static_cast<uint32_t>(rng() % 3)}, 1 + rng() % 3));
    }
    auto object_of = [&](bool parallel_columns) {
      NodeSstWriterOptions options = options_with(15000, ids.size());
      options.parallel_columns = parallel_columns;
      // 4096 does not divide 15000: after three chunks a group holds 12288 rows, so the fourth
      // chunk gives 2712 rows to it and 1384 to the next.
      NodeSstWriter writer(label, options, 4096);
      for (const NodeSstRow& row : rows) writer.push_row(row);
      const NodeSstSummary summary = std::move(writer).finish();
      // Copies the bytes out because the summary, and with it the mapping, ends with this lambda.
      return std::string(reinterpret_cast<const char*>(summary.bytes->data()),
                         static_cast<size_t>(summary.bytes->size()));
    };
    const std::string one_thread = object_of(false);
    EXPECT_EQ(row_group_rows_of(one_thread), (std::vector<int64_t>{15000, 15000, 10000}));
    // Comparing inside EXPECT_TRUE keeps a failure from dumping both binary objects into the test
    // log.
    EXPECT_TRUE(one_thread == object_of(true)) << "seed " << seed;
  }
}

// The row in the message is zero-based and counts from the start of the batch, while the id it is
// compared with carries over from the batch before.
TEST(NodeSstWriter, RowsOutOfOrderFailWithThePositionInTheirBatch) {
  const auto first = [](uint8_t b) {
    NodeId id;
    id.bytes[0] = b;
    return id;
  };
  {
    NodeSstWriter writer(label_with({}), options_with(100), 3);
    writer.push_row(tombstone_row(first(1), 1));
    writer.push_row(tombstone_row(first(2), 2));
    // The third push completes the chunk of 3, so the check runs inside push_row. An equal id
    // fails just like a smaller one.
    EXPECT_THROW_MESSAGE(
        writer.push_row(tombstone_row(first(2), 3)), StorageError,
        "invariant violation: node SST rows must be sorted by node_id ascending; observed "
        "02000000\u2026 after 02000000\u2026 at row 2");
  }
  {
    NodeSstWriter writer(label_with({}), options_with(100), 2);
    writer.push_row(tombstone_row(id_of(0x0a1b2c3d, 0xee), 1));
    writer.push_row(tombstone_row(id_of(5, 0xef), 2));  // writes the first batch
    // This push stays pending, one row short of a chunk, so the error only surfaces in finish().
    // It is the third row of the table but row 0 of its batch.
    writer.push_row(tombstone_row(id_of(9, 0x0a), 3));
    EXPECT_THROW_MESSAGE(
        std::move(writer).finish(), StorageError,
        "invariant violation: node SST rows must be sorted by node_id ascending; observed "
        "0a000000\u2026 after ef000000\u2026 at row 0");
  }
}

// A table without rows is still a readable Parquet file, with no row groups. The lsn bounds keep
// their starting values, so the minimum lies above the maximum, and each declared property still
// gets a statistics entry that carries just its column name.
TEST(NodeSstWriter, AWriterWithoutRowsFinishesAnEmptyTable) {
  NodeSstWriter writer(label_with({property("age", Kind::Int64)}), options_with(131072), 16384);
  const NodeSstSummary summary = std::move(writer).finish();
  EXPECT_EQ(row_group_rows(summary), std::vector<int64_t>{});
  EXPECT_EQ(summary.row_count, 0u);
  EXPECT_EQ(summary.min_key, NodeId{});
  EXPECT_EQ(summary.max_key, NodeId{});
  EXPECT_EQ(summary.lsn_min, UINT64_MAX);
  EXPECT_EQ(summary.lsn_max, 0u);
  EXPECT_FALSE(summary.bloom.has_value());
  EXPECT_EQ(summary.property_stats, (std::vector<PropertyStatEntry>{{.column = "prop_age"}}));
}

// One row with every property set and one with none, so each type is checked both as a value and
// as a null.
TEST(NodeSstWriter, SchemaAndValuesRoundTripThroughTheParquetObject) {
  const std::vector<catalog::PropertyDef> properties = {
      property("name", Kind::LargeUtf8),
      property("at", Kind::TimestampMicrosUtc),
      property("embedding", Kind::FloatVector, 3),
      property("code", Kind::Int8Vector, 2),
      property("born", Kind::Date32),
      property("doc", Kind::Json),
      property("ok", Kind::Bool),
      property("small", Kind::Int32),
      property("ratio", Kind::Float32),
      property("blob", Kind::Binary),
  };
  // 0.5 and 0.25 are exact in 32-bit floats, so narrowing does not alter them. The false, the
  // negative date and the zero byte inside the blob are values that careless handling could
  // confuse with null, clamp or cut short.
  const std::vector<core::PropertyMap> rows = {
      {{"name", Value::str("Ada")},
       {"at", Value::datetime(1700000000123456)},
       {"embedding", Value::vec({0.5, -1, 2})},
       {"code", Value::vec_i8({-3, 127}, 0.25)},
       {"born", Value::date(-3)},
       {"doc", Value::map({{"k", Value::list({Value::i64(1)})}})},
       {"ok", Value::boolean(false)},
       {"small", Value::i64(-7)},
       {"ratio", Value::f64(0.25)},
       {"blob", Value::bytes({1, 0, 2})},
       {"extra", Value::str("overflow")}},
      {},
  };
  // With chunk_rows 1 each row is a batch of its own, yet both land in the same row group.
  NodeSstWriter writer(label_with(properties), options_with(131072), 1);
  for (size_t i = 0; i < rows.size(); ++i) writer.push_row(live_row(id_of(i), i + 1, rows[i]));
  const NodeSstSummary summary = std::move(writer).finish();

  auto file = open_object(summary);
  const auto footer = file->metadata();
  EXPECT_EQ(footer->schema()->group_node()->name(), "arrow_schema");
  ASSERT_NE(footer->key_value_metadata(), nullptr);
  EXPECT_TRUE(footer->key_value_metadata()->Contains("ARROW:schema"));
  const auto chunk = footer->RowGroup(0)->ColumnChunk(0);
  EXPECT_EQ(chunk->compression(), parquet::Compression::ZSTD);
  EXPECT_TRUE(chunk->GetColumnIndexLocation().has_value());
  EXPECT_TRUE(chunk->GetOffsetIndexLocation().has_value());

  // The file reader is moved away here, so everything needed from the footer has to be read before
  // this line.
  auto reader =
      parquet::arrow::FileReader::Make(arrow::default_memory_pool(), std::move(file)).ValueOrDie();
  std::shared_ptr<arrow::Schema> stored;
  ASSERT_TRUE(reader->GetSchema(&stored).ok());
  const auto expected = node_sst_schema(properties);
  EXPECT_TRUE(node_sst_schema_matches(*stored, *expected)) << stored->ToString();
  for (int i = 0; i < expected->num_fields(); ++i) {
    EXPECT_EQ(stored->field(i)->type()->ToString(), expected->field(i)->type()->ToString());
  }

  const auto read = reader->ReadTable();
  ASSERT_TRUE(read.ok());
  const std::shared_ptr<arrow::Table> table = *read;
  const auto batch = table->CombineChunksToBatch().ValueOrDie();
  for (size_t p = 0; p < properties.size(); ++p) {
    // Four fixed columns precede the declared properties, so property p sits at 4 + p. With ten
    // properties the overflow column read below is number 14.
    const auto& column = *batch->column(4 + static_cast<int>(p));
    const auto cell = column_value_at(column, 0, properties[p].data_type);
    ASSERT_TRUE(cell.has_value()) << properties[p].name;
    const Value& written = rows[0].at(properties[p].name);
    EXPECT_EQ(cell->debug(), written.debug()) << properties[p].name;
    EXPECT_FALSE(column_value_at(column, 1, properties[p].data_type).has_value());
  }
  const auto& overflow = static_cast<const arrow::StringArray&>(*batch->column(14));
  EXPECT_EQ(overflow.GetString(0), "{\"extra\":\"overflow\"}");
}

// The valid property comes first, so the check has to go past it, and the constructor throws
// before any row is pushed.
TEST(NodeSstWriter, RefusesReservedPropertyNames) {
  EXPECT_THROW_MESSAGE(
      NodeSstWriter(label_with({property("ok", Kind::Int64), property("__x", Kind::Int64)}),
                    options_with(10), 10),
      StorageError,
      "invariant violation: label 'Person' contains invalid property '__x': schema error: "
      "property name '__x' uses the reserved '__' prefix");
}

TEST(NodeSstWriter, RowGroupSizeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    uint64_t rows;
  };
  // 18446744073709551615 is the largest u64 and is accepted as it is; one more no longer fits and
  // falls back to the default, as do signs other than "+" and leading blanks.
  const Case cases[] = {
      {std::nullopt, 131072},
      {"0", 131072},
      {"-5", 131072},
      {"abc", 131072},
      {"", 131072},
      {" 5", 131072},
      {"123456789012345678901", 131072},
      {"18446744073709551616", 131072},
      {"18446744073709551615", 18446744073709551615ULL},
      {"+500", 500},
      {"64", 64},
  };
  for (const auto& c : cases) {
    ScopedEnv env("ZELKRA_NODE_SST_ROW_GROUP_ROWS", c.value);
    EXPECT_EQ(row_group_rows_from_env(), c.rows) << c.value.value_or("unset");
  }
  // Must be set before for_table is called, which reads the variable. Batches of 4, 4 and 2 rows
  // are then cut into groups of 3, 3, 3 and 1.
  ScopedEnv env("ZELKRA_NODE_SST_ROW_GROUP_ROWS", "3");
  NodeSstWriter writer(label_with({}), NodeSstWriterOptions::for_table(10), 4);
  for (uint64_t i = 0; i < 10; ++i) writer.push_row(tombstone_row(id_of(i), 1));
  EXPECT_EQ(row_group_rows(std::move(writer).finish()), (std::vector<int64_t>{3, 3, 3, 1}));
}

// The bytes have to stay readable after the writer and the rest of the summary are gone, while the
// spool directory shows no entry at any time the test looks.
TEST(NodeSstWriter, SpoolFileIsUnnamedAndLivesWithTheBytes) {
  TestTempDir dir;
  {
    ScopedEnv env("ZELKRA_SPOOL_DIR", "");
    EXPECT_EQ(NodeSstSpool::directory(), std::filesystem::temp_directory_path());
  }
  ScopedEnv env("ZELKRA_SPOOL_DIR", dir.path().string());
  std::shared_ptr<arrow::Buffer> bytes;
  {
    NodeSstWriter writer(label_with({}), options_with(10), 10);
    writer.push_row(tombstone_row(id_of(1), 1));
    auto summary = std::move(writer).finish();
    EXPECT_FALSE(summary.bloom.has_value());  // far below 256 KiB: no side-car
    bytes = std::move(summary.bytes);
  }
  // Checked while bytes still holds the mapping: the file exists but has no name in the directory.
  // A Parquet file starts and ends with the magic "PAR1", so the two reads below touch both ends
  // of the mapping.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bytes->data()), 4), "PAR1");
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bytes->data() + bytes->size() - 4), 4),
            "PAR1");

  // The directory is never created, so the constructor itself fails. This scope ends before env,
  // which puts the variable back in two steps.
  ScopedEnv missing("ZELKRA_SPOOL_DIR", (dir.path() / "missing").string());
  EXPECT_THROW_MESSAGE(NodeSstWriter(label_with({}), options_with(10), 10), StorageError,
                       "io error: node SST spool create: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zelkra::storage::sst::nodes
