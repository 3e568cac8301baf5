/*
 * Maps SstDescriptor to JSON through one compile-time table that pairs each member with its key
 * and codec. record_shape hands that table and the record's name to the generic record codec, so
 * reading and writing follow the same rows.
 */
#include "zelkra/catalog/tables/sst_descriptor.h"

namespace zelkra::catalog {
namespace {

using D = SstDescriptor;

// Row order fixes both the written key order and the positions in the array form, so moving a row
// changes how stored arrays are read. Nullable accepts an explicit null, while kDefault covers an
// absent member; bloom needs both.
constexpr FieldCodec kSstDescriptorFields[] = {
    field<&D::id, JsonUuid>("id"),
    field<&D::kind, JsonEnum<SstKind>>("kind"),
    field<&D::scope, JsonString>("scope"),
    field<&D::level, JsonU32>("level"),
    field<&D::path, JsonString>("path"),
    field<&D::size_bytes, JsonU64>("size_bytes"),
    field<&D::row_count, JsonU64>("row_count"),
    field<&D::created_at, JsonTimestamp>("created_at"),
    field<&D::min_key, JsonKeyText>("min_key"),
    field<&D::max_key, JsonKeyText>("max_key"),
    field<&D::min_lsn, JsonU64>("min_lsn"),
    field<&D::max_lsn, JsonU64>("max_lsn"),
    field<&D::schema_version_min, JsonU64>("schema_version_min"),
    field<&D::schema_version_max, JsonU64>("schema_version_max"),
    field<&D::property_stats, ListOf<JsonRecord<PropertyColumnStats>>>("property_stats", kDefault),
    field<&D::kind_specific, JsonTagged<KindSpecificStats>>("kind_specific"),
    field<&D::bloom, Nullable<JsonRecord<BloomDescriptor>>>("bloom", kDefault),
    field<&D::unique_property_indices, ListOf<JsonRecord<UniquePropertyIndexDescriptor>>>(
        "unique_property_indices", kDefault),
    field<&D::equality_property_indices, ListOf<JsonRecord<EqualityIndexDescriptor>>>(
        "equality_property_indices", kDefault),
    field<&D::composite_equality_indices, ListOf<JsonRecord<CompositeEqualityIndexDescriptor>>>(
        "composite_equality_indices", kDefault),
    field<&D::label_index, Nullable<JsonRecord<LabelIndexDescriptor>>>("label_index", kDefault),
    field<&D::node_locator, Nullable<JsonRecord<NodeLocatorDescriptor>>>("node_locator", kDefault),
    field<&D::per_label_property_stats, ListOf<JsonRecord<PerLabelPropertyStat>>>(
        "per_label_property_stats", kDefault),
};

}  // namespace

template <>
const RecordShape& record_shape<SstDescriptor>() {
  // The name shows up in length errors, as in "expected struct SstDescriptor with 23 elements".
  // Static storage keeps the returned reference valid.
  static constexpr RecordShape shape{"struct SstDescriptor", kSstDescriptorFields};
  return shape;
}

}  // namespace zelkra::catalog
