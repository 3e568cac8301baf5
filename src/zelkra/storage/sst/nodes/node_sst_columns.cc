/*
 * Converts node rows into one Arrow record batch and reads single property cells back out of such
 * columns. On the way in, each row adds exactly one cell to every column: the fixed columns, one
 * column per declared property, and a JSON overflow column for the properties no declared column
 * claims. That rule keeps all columns the same length, and it holds for deleted rows as well. The
 * declared type of a property picks the Arrow builder, the accepted value kinds and, on the way
 * back, the array type to expect, so the write and read switches must change together. Mismatches
 * and Arrow failures surface as StorageError.
 */
#include "zelkra/storage/sst/nodes/node_sst_columns.h"

#include <arrow/array.h>
#include <arrow/buffer_builder.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/json_error.h"
#include "zelkra/core/json/json_writer.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/value/quantize.h"
#include "zelkra/storage/sst/nodes/arrow_check.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"

namespace zelkra::storage::sst::nodes {

using catalog::DataType;
using catalog::PropertyDef;
using core::StorageError;
using core::Value;

namespace {

constexpr std::string_view kBuild = "node batch build: ";

// Guards the narrowing casts for Int32 and Date32: without it 2147483648 would wrap to -2147483648
// and be stored as a different value.
bool fits_i32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// A finite double in plain decimal notation with its shortest round-trip digits, zeros
// filled in (1e39 -> 1000000000000000000000000000000000000000, 1.5e-3 -> 0.0015).
std::string plain_decimal(double v) {
  // The shortest scientific form of a double takes at most 24 characters, as in
  // -2.2250738585072014e-308, so the conversion cannot run out of room.
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(end.ptr - buffer));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  // Relies on the input being finite: "inf" and "nan" contain no exponent marker to split at.
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // std::from_chars rejects a leading plus sign, which to_chars writes for exponents of zero and
  // above, so it is stepped over. A minus sign is left in place and parsed.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  // 1.5e-3 gives digits "15" and exponent -3, so point is -2 and two zeros go between "0." and the
  // digits: 0.0015.
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // 1.25e1 gives digits "125" and point 2, which splits them into 12.5.
    out += digits.substr(0, static_cast<size_t>(point)) + "." +
           digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// An unchecked downcast. It holds because the same declared kind that selected the builder in the
// constructor selects B at each use.
template <class B>
B& as(arrow::ArrayBuilder& builder) {
  return static_cast<B&>(builder);
}

// The builder of one declared property's column.
class PropertyColumnBuilder {
 public:
  // Keeps a reference to the definition, so the property list must outlive the builder. The row
  // count is used to reserve space up front.
  PropertyColumnBuilder(const PropertyDef& def, int64_t rows) : def_(def) {
    if (def.data_type.kind == DataType::Kind::FloatVector) {
      // Built by hand: a null cell must still hold dim zero components in the child, which
      // is declared non-nullable, and Arrow's list builder would append null components.
      builder_ = std::make_unique<arrow::FloatBuilder>();
      // The child array holds dim floats per row, nulls included: 1000 rows of dimension 128
      // reserve 128000.
      check_arrow(builder_->Reserve(rows * def.data_type.dim), kBuild);
      check_arrow(vector_valid_.Reserve(rows), kBuild);
      return;
    }
    // The builder comes from the same type mapping that finish() uses for float vectors, and
    // build_node_columns compares the resulting type with the schema.
    builder_ = check_arrow(
        arrow::MakeBuilder(property_arrow_type(def.data_type), arrow::default_memory_pool()),
        kBuild);
    check_arrow(builder_->Reserve(rows), kBuild);
  }

  void append_null() {
    if (def_.data_type.kind == DataType::Kind::FloatVector) {
      // The validity bit and the filler floats must be added together, because a fixed-size list
      // finds row n at child position n * dim. With dim 3, the rows [1,2,3], null, [4,5,6] store 1
      // 2 3 0 0 0 4 5 6, and the third row still starts at 6.
      check(vector_valid_.Append(false));
      return check(builder_->AppendEmptyValues(def_.data_type.dim));
    }
    check(builder_->AppendNull());
  }

  // Adds one non-null value; the caller sends nulls to append_null(). A case returns once its
  // value is stored, and a value of the wrong kind breaks out of the switch to the shared mismatch
  // error at the end.
  void append(const Value& value) {
    switch (def_.data_type.kind) {
      case DataType::Kind::Bool:
        if (const bool* b = value.get_if<bool>()) {
          return check(as<arrow::BooleanBuilder>(*builder_).Append(*b));
        }
        break;
      case DataType::Kind::Int32:
        if (const int64_t* i = value.get_if<int64_t>()) {
          if (!fits_i32(*i)) {
            throw StorageError::invariant(
                fmt::format("property '{}' i64={} does not fit Int32", def_.name, *i));
          }
          return check(as<arrow::Int32Builder>(*builder_).Append(static_cast<int32_t>(*i)));
        }
        break;
      case DataType::Kind::Int64:
        if (const int64_t* i = value.get_if<int64_t>()) {
          return check(as<arrow::Int64Builder>(*builder_).Append(*i));
        }
        break;
      case DataType::Kind::Float32:
        if (const double* d = value.get_if<double>()) {
          const float f = static_cast<float>(*d);  // IEEE rounding; out of range gives inf
          // Separates a finite value too large for a float from an infinity that was already
          // there: 1e39 throws, while infinite and NaN inputs are stored as they are.
          if (std::isfinite(*d) && std::isinf(f)) {
            throw StorageError::invariant(fmt::format("property '{}' f64={} overflows Float32",
                                                      def_.name, plain_decimal(*d)));
          }
          return check(as<arrow::FloatBuilder>(*builder_).Append(f));
        }
        break;
      case DataType::Kind::Float64:
        if (const double* d = value.get_if<double>()) {
          return check(as<arrow::DoubleBuilder>(*builder_).Append(*d));
        }
        break;
      case DataType::Kind::Utf8:
        if (const auto* s = value.get_if<std::string>()) {
          return check(as<arrow::StringBuilder>(*builder_).Append(*s));
        }
        break;
      case DataType::Kind::LargeUtf8:
        if (const auto* s = value.get_if<std::string>()) {
          return check(as<arrow::LargeStringBuilder>(*builder_).Append(*s));
        }
        break;
      case DataType::Kind::Binary:
        if (const auto* b = value.get_if<std::vector<uint8_t>>()) {
          // An empty vector's data() may be null, which Arrow would hand to memcpy.
          static const uint8_t kNoBytes = 0;
          return check(as<arrow::BinaryBuilder>(*builder_).Append(
              b->empty() ? &kNoBytes : b->data(), static_cast<int64_t>(b->size())));
        }
        break;
      case DataType::Kind::Date32:
        if (const auto* d = value.get_if<core::Date>()) {
          return check(as<arrow::Date32Builder>(*builder_).Append(d->days));
        }
        // A plain integer is taken as a day count, the same unit as Date::days, and must fit the
        // 32-bit column.
        if (const int64_t* i = value.get_if<int64_t>()) {
          if (!fits_i32(*i)) {
            throw StorageError::invariant(
                fmt::format("property '{}' date i64={} does not fit i32", def_.name, *i));
          }
          return check(as<arrow::Date32Builder>(*builder_).Append(static_cast<int32_t>(*i)));
        }
        break;
      case DataType::Kind::TimestampMicrosUtc:
        if (const auto* t = value.get_if<core::DateTime>()) {
          return check(as<arrow::TimestampBuilder>(*builder_).Append(t->micros));
        }
        // A plain integer is taken as microseconds, with no scaling.
        if (const int64_t* i = value.get_if<int64_t>()) {
          return check(as<arrow::TimestampBuilder>(*builder_).Append(*i));
        }
        break;
      case DataType::Kind::FloatVector:
        if (const auto* v = value.get_if<std::vector<float>>()) return append_float_vector(*v);
        break;
      case DataType::Kind::Int8Vector:
        // Float input is quantized here, at write time, so the column holds codes and a scale
        // instead of the original floats. The length is checked first, so the error reports the
        // dimension the value came with.
        if (const auto* v = value.get_if<std::vector<float>>()) {
          if (v->size() != def_.data_type.dim) {
            throw StorageError::invariant(
                fmt::format("property '{}' vector dim={} != declared int8 vector {}", def_.name,
                            v->size(), def_.data_type.dim));
          }
          return append_int8_cell(core::quantize_i8(*v));
        }
        // Codes that are already quantized are stored with the scale they carry.
        if (const auto* v = value.get_if<core::VecI8>()) {
          if (v->codes.size() != def_.data_type.dim) {
            throw StorageError::invariant(
                fmt::format("property '{}' int8 vector dim={} != declared {}", def_.name,
                            v->codes.size(), def_.data_type.dim));
          }
          return append_int8_cell(*v);
        }
        break;
      case DataType::Kind::Json:
        // serialize_json appends to its output, so text left from the previous row has to be
        // cleared. This case has no kind check: each value that reaches it is stored as its JSON
        // text.
        scratch_.clear();
        value.serialize_json(scratch_);
        return check(as<arrow::StringBuilder>(*builder_).Append(scratch_));
    }
    throw StorageError::invariant(
        fmt::format("property '{}' value {} does not match declared type {}", def_.name,
                    value.debug(), data_type_name(def_.data_type.kind)));
  }

  // Ends the column. For most kinds the Arrow builder yields the finished array; for float vectors
  // the child floats and the separately kept validity bits are joined into a fixed-size list here.
  std::shared_ptr<arrow::Array> finish() {
    auto values = check_arrow(builder_->Finish(), kBuild);
    if (def_.data_type.kind != DataType::Kind::FloatVector) return values;
    // Length and null count are read before Finish(), which resets the bitmap builder and its
    // counters.
    const int64_t length = vector_valid_.length();
    const int64_t nulls = vector_valid_.false_count();
    auto validity = check_arrow(vector_valid_.Finish(), kBuild);
    return std::make_shared<arrow::FixedSizeListArray>(
        property_arrow_type(def_.data_type), length, std::move(values),
        nulls == 0 ? nullptr : std::move(validity), nulls);
  }

 private:
  static void check(const arrow::Status& status) { check_arrow(status, kBuild); }

  void append_float_vector(const std::vector<float>& v) {
    // Checked before anything is appended. A vector of another length would shift the child
    // position of every later row.
    if (v.size() != def_.data_type.dim) {
      throw StorageError::invariant(fmt::format("property '{}' float vector dim={} != declared {}",
                                                def_.name, v.size(), def_.data_type.dim));
    }
    check(vector_valid_.Append(true));
    if (!v.empty()) {  // an empty vector's data() may be null
      check(as<arrow::FloatBuilder>(*builder_).AppendValues(v.data(),
                                                            static_cast<int64_t>(v.size())));
    }
  }

  // Writes one cell as the bits of the scale in little-endian order, followed by the codes. A
  // scale of 1.0 has the bits 0x3F800000 and is stored as 00 00 80 3F. column_value_at reads the
  // same layout, so the two must change together.
  void append_int8_cell(const core::VecI8& v) {
    scratch_.resize(kInt8VectorScaleBytes + v.codes.size());
    uint32_t scale_bits;
    // Copies the float's bit pattern into an integer so it can be shifted; a cast would convert
    // the number instead.
    std::memcpy(&scale_bits, &v.scale, 4);
    for (int i = 0; i < 4; ++i) scratch_[i] = static_cast<char>(scale_bits >> (8 * i));
    std::memcpy(scratch_.data() + kInt8VectorScaleBytes, v.codes.data(), v.codes.size());
    const auto status = as<arrow::FixedSizeBinaryBuilder>(*builder_).Append(scratch_);
    if (!status.ok()) {
      throw StorageError::invariant(
          fmt::format("int8 vector append for '{}': {}", def_.name, status.ToString()));
    }
  }

  const PropertyDef& def_;
  std::unique_ptr<arrow::ArrayBuilder> builder_;  // the child floats for FloatVector
  arrow::TypedBufferBuilder<bool> vector_valid_;  // FloatVector only
  std::string scratch_;
};

// The fixed columns and the overflow column of one batch.
struct FixedColumnBuilders {
  // The list type is given explicitly so that its child field is a nullable "item", since the
  // finished type is later compared with the schema. Reserving labels makes room for one list per
  // row, not for the label ids inside them.
  explicit FixedColumnBuilders(int64_t rows)
      : node_id(arrow::fixed_size_binary(kNodeIdBytes)),
        labels(arrow::default_memory_pool(), std::make_shared<arrow::UInt32Builder>(),
               arrow::list(arrow::field("item", arrow::uint32(), true))) {
    check_arrow(node_id.Reserve(rows), kBuild);
    check_arrow(tombstone.Reserve(rows), kBuild);
    check_arrow(lsn.Reserve(rows), kBuild);
    check_arrow(labels.Reserve(rows), kBuild);
    check_arrow(overflow.Reserve(rows), kBuild);
    check_arrow(schema_version.Reserve(rows), kBuild);
  }

  arrow::FixedSizeBinaryBuilder node_id;
  arrow::BooleanBuilder tombstone;
  arrow::UInt64Builder lsn;
  arrow::ListBuilder labels;
  arrow::StringBuilder overflow;
  arrow::UInt64Builder schema_version;
};

// The position of `name` in a property list ascending by name, or -1.
ptrdiff_t find_property(const core::PropertyList& list, const std::string& name) {
  // A binary search, so the list must be sorted by name; in an unsorted one a declared property
  // could be missed, leaving its column null and its value in the overflow JSON.
  const auto it =
      std::lower_bound(list.begin(), list.end(), name,
                       [](const auto& entry, const std::string& key) { return entry.first < key; });
  // lower_bound stops at the first name not below the key. Looking for "b" in a, c lands on c,
  // hence the comparison.
  if (it == list.end() || it->first != name) return -1;
  return it - list.begin();
}

// {"a":"x","b":1}: the properties not claimed by a declared column, in name order.
void append_overflow_json(const core::PropertyList& properties, const std::vector<bool>& declared,
                          std::string& out) {
  // Appends to out without clearing it, and expects one declared flag per property of the record.
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < properties.size(); ++i) {
    if (declared[i]) continue;
    if (!first) out.push_back(',');
    first = false;
    core::append_json_string(out, properties[i].first);
    out.push_back(':');
    properties[i].second.serialize_json(out);
  }
  out.push_back('}');
}

}  // namespace

// Gives the kind's name as it appears in the mismatch error of append().
const char* data_type_name(DataType::Kind kind) {
  switch (kind) {
    case DataType::Kind::Bool:
      return "Bool";
    case DataType::Kind::Int32:
      return "Int32";
    case DataType::Kind::Int64:
      return "Int64";
    case DataType::Kind::Float32:
      return "Float32";
    case DataType::Kind::Float64:
      return "Float64";
    case DataType::Kind::Utf8:
      return "Utf8";
    case DataType::Kind::LargeUtf8:
      return "LargeUtf8";
    case DataType::Kind::Binary:
      return "Binary";
    case DataType::Kind::Date32:
      return "Date32";
    case DataType::Kind::TimestampMicrosUtc:
      return "TimestampMicrosUtc";
    case DataType::Kind::FloatVector:
      return "FloatVector";
    case DataType::Kind::Int8Vector:
      return "Int8Vector";
    case DataType::Kind::Json:
      return "Json";
  }
  // Reached only when kind holds a number outside the enumerators.
  return "?";
}

// Builds the batch in one pass over the rows, then checks it against the schema. The schema must
// list node id, tombstone, lsn and labels, then the properties in the order given, then overflow
// and schema version.
std::shared_ptr<arrow::RecordBatch> build_node_columns(const std::shared_ptr<arrow::Schema>& schema,
                                                       std::span<const PropertyDef> properties,
                                                       std::span<const NodeSstRow> rows) {
  const auto row_count = static_cast<int64_t>(rows.size());
  FixedColumnBuilders fixed(row_count);
  // The list builder's child: ids appended here belong to the list most recently opened by
  // labels.Append().
  auto& label_ids = static_cast<arrow::UInt32Builder&>(*fixed.labels.value_builder());
  std::vector<PropertyColumnBuilder> columns;
  columns.reserve(properties.size());
  for (const auto& def : properties) columns.emplace_back(def, row_count);

  core::PropertyList scratch;
  std::vector<bool> declared;
  std::string overflow;
  overflow.reserve(128);
  for (const auto& row : rows) {
    check_arrow(fixed.node_id.Append(row.node_id.bytes.data()), "node_id append: ");
    // A row without a version is a tombstone. It still adds a cell to every column: an empty label
    // list, nulls for the properties and the overflow, and schema version 0. Skipping one would
    // shift that column against the others for all later rows.
    if (!row.version) {
      check_arrow(fixed.tombstone.Append(true), kBuild);
      check_arrow(fixed.lsn.Append(row.lsn), kBuild);
      check_arrow(fixed.labels.Append(), kBuild);
      for (auto& column : columns) column.append_null();
      check_arrow(fixed.overflow.AppendNull(), kBuild);
      check_arrow(fixed.schema_version.Append(0), kBuild);
      continue;
    }
    // A record the caller has already parsed is used directly; otherwise the row's JSON is
    // decoded. The optional lives outside the if so that the reference below stays valid for the
    // rest of the iteration.
    std::optional<core::FlatNodeWriteRecord> decoded;
    if (row.parsed == nullptr)
      decoded = core::FlatNodeWriteRecord::from_json(*row.version, scratch);
    const core::FlatNodeWriteRecord& record = row.parsed ? *row.parsed : *decoded;
    check_arrow(fixed.tombstone.Append(false), kBuild);
    check_arrow(fixed.lsn.Append(row.lsn), kBuild);
    check_arrow(fixed.labels.Append(), kBuild);
    if (!record.labels.empty()) {  // an empty vector's data() may be null
      check_arrow(
          label_ids.AppendValues(record.labels.data(), static_cast<int64_t>(record.labels.size())),
          kBuild);
    }

    // One flag per property of this record, not per declared column, and reset for each row.
    // Whatever is still false after the loop goes to the overflow column.
    declared.assign(record.properties.size(), false);
    for (size_t i = 0; i < properties.size(); ++i) {
      const ptrdiff_t at = find_property(record.properties, properties[i].name);
      if (at < 0) {
        columns[i].append_null();
        continue;
      }
      // Set before the null check, so an explicit null in a declared property counts as claimed
      // and is not repeated in the overflow. In the column it looks the same as a missing
      // property.
      declared[static_cast<size_t>(at)] = true;
      const Value& value = record.properties[static_cast<size_t>(at)].second;
      if (value.kind() == Value::Kind::Null) {
        columns[i].append_null();
      } else {
        columns[i].append(value);
      }
    }
    // Also true for a record with no properties, so the overflow cell is null instead of "{}".
    // With a and b declared, a record a=1, b=null, c="x" gives the cells 1 and null and the
    // overflow {"c":"x"}.
    if (std::find(declared.begin(), declared.end(), false) == declared.end()) {
      check_arrow(fixed.overflow.AppendNull(), kBuild);
    } else {
      overflow.clear();
      append_overflow_json(record.properties, declared, overflow);
      check_arrow(fixed.overflow.Append(overflow), kBuild);
    }
    check_arrow(fixed.schema_version.Append(record.schema_version), kBuild);
  }

  std::vector<std::shared_ptr<arrow::Array>> arrays;
  arrays.reserve(properties.size() + 6);
  // The arrays must follow the schema's field order, because the batch pairs them with fields by
  // position, not by name.
  arrays.push_back(check_arrow(fixed.node_id.Finish(), kBuild));
  arrays.push_back(check_arrow(fixed.tombstone.Finish(), kBuild));
  arrays.push_back(check_arrow(fixed.lsn.Finish(), kBuild));
  arrays.push_back(check_arrow(fixed.labels.Finish(), kBuild));
  for (auto& column : columns) arrays.push_back(column.finish());
  arrays.push_back(check_arrow(fixed.overflow.Finish(), kBuild));
  arrays.push_back(check_arrow(fixed.schema_version.Finish(), kBuild));

  // The count is compared first, since the loop below uses the field index to reach into arrays.
  if (static_cast<int>(arrays.size()) != schema->num_fields()) {
    throw StorageError::invariant(fmt::format("{}{} columns for a schema of {} fields", kBuild,
                                              arrays.size(), schema->num_fields()));
  }
  for (int i = 0; i < schema->num_fields(); ++i) {
    const auto& field = *schema->field(i);
    // RecordBatch::Make does not validate types, so a mismatch would otherwise show up only when
    // someone reads the column. Metadata is compared as well.
    if (!arrays[i]->type()->Equals(*field.type(), /*check_metadata=*/true)) {
      throw StorageError::invariant(fmt::format("{}column {} is {}, the schema says {}", kBuild,
                                                field.name(), arrays[i]->type()->ToString(),
                                                field.type()->ToString()));
    }
  }
  return arrow::RecordBatch::Make(schema, row_count, std::move(arrays));
}

// Reads one cell as a Value, with nullopt for null. The type passed in must be the declared type
// of the column, and row must lie within the array, which is not checked here.
std::optional<Value> column_value_at(const arrow::Array& column, int64_t row,
                                     const DataType& type) {
  if (column.IsNull(row)) return std::nullopt;
  // Has to run before each static_cast below: reading an array through the wrong class would
  // misinterpret its buffers.
  const auto expect = [&](arrow::Type::type id, const char* message) {
    if (column.type_id() != id) throw StorageError::invariant(message);
  };
  switch (type.kind) {
    case DataType::Kind::Bool:
      expect(arrow::Type::BOOL, "expected BooleanArray");
      return Value::boolean(static_cast<const arrow::BooleanArray&>(column).Value(row));
    case DataType::Kind::Int32:
      expect(arrow::Type::INT32, "expected Int32Array");
      // 32-bit integers come back as 64-bit values, the kind append() accepted for them.
      return Value::i64(static_cast<const arrow::Int32Array&>(column).Value(row));
    case DataType::Kind::Int64:
      expect(arrow::Type::INT64, "expected Int64Array");
      return Value::i64(static_cast<const arrow::Int64Array&>(column).Value(row));
    case DataType::Kind::Float32:
      expect(arrow::Type::FLOAT, "expected Float32Array");
      // Widening is exact but does not restore precision lost on the way in: 0.1 written to a
      // Float32 column reads back as 0.10000000149011612.
      return Value::f64(static_cast<const arrow::FloatArray&>(column).Value(row));
    case DataType::Kind::Float64:
      expect(arrow::Type::DOUBLE, "expected Float64Array");
      return Value::f64(static_cast<const arrow::DoubleArray&>(column).Value(row));
    case DataType::Kind::Utf8:
      expect(arrow::Type::STRING, "expected StringArray");
      return Value::str(std::string(static_cast<const arrow::StringArray&>(column).Value(row)));
    case DataType::Kind::LargeUtf8:
      expect(arrow::Type::LARGE_STRING, "expected LargeStringArray");
      return Value::str(
          std::string(static_cast<const arrow::LargeStringArray&>(column).Value(row)));
    case DataType::Kind::Binary: {
      expect(arrow::Type::BINARY, "expected BinaryArray");
      const auto bytes = static_cast<const arrow::BinaryArray&>(column).Value(row);
      return Value::bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    case DataType::Kind::Date32:
      expect(arrow::Type::DATE32, "expected Date32Array");
      return Value::date(static_cast<const arrow::Date32Array&>(column).Value(row));
    case DataType::Kind::TimestampMicrosUtc: {
      // The type id is the same for every timestamp unit, so the unit is checked too; a column in
      // seconds would otherwise be read as microseconds, off by a factor of a million.
      if (column.type_id() != arrow::Type::TIMESTAMP ||
          static_cast<const arrow::TimestampType&>(*column.type()).unit() !=
              arrow::TimeUnit::MICRO) {
        throw StorageError::invariant("expected TimestampMicrosecondArray");
      }
      return Value::datetime(static_cast<const arrow::TimestampArray&>(column).Value(row));
    }
    case DataType::Kind::FloatVector: {
      expect(arrow::Type::FIXED_SIZE_LIST, "expected FixedSizeListArray");
      const auto slice = static_cast<const arrow::FixedSizeListArray&>(column).value_slice(row);
      if (slice->type_id() != arrow::Type::FLOAT) {
        throw StorageError::invariant("expected inner Float32Array");
      }
      // The list width is part of the column's type, so a difference means the column was written
      // with another dimension than the one declared now.
      if (slice->length() != static_cast<int64_t>(type.dim)) {
        throw StorageError::invariant(fmt::format("FloatVector dim mismatch: expected {}, got {}",
                                                  type.dim, slice->length()));
      }
      const auto& floats = static_cast<const arrow::FloatArray&>(*slice);
      // raw_values() already accounts for the slice's offset, so the copy begins at this row's
      // first component.
      return Value::vec(
          std::vector<float>(floats.raw_values(), floats.raw_values() + floats.length()));
    }
    case DataType::Kind::Int8Vector: {
      expect(arrow::Type::FIXED_SIZE_BINARY, "expected FixedSizeBinaryArray");
      const auto& cells = static_cast<const arrow::FixedSizeBinaryArray&>(column);
      const int64_t width = int64_t{type.dim} + kInt8VectorScaleBytes;
      // Checked before the raw reads below, which take the scale and type.dim codes from the cell
      // and would run past its end if it were narrower.
      if (cells.byte_width() != width) {
        throw StorageError::invariant(fmt::format(
            "Int8Vector byte width mismatch: expected {}, got {}", width, cells.byte_width()));
      }
      const uint8_t* cell = cells.GetValue(row);
      // Rebuilds the scale from little-endian bytes regardless of the host's byte order: 00 00 80
      // 3F becomes 0x3F800000, which is 1.0.
      const uint32_t scale_bits = uint32_t{cell[0]} | uint32_t{cell[1]} << 8 |
                                  uint32_t{cell[2]} << 16 | uint32_t{cell[3]} << 24;
      float scale;
      std::memcpy(&scale, &scale_bits, 4);
      std::vector<int8_t> codes(type.dim);
      std::memcpy(codes.data(), cell + kInt8VectorScaleBytes, type.dim);
      return Value::vec_i8(std::move(codes), scale);
    }
    case DataType::Kind::Json: {
      expect(arrow::Type::STRING, "expected StringArray for Json");
      // The stored text is parsed on each read, and a parse failure is rethrown as a StorageError,
      // so callers have a single error type to handle.
      try {
        return core::value_json::value_from_json(
            static_cast<const arrow::StringArray&>(column).Value(row));
      } catch (const core::JsonError& error) {
        throw StorageError::json(error);
      }
    }
  }
  return std::nullopt;  // unreachable: every kind is handled above
}

}  // namespace zelkra::storage::sst::nodes
