/*
 * Builds Arrow tables from small hand-made node records and checks the column types, cell texts
 * and errors that come out. One helper makes a record, a second turns a list of values into
 * records sharing the single property "p", and the table-driven test feeds each such list to
 * label_scan_table, expecting either a type or an ArrowColumnError. The second test looks at the
 * whole table instead: fixed columns, order of the property columns, nulls for missing keys, the
 * table without rows and an LSN too large for int64.
 */
#include "zelkra/storage/read/label_scan_table.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zelkra::storage {
namespace {

using core::Value;

// The id differs from zero only in its last byte, so node(1, ...) reads
// 00000000-0000-0000-0000-000000000001 in the id column. Labels go through a std::set, which sorts
// them and drops duplicates: {"B", "A"} is held as A, B, and "A" is the first label.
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

// One column "p" from the values of the nodes (nullopt: the node lacks the key).
std::vector<NodeRecord> column_of(const std::vector<std::optional<Value>>& values) {
  std::vector<NodeRecord> records;
  for (size_t i = 0; i < values.size(); ++i) {
    core::PropertyMap properties;
    // Tests whether the optional is set, not whether the value is null: Value::null() is stored
    // under the key, while nullopt leaves the key out. At least one entry must be set, or no
    // record has "p" and the table lacks that column.
    if (values[i]) properties["p"] = *values[i];
    // The row index becomes the last id byte, so ids stay distinct for up to 256 values.
    records.push_back(node(static_cast<uint8_t>(i), {"A"}, std::move(properties)));
  }
  return records;
}

Value utc(int64_t micros) { return Value::datetime(micros); }
const Value kDate = Value::date(18263);               // 2020-01-02
// 18263 days * 86400 s + 3 * 3600 s = 1577934000 s, so this falls on the same day as kDate. The LL
// suffix keeps the product, about 1.6e15, in 64-bit arithmetic.
const Value kDateTime = utc(1577934000LL * 1000000);  // 2020-01-02T03:00:00Z

// Types and failures as pyarrow.array gives them for the same Python values.
TEST(LabelScanTable, PropertyColumnsTakeThePythonInferredType) {
  struct Case {
    const char* name;
    std::vector<std::optional<Value>> values;
    // Also selects the branch a case must take: the try block requires it to be set, the catch
    // block requires it to be null.
    const char* type;  // null when the build fails
    std::optional<ArrowColumnError::Kind> error = std::nullopt;
    const char* message = "";
  };
  using K = ArrowColumnError::Kind;
  // Order within a case matters, because the first non-null cell fixes a scalar column's type: int
  // then str fails converting to int64, str then int fails expecting bytes. Lists and maps are
  // refused beside other kinds whatever the order, as "map beside int" shows with the int first.
  const Case cases[] = {
      {"int then float", {Value::i64(1), Value::f64(2.5)}, "double"},
      {"float then int and bool", {Value::f64(2.5), Value::i64(1), Value::boolean(true)}, "double"},
      {"only nulls", {Value::null(), std::nullopt}, "null"},
      {"str and bytes", {Value::str("a"), Value::bytes({0x61})}, "binary"},
      {"bytes and str", {Value::bytes({0x61}), Value::str("a")}, "binary"},
      {"vector", {Value::vec({1.0f, 2.5f}), std::nullopt, Value::vec({})}, "list<item: double>"},
      {"quantised vector", {Value::vec_i8({-128, 127}, 0.5f)}, "list<item: double>"},
      {"empty vector", {Value::vec({})}, "list<item: null>"},
      {"date then datetime", {kDate, kDateTime}, "date32[day]"},
      {"date then int", {kDate, Value::i64(1)}, "date32[day]"},
      {"datetime", {kDateTime, Value::i64(7)}, "timestamp[us, tz=UTC]"},
      {"map",
       {Value::map({{"a", Value::str("x")}, {"b", Value::i64(1)}}),
        Value::map({{"a", Value::str("y")}, {"c", Value::f64(2.5)}})},
       "struct<a: string, b: int64, c: double>"},
      {"nested list", {Value::list({Value::vec({1.0f})})}, "list<item: list<item: double>>"},
      {"int then str",
       {Value::i64(1), Value::str("a")},
       nullptr,
       K::ArrowInvalid,
       "Could not convert 'a' with type str: tried to convert to int64"},
      {"str then int",
       {Value::str("a"), Value::i64(1)},
       nullptr,
       K::ArrowTypeError,
       "Expected bytes, got a 'int' object"},
      {"int then bool",
       {Value::i64(1), Value::boolean(true)},
       nullptr,
       K::ArrowTypeError,
       "Expected integer, got bool"},
      {"bool then int",
       {Value::boolean(true), Value::i64(7)},
       nullptr,
       K::ArrowInvalid,
       "Could not convert 7 with type int: tried to convert to boolean"},
      {"bool then datetime",
       {Value::boolean(true), kDateTime},
       nullptr,
       K::ArrowInvalid,
       "Could not convert datetime.datetime(2020, 1, 2, 3, 0, tzinfo=datetime.timezone.utc) "
       "with type datetime.datetime: tried to convert to boolean"},
      {"float then str",
       {Value::f64(1.5), Value::str("it's")},
       nullptr,
       K::ArrowInvalid,
       "Could not convert \"it's\" with type str: tried to convert to double"},
      {"datetime then date",
       {kDateTime, kDate},
       nullptr,
       K::ArrowTypeError,
       "object of type <class 'datetime.date'> cannot be converted to int"},
      {"vector beside str",
       {Value::vec({1.0f}), Value::str("a")},
       nullptr,
       K::ArrowInvalid,
       "cannot mix list and non-list, non-null values"},
      {"map beside int",
       {Value::i64(1), Value::map({})},
       nullptr,
       K::ArrowInvalid,
       "cannot mix struct and non-struct, non-null values"},
      {"date beyond year 9999",
       {Value::date(3000000)},
       nullptr,
       K::Value,
       "year 10183 is out of range"},
  };
  for (const Case& c : cases) {
    try {
      std::shared_ptr<arrow::Table> table = label_scan_table(column_of(c.values));
      ASSERT_NE(c.type, nullptr) << c.name << ": no error";
      // Five fixed columns plus "p", which therefore sits at index 5.
      ASSERT_EQ(table->num_columns(), 6) << c.name;
      EXPECT_EQ(table->schema()->field(5)->name(), "p");
      EXPECT_EQ(table->column(5)->type()->ToString(), c.type) << c.name;
      EXPECT_EQ(table->num_rows(), static_cast<int64_t>(c.values.size()));
      // The type alone says nothing about the buffers; full validation also checks offsets, child
      // lengths and string data.
      ASSERT_TRUE(table->ValidateFull().ok()) << c.name;
    } catch (const ArrowColumnError& e) {
      // An ASSERT that fails returns from the test, so the cases after it do not run. The error
      // text is printed here because a case expecting a type has no message to compare.
      ASSERT_EQ(c.type, nullptr) << c.name << ": " << e.what();
      EXPECT_EQ(e.kind(), c.error) << c.name;
      // Wrapped in std::string so that the characters are compared, not two pointers.
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

TEST(LabelScanTable, FixedColumnsThenTheKeyUnionInByteOrder) {
  const std::vector<NodeRecord> records = {
      node(1, {"B", "A"}, {{"age", Value::i64(30)}}, 7),
      node(2, {}, {{"name", Value::str("x")}, {"Z", Value::boolean(false)}}, 9),
  };
  std::shared_ptr<arrow::Table> table = label_scan_table(records);
  ASSERT_TRUE(table->ValidateFull().ok());
  // Upper-case letters precede lower-case ones in byte order, so Z (0x5A) comes before age (0x61)
  // and name (0x6E), giving them columns 5, 6 and 7.
  EXPECT_EQ(table->schema()->ToString(),
            "id: string\nlabel: string\nlabels: list<item: string>\nlsn: int64\n"
            "schema_version: int64\nZ: bool\nage: int64\nname: string");
  // ValueOrDie aborts the test program on an index out of range, so callers must stay within 8
  // columns and 2 rows. A null cell prints as "null".
  auto cell = [&](int column, int row) {
    return table->column(column)->GetScalar(row).ValueOrDie()->ToString();
  };
  EXPECT_EQ(cell(0, 0), "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(cell(1, 0), "A");
  EXPECT_EQ(cell(2, 0), "list<item: string>[A, B]");
  EXPECT_EQ(cell(1, 1), "");
  EXPECT_EQ(cell(2, 1), "list<item: string>[]");
  EXPECT_EQ(cell(3, 1), "9");
  EXPECT_EQ(cell(6, 1), "null");  // age of the second node
  EXPECT_EQ(cell(7, 0), "null");  // name of the first

  // No rows: the five fixed columns, typed as pyarrow types empty lists.
  std::shared_ptr<arrow::Table> empty = label_scan_table(std::vector<NodeRecord>{});
  EXPECT_EQ(empty->schema()->ToString(),
            "id: null\nlabel: null\nlabels: null\nlsn: null\nschema_version: null");
  EXPECT_EQ(empty->num_rows(), 0);

  // Nodes without labels: the labels column holds empty lists of nulls.
  EXPECT_EQ(label_scan_table({node(1, {}, {})})->column(2)->type()->ToString(), "list<item: null>");
  try {
    label_scan_table({node(1, {}, {}, UINT64_MAX)});
    // Records the failure without throwing, so the catch below does not see it.
    ADD_FAILURE() << "no error for an LSN beyond int64";
  } catch (const ArrowColumnError& e) {
    EXPECT_EQ(e.kind(), ArrowColumnError::Kind::Overflow);
  }
}

}  // namespace
}  // namespace zelkra::storage
