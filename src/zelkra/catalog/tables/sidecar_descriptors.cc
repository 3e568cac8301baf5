/*
 * Describes the sidecar descriptors of the catalog tables as constant field tables and gives each
 * one a record shape for the generic JSON codecs. A field marked kDefault may be absent from the
 * input, while the others must be present. Two descriptors are nested in others: the paged
 * property index inside the unique, equality and composite descriptors, and the property pages
 * inside the node locator. Reading an outer record therefore also uses the shape of the inner one.
 * Nothing here compares one field with another, so a count that disagrees with its neighbours is
 * not noticed by these tables.
 */
#include "zelkra/catalog/tables/sidecar_descriptors.h"

namespace zelkra::catalog {
namespace {

using Paged = Nullable<JsonRecord<PagedPropertyIndexDescriptor>>;
using Format = JsonEnum<SidecarFormat>;

// No field has a default, so a Bloom descriptor is complete or refused. The codecs also bound the
// values: bits_per_key ends at 255, and size_bytes is 32-bit here but 64-bit in the other tables.
constexpr FieldCodec kBloomFields[] = {
    field<&BloomDescriptor::path, JsonString>("path"),
    field<&BloomDescriptor::size_bytes, JsonU32>("size_bytes"),
    field<&BloomDescriptor::key_count, JsonU64>("key_count"),
    field<&BloomDescriptor::bits_per_key, JsonU8>("bits_per_key"),
    field<&BloomDescriptor::block_count, JsonU32>("block_count"),
    field<&BloomDescriptor::xxhash3_64, JsonU64>("xxhash3_64"),
};

constexpr FieldCodec kPagedFields[] = {
    field<&PagedPropertyIndexDescriptor::path, JsonString>("path"),
    field<&PagedPropertyIndexDescriptor::size_bytes, JsonU64>("size_bytes"),
};

using Unique = UniquePropertyIndexDescriptor;
// The first four fields are required. The last three may be absent, so a record holding only the
// first four keys still reads. Paged also accepts null, which leaves the descriptor without a
// paged index.
constexpr FieldCodec kUniqueFields[] = {
    field<&Unique::property, JsonString>("property"),
    field<&Unique::path, JsonString>("path"),
    field<&Unique::size_bytes, JsonU64>("size_bytes"),
    field<&Unique::entry_count, JsonU64>("entry_count"),
    field<&Unique::format, Format>("format", kDefault),
    field<&Unique::paged, Paged>("paged", kDefault),
    field<&Unique::paged_build_unsupported, JsonBool>("paged_build_unsupported", kDefault),
};

using Equality = EqualityIndexDescriptor;
// Row order sets the order of written keys and the positions in array form. temporal_complete
// therefore stays last, apart from the other completeness flags; moving it up beside them would
// shift the four rows after numeric_complete.
constexpr FieldCodec kEqualityFields[] = {
    field<&Equality::property, JsonString>("property"),
    field<&Equality::path, JsonString>("path"),
    field<&Equality::size_bytes, JsonU64>("size_bytes"),
    field<&Equality::distinct_values, JsonU64>("distinct_values"),
    field<&Equality::key_encoding, JsonEnum<EqualityKeyEncoding>>("key_encoding", kDefault),
    field<&Equality::mixed_type_complete, JsonBool>("mixed_type_complete", kDefault),
    field<&Equality::numeric_complete, JsonBool>("numeric_complete", kDefault),
    field<&Equality::format, Format>("format", kDefault),
    field<&Equality::paged, Paged>("paged", kDefault),
    field<&Equality::paged_build_unsupported, JsonBool>("paged_build_unsupported", kDefault),
    field<&Equality::temporal_complete, JsonBool>("temporal_complete", kDefault),
};

using Composite = CompositeEqualityIndexDescriptor;
// Close to the equality table but not interchangeable with it: properties is a list, key_encoding
// uses its own enum, and mixed_type_complete comes before key_encoding instead of after it.
constexpr FieldCodec kCompositeFields[] = {
    field<&Composite::properties, JsonStringVec>("properties"),
    field<&Composite::path, JsonString>("path"),
    field<&Composite::size_bytes, JsonU64>("size_bytes"),
    field<&Composite::distinct_values, JsonU64>("distinct_values"),
    field<&Composite::mixed_type_complete, JsonBool>("mixed_type_complete", kDefault),
    field<&Composite::key_encoding, JsonEnum<CompositeKeyEncoding>>("key_encoding", kDefault),
    field<&Composite::format, Format>("format", kDefault),
    field<&Composite::paged, Paged>("paged", kDefault),
    field<&Composite::paged_build_unsupported, JsonBool>("paged_build_unsupported", kDefault),
};

// per_label_counts is a list of pairs, a 32-bit number followed by a 64-bit one. It is optional
// and may be absent even though label_count is required, so a reader of the struct must not assume
// that the two agree.
constexpr FieldCodec kLabelIndexFields[] = {
    field<&LabelIndexDescriptor::path, JsonString>("path"),
    field<&LabelIndexDescriptor::size_bytes, JsonU64>("size_bytes"),
    field<&LabelIndexDescriptor::label_count, JsonU64>("label_count"),
    field<&LabelIndexDescriptor::posting_count, JsonU64>("posting_count"),
    field<&LabelIndexDescriptor::format, Format>("format", kDefault),
    field<&LabelIndexDescriptor::per_label_counts, ListOf<PairOf<JsonU32, JsonU64>>>(
        "per_label_counts", kDefault),
};

using Pages = NodePropertyPagesDescriptor;
// All ten fields are required. The descriptor may be missing as a whole from a node locator, but
// once an object is given, a single absent key fails the read.
constexpr FieldCodec kPagesFields[] = {
    field<&Pages::id, JsonUuid>("id"),
    field<&Pages::parent_sst_id, JsonUuid>("parent_sst_id"),
    field<&Pages::path, JsonString>("path"),
    field<&Pages::size_bytes, JsonU64>("size_bytes"),
    field<&Pages::format_version, JsonU16>("format_version"),
    field<&Pages::node_count, JsonU64>("node_count"),
    field<&Pages::cell_count, JsonU64>("cell_count"),
    field<&Pages::property_count, JsonU32>("property_count"),
    field<&Pages::page_count, JsonU32>("page_count"),
    field<&Pages::content_xxh3, JsonU64>("content_xxh3"),
};

// property_pages may be absent or null, and both leave it unset; the three fields before it are
// required.
constexpr FieldCodec kNodeLocatorFields[] = {
    field<&NodeLocatorDescriptor::path, JsonString>("path"),
    field<&NodeLocatorDescriptor::size_bytes, JsonU64>("size_bytes"),
    field<&NodeLocatorDescriptor::entry_count, JsonU64>("entry_count"),
    field<&NodeLocatorDescriptor::property_pages, Nullable<JsonRecord<Pages>>>("property_pages",
                                                                               kDefault),
};

}  // namespace

// Each shape below pairs a field table with the type name quoted in error messages. Changing such
// a string alters messages but not the stored JSON, whose keys come from the tables.
template <>
const RecordShape& record_shape<BloomDescriptor>() {
  static constexpr RecordShape shape{"struct BloomDescriptor", kBloomFields};
  return shape;
}
template <>
const RecordShape& record_shape<PagedPropertyIndexDescriptor>() {
  static constexpr RecordShape shape{"struct PagedPropertyIndexDescriptor", kPagedFields};
  return shape;
}
template <>
const RecordShape& record_shape<UniquePropertyIndexDescriptor>() {
  static constexpr RecordShape shape{"struct UniquePropertyIndexDescriptor", kUniqueFields};
  return shape;
}
template <>
const RecordShape& record_shape<EqualityIndexDescriptor>() {
  static constexpr RecordShape shape{"struct EqualityIndexDescriptor", kEqualityFields};
  return shape;
}
template <>
const RecordShape& record_shape<CompositeEqualityIndexDescriptor>() {
  static constexpr RecordShape shape{"struct CompositeEqualityIndexDescriptor", kCompositeFields};
  return shape;
}
template <>
const RecordShape& record_shape<LabelIndexDescriptor>() {
  static constexpr RecordShape shape{"struct LabelIndexDescriptor", kLabelIndexFields};
  return shape;
}
// Reached on its own or through property_pages of the node locator, so a change to this table
// alters the text of both records.
template <>
const RecordShape& record_shape<NodePropertyPagesDescriptor>() {
  static constexpr RecordShape shape{"struct NodePropertyPagesDescriptor", kPagesFields};
  return shape;
}
template <>
const RecordShape& record_shape<NodeLocatorDescriptor>() {
  static constexpr RecordShape shape{"struct NodeLocatorDescriptor", kNodeLocatorFields};
  return shape;
}

}  // namespace zelkra::catalog
