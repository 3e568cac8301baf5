/*
 * Reads and writes a schema as JSON and refuses property names that clash with reserved ones. The
 * field tables tie struct members to JSON names and codecs, and the record_shape specializations
 * hand those tables to the record codec, which works down from Schema through its maps and lists
 * to PropertyDef and DataType. Property definitions go through JsonPropertyDef, so one bad name in
 * a label or edge type stops the whole read. The tables are constant and the functions keep no
 * state between calls.
 */
#include "zelkra/catalog/schema/schema.h"

#include <fmt/format.h>

#include <algorithm>

#include "zelkra/core/errors/core_error.h"

namespace zelkra::catalog {
namespace {

// Indexed by the numeric value of DataType::Kind when writing and searched to get it back when
// reading, so the order must follow the enum: FloatVector is 10 in both. Reordering one list alone
// would turn stored names into other types.
constexpr std::array<std::string_view, 13> kDataTypeNames{
    "Bool",        "Int32",      "Int64",  "Float32", "Float64",
    "Utf8",        "LargeUtf8",  "Binary", "Date32",  "TimestampMicrosUtc",
    "FloatVector", "Int8Vector", "Json"};

// The member object of the two vector variants.
struct VectorDim {
  uint32_t dim = 0;
};
// dim is read as a u32, so 4294967296 is refused instead of wrapping to 0.
constexpr FieldCodec kVectorDimFields[] = {field<&VectorDim::dim, JsonU32>("dim")};
constexpr RecordShape kFloatVectorShape{"struct variant DataType::FloatVector", kVectorDimFields};
constexpr RecordShape kInt8VectorShape{"struct variant DataType::Int8Vector", kVectorDimFields};

using JsonPropertyDefs = ListOf<JsonPropertyDef>;

// Table order is the order in which members are written and also gives the positions of the array
// form: ["p","Bool"] is name, then data_type, with the three flags left at false.
constexpr FieldCodec kPropertyDefFields[] = {
    field<&PropertyDef::name, JsonString>("name"),
    field<&PropertyDef::data_type, JsonDataType>("data_type"),
    field<&PropertyDef::nullable, JsonBool>("nullable", Presence::Defaulted),
    field<&PropertyDef::unique, JsonBool>("unique", Presence::Defaulted),
    field<&PropertyDef::indexed, JsonBool>("indexed", Presence::Defaulted),
};

constexpr FieldCodec kLabelDefFields[] = {
    field<&LabelDef::name, JsonString>("name"),
    field<&LabelDef::properties, JsonPropertyDefs>("properties"),
};

constexpr FieldCodec kEdgeTypeDefFields[] = {
    field<&EdgeTypeDef::name, JsonString>("name"),
    field<&EdgeTypeDef::src_label, JsonString>("src_label"),
    field<&EdgeTypeDef::dst_label, JsonString>("dst_label"),
    field<&EdgeTypeDef::properties, JsonPropertyDefs>("properties", Presence::Defaulted),
};

// The property names are plain strings here, without the reserved-name check, so a constraint may
// list lsn.
constexpr FieldCodec kConstraintFields[] = {
    field<&Constraint::name, JsonString>("name"),
    field<&Constraint::label, JsonString>("label"),
    field<&Constraint::properties, JsonStringVec>("properties"),
    field<&Constraint::kind, JsonEnum<ConstraintKind>>("kind"),
};

constexpr FieldCodec kIndexDefFields[] = {
    field<&IndexDef::name, JsonString>("name"),
    field<&IndexDef::label, JsonString>("label"),
    field<&IndexDef::properties, JsonStringVec>("properties"),
};

constexpr FieldCodec kSchemaFields[] = {
    field<&Schema::version, JsonU64>("version"),
    field<&Schema::labels, MapOf<JsonRecord<LabelDef>>>("labels"),
    field<&Schema::edge_types, MapOf<JsonRecord<EdgeTypeDef>>>("edge_types"),
    field<&Schema::constraints, ListOf<JsonRecord<Constraint>>>("constraints", Presence::Defaulted),
    field<&Schema::indexes, ListOf<JsonRecord<IndexDef>>>("indexes", Presence::Defaulted),
};

}  // namespace

void validate_property_name(std::string_view name) {
  // A single byte passes, "_" included, because the prefixes and reserved words below are longer.
  // The empty name has size 0 and falls to the next test.
  if (name.size() == 1) return;
  if (name.empty()) throw core::CoreError::schema("property name must be non-empty");
  if (name.starts_with("__")) {
    throw core::CoreError::schema(
        fmt::format("property name '{}' uses the reserved '__' prefix", name));
  }
  if (name.starts_with("prop_")) {
    throw core::CoreError::schema(
        fmt::format("property name '{}' uses the reserved 'prop_' prefix", name));
  }
  // The whole name is compared, with case: LSN and node_ids are accepted.
  if (name == "lsn" || name == "tombstone" || name == "node_id") {
    throw core::CoreError::schema(
        fmt::format("property name '{}' collides with an engine-managed column", name));
  }
}

bool IndexDef::same_label_and_properties(std::string_view label_name,
                                         std::span<const std::string> wanted) const {
  // Lists of different length cannot be equal as multisets, so this returns before copying.
  if (label != label_name || properties.size() != wanted.size()) return false;
  // Sorting copies leaves the stored order alone. Repeats still count: {a, a} differs from {a, b}.
  std::vector<std::string> mine = properties;
  std::vector<std::string> theirs(wanted.begin(), wanted.end());
  std::sort(mine.begin(), mine.end());
  std::sort(theirs.begin(), theirs.end());
  return mine == theirs;
}

DataType JsonDataType::read(JsonReader& r) {
  bool in_object = false;
  DataType type;
  // in_object tells whether the name stood as a bare string or as the key of an object, which then
  // has a body to read and an end to close.
  type.kind = static_cast<DataType::Kind>(read_variant_name(r, kDataTypeNames, in_object));
  if (!in_object) {
    // A bare "FloatVector" has nowhere to carry its dim.
    if (type.is_vector()) {
      throw r.error_consumed("invalid type: unit variant, expected struct variant");
    }
    return type;
  }
  if (type.is_vector()) {
    VectorDim body;
    read_record_into(
        r, &body, type.kind == DataType::Kind::FloatVector ? kFloatVectorShape : kInt8VectorShape);
    type.dim = body.dim;
  } else {
    // {"Int64":null} is accepted as another spelling of "Int64"; a body other than null is
    // refused.
    if (r.peek() != core::JsonKind::Null) throw r.invalid_type("unit");
    r.read_null();
  }
  // Comes after the body has been read. An object naming a second variant, such as
  // {"Int64":null,"Utf8":null}, is refused.
  close_variant_object(r);
  return type;
}

void JsonDataType::write(JsonWriter& w, const DataType& v) {
  const std::string_view name = kDataTypeNames[static_cast<size_t>(v.kind)];
  if (!v.is_vector()) {
    w.string(name);
    return;
  }
  w.begin_object();
  w.key(name);
  w.begin_object();
  w.key("dim");
  w.u64(v.dim);
  w.end_object();
  w.end_object();
}

PropertyDef JsonPropertyDef::read(JsonReader& r) {
  PropertyDef def = read_record<PropertyDef>(r);
  try {
    // The check knows nothing of the text being read, so its error is thrown again through the
    // reader, which adds the line and column.
    validate_property_name(def.name);
  } catch (const core::CoreError& e) {
    throw r.error_consumed(e.what());
  }
  return def;
}

void JsonPropertyDef::write(JsonWriter& w, const PropertyDef& v) { write_record(w, v); }

template <>
const RecordShape& record_shape<PropertyDef>() {
  // Static storage keeps the returned reference valid after the call, here and in the
  // specializations below.
  static constexpr RecordShape shape{"struct PropertyDefRepr", kPropertyDefFields};
  return shape;
}
template <>
const RecordShape& record_shape<LabelDef>() {
  static constexpr RecordShape shape{"struct LabelDef", kLabelDefFields};
  return shape;
}
template <>
const RecordShape& record_shape<EdgeTypeDef>() {
  static constexpr RecordShape shape{"struct EdgeTypeDef", kEdgeTypeDefFields};
  return shape;
}
template <>
const RecordShape& record_shape<Constraint>() {
  static constexpr RecordShape shape{"struct Constraint", kConstraintFields};
  return shape;
}
template <>
const RecordShape& record_shape<IndexDef>() {
  static constexpr RecordShape shape{"struct IndexDef", kIndexDefFields};
  return shape;
}
template <>
const RecordShape& record_shape<Schema>() {
  static constexpr RecordShape shape{"struct Schema", kSchemaFields};
  return shape;
}

}  // namespace zelkra::catalog
