// The Arrow schema of a node SST: one row per node version.
//
//   #      column              Arrow type                                   nullable
//   1      node_id             fixed_size_binary(16), the NodeId bytes      no
//   2      tombstone           bool                                         no
//   3      lsn                 uint64                                       no
//   4      __labels            list<item: uint32> (item nullable)           no
//   5..4+n prop_<name>         by the declared DataType, definition order   yes
//   5+n    __overflow_json     utf8, the undeclared properties as JSON      yes
//   6+n    __schema_version    uint64                                       no
//
// Declared type to column type: Bool bool, Int32 int32, Int64 int64, Float32 float,
// Float64 double, Utf8 utf8, LargeUtf8 large_utf8, Binary binary, Date32 date32,
// TimestampMicrosUtc timestamp[us, tz=UTC], FloatVector{dim}
// fixed_size_list<item: float not null>[dim], Int8Vector{dim} fixed_size_binary(dim + 4)
// (4 bytes of scale, then the codes), Json utf8. No field or schema metadata.
//
// The names of the fixed columns are stored in every node SST: never change them.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zelkra/catalog/schema/schema.h"

namespace arrow {
class DataType;
class Schema;
}  // namespace arrow

namespace zelkra::storage::sst::nodes {

inline constexpr std::string_view kNodeIdColumn = "node_id";
inline constexpr std::string_view kTombstoneColumn = "tombstone";
inline constexpr std::string_view kLsnColumn = "lsn";
inline constexpr std::string_view kLabelsColumn = "__labels";
inline constexpr std::string_view kOverflowJsonColumn = "__overflow_json";
inline constexpr std::string_view kSchemaVersionColumn = "__schema_version";
inline constexpr std::string_view kPropertyColumnPrefix = "prop_";
inline constexpr int kNodeIdBytes = 16;
inline constexpr int kInt8VectorScaleBytes = 4;

// "prop_" followed by the property name, unescaped (property names are validated before a
// writer uses them, so they cannot collide with the fixed columns).
std::string property_column_name(std::string_view property);

// The column type of a declared property.
std::shared_ptr<arrow::DataType> property_arrow_type(const catalog::DataType& type);

// The node SST schema of an ordered property list; only names and types are used. Never fails.
std::shared_ptr<arrow::Schema> node_sst_schema(std::span<const catalog::PropertyDef> properties);

// Whether a stored schema is the expected one: the same number of fields and, position by
// position, byte-equal names and deeply equal types (child fields' names, types, nullability
// and metadata; timestamp units and zones; fixed widths). Top-level nullability and all
// top-level field and schema metadata are not compared.
bool node_sst_schema_matches(const arrow::Schema& stored, const arrow::Schema& expected);

}  // namespace zelkra::storage::sst::nodes
