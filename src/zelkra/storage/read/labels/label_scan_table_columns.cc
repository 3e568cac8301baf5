#include "zelkra/storage/read/labels/label_scan_table_columns.h"

#include <arrow/api.h>
#include <arrow/array/concatenate.h>

#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/core/json/json_error.h"
#include "zelkra/core/json/json_reader.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read/tables/node_table_input.h"
#include "zelkra/storage/read/tables/node_table_scan.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/sst/nodes/read/node_row_decoding.h"

namespace zelkra::storage {
namespace {

using catalog::DataType;
using core::StorageError;
using Rows = std::vector<int64_t>;  // the scanned rows of one record batch, ascending

// Thrown inside the scan when the record road must answer instead; caught at the top.
struct Declined {};

void check(const arrow::Status& status) {
  if (status.ok()) return;
  if (status.IsCapacityError()) throw Declined{};  // past 32-bit offsets: the record road decides
  throw StorageError::invariant("arrow column build: " + status.ToString());
}

template <class Builder>
std::shared_ptr<arrow::Array> finish(Builder& builder) {
  std::shared_ptr<arrow::Array> array;
  check(builder.Finish(&array));
  return array;
}

template <class ArrayType>
const ArrayType& fixed_column(const arrow::RecordBatch& batch, std::string_view name,
                              arrow::Type::type type, const char* missing) {
  const std::shared_ptr<arrow::Array> column = batch.GetColumnByName(std::string(name));
  if (column == nullptr || column->type_id() != type) throw StorageError::invariant(missing);
  return static_cast<const ArrayType&>(*column);
}

// The kind of value a declared type reads back as, which fixes its column's result type.
enum class ValueKind { Bool, Int, Float, Text, Bytes, Date, DateTime, FloatVector, Indirect };

ValueKind value_kind(DataType::Kind kind) {
  switch (kind) {
    case DataType::Kind::Bool:
      return ValueKind::Bool;
    case DataType::Kind::Int32:
    case DataType::Kind::Int64:
      return ValueKind::Int;
    case DataType::Kind::Float32:
    case DataType::Kind::Float64:
      return ValueKind::Float;
    case DataType::Kind::Utf8:
    case DataType::Kind::LargeUtf8:
      return ValueKind::Text;
    case DataType::Kind::Binary:
      return ValueKind::Bytes;
    case DataType::Kind::Date32:
      return ValueKind::Date;
    case DataType::Kind::TimestampMicrosUtc:
      return ValueKind::DateTime;
    case DataType::Kind::FloatVector:
      return ValueKind::FloatVector;
    default:
      return ValueKind::Indirect;  // Json values of any kind, quantised vectors
  }
}

// The result type of the stored type, for the columns kept without conversion.
bool kept_as_stored(DataType::Kind kind) {
  switch (kind) {
    case DataType::Kind::Bool:
    case DataType::Kind::Int64:
    case DataType::Kind::Float64:
    case DataType::Kind::Utf8:
    case DataType::Kind::Binary:
    case DataType::Kind::Date32:
    case DataType::Kind::TimestampMicrosUtc:
      return true;
    default:
      return false;
  }
}

template <class Builder, class Source, class Get>
std::shared_ptr<arrow::Array> fixed_width_rows(Builder& builder, const arrow::Array& column,
                                               const Rows& rows, Get get) {
  const auto& source = static_cast<const Source&>(column);
  check(builder.Reserve(static_cast<int64_t>(rows.size())));
  for (const int64_t row : rows) {
    if (source.IsNull(row)) {
      builder.UnsafeAppendNull();
    } else {
      builder.UnsafeAppend(get(source, row));
    }
  }
  return finish(builder);
}

template <class Source>
std::shared_ptr<arrow::Array> text_rows(const arrow::Array& column, const Rows& rows, bool binary) {
  const auto& source = static_cast<const Source&>(column);
  std::unique_ptr<arrow::BinaryBuilder> builder;
  if (binary) {
    builder = std::make_unique<arrow::BinaryBuilder>();
  } else {
    builder = std::make_unique<arrow::StringBuilder>();
  }
  check(builder->Reserve(static_cast<int64_t>(rows.size())));
  for (const int64_t row : rows) {
    if (source.IsNull(row)) {
      check(builder->AppendNull());
    } else {
      check(builder->Append(source.GetView(row)));
    }
  }
  return finish(*builder);
}

std::shared_ptr<arrow::Array> float_vector_rows(const arrow::Array& column, const Rows& rows) {
  const auto& source = static_cast<const arrow::FixedSizeListArray&>(column);
  const auto& floats = static_cast<const arrow::FloatArray&>(*source.values());
  auto items = std::make_shared<arrow::FloatBuilder>();
  arrow::ListBuilder builder(arrow::default_memory_pool(), items);
  check(builder.Reserve(static_cast<int64_t>(rows.size())));
  check(items->Reserve(static_cast<int64_t>(rows.size()) * source.value_length()));
  for (const int64_t row : rows) {
    if (source.IsNull(row)) {
      check(builder.AppendNull());
      continue;
    }
    check(builder.Append());
    const int64_t first = source.value_offset(row);
    for (int64_t i = 0; i < source.value_length(); ++i)
      items->UnsafeAppend(floats.Value(first + i));
  }
  return finish(builder);
}

// The scanned rows of one typed column in the result type of its values.
std::shared_ptr<arrow::Array> property_rows(const std::shared_ptr<arrow::Array>& column,
                                            DataType::Kind kind, const Rows& rows) {
  if (kept_as_stored(kind) && static_cast<int64_t>(rows.size()) == column->length()) {
    if (kind != DataType::Kind::TimestampMicrosUtc) return column;  // the batch's own column
    std::shared_ptr<arrow::ArrayData> data = column->data()->Copy();
    data->type = arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
    return arrow::MakeArray(data);
  }
  const arrow::Array& c = *column;
  switch (kind) {
    case DataType::Kind::Bool: {
      arrow::BooleanBuilder b;
      return fixed_width_rows<arrow::BooleanBuilder, arrow::BooleanArray>(
          b, c, rows, [](const auto& a, int64_t r) { return a.Value(r); });
    }
    case DataType::Kind::Int32: {
      arrow::Int64Builder b;
      return fixed_width_rows<arrow::Int64Builder, arrow::Int32Array>(
          b, c, rows, [](const auto& a, int64_t r) { return int64_t{a.Value(r)}; });
    }
    case DataType::Kind::Int64: {
      arrow::Int64Builder b;
      return fixed_width_rows<arrow::Int64Builder, arrow::Int64Array>(
          b, c, rows, [](const auto& a, int64_t r) { return a.Value(r); });
    }
    case DataType::Kind::Float32: {
      arrow::DoubleBuilder b;
      return fixed_width_rows<arrow::DoubleBuilder, arrow::FloatArray>(
          b, c, rows, [](const auto& a, int64_t r) { return double{a.Value(r)}; });
    }
    case DataType::Kind::Float64: {
      arrow::DoubleBuilder b;
      return fixed_width_rows<arrow::DoubleBuilder, arrow::DoubleArray>(
          b, c, rows, [](const auto& a, int64_t r) { return a.Value(r); });
    }
    case DataType::Kind::Utf8:
      return text_rows<arrow::StringArray>(c, rows, false);
    case DataType::Kind::LargeUtf8:
      return text_rows<arrow::LargeStringArray>(c, rows, false);
    case DataType::Kind::Binary:
      return text_rows<arrow::BinaryArray>(c, rows, true);
    case DataType::Kind::Date32: {
      arrow::Date32Builder b;
      return fixed_width_rows<arrow::Date32Builder, arrow::Date32Array>(
          b, c, rows, [](const auto& a, int64_t r) { return a.Value(r); });
    }
    case DataType::Kind::TimestampMicrosUtc: {
      arrow::TimestampBuilder b(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                arrow::default_memory_pool());
      return fixed_width_rows<arrow::TimestampBuilder, arrow::TimestampArray>(
          b, c, rows, [](const auto& a, int64_t r) { return a.Value(r); });
    }
    case DataType::Kind::FloatVector:
      return float_vector_rows(c, rows);
    default:
      throw Declined{};
  }
}

bool any_present(const arrow::Array& column, const Rows& rows) {
  if (column.null_count() == 0) return !rows.empty();
  for (const int64_t row : rows) {
    if (column.IsValid(row)) return true;
  }
  return false;
}

// The value kind of a stored value, where the result has a direct type for it.
std::optional<ValueKind> value_kind_of(const core::Value& value) {
  switch (value.kind()) {
    case core::Value::Kind::Bool:
      return ValueKind::Bool;
    case core::Value::Kind::I64:
      return ValueKind::Int;
    case core::Value::Kind::F64:
      return ValueKind::Float;
    case core::Value::Kind::Str:
      return ValueKind::Text;
    case core::Value::Kind::Bytes:
      return ValueKind::Bytes;
    case core::Value::Kind::Date:
      return ValueKind::Date;
    case core::Value::Kind::DateTime:
      return ValueKind::DateTime;
    case core::Value::Kind::Vec:
      return ValueKind::FloatVector;
    default:
      return std::nullopt;  // Null (a key without a value), quantised vectors, lists, maps
  }
}

std::unique_ptr<arrow::ArrayBuilder> builder_for(ValueKind kind) {
  std::shared_ptr<arrow::DataType> type;
  switch (kind) {
    case ValueKind::Bool:
      type = arrow::boolean();
      break;
    case ValueKind::Int:
      type = arrow::int64();
      break;
    case ValueKind::Float:
      type = arrow::float64();
      break;
    case ValueKind::Text:
      type = arrow::utf8();
      break;
    case ValueKind::Bytes:
      type = arrow::binary();
      break;
    case ValueKind::Date:
      type = arrow::date32();
      break;
    case ValueKind::DateTime:
      type = arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
      break;
    default:
      type = arrow::list(arrow::float32());
  }
  std::unique_ptr<arrow::ArrayBuilder> builder;
  check(arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder));
  return builder;
}

void append_value(arrow::ArrayBuilder& builder, ValueKind kind, const core::Value& value) {
  switch (kind) {
    case ValueKind::Bool:
      return check(static_cast<arrow::BooleanBuilder&>(builder).Append(*value.get_if<bool>()));
    case ValueKind::Int:
      return check(static_cast<arrow::Int64Builder&>(builder).Append(*value.get_if<int64_t>()));
    case ValueKind::Float:
      return check(static_cast<arrow::DoubleBuilder&>(builder).Append(*value.get_if<double>()));
    case ValueKind::Text: {
      const std::string& text = *value.get_if<std::string>();
      // Arrow copies even zero bytes: never hand it the null pointer of an empty text.
      return check(static_cast<arrow::StringBuilder&>(builder).Append(
          text.empty() ? std::string_view("") : std::string_view(text)));
    }
    case ValueKind::Bytes: {
      const auto& bytes = *value.get_if<std::vector<uint8_t>>();
      return check(static_cast<arrow::BinaryBuilder&>(builder).Append(
          bytes.empty()
              ? std::string_view("")
              : std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    case ValueKind::Date:
      return check(
          static_cast<arrow::Date32Builder&>(builder).Append(value.get_if<core::Date>()->days));
    case ValueKind::DateTime:
      return check(static_cast<arrow::TimestampBuilder&>(builder).Append(
          value.get_if<core::DateTime>()->micros));
    default: {
      auto& list = static_cast<arrow::ListBuilder&>(builder);
      auto& items = static_cast<arrow::FloatBuilder&>(*list.value_builder());
      const auto& floats = *value.get_if<std::vector<float>>();
      check(list.Append());
      if (floats.empty()) return;  // no items: and no null pointer handed to a copy
      check(items.AppendValues(floats.data(), static_cast<int64_t>(floats.size())));
    }
  }
}

// The value kind of an array built by the record road (label_scan_table.h).
std::optional<ValueKind> value_kind_of_array(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::BOOL:
      return ValueKind::Bool;
    case arrow::Type::INT64:
      return ValueKind::Int;
    case arrow::Type::DOUBLE:
      return ValueKind::Float;
    case arrow::Type::STRING:
      return ValueKind::Text;
    case arrow::Type::BINARY:
      return ValueKind::Bytes;
    case arrow::Type::DATE32:
      return ValueKind::Date;
    case arrow::Type::TIMESTAMP:
      return ValueKind::DateTime;
    case arrow::Type::LIST:
      return ValueKind::FloatVector;
    default:
      return std::nullopt;
  }
}

// The overflow properties of one record batch's scanned rows: one builder per name, filled up
// with nulls for the rows without it.
struct OverflowColumn {
  ValueKind kind;
  std::unique_ptr<arrow::ArrayBuilder> builder;
};

// The labels of a row as the record road reads them (sst::nodes::labels_at), remembered by the
// row's stored label ids: rows of one table share a few label sets.
struct RowLabels {
  bool scanned = false;  // carries the scanned label
  std::vector<std::string> names;
};

class TableLabels {
 public:
  TableLabels(const catalog::LabelDict& dict, std::string_view scope, const std::string& label)
      : dict_(dict), scope_(scope), label_(label) {}

  const RowLabels& of(const arrow::ListArray* list, int64_t row) {
    ids_.clear();
    if (list != nullptr && !list->IsNull(row)) {
      const auto* values = dynamic_cast<const arrow::UInt32Array*>(list->values().get());
      if (values != nullptr) {
        for (int64_t i = list->value_offset(row); i < list->value_offset(row + 1); ++i) {
          if (!values->IsNull(i)) ids_.push_back(values->Value(i));
        }
      }
    }
    const std::string key(reinterpret_cast<const char*>(ids_.data()), ids_.size() * 4);
    auto [it, added] = memo_.try_emplace(key);
    if (added) {
      const std::set<std::string> names = sst::nodes::label_names_from_ids(ids_, dict_, scope_);
      it->second.scanned = names.contains(label_);
      it->second.names.assign(names.begin(), names.end());
    }
    return it->second;
  }

 private:
  const catalog::LabelDict& dict_;
  std::string_view scope_;
  const std::string& label_;
  std::vector<uint32_t> ids_;
  std::unordered_map<std::string, RowLabels> memo_;
};

// The property chunks of one name: arrays of scanned rows placed at their first result row,
// all of one value kind; rows between them have no value.
struct PropertyChunks {
  std::optional<ValueKind> kind;
  std::vector<std::pair<int64_t, std::shared_ptr<arrow::Array>>> chunks;
};

// What a builder holds, as arrays: the part of the result that one record batch gives, handed
// to the builder that joins the parts in order.
struct ScannedPart {
  int64_t rows = 0;
  std::vector<std::shared_ptr<arrow::Array>> fixed;  // id, label, labels, lsn, schema_version
  std::map<std::string, PropertyChunks> properties;  // chunks placed relative to the part
};

class ColumnsBuilder {
 public:
  ColumnsBuilder()
      : labels_(std::make_shared<arrow::StringBuilder>()),
        label_lists_(arrow::default_memory_pool(), labels_) {}

  void add_batch(const arrow::RecordBatch& batch, const catalog::LabelDef& def,
                 TableLabels& table_labels) {
    const auto& ids = fixed_column<arrow::FixedSizeBinaryArray>(
        batch, sst::nodes::kNodeIdColumn, arrow::Type::FIXED_SIZE_BINARY, "node_id column missing");
    const auto& tombstones = fixed_column<arrow::BooleanArray>(
        batch, sst::nodes::kTombstoneColumn, arrow::Type::BOOL, "tombstone column missing");
    const auto& lsns = fixed_column<arrow::UInt64Array>(batch, sst::nodes::kLsnColumn,
                                                        arrow::Type::UINT64, "lsn column missing");
    const auto& versions =
        fixed_column<arrow::UInt64Array>(batch, sst::nodes::kSchemaVersionColumn,
                                         arrow::Type::UINT64, "__schema_version column missing");
    if (ids.byte_width() != sst::nodes::kNodeIdBytes) {
      throw StorageError::invariant("node_id row length != 16");
    }
    const auto labels_column = batch.GetColumnByName(std::string(sst::nodes::kLabelsColumn));
    const auto* label_lists = dynamic_cast<const arrow::ListArray*>(labels_column.get());
    const auto overflow = batch.GetColumnByName(std::string(sst::nodes::kOverflowJsonColumn));

    const auto* overflow_text = dynamic_cast<const arrow::StringArray*>(overflow.get());
    if (overflow != nullptr && overflow_text == nullptr) throw Declined{};

    rows_.clear();
    overflow_.clear();
    reserve(batch.num_rows());
    for (int64_t row = 0; row < batch.num_rows(); ++row) {
      if (tombstones.Value(row)) continue;
      const RowLabels& labels = table_labels.of(label_lists, row);
      if (!labels.scanned) continue;
      if (overflow_text != nullptr && overflow_text->IsValid(row)) {
        add_overflow(overflow_text->GetView(row), def, static_cast<int64_t>(rows_.size()));
      }
      rows_.push_back(row);
      core::NodeId id;
      std::memcpy(id.bytes.data(), ids.GetValue(row), id.bytes.size());
      append_fixed(id, labels, lsns.Value(row), versions.Value(row));
    }
    if (rows_.empty()) return;
    for (auto& [name, column] : overflow_) {
      check(column.builder->AppendNulls(static_cast<int64_t>(rows_.size()) -
                                        column.builder->length()));
      add_chunk(name, column.kind, finish(*column.builder));
    }

    for (const catalog::PropertyDef& property : def.properties) {
      const auto column = batch.GetColumnByName(sst::nodes::property_column_name(property.name));
      if (column == nullptr || !any_present(*column, rows_)) continue;
      const ValueKind kind = value_kind(property.data_type.kind);
      if (kind == ValueKind::Indirect) throw Declined{};
      add_chunk(property.name, kind, property_rows(column, property.data_type.kind, rows_));
    }
    row_count_ += static_cast<int64_t>(rows_.size());
  }

  // Memtable records (ascending, live, carrying the label): their columns are built from the
  // records, as the record road builds them, and placed among the tables' rows.
  void add_records(const std::vector<NodeRecord>& records) {
    if (records.empty()) return;
    for (const NodeRecord& r : records) {
      const std::vector<std::string> names(r.labels.begin(), r.labels.end());
      append_fixed(r.id, RowLabels{true, names}, r.lsn, r.schema_version);
    }
    std::vector<LabelScanColumn> columns = label_scan_columns(records);
    for (size_t c = kLabelScanFixedColumns; c < columns.size(); ++c) {
      const std::shared_ptr<arrow::Array>& array = columns[c].array;
      // No direct type, or a key that holds only Null: the record road decides.
      if (array == nullptr) throw Declined{};
      const std::optional<ValueKind> kind = value_kind_of_array(*array->type());
      if (!kind) throw Declined{};
      add_chunk(columns[c].name, *kind, array);
    }
    row_count_ += static_cast<int64_t>(records.size());
  }

  // Everything added so far as a part (the builder is left empty).
  ScannedPart take_part() {
    ScannedPart part;
    part.rows = row_count_;
    if (row_count_ != 0) part.fixed = finish_fixed();
    part.properties = std::move(properties_);
    properties_.clear();
    row_count_ = 0;
    return part;
  }

  // Appends a part after everything added so far.
  void add_part(ScannedPart part) {
    if (part.rows == 0) return;
    move_fixed_to_chunks();
    for (size_t c = 0; c < kLabelScanFixedColumns; ++c) {
      fixed_chunks_[c].push_back(std::move(part.fixed[c]));
    }
    for (auto& [name, chunks] : part.properties) {
      for (auto& [first, array] : chunks.chunks) {
        add_chunk(name, *chunks.kind, std::move(array), row_count_ + first);
      }
    }
    row_count_ += part.rows;
  }

  std::optional<std::vector<LabelScanColumn>> finish_columns() {
    if (row_count_ == 0) return std::nullopt;  // an empty table is typed by pyarrow's rules
    move_fixed_to_chunks();
    std::vector<LabelScanColumn> columns;
    columns.reserve(kLabelScanFixedColumns + properties_.size());
    static constexpr const char* kFixedNames[kLabelScanFixedColumns] = {"id", "label", "labels",
                                                                        "lsn", "schema_version"};
    // Each column's chunks are joined by a CPU pool task of its own.
    core::ThreadPool& pool = core::cpu_pool();
    std::vector<core::TaskFuture<std::shared_ptr<arrow::Array>>> joined;
    for (size_t c = 0; c < kLabelScanFixedColumns; ++c) {
      columns.push_back({kFixedNames[c], nullptr, {}});
      joined.push_back(pool.submit([this, c] { return join(fixed_chunks_[c]); }));
    }
    // std::map orders the names by their bytes, as the record road orders its keys.
    for (const auto& [name, chunks] : properties_) {
      columns.push_back({name, nullptr, {}});
      joined.push_back(pool.submit([this, &chunks] { return concatenate(chunks); }));
    }
    std::exception_ptr failure;
    std::vector<std::shared_ptr<arrow::Array>> arrays = core::get_each(joined, failure);
    if (failure) std::rethrow_exception(failure);
    for (size_t c = 0; c < columns.size(); ++c) columns[c].array = std::move(arrays[c]);
    return columns;
  }

 private:
  // Room in the fixed columns for a batch of `rows` more rows (a UUID text is 36 bytes).
  void reserve(int64_t rows) {
    batch_rows_ = rows;
    check(id_.Reserve(rows));
    check(id_.ReserveData(rows * 36));
    check(first_label_.Reserve(rows));
    check(label_lists_.Reserve(rows));
    check(lsn_.Reserve(rows));
    check(schema_version_.Reserve(rows));
  }

  std::vector<std::shared_ptr<arrow::Array>> finish_fixed() {
    return {finish(id_), finish(first_label_), finish(label_lists_), finish(lsn_),
            finish(schema_version_)};
  }

  // The fixed columns' builders, when they hold rows, as one more chunk of each.
  void move_fixed_to_chunks() {
    if (id_.length() == 0) return;
    std::vector<std::shared_ptr<arrow::Array>> arrays = finish_fixed();
    for (size_t c = 0; c < kLabelScanFixedColumns; ++c) {
      fixed_chunks_[c].push_back(std::move(arrays[c]));
    }
  }

  static std::shared_ptr<arrow::Array> join(const arrow::ArrayVector& chunks) {
    if (chunks.size() == 1) return chunks.front();
    auto joined = arrow::Concatenate(chunks);
    check(joined.status());
    return *joined;
  }

  void append_fixed(const core::NodeId& id, const RowLabels& labels, uint64_t lsn,
                    uint64_t schema_version) {
    text_.clear();
    core::Uuid{id.bytes}.append_to(text_);
    check(id_.Append(text_));
    check(first_label_.Append(labels.names.empty() ? std::string_view("")
                                                   : std::string_view(labels.names.front())));
    check(label_lists_.Append());
    for (const std::string& name : labels.names) check(labels_->Append(name));
    check(lsn_.Append(lsn));
    check(schema_version_.Append(schema_version));
  }

  // The scanned rows of one batch under `name`, placed at the batch's first result row.
  void add_chunk(const std::string& name, ValueKind kind, std::shared_ptr<arrow::Array> rows) {
    add_chunk(name, kind, std::move(rows), row_count_);
  }
  void add_chunk(const std::string& name, ValueKind kind, std::shared_ptr<arrow::Array> rows,
                 int64_t first) {
    PropertyChunks& chunks = properties_[name];
    if (chunks.kind && *chunks.kind != kind) throw Declined{};  // two kinds in one column
    chunks.kind = kind;
    chunks.chunks.emplace_back(first, std::move(rows));
  }

  // The overflow properties of the scanned row at `position` of the batch, decoded one by one
  // straight into their columns. A name that the table also types would replace the typed cell,
  // and a name written twice in one row keeps its last value: the record road settles such rows.
  void add_overflow(std::string_view text, const catalog::LabelDef& def, int64_t position) {
    try {
      core::JsonReader reader(text);
      reader.begin_object("a map");
      while (const std::optional<std::string_view> key = reader.next_key()) {
        name_.assign(*key);  // the view lasts only until the next read
        reader.expect_colon();
        add_overflow_value(name_, core::Value::deserialize_json(reader), def, position);
      }
      reader.end_object();
      reader.finish();
    } catch (const core::JsonError&) {
      throw Declined{};  // the record road reports the damage
    }
  }

  void add_overflow_value(const std::string& name, const core::Value& value,
                          const catalog::LabelDef& def, int64_t position) {
    const std::optional<ValueKind> kind = value_kind_of(value);
    if (!kind || declares(def, name)) throw Declined{};
    auto it = overflow_.find(name);
    if (it == overflow_.end()) {
      it = overflow_.emplace(name, OverflowColumn{*kind, builder_for(*kind)}).first;
      check(it->second.builder->Reserve(batch_rows_));
    }
    OverflowColumn& column = it->second;
    if (column.kind != *kind || column.builder->length() > position) throw Declined{};
    check(column.builder->AppendNulls(position - column.builder->length()));
    append_value(*column.builder, *kind, value);
  }

  static bool declares(const catalog::LabelDef& def, const std::string& name) {
    for (const catalog::PropertyDef& property : def.properties) {
      if (property.name == name) return true;
    }
    return false;
  }

  // One array of row_count_ rows: the chunks at their rows, nulls in between.
  std::shared_ptr<arrow::Array> concatenate(const PropertyChunks& chunks) {
    const std::shared_ptr<arrow::DataType> type = chunks.chunks.front().second->type();
    arrow::ArrayVector parts;
    int64_t at = 0;
    auto gap_to = [&](int64_t row) {
      if (row == at) return;
      auto nulls = arrow::MakeArrayOfNull(type, row - at);
      check(nulls.status());
      parts.push_back(*nulls);
    };
    for (const auto& [first, array] : chunks.chunks) {
      gap_to(first);
      parts.push_back(array);
      at = first + array->length();
    }
    gap_to(row_count_);
    if (parts.size() == 1) return parts.front();
    auto joined = arrow::Concatenate(parts);
    check(joined.status());
    return *joined;
  }

  Rows rows_;
  int64_t row_count_ = 0;
  std::string text_;
  arrow::StringBuilder id_;
  arrow::StringBuilder first_label_;
  std::shared_ptr<arrow::StringBuilder> labels_;
  arrow::ListBuilder label_lists_;
  arrow::UInt64Builder lsn_;
  arrow::UInt64Builder schema_version_;
  std::map<std::string, PropertyChunks> properties_;
  std::map<std::string, OverflowColumn> overflow_;
  std::string name_;        // the overflow name being decoded
  int64_t batch_rows_ = 0;  // rows of the batch being added
  arrow::ArrayVector fixed_chunks_[kLabelScanFixedColumns];
};

// Record batches of this many rows are each turned into a part by a CPU pool task.
constexpr int64_t kPartRows = 8192;

// The parts of one table's scanned rows, in storage order: each row group is read by a CPU pool
// task of its own, which hands each of its record batches to another task that decodes the
// batch's rows (their overflow JSON above all) into a part. A table holds few row groups (two
// for a quarter of a million nodes), so each row group's columns are also decoded side by side.
std::vector<ScannedPart> table_parts(const SnapshotState& snapshot,
                                     const catalog::SstDescriptor& sst, const NodeTableInput& table,
                                     const sst::nodes::ReadPlan& plan, const std::string& label) {
  core::ThreadPool& pool = core::cpu_pool();
  const catalog::LabelDict& dict = snapshot.label_dict();
  const std::string_view scope = sst.scope;
  // The running query's limits travel into the reading tasks (checked before each batch).
  const QueryLimits* installed = installed_query_limits();
  const std::optional<QueryLimits> limits =
      installed ? std::optional<QueryLimits>(*installed) : std::nullopt;
  using PartFutures = std::vector<core::TaskFuture<ScannedPart>>;
  std::vector<core::TaskFuture<PartFutures>> groups;
  groups.reserve(plan.row_groups.size());
  for (const int group : plan.row_groups) {
    groups.push_back(pool.submit([&, group] {
      PartFutures parts;
      std::optional<QueryLimitsScope> limits_scope;
      if (limits) limits_scope.emplace(*limits);
      try {
        const sst::nodes::ReadPlan one{{group}, plan.leaves};
        NodeTableBatches batches(table, one, kPartRows, /*column_threads=*/true);
        while (std::shared_ptr<arrow::RecordBatch> batch = batches.next()) {
          parts.push_back(pool.submit([&, batch = std::move(batch)]() mutable {
            const std::shared_ptr<arrow::RecordBatch> rows = std::move(batch);
            ColumnsBuilder builder;
            TableLabels table_labels(dict, scope, label);
            builder.add_batch(*rows, table.label, table_labels);
            return builder.take_part();
          }));
        }
      } catch (...) {
        std::exception_ptr ignored;  // the batches handed out read the scan's state
        core::get_each(parts, ignored);
        throw;
      }
      return parts;
    }));
  }
  // Every task is awaited, also after a failure.
  std::exception_ptr failure;
  std::vector<PartFutures> by_group = core::get_each(groups, failure);
  std::vector<ScannedPart> parts;
  for (PartFutures& futures : by_group) {
    for (ScannedPart& part : core::get_each(futures, failure)) parts.push_back(std::move(part));
  }
  if (failure) std::rethrow_exception(failure);
  return parts;
}

}  // namespace

std::optional<std::vector<LabelScanColumn>> table_label_scan_columns(
    const SnapshotState& snapshot, const std::string& label, const std::vector<size_t>& tables,
    std::vector<NodeRecord> memtable_records) {
  try {
    ColumnsBuilder columns;
    // The memtable records lie outside every table's key range: those below a table's range
    // come before its rows.
    auto next_record = memtable_records.begin();
    const auto add_records_below = [&](const std::optional<catalog::SstKey>& bound) {
      auto end = next_record;
      while (end != memtable_records.end() && (!bound || end->id.bytes < *bound)) ++end;
      columns.add_records(std::vector<NodeRecord>(std::make_move_iterator(next_record),
                                                  std::make_move_iterator(end)));
      next_record = end;
    };
    for (const size_t position : tables) {
      const catalog::SstDescriptor& sst = snapshot.manifest().ssts[position];
      add_records_below(sst.min_key);
      const NodeTableInput table = open_node_table(snapshot, sst);
      // Every column: the fixed ones, each typed property and the overflow column.
      const sst::nodes::ReadPlan plan =
          sst::nodes::plan_read(*table.input.metadata, table.label.properties, {}, std::nullopt);
      for (ScannedPart& part : table_parts(snapshot, sst, table, plan, label)) {
        columns.add_part(std::move(part));
      }
    }
    add_records_below(std::nullopt);
    return columns.finish_columns();
  } catch (const Declined&) {
    return std::nullopt;
  }
}

}  // namespace zelkra::storage
