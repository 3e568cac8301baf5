// The schema of a namespace: labels and edge types with their property definitions,
// uniqueness constraints and property indexes, under a schema version. Stored as the "schema"
// member of every manifest.
//
//   Schema          version, labels {name: LabelDef}, edge_types {name: EdgeTypeDef},
//                   constraints [Constraint] (default []), indexes [IndexDef] (default [])
//   LabelDef        name, properties [PropertyDef]
//   EdgeTypeDef     name, src_label, dst_label, properties (default [])
//   PropertyDef     name, data_type, nullable, unique, indexed (flags default false); written
//                   and read as "PropertyDefRepr"; reading refuses names that
//                   validate_property_name refuses ("schema error: ...")
//   DataType        "Bool" ... "TimestampMicrosUtc", "Json", or {"FloatVector":{"dim":n}} /
//                   {"Int8Vector":{"dim":n}}
//   Constraint      name, label, properties, kind ("Unique")
//   IndexDef        name, label, properties
//
// The maps are ordered by the bytes of their keys; a map key and its record's own "name" are
// not compared. Equality is member by member, in order everywhere.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "zelkra/catalog/records/record_codec.h"

namespace zelkra::catalog {

struct DataType {
  enum class Kind : uint8_t {
    Bool,
    Int32,
    Int64,
    Float32,
    Float64,
    Utf8,
    LargeUtf8,
    Binary,
    Date32,
    TimestampMicrosUtc,
    FloatVector,
    Int8Vector,
    Json,
  };
  Kind kind = Kind::Bool;
  uint32_t dim = 0;  // FloatVector and Int8Vector only

  bool is_vector() const { return kind == Kind::FloatVector || kind == Kind::Int8Vector; }
  // Same variant and, for the vector types, the same dim.
  bool operator==(const DataType& other) const {
    return kind == other.kind && (!is_vector() || dim == other.dim);
  }
};

struct PropertyDef {
  std::string name;
  DataType data_type;
  bool nullable = false;
  bool unique = false;
  bool indexed = false;

  bool operator==(const PropertyDef&) const = default;
};

struct LabelDef {
  std::string name;
  std::vector<PropertyDef> properties;

  bool operator==(const LabelDef&) const = default;
};

struct EdgeTypeDef {
  std::string name;
  std::string src_label;
  std::string dst_label;
  std::vector<PropertyDef> properties;

  bool operator==(const EdgeTypeDef&) const = default;
};

enum class ConstraintKind : uint8_t { Unique };

struct Constraint {
  std::string name;
  std::string label;
  std::vector<std::string> properties;
  ConstraintKind kind = ConstraintKind::Unique;

  bool operator==(const Constraint&) const = default;
};

struct IndexDef {
  std::string name;
  std::string label;
  std::vector<std::string> properties;

  // The label equals `label` and the property lists are equal as multisets.
  bool same_label_and_properties(std::string_view label,
                                 std::span<const std::string> properties) const;
  bool operator==(const IndexDef&) const = default;
};

struct Schema {
  uint64_t version = 0;
  std::map<std::string, LabelDef> labels;
  std::map<std::string, EdgeTypeDef> edge_types;
  std::vector<Constraint> constraints;
  std::vector<IndexDef> indexes;

  bool operator==(const Schema&) const = default;
};

template <>
struct EnumNames<ConstraintKind> {
  static constexpr std::array<std::string_view, 1> names{"Unique"};
};

// Throws CoreError::Schema, tested in this order on the bytes of the name:
//   ""                             "property name must be non-empty"
//   starts with "__"               "property name '{}' uses the reserved '__' prefix"
//   starts with "prop_"            "property name '{}' uses the reserved 'prop_' prefix"
//   "lsn", "tombstone", "node_id"  "property name '{}' collides with an engine-managed column"
void validate_property_name(std::string_view name);

struct JsonDataType {
  static DataType read(JsonReader& r);
  static void write(JsonWriter& w, const DataType& v);
};

// A property definition: read as a PropertyDefRepr, then its name validated.
struct JsonPropertyDef {
  static PropertyDef read(JsonReader& r);
  static void write(JsonWriter& w, const PropertyDef& v);
};

template <>
const RecordShape& record_shape<PropertyDef>();
template <>
const RecordShape& record_shape<LabelDef>();
template <>
const RecordShape& record_shape<EdgeTypeDef>();
template <>
const RecordShape& record_shape<Constraint>();
template <>
const RecordShape& record_shape<IndexDef>();
template <>
const RecordShape& record_shape<Schema>();

}  // namespace zelkra::catalog
