/*
 * Checks how label_scan_columns turns node records into columns: the fixed ones first, then one
 * per property key, each with cells that point at the records' own values and, where the values
 * allow it, an Arrow array. Small helpers build the records and print an array as text, so
 * expected arrays can be written as plain strings. Because cells are compared by address, a test's
 * records must stay alive and unmoved until its checks are done. The last test sets the cells
 * against a plain search of larger pseudo-random records.
 */
#include "zelkra/storage/read/labels/label_scan_table.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

namespace zelkra::storage {
namespace {

using core::Value;

// Only the last id byte is set, so ids ascend with `last`. The schema version is fixed at 2, which
// the fixed-column test expects back as "2;2;".
NodeRecord node(uint8_t last, std::set<std::string> labels, core::PropertyMap properties,
                uint64_t lsn = 1) {
  NodeRecord r;
  r.id.bytes[15] = last;
  r.labels = std::move(labels);
  r.properties = std::move(properties);
  r.lsn = lsn;
  r.schema_version = 2;
  return r;
}

// One property "p" from the values of the nodes (nullopt: the node lacks the key).
std::vector<NodeRecord> column_of(const std::vector<std::optional<Value>>& values) {
  std::vector<NodeRecord> records;
  for (size_t i = 0; i < values.size(); ++i) {
    core::PropertyMap properties;
    if (values[i]) properties["p"] = *values[i];
    records.push_back(node(static_cast<uint8_t>(i), {"A"}, std::move(properties)));
  }
  return records;
}

// Every cell is closed by ";", so an empty string still shows: "a", a missing value and "" print
// as "a;null;;". A scalar that cannot be read aborts the run through ValueOrDie.
std::string cells_text(const std::shared_ptr<arrow::Array>& array) {
  std::string text;
  for (int64_t i = 0; i < array->length(); ++i) {
    text += array->GetScalar(i).ValueOrDie()->ToString() + ";";
  }
  return text;
}

TEST(LabelScanColumns, PropertyColumnsOfOneKindTakeItsDirectType) {
  struct Case {
    const char* name;
    std::vector<std::optional<Value>> values;
    const char* type;   // null: no array
    const char* cells;  // the array's cells, when there is one
  };
  // In each case at least one record has the key, if only with a Null, so a column "p" is expected
  // throughout. Dates count days from 1970-01-01 (18263 is 2020-01-02) and datetimes count
  // microseconds, so -1 falls just before the epoch.
  const Case cases[] = {
      {"ints",
       {Value::i64(INT64_MIN), std::nullopt, Value::i64(7)},
       "int64",
       "-9223372036854775808;null;7;"},
      {"floats", {Value::f64(-0.0), Value::null(), Value::f64(1e300)}, "double", "-0;null;1e+300;"},
      {"bools", {Value::boolean(true), Value::boolean(false)}, "bool", "true;false;"},
      {"strs", {Value::str("a"), std::nullopt, Value::str("")}, "string", "a;null;;"},
      {"bytes", {Value::bytes({0x61, 0x62})}, "binary", "ab;"},
      {"dates", {Value::date(18263), std::nullopt}, "date32[day]", "2020-01-02;null;"},
      {"datetimes", {Value::datetime(-1)}, "timestamp[us, tz=UTC]", "1969-12-31 23:59:59.999999Z;"},
      {"only nulls", {Value::null(), std::nullopt}, "null", "null;null;"},
      {"int beside float", {Value::i64(1), Value::f64(1.5)}, nullptr, ""},
      {"bool beside int", {Value::boolean(true), std::nullopt, Value::i64(1)}, nullptr, ""},
      {"str beside bytes", {Value::str("a"), Value::bytes({})}, nullptr, ""},
      {"vectors",
       {Value::vec({1.0f, -0.5f}), std::nullopt, Value::vec({})},
       "list<item: float>",
       "list<item: float>[1, -0.5];null;list<item: float>[];"},
      {"quantised vectors", {Value::vec_i8({1}, 0.5f)}, nullptr, ""},
      {"vector beside quantised", {Value::vec({1.0f}), Value::vec_i8({1}, 0.5f)}, nullptr, ""},
      {"lists", {Value::list({Value::i64(1)})}, nullptr, ""},
      {"maps", {Value::map({})}, nullptr, ""},
  };
  for (const Case& c : cases) {
    const std::vector<NodeRecord> records = column_of(c.values);
    const std::vector<LabelScanColumn> columns = label_scan_columns(records);
    ASSERT_EQ(columns.size(), kLabelScanFixedColumns + 1) << c.name;
    const LabelScanColumn& p = columns.back();
    EXPECT_EQ(p.name, "p");
    // The cells always point at the records' own values; Null is absent like a missing key.
    ASSERT_EQ(p.cells.size(), c.values.size()) << c.name;
    for (size_t i = 0; i < c.values.size(); ++i) {
      const bool present = c.values[i] && c.values[i]->kind() != Value::Kind::Null;
      // This compares addresses, not values: a cell holding an equal copy would fail. It is
      // checked before the array, so it also covers the cases that get no array.
      EXPECT_EQ(p.cells[i], present ? &records[i].properties.at("p") : nullptr) << c.name << i;
    }
    if (c.type == nullptr) {
      EXPECT_EQ(p.array, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(p.array, nullptr) << c.name;
    // ValidateFull reads the buffers' contents as well as their layout, so bad offsets or invalid
    // UTF-8 fail here, before the cells are turned into text.
    ASSERT_TRUE(p.array->ValidateFull().ok()) << c.name;
    EXPECT_EQ(p.array->type()->ToString(), c.type) << c.name;
    EXPECT_EQ(cells_text(p.array), c.cells) << c.name;
  }
}

TEST(LabelScanColumns, FixedColumnsThenTheKeyUnionInByteOrder) {
  // The label set is ordered, so {"B", "A"} gives the label "A" and the list [A, B]; a node
  // without labels gives an empty string, not null. UINT64_MAX would show up as -1 if lsn went
  // through a signed type. "Z" sorts before "age" because upper-case letters have the lower bytes.
  const std::vector<NodeRecord> records = {
      node(1, {"B", "A"}, {{"age", Value::i64(30)}}, 7),
      node(2, {}, {{"name", Value::str("x")}, {"Z", Value::boolean(false)}}, UINT64_MAX),
  };
  const std::vector<LabelScanColumn> columns = label_scan_columns(records);
  std::vector<std::string> names, types, cells;
  for (const LabelScanColumn& c : columns) {
    names.push_back(c.name);
    ASSERT_NE(c.array, nullptr) << c.name;
    ASSERT_TRUE(c.array->ValidateFull().ok()) << c.name;
    types.push_back(c.array->type()->ToString());
    cells.push_back(cells_text(c.array));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"id", "label", "labels", "lsn", "schema_version", "Z",
                                             "age", "name"}));
  EXPECT_EQ(types, (std::vector<std::string>{"string", "string", "list<item: string>", "uint64",
                                             "uint64", "bool", "int64", "string"}));
  EXPECT_EQ(cells, (std::vector<std::string>{
                       "00000000-0000-0000-0000-000000000001;00000000-0000-0000-0000-000000000002;",
                       "A;;", "list<item: string>[A, B];list<item: string>[];",
                       "7;18446744073709551615;", "2;2;", "null;false;", "30;null;", "null;x;"}));

  // No rows: the five fixed columns, empty.
  const std::vector<LabelScanColumn> empty = label_scan_columns(std::vector<NodeRecord>{});
  ASSERT_EQ(empty.size(), kLabelScanFixedColumns);
  for (const LabelScanColumn& c : empty) EXPECT_EQ(c.array->length(), 0) << c.name;
}

// The cells of every property column equal a search of each record for the key, on records
// with keys missing, Null values and names of differing lengths and prefixes; both below and
// above the row count where cells are placed by parallel row ranges.
TEST(LabelScanColumns, PropertyCellsEqualASearchOfEachRecord) {
  const std::string names[] = {"a", "ab", "b", "ba", "bb", "c", "zz"};
  // The fixed seed gives the same records on every run, so a failing row can be found again.
  std::mt19937 rng(5);
  for (const size_t rows : {size_t{300}, size_t{40000}}) {
    // Sized before any property is added, so the records never move and the cells' pointers into
    // them stay valid.
    std::vector<FlatNodeRecord> records(rows);
    for (size_t i = 0; i < rows; ++i) {
      // The byte wraps after 256 rows, so ids repeat; the checks below go by row position and do
      // not depend on ids.
      records[i].id.bytes[15] = static_cast<uint8_t>(i);
      for (const std::string& name : names) {
        // About a third of the keys are left out, and about a fifth of the rest become Null; both
        // must end as a null cell. The names are visited in byte order, so each record's flat
        // property list is sorted by key.
        if (rng() % 3 == 0) continue;
        records[i].properties.emplace_back(
            name, rng() % 5 == 0 ? Value::null() : Value::i64(static_cast<int64_t>(rng() % 9)));
      }
    }
    const std::vector<LabelScanColumn> columns = label_scan_columns(records);
    for (size_t c = kLabelScanFixedColumns; c < columns.size(); ++c) {
      const LabelScanColumn& column = columns[c];
      ASSERT_EQ(column.cells.size(), rows);
      for (size_t row = 0; row < rows; ++row) {
        const Value* expected = nullptr;
        for (const auto& [name, value] : records[row].properties) {
          if (name == column.name && value.kind() != Value::Kind::Null) expected = &value;
        }
        ASSERT_EQ(column.cells[row], expected) << column.name << " row " << row;
      }
    }
  }
}

}  // namespace
}  // namespace zelkra::storage
