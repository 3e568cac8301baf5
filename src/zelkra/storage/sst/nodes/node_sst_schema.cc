/*
 * Derives the column layout of a node table from its declared properties and checks a stored
 * layout against an expected one. node_sst_schema puts one nullable column per property between
 * two runs of fixed columns, taking each name and type from the two property helpers. A change to
 * either helper therefore also changes which stored tables node_sst_schema_matches accepts.
 */
#include "zelkra/storage/sst/nodes/node_sst_schema.h"

#include <arrow/type.h>

#include <vector>

namespace zelkra::storage::sst::nodes {

using catalog::DataType;

std::string property_column_name(std::string_view property) {
  std::string name(kPropertyColumnPrefix);
  name.append(property);
  return name;
}

std::shared_ptr<arrow::DataType> property_arrow_type(const DataType& type) {
  switch (type.kind) {
    case DataType::Kind::Bool:
      return arrow::boolean();
    case DataType::Kind::Int32:
      return arrow::int32();
    case DataType::Kind::Int64:
      return arrow::int64();
    case DataType::Kind::Float32:
      return arrow::float32();
    case DataType::Kind::Float64:
      return arrow::float64();
    // Utf8 and Json share a column type, so the schema match cannot tell a property declared as
    // one from the same property declared as the other.
    case DataType::Kind::Utf8:
    case DataType::Kind::Json:
      return arrow::utf8();
    case DataType::Kind::LargeUtf8:
      return arrow::large_utf8();
    case DataType::Kind::Binary:
      return arrow::binary();
    case DataType::Kind::Date32:
      return arrow::date32();
    case DataType::Kind::TimestampMicrosUtc:
      return arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
    // The child's name and its non-null flag are part of the list type, so the schema match
    // compares them along with the width.
    case DataType::Kind::FloatVector:
      return arrow::fixed_size_list(arrow::field("item", arrow::float32(), false),
                                    static_cast<int32_t>(type.dim));
    // The width is in bytes, one per code plus the scale: a dim of 3 gives 3 + 4 = 7.
    case DataType::Kind::Int8Vector:
      return arrow::fixed_size_binary(static_cast<int32_t>(type.dim) + kInt8VectorScaleBytes);
  }
  return arrow::null();  // unreachable: every kind is handled above
}

std::shared_ptr<arrow::Schema> node_sst_schema(std::span<const catalog::PropertyDef> properties) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  // Six fixed columns surround the properties, four before and two after, so two properties make
  // eight fields.
  fields.reserve(properties.size() + 6);
  fields.push_back(
      arrow::field(std::string(kNodeIdColumn), arrow::fixed_size_binary(kNodeIdBytes), false));
  fields.push_back(arrow::field(std::string(kTombstoneColumn), arrow::boolean(), false));
  fields.push_back(arrow::field(std::string(kLsnColumn), arrow::uint64(), false));
  // The list itself is never null, so a row without labels holds an empty list.
  fields.push_back(arrow::field(std::string(kLabelsColumn),
                                arrow::list(arrow::field("item", arrow::uint32(), true)), false));
  // The property at index i lands in column 4 + i; reordering the definitions moves the columns
  // and breaks the match with tables already stored.
  for (const auto& property : properties) {
    fields.push_back(arrow::field(property_column_name(property.name),
                                  property_arrow_type(property.data_type), true));
  }
  fields.push_back(arrow::field(std::string(kOverflowJsonColumn), arrow::utf8(), true));
  fields.push_back(arrow::field(std::string(kSchemaVersionColumn), arrow::uint64(), false));
  return arrow::schema(std::move(fields));
}

bool node_sst_schema_matches(const arrow::Schema& stored, const arrow::Schema& expected) {
  // Equal counts also make index i valid in both schemas below.
  if (stored.num_fields() != expected.num_fields()) return false;
  for (int i = 0; i < stored.num_fields(); ++i) {
    const auto& a = *stored.field(i);
    const auto& b = *expected.field(i);
    if (a.name() != b.name()) return false;
    // Types are compared instead of whole fields because a field comparison would include the
    // column's own nullability. The metadata flag reaches the child fields inside the type, not
    // the column's own metadata.
    if (!a.type()->Equals(*b.type(), /*check_metadata=*/true)) return false;
  }
  return true;
}

}  // namespace zelkra::storage::sst::nodes
