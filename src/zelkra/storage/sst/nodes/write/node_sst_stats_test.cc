/*
 * Checks the bounds, null counts and sketches reported for a finished table. Ordinary values go
 * through NodeSstWriter, whose summary carries the one entry under test; doubles that may be NaN
 * or infinite are put into a Parquet buffer directly and handed to collect_property_stats. Both
 * paths use row groups of two rows, so the position of a value in a case decides which chunk
 * statistics it lands in.
 */
#include "zelkra/storage/sst/nodes/sketch/node_sst_stats.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/json_writer.h"
#include "zelkra/storage/sst/nodes/write/node_sst_writer.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::sst::nodes {
namespace {

using catalog::DataType;
using catalog::StatScalar;
using core::StorageError;
using core::Value;
using testing::id_of;
using testing::live_row;
using testing::property;
using Kind = DataType::Kind;
using T = StatScalar::Type;

// The statistics of property p declared `type` over `values` (absent: the row lacks p), written
// two rows per row group.
PropertyStatEntry stats_of(DataType type, const std::vector<std::optional<Value>>& values) {
  NodeSstWriterOptions options;
  options.max_row_group_rows = 2;
  NodeSstWriter writer(catalog::LabelDef{"L", {property("p", type.kind, type.dim)}}, options, 16);
  // The writer rejects ids that do not ascend, so each row takes its id from its index. With fewer
  // than 16 values nothing is written until finish(), which then passes them on as one batch.
  for (size_t i = 0; i < values.size(); ++i) {
    core::PropertyMap properties;
    if (values[i]) properties.emplace("p", *values[i]);
    writer.push_row(live_row(id_of(i), i + 1, std::move(properties)));
  }
  auto summary = std::move(writer).finish();
  EXPECT_EQ(summary.property_stats.size(), 1u);
  return summary.property_stats.at(0);
}

// Going through JSON compares the type tag along with the value, so an Int32 3 does not pass for
// an Int64 3.
std::string text(const std::optional<StatScalar>& s) {
  if (!s) return "none";
  std::string out;
  core::JsonWriter writer(out);
  catalog::JsonStatScalar::write(writer, *s);
  return out;
}

TEST(NodeSstStats, MinAndMaxSpanEveryRowGroup) {
  const auto i64 = [](int64_t v) { return std::optional<Value>(Value::i64(v)); };
  const auto f64 = [](double v) { return std::optional<Value>(Value::f64(v)); };
  const auto str = [](const char* v) { return std::optional<Value>(Value::str(v)); };
  struct Case {
    DataType type;
    std::vector<std::optional<Value>> values;  // two per row group
    std::string min, max;
  };
  // In the Int64 case the groups are (5, 6) and (3, 9): the minimum is the smaller of 5 and 3, the
  // maximum the larger of 6 and 9. The second Date32 group has no values and so does not remove
  // the bounds. Strings compare as unsigned bytes, which puts 0xC3 above 'z' (0x7A). Json is
  // compared as its text: a quoted "a" is 34, 97, 34 and sorts below the digit 2, which is 50.
  const Case cases[] = {
      {{Kind::Int64},
       {i64(5), i64(6), i64(3), i64(9)},
       "{\"type\":\"Int64\",\"value\":3}",
       "{\"type\":\"Int64\",\"value\":9}"},
      {{Kind::Int32},
       {i64(-1), std::nullopt, i64(4), i64(2)},
       "{\"type\":\"Int32\",\"value\":-1}",
       "{\"type\":\"Int32\",\"value\":4}"},
      {{Kind::Date32},
       {i64(10), i64(20), std::nullopt, std::nullopt},
       "{\"type\":\"Date32\",\"value\":10}",
       "{\"type\":\"Date32\",\"value\":20}"},
      {{Kind::TimestampMicrosUtc},
       {i64(7), i64(8), i64(-9), i64(1)},
       "{\"type\":\"TimestampMicrosUtc\",\"value\":-9}",
       "{\"type\":\"TimestampMicrosUtc\",\"value\":8}"},
      {{Kind::Bool},
       {std::optional<Value>(Value::boolean(true)), std::nullopt,
        std::optional<Value>(Value::boolean(false)), std::nullopt},
       "{\"type\":\"Bool\",\"value\":false}",
       "{\"type\":\"Bool\",\"value\":true}"},
      {{Kind::Float32},
       {f64(0.5), f64(-2), f64(8), f64(1)},
       "{\"type\":\"Float32\",\"value\":-2.0}",
       "{\"type\":\"Float32\",\"value\":8.0}"},
      {{Kind::Utf8},
       {str("pear"), str("b"), str("a"), str("plum")},
       "{\"type\":\"Utf8\",\"value\":\"a\"}",
       "{\"type\":\"Utf8\",\"value\":\"plum\"}"},
      {{Kind::LargeUtf8},
       {str("ab"), str("a"), str("\xc3\xa9"), str("z")},
       "{\"type\":\"LargeUtf8\",\"value\":\"a\"}",
       "{\"type\":\"LargeUtf8\",\"value\":\"\xc3\xa9\"}"},
      {{Kind::Json},
       {str("b"), i64(1), i64(2), str("a")},
       "{\"type\":\"Binary\",\"value\":[34,97,34]}",
       "{\"type\":\"Binary\",\"value\":[50]}"},
      // A row group whose bound was not recorded (a value past the statistics size limit)
      // leaves that bound of the table open, so pruning by it never skips a match.
      {{Kind::Utf8},
       {str("m"), str("n"), std::optional<Value>(Value::str(std::string(5000, 'a'))), std::nullopt},
       "none",
       "none"},
  };
  for (const auto& c : cases) {
    const auto entry = stats_of(c.type, c.values);
    EXPECT_EQ(entry.column, "prop_p");
    // The failure message dereferences the first value, so every case must begin with a present
    // one.
    EXPECT_EQ(text(entry.min), c.min) << c.values.front()->debug();
    EXPECT_EQ(text(entry.max), c.max) << c.values.front()->debug();
  }
}

// Rows of one Float64 column "prop_p", two per row group, written straight to Parquet: values
// the write records cannot carry (NaN, infinities) reach the statistics only this way.
std::shared_ptr<arrow::Buffer> float_table(const std::vector<double>& values) {
  arrow::DoubleBuilder builder;
  EXPECT_TRUE(builder.AppendValues(values).ok());
  const auto schema = arrow::schema({arrow::field("prop_p", arrow::float64())});
  const auto table = arrow::Table::Make(schema, {builder.Finish().ValueOrDie()});
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  EXPECT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 2).ok());
  return sink->Finish().ValueOrDie();
}

TEST(NodeSstStats, NonFiniteBoundsAreNeverReported) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> values;  // two per row group
    std::string min, max;
  };
  // In the first case group one spans 0.5 to infinity: its minimum is usable and lies below 1,
  // while its infinite maximum leaves the table without one even though group two offers 2.
  // Parquet leaves NaN out of its statistics, so (NaN, 4) counts as 4 to 4, whereas (NaN, NaN)
  // holds values but records no bound, which removes both.
  const Case cases[] = {
      {{inf, 0.5, 1, 2}, "{\"type\":\"Float64\",\"value\":0.5}", "none"},
      {{-inf, 0.5, 1, 2}, "none", "{\"type\":\"Float64\",\"value\":2.0}"},
      {{NAN, 4, 1, 2},
       "{\"type\":\"Float64\",\"value\":1.0}",
       "{\"type\":\"Float64\",\"value\":4.0}"},
      {{NAN, NAN, 1, 2}, "none", "none"},
      {{inf, inf}, "none", "none"},
  };
  const std::vector<catalog::PropertyDef> properties = {property("p", Kind::Float64)};
  for (const auto& c : cases) {
    const auto entries = collect_property_stats(properties, float_table(c.values), {});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(text(entries[0].min), c.min) << c.values[0];
    EXPECT_EQ(text(entries[0].max), c.max) << c.values[0];
    // NaN and infinity are values, not nulls.
    EXPECT_EQ(entries[0].null_count, 0u);
  }
}

TEST(NodeSstStats, NullCountsAndSketches) {
  // A row without p and a row with an explicit null count alike; the three rows fill two row
  // groups, so the total is 2 + 1.
  const std::vector<std::optional<Value>> nulls = {std::nullopt, Value::null(), std::nullopt};
  const auto empty = stats_of({Kind::Int64}, nulls);
  EXPECT_EQ(empty.null_count, 3u);
  EXPECT_FALSE(empty.min || empty.max || empty.hll);

  const auto ints = stats_of({Kind::Int64}, {Value::i64(1), std::nullopt, Value::i64(2)});
  EXPECT_EQ(ints.null_count, 1u);
  ASSERT_TRUE(ints.hll.has_value());
  EXPECT_EQ(HllSketch::from_bytes(*ints.hll).estimate(), 2u);

  const auto json = stats_of({Kind::Json}, {Value::i64(1)});
  EXPECT_TRUE(json.min.has_value());
  EXPECT_FALSE(json.hll.has_value());

  const auto floats = stats_of({Kind::FloatVector, 2}, {Value::vec({1, 2}), std::nullopt});
  // The comparison covers the whole entry, so it also fixes null_count at 0 for a FloatVector
  // although one row lacks it; the Int8Vector below does count its two missing rows.
  EXPECT_EQ(floats, (PropertyStatEntry{.column = "prop_p"}));

  const auto codes =
      stats_of({Kind::Int8Vector, 2}, {Value::vec({1, 2}), std::nullopt, std::nullopt});
  EXPECT_EQ(codes.null_count, 2u);
  EXPECT_FALSE(codes.min || codes.max || codes.hll);
}

TEST(NodeSstStats, UnreadableFooterIsAnInvariantError) {
  const auto junk = std::make_shared<arrow::Buffer>("not a parquet file at all");
  try {
    // No property is declared, so the error shows that the footer is opened even when there is
    // nothing to collect.
    collect_property_stats({}, junk, {});
    ADD_FAILURE() << "no error";
  } catch (const StorageError& e) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the detail after it is left unchecked.
    EXPECT_EQ(std::string(e.what()).rfind("invariant violation: parquet open for stats: ", 0), 0u)
        << e.what();
  }
}

}  // namespace
}  // namespace zelkra::storage::sst::nodes
