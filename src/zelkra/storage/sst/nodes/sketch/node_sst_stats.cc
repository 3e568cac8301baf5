/*
 * Builds per-property statistics for a node SST from its Parquet footer and the sketches gathered
 * for its columns. collect_property_stats reads the footer once, finds each property's leaf column
 * and lets column_stats fold the row groups into a null count, a minimum and a maximum.
 * chunk_bound turns one chunk's recorded bound into a scalar of the declared type, and Bound
 * merges these. A bound is reported only if every row group that holds values supplied a usable
 * one; otherwise it is left out, since a bound that misses some values could mislead its reader.
 */
#include "zelkra/storage/sst/nodes/sketch/node_sst_stats.h"

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include <cmath>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"

namespace zelkra::storage::sst::nodes {

using catalog::DataType;
using catalog::StatScalar;
using Type = StatScalar::Type;

namespace {

// Parquet's own exception is turned into a StorageError, so callers have one error type to handle
// for an unreadable footer. The metadata is shared and outlives the reader.
std::shared_ptr<parquet::FileMetaData> read_footer(const std::shared_ptr<arrow::Buffer>& object) {
  try {
    auto reader =
        parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(object));
    return reader->metadata();
  } catch (const parquet::ParquetException& error) {
    throw core::StorageError::invariant(std::string("parquet open for stats: ") + error.what());
  }
}

// The top-level leaf column named `name`, or -1 (a nested column such as a float vector's has
// no such leaf).
int find_leaf(const parquet::SchemaDescriptor& schema, const std::string& name) {
  for (int i = 0; i < schema.num_columns(); ++i) {
    const auto* column = schema.Column(i);
    // A repetition level of 0 rules out list elements, and the parent test rules out members of a
    // nested group that happen to bear the same name. The index returned counts leaves, which is
    // what ColumnChunk expects.
    if (column->name() == name && column->max_repetition_level() == 0 &&
        column->schema_node()->parent() == schema.group_node()) {
      return i;
    }
  }
  return -1;
}

template <class T>
std::optional<StatScalar> finite_float(T v, Type type) {
  // NaN and infinity are not given as bounds. For a chunk that holds values this makes the whole
  // column's bound unknown, not just this chunk's.
  if (!std::isfinite(v)) return std::nullopt;
  if (type == Type::Float32) return StatScalar::of<Type::Float32>(static_cast<float>(v));
  return StatScalar::of<Type::Float64>(static_cast<double>(v));
}

// The scalar gets its own copy of the bytes, because a ByteArray only points into memory held
// elsewhere. Text that is not valid UTF-8 yields no bound, and Json is carried as Binary.
std::optional<StatScalar> from_bytes(const parquet::ByteArray& value, DataType::Kind kind) {
  const std::string_view bytes(reinterpret_cast<const char*>(value.ptr), value.len);
  switch (kind) {
    case DataType::Kind::Utf8:
      if (!core::is_valid_utf8(bytes)) return std::nullopt;
      return StatScalar::of<Type::Utf8>(std::string(bytes));
    case DataType::Kind::LargeUtf8:
      if (!core::is_valid_utf8(bytes)) return std::nullopt;
      return StatScalar::of<Type::LargeUtf8>(std::string(bytes));
    case DataType::Kind::Binary:
    case DataType::Kind::Json:
      return StatScalar::of<Type::Binary>(std::vector<uint8_t>(value.ptr, value.ptr + value.len));
    default:
      return std::nullopt;
  }
}

// One chunk's minimum (`max` false) or maximum as a scalar of the declared type; none when the
// pairing of declared and physical type has no scalar or the value is not usable.
std::optional<StatScalar> chunk_bound(const parquet::Statistics& stats, DataType::Kind kind,
                                      bool max) {
  using parquet::Type;
  // The physical type decides which statistics class the object really is, so each cast is valid
  // only inside its own case. The declared kind is then matched as well: INT32 serves both Int32
  // and Date32, INT64 both Int64 and TimestampMicrosUtc. Callers must have seen HasMinMax return
  // true before asking for a bound.
  switch (stats.physical_type()) {
    case Type::BOOLEAN: {
      const auto& s = static_cast<const parquet::BoolStatistics&>(stats);
      if (kind != DataType::Kind::Bool) return std::nullopt;
      return StatScalar::of<StatScalar::Type::Bool>(max ? s.max() : s.min());
    }
    case Type::INT32: {
      const auto& s = static_cast<const parquet::Int32Statistics&>(stats);
      const int32_t v = max ? s.max() : s.min();
      if (kind == DataType::Kind::Int32) return StatScalar::of<StatScalar::Type::Int32>(v);
      if (kind == DataType::Kind::Date32) return StatScalar::of<StatScalar::Type::Date32>(v);
      return std::nullopt;
    }
    case Type::INT64: {
      const auto& s = static_cast<const parquet::Int64Statistics&>(stats);
      const int64_t v = max ? s.max() : s.min();
      if (kind == DataType::Kind::Int64) return StatScalar::of<StatScalar::Type::Int64>(v);
      if (kind == DataType::Kind::TimestampMicrosUtc) {
        return StatScalar::of<StatScalar::Type::TimestampMicrosUtc>(v);
      }
      return std::nullopt;
    }
    case Type::FLOAT: {
      const auto& s = static_cast<const parquet::FloatStatistics&>(stats);
      if (kind != DataType::Kind::Float32) return std::nullopt;
      return finite_float(max ? s.max() : s.min(), StatScalar::Type::Float32);
    }
    case Type::DOUBLE: {
      const auto& s = static_cast<const parquet::DoubleStatistics&>(stats);
      if (kind != DataType::Kind::Float64) return std::nullopt;
      return finite_float(max ? s.max() : s.min(), StatScalar::Type::Float64);
    }
    case Type::BYTE_ARRAY: {
      const auto& s = static_cast<const parquet::ByteArrayStatistics&>(stats);
      return from_bytes(max ? s.max() : s.min(), kind);
    }
    default:
      return std::nullopt;
  }
}

// A running bound over row groups: known until a row group holding values gives none.
struct Bound {
  std::optional<StatScalar> value;
  bool known = true;

  // Row-group maxima of 5, none because all values are null, and 9 give 9. If the middle group
  // holds values but has no usable bound, the result is none, and the later 9 cannot bring it
  // back.
  void take(std::optional<StatScalar> chunk, bool holds_values, bool is_max) {
    if (!known) return;
    if (!chunk) {
      if (holds_values) {
        known = false;
        value.reset();
      }
      return;
    }
    // The first bound is taken as it is; later ones replace it only when strictly better. Both
    // sides have the same scalar type, since the declared kind fixes it for the whole column.
    if (!value || (is_max ? value->value < chunk->value : chunk->value < value->value)) {
      value = std::move(chunk);
    }
  }
};

PropertyStatEntry column_stats(const parquet::FileMetaData& footer, int leaf,
                               const catalog::PropertyDef& def) {
  PropertyStatEntry entry;
  entry.column = property_column_name(def.name);
  Bound min, max;
  for (int g = 0; g < footer.num_row_groups(); ++g) {
    const auto chunk = footer.RowGroup(g)->ColumnChunk(leaf);
    const auto stats = chunk->is_stats_set() ? chunk->statistics() : nullptr;
    if (!stats) {
      // Nothing recorded: the chunk's values are unknown.
      min.take(std::nullopt, chunk->num_values() > 0, false);
      max.take(std::nullopt, chunk->num_values() > 0, true);
      continue;
    }
    if (stats->HasNullCount()) {
      entry.null_count =
          core::checked_add(entry.null_count, stats->null_count()).value_or(UINT64_MAX);
    }
    // num_values of chunk statistics counts the non-null values.
    const bool holds_values = stats->num_values() > 0;
    const bool has_bounds = stats->HasMinMax();
    // A chunk of nulls alone has no bounds and `holds_values` false, so it leaves the running
    // bounds as they were. Minimum and maximum are tracked apart: an infinite maximum drops only
    // the maximum.
    min.take(has_bounds ? chunk_bound(*stats, def.data_type.kind, false) : std::nullopt,
             holds_values, false);
    max.take(has_bounds ? chunk_bound(*stats, def.data_type.kind, true) : std::nullopt,
             holds_values, true);
  }
  entry.min = std::move(min.value);
  entry.max = std::move(max.value);
  return entry;
}

}  // namespace

// Gives code outside this unit the same conversion that the column statistics use, so both treat a
// chunk's bound alike. It does not test HasMinMax itself.
std::optional<StatScalar> chunk_stat_bound(const parquet::Statistics& stats, DataType::Kind kind,
                                           bool max) {
  return chunk_bound(stats, kind, max);
}

// Returns one entry per property, in the order of `properties`. Throws StorageError when the
// footer cannot be read.
std::vector<PropertyStatEntry> collect_property_stats(
    std::span<const catalog::PropertyDef> properties, const std::shared_ptr<arrow::Buffer>& object,
    const std::map<std::string, HllSketch>& sketches) {
  const auto footer = read_footer(object);
  std::vector<PropertyStatEntry> entries;
  entries.reserve(properties.size());
  for (const auto& def : properties) {
    const std::string column = property_column_name(def.name);
    const int leaf = find_leaf(*footer->schema(), column);
    if (leaf < 0) {
      // A property without a top-level leaf, such as a float vector, still gets an entry holding
      // just its column name, which keeps the result in step with `properties`. No sketch is
      // attached to it.
      entries.push_back(PropertyStatEntry{.column = column});
      continue;
    }
    PropertyStatEntry entry = column_stats(*footer, leaf, def);
    const auto sketch = sketches.find(column);
    // A sketch that took no value is left out rather than stored as a block of zero registers.
    if (sketch != sketches.end() && !sketch->second.empty()) entry.hll = sketch->second.to_bytes();
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace zelkra::storage::sst::nodes
