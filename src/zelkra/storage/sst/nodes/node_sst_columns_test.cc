/*
 * Builds small record batches from hand-made node rows and checks the stored columns, the values
 * read back and the errors raised. Most tests go through the build helper, which derives the Arrow
 * schema from the same property list it hands to build_node_columns, then read cells with
 * column_value_at or inspect the Arrow arrays directly. Values are compared by their debug text,
 * so an expected result names both the kind and the content. The tests share no state beyond the
 * column offset and these helpers, so they can run in any order.
 */
#include "zelkra/storage/sst/nodes/node_sst_columns.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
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

// Index of the first declared property's column; property i sits at 4 + i, in declaration order.
// Tests that use a literal 4 or 5 depend on the same layout, so adding a fixed column ahead of the
// properties shifts them too.
constexpr int kFirstProperty = 4;

// Schema and cells must come from one property list, as build_node_columns expects a schema made
// from the properties it is given.
std::shared_ptr<arrow::RecordBatch> build(const std::vector<catalog::PropertyDef>& properties,
                                          const std::vector<NodeSstRow>& rows) {
  return build_node_columns(node_sst_schema(properties), properties, rows);
}

// Maps an empty optional to a word of its own, so a null cell cannot be mistaken for a Value and a
// mismatch prints readably.
std::string debug(const std::optional<Value>& v) { return v ? v->debug() : "absent"; }

// One value into a column declared `type`, and what reading its cell gives.
std::string round_trip(DataType type, Value value) {
  // The same type, dimension included, declares the column and reads it, so the write and read
  // paths must agree on the layout.
  const std::vector<catalog::PropertyDef> properties = {property("p", type.kind, type.dim)};
  const auto batch = build(properties, {live_row(id_of(1), 1, {{"p", std::move(value)}})});
  return debug(column_value_at(*batch->column(kFirstProperty), 0, type));
}

TEST(NodeSstColumns, ValuesRoundTripThroughTheirDeclaredColumns) {
  struct Case {
    DataType type;
    Value value;
    std::string read;
  };
  // Covers range ends and lossy cases. 1e-50 is below the smallest float and is stored as 0.0
  // rather than refused, while 3e38 still fits under the float maximum of about 3.4e38. For {127,
  // -63.5} the scale is 127 / 127 = 1, so the codes are 127 and -64; an all-zero vector gets scale
  // 0 with zero codes. An I64 put in a date or timestamp column comes back as the column's own
  // kind.
  const Case cases[] = {
      {{Kind::Bool}, Value::boolean(true), "Bool(true)"},
      {{Kind::Int32}, Value::i64(2147483647), "I64(2147483647)"},
      {{Kind::Int32}, Value::i64(-2147483648), "I64(-2147483648)"},
      {{Kind::Int64}, Value::i64(std::numeric_limits<int64_t>::min()), "I64(-9223372036854775808)"},
      {{Kind::Float32}, Value::f64(0.1), Value::f64(static_cast<double>(0.1f)).debug()},
      {{Kind::Float32}, Value::f64(1e-50), "F64(0.0)"},
      {{Kind::Float64}, Value::f64(-2.5), "F64(-2.5)"},
      {{Kind::Utf8}, Value::str("h\xc3\xa9"), "Str(\"h\xc3\xa9\")"},
      {{Kind::LargeUtf8}, Value::str("large"), "Str(\"large\")"},
      {{Kind::Binary}, Value::bytes({0, 255}), "Bytes([0, 255])"},
      {{Kind::Date32}, Value::date(19000), "Date(19000)"},
      {{Kind::Date32}, Value::i64(-1), "Date(-1)"},
      {{Kind::TimestampMicrosUtc}, Value::datetime(1700000000000000), "DateTime(1700000000000000)"},
      {{Kind::TimestampMicrosUtc},
       Value::i64(std::numeric_limits<int64_t>::max()),
       "DateTime(9223372036854775807)"},
      {{Kind::FloatVector, 3}, Value::vec({1, -0.5, 3e38}), Value::vec({1, -0.5, 3e38}).debug()},
      {{Kind::FloatVector, 0}, Value::vec({}), "Vec([])"},
      {{Kind::Int8Vector, 4}, Value::vec({0, 0, 0, 0}), Value::vec_i8({0, 0, 0, 0}, 0).debug()},
      {{Kind::Int8Vector, 2}, Value::vec({127, -63.5}), Value::vec_i8({127, -64}, 1).debug()},
      {{Kind::Int8Vector, 4},
       Value::vec_i8({1, -1, 127, -127}, 0.5),
       Value::vec_i8({1, -1, 127, -127}, 0.5).debug()},
      {{Kind::Json}, Value::str("x"), "Str(\"x\")"},
      {{Kind::Json},
       Value::list({Value::i64(1), Value::map({{"k", Value::bytes({7})}})}),
       "List([I64(1), Map({\"k\": Bytes([7])})])"},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the input value is printed to tell which one failed.
    EXPECT_EQ(round_trip(c.type, c.value), c.read) << c.value.debug();
  }
}

TEST(NodeSstColumns, RefusedValuesNameThePropertyAndTheRule) {
  struct Case {
    DataType type;
    Value value;
    std::string message;
  };
  // The first group has the right kind of value but breaks a limit: 2147483648 is one above the
  // int32 maximum, and -2147483649 one below the minimum. The last four have the wrong kind, and
  // nothing is converted, not even I64(1) to Float64 or VecI8 to FloatVector. Int8Vector takes two
  // kinds of value and words the dimension error differently for them.
  const Case cases[] = {
      {{Kind::Int32},
       Value::i64(2147483648),
       "invariant violation: property 'p' i64=2147483648 does not fit Int32"},
      {{Kind::Float32},
       Value::f64(1e39),
       "invariant violation: property 'p' f64=1000000000000000000000000000000000000000 overflows "
       "Float32"},
      {{Kind::Float32},
       Value::f64(-3.5e38),
       "invariant violation: property 'p' f64=-350000000000000000000000000000000000000 overflows "
       "Float32"},
      {{Kind::Date32},
       Value::i64(-2147483649),
       "invariant violation: property 'p' date i64=-2147483649 does not fit i32"},
      {{Kind::FloatVector, 3},
       Value::vec({1, 2}),
       "invariant violation: property 'p' float vector dim=2 != declared 3"},
      {{Kind::Int8Vector, 3},
       Value::vec({1, 2}),
       "invariant violation: property 'p' vector dim=2 != declared int8 vector 3"},
      {{Kind::Int8Vector, 3},
       Value::vec_i8({1}, 1),
       "invariant violation: property 'p' int8 vector dim=1 != declared 3"},
      {{Kind::Float64},
       Value::i64(1),
       "invariant violation: property 'p' value I64(1) does not match declared type Float64"},
      {{Kind::Int64},
       Value::f64(1),
       "invariant violation: property 'p' value F64(1.0) does not match declared type Int64"},
      {{Kind::Binary},
       Value::str("a"),
       "invariant violation: property 'p' value Str(\"a\") does not match declared type Binary"},
      {{Kind::FloatVector, 2},
       Value::vec_i8({1, 2}, 1),
       "invariant violation: property 'p' value VecI8 { codes: [1, 2], scale: 1.0 } does not "
       "match declared type FloatVector"},
  };
  for (const auto& c : cases) {
    const std::vector<catalog::PropertyDef> properties = {property("p", c.type.kind, c.type.dim)};
    EXPECT_THROW_MESSAGE(build(properties, {live_row(id_of(1), 1, {{"p", c.value}})}), StorageError,
                         c.message)
        << c.value.debug();
  }
}

TEST(NodeSstColumns, FixedColumnsOverflowAndNullCells) {
  const std::vector<catalog::PropertyDef> properties = {
      property("age", Kind::Int64),
      property("v", Kind::FloatVector, 2),
      property("q", Kind::Int8Vector, 2),
  };
  // Row 0 carries labels and version 5, row 1 is a tombstone, row 2 holds explicit Nulls and row 3
  // has no properties. No row sets v or q, so both vector columns are entirely null.
  const auto batch =
      build(properties,
            {
                live_row(id_of(1), 7,
                         {{"age", Value::i64(3)}, {"b", Value::i64(1)}, {"a", Value::str("x")}},
                         {2, 0, 2}, 5),
                tombstone_row(id_of(2), 8),
                live_row(id_of(3), 9, {{"age", Value::null()}, {"z", Value::null()}}),
                live_row(id_of(4), 10, {}),
            });
  // Full validation also checks the contents of the arrays, such as list offsets, before the test
  // reads them.
  ASSERT_TRUE(batch->ValidateFull().ok());
  const auto column = [&](const char* name) { return batch->GetColumnByName(name)->ToString(); };
  EXPECT_EQ(column("tombstone"), "[\n  false,\n  true,\n  false,\n  false\n]");
  EXPECT_EQ(column("lsn"), "[\n  7,\n  8,\n  9,\n  10\n]");
  EXPECT_EQ(column("__schema_version"), "[\n  5,\n  0,\n  1,\n  1\n]");
  const auto& labels = static_cast<const arrow::ListArray&>(*batch->GetColumnByName("__labels"));
  // A tombstone's label list is empty, not null, so the column has no null cells at all.
  EXPECT_EQ(labels.null_count(), 0);
  // Labels keep their given order and duplicates; they are neither sorted nor merged.
  EXPECT_EQ(labels.value_slice(0)->ToString(), "[\n  2,\n  0,\n  2\n]");
  EXPECT_EQ(labels.value_length(1), 0);

  // Declared names never overflow; undeclared Null does; nothing left gives a null cell.
  const auto& overflow =
      static_cast<const arrow::StringArray&>(*batch->GetColumnByName("__overflow_json"));
  // The row gave b before a, so this shows the names being sorted, and age is left out because it
  // has a column.
  EXPECT_EQ(overflow.GetString(0), "{\"a\":\"x\",\"b\":1}");
  EXPECT_TRUE(overflow.IsNull(1));
  EXPECT_EQ(overflow.GetString(2), "{\"z\":null}");
  EXPECT_TRUE(overflow.IsNull(3));

  // Null cells read back absent; vector nulls still occupy zeroed slots.
  for (int row = 1; row < 4; ++row) {
    // Row 0 is skipped because its age is 3. Rows 1 to 3 cover the ways a cell becomes null: a
    // tombstone, an explicit Null and a missing property.
    for (size_t p = 0; p < properties.size(); ++p) {
      EXPECT_EQ(
          debug(column_value_at(*batch->column(kFirstProperty + p), row, properties[p].data_type)),
          "absent");
    }
  }
  const auto& vectors = static_cast<const arrow::FixedSizeListArray&>(*batch->column(5));
  // A fixed-size list has no offsets, so row r starts at slot r * 2 and null rows must fill their
  // slots too: 4 rows * 2 floats = 8.
  EXPECT_EQ(vectors.values()->length(), 8);
  // Nullness is recorded on the list, not on its floats.
  EXPECT_EQ(vectors.values()->null_count(), 0);
}

TEST(NodeSstColumns, Int8VectorCellIsScaleThenCodes) {
  const std::vector<catalog::PropertyDef> properties = {property("q", Kind::Int8Vector, 4)};
  const auto batch =
      build(properties, {live_row(id_of(1), 1, {{"q", Value::vec_i8({1, -1, 127, -127}, 0.5)}})});
  const auto& cells = static_cast<const arrow::FixedSizeBinaryArray&>(*batch->column(4));
  // 0.5 as a float is 0x3f000000, so its little-endian bytes are 00 00 00 3f; the codes -1 and
  // -127 are ff and 81 in two's complement. The explicit length 8 is needed because the literal
  // begins with a zero byte, which would otherwise end the string.
  EXPECT_EQ(cells.GetView(0), std::string_view("\x00\x00\x00\x3f\x01\xff\x7f\x81", 8));
}

TEST(NodeSstColumns, ReadingChecksTheColumnKind) {
  arrow::Int64Builder ints;
  ASSERT_TRUE(ints.AppendNull().ok());
  ASSERT_TRUE(ints.Append(5).ok());
  const auto int_column = ints.Finish().ValueOrDie();
  // A null cell is absent whatever the column's kind.
  EXPECT_EQ(column_value_at(*int_column, 0, DataType{Kind::Utf8}), std::nullopt);

  struct Case {
    DataType type;
    const char* message;
  };
  // These read row 1, which holds 5. Row 0 is null and would return no value before the kind is
  // checked.
  const Case cases[] = {
      {{Kind::Bool}, "invariant violation: expected BooleanArray"},
      {{Kind::Int32}, "invariant violation: expected Int32Array"},
      {{Kind::Utf8}, "invariant violation: expected StringArray"},
      {{Kind::TimestampMicrosUtc}, "invariant violation: expected TimestampMicrosecondArray"},
      {{Kind::FloatVector, 1}, "invariant violation: expected FixedSizeListArray"},
      {{Kind::Json}, "invariant violation: expected StringArray for Json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THROW_MESSAGE(column_value_at(*int_column, 1, c.type), StorageError, c.message);
  }

  const std::vector<catalog::PropertyDef> properties = {property("q", Kind::Int8Vector, 4)};
  const auto batch = build(properties, {live_row(id_of(1), 1, {{"q", Value::vec({1, 2, 3, 4})}})});
  // The cell width is 4 scale bytes plus one byte per code, so reading a dimension 4 column as
  // dimension 3 expects 7 bytes and finds 8.
  EXPECT_THROW_MESSAGE(column_value_at(*batch->column(4), 0, DataType{Kind::Int8Vector, 3}),
                       StorageError,
                       "invariant violation: Int8Vector byte width mismatch: expected 7, got 8");

  arrow::StringBuilder texts;
  // This is well-formed JSON, so the refusal comes from the tagged form and not from JSON syntax.
  ASSERT_TRUE(texts.Append("{\"$nope\":1}").ok());
  const auto json_column = texts.Finish().ValueOrDie();
  try {
    column_value_at(*json_column, 0, DataType{Kind::Json});
    // Without this, a call that returned normally would pass, since the kind is checked only in
    // the handler.
    ADD_FAILURE() << "no error";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::Json);
  }
}

TEST(NodeSstColumns, UndecodableVersionFailsWithTheDecodeError) {
  const std::vector<catalog::PropertyDef> properties;
  // With no declared properties, a property value cannot be the cause of the failure; only the
  // row's version bytes, whose label is negative, can.
  NodeSstRow row{SharedBytes::copy_of("{\"labels\":[-1]}"), id_of(1), 1};
  try {
    build(properties, {row});
    ADD_FAILURE() << "no error";
  } catch (const StorageError& e) {
    // The Json kind shows that the decode error passes through build unchanged and is not turned
    // into an Invariant error.
    EXPECT_EQ(e.kind(), StorageError::Kind::Json);
  }
}

}  // namespace
}  // namespace zelkra::storage::sst::nodes
