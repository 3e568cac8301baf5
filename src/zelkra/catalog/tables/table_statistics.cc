/*
 * Describes the JSON form of the table statistics as constant tables that the generic record and
 * tagged-enum codecs work from. Each field list ties a struct member to its key and codec, a shape
 * wraps the list, and the specializations at the end hand the shapes out by type. A field's place
 * in its list is also its place in the written object and in the array form, so reordering a list
 * changes the format. Only the histogram counts have hand-written code, because their length is
 * fixed.
 */
#include "zelkra/catalog/tables/table_statistics.h"

#include <fmt/format.h>

namespace zelkra::catalog {
namespace {

using Sketch = Nullable<JsonByteList>;

// An object may leave out the Optional members, so {"name":"x","null_count":3} reads with no
// bounds and no sketch. The array form still needs all five: ["x",3,null,null,null].
constexpr FieldCodec kPropertyColumnStatsFields[] = {
    field<&PropertyColumnStats::name, JsonString>("name"),
    field<&PropertyColumnStats::null_count, JsonU64>("null_count"),
    field<&PropertyColumnStats::min, JsonStatBound>("min", Presence::Optional),
    field<&PropertyColumnStats::max, JsonStatBound>("max", Presence::Optional),
    field<&PropertyColumnStats::ndv_estimate, Sketch>("ndv_estimate", Presence::Optional),
};

// The sketch is Defaulted here, not Optional, which lets the array form stop after max:
// [2,"p",0,null,null] reads with no sketch.
constexpr FieldCodec kPerLabelPropertyStatFields[] = {
    field<&PerLabelPropertyStat::label_id, JsonU32>("label_id"),
    field<&PerLabelPropertyStat::property, JsonString>("property"),
    field<&PerLabelPropertyStat::null_count, JsonU64>("null_count"),
    field<&PerLabelPropertyStat::min, JsonStatBound>("min", Presence::Optional),
    field<&PerLabelPropertyStat::max, JsonStatBound>("max", Presence::Optional),
    field<&PerLabelPropertyStat::ndv_estimate, Sketch>("ndv_estimate", Presence::Defaulted),
};

// Adapts the fixed-size array to the read and write pair that a field codec expects; the length
// check stays in deserialize_counts.
struct JsonDegreeCounts {
  static std::array<uint32_t, 64> read(JsonReader& r) {
    return DegreeHistogram::deserialize_counts(r);
  }
  static void write(JsonWriter& w, const std::array<uint32_t, 64>& counts) {
    w.begin_array();
    // Zero entries are written too, since a reader refuses anything but 64 entries.
    for (const uint32_t count : counts) w.u64(count);
    w.end_array();
  }
};

constexpr FieldCodec kDegreeHistogramFields[] = {
    field<&DegreeHistogram::counts, JsonDegreeCounts>("counts"),
    field<&DegreeHistogram::max_degree, JsonU64>("max_degree"),
    field<&DegreeHistogram::sum_degree, JsonU64>("sum_degree"),
};

using KS = KindSpecificStats;

constexpr FieldCodec kNodesFields[] = {
    field<&KS::Nodes::tombstone_count, JsonU64>("tombstone_count"),
};
// The histogram is a nested record, so it may itself be an object or an array in the order counts,
// max_degree, sum_degree.
constexpr FieldCodec kEdgesFields[] = {
    field<&KS::Edges::key_count, JsonU64>("key_count"),
    field<&KS::Edges::tombstone_count, JsonU64>("tombstone_count"),
    field<&KS::Edges::degree_histogram, JsonRecord<DegreeHistogram>>("degree_histogram"),
};
// A non-finite alpha makes the write throw, unlike a non-finite min or max, which becomes null.
// l_build covers the full unsigned 64-bit range.
constexpr FieldCodec kVectorGraphFields[] = {
    field<&KS::VectorGraph::dim, JsonU32>("dim"),
    field<&KS::VectorGraph::metric, JsonString>("metric"),
    field<&KS::VectorGraph::point_count, JsonU64>("point_count"),
    field<&KS::VectorGraph::r, JsonUsize>("r"),
    field<&KS::VectorGraph::l_build, JsonUsize>("l_build"),
    field<&KS::VectorGraph::alpha, JsonFiniteF32>("alpha"),
    field<&KS::VectorGraph::entry_medoid, JsonU32>("entry_medoid"),
};
constexpr FieldCodec kTextIndexStatsFields[] = {
    field<&KS::TextIndex::doc_count, JsonU64>("doc_count"),
    field<&KS::TextIndex::term_count, JsonU64>("term_count"),
    field<&KS::TextIndex::total_len, JsonU64>("total_len"),
};

constexpr RecordShape kNodesShape{"struct variant KindSpecificStats::Nodes", kNodesFields, true};
constexpr RecordShape kEdgesShape{"struct variant KindSpecificStats::Edges", kEdgesFields, true};
constexpr RecordShape kVectorGraphShape{"struct variant KindSpecificStats::VectorGraph",
                                        kVectorGraphFields, true};
constexpr RecordShape kTextIndexShape{"struct variant KindSpecificStats::TextIndex",
                                      kTextIndexStatsFields, true};

// The number is the alternative's position in KindSpecificStats::variant and must move with it;
// the string is the value stored under "kind".
constexpr VariantCodec kKindSpecificVariants[] = {
    variant_codec<KS, 0>("Nodes", &kNodesShape),
    variant_codec<KS, 1>("Edges", &kEdgesShape),
    variant_codec<KS, 2>("VectorGraph", &kVectorGraphShape),
    variant_codec<KS, 3>("TextIndex", &kTextIndexShape),
};

}  // namespace

// Reads the array to its end even past 64 entries, so that the error can give the real count: 70
// entries store the first 64 and report "got 70", and an empty array reports "got 0".
std::array<uint32_t, 64> DegreeHistogram::deserialize_counts(JsonReader& r) {
  r.begin_array("a sequence");
  std::array<uint32_t, 64> counts{};
  size_t n = 0;
  while (r.next_element()) {
    const uint32_t count = r.read_u32();
    // Keeps surplus entries from being written past the array while they are still counted.
    if (n < counts.size()) counts[n] = count;
    ++n;
  }
  r.end_array();
  if (n != counts.size()) {
    throw r.error_consumed(fmt::format("DegreeHistogram counts must have 64 entries, got {}", n));
  }
  return counts;
}

// The header declares this specialization because the language requires the declaration before any
// use that would instantiate the general template. The shape is static, so the returned reference
// stays valid.
template <>
const RecordShape& record_shape<PropertyColumnStats>() {
  static constexpr RecordShape shape{"struct PropertyColumnStats", kPropertyColumnStatsFields};
  return shape;
}
template <>
const RecordShape& record_shape<PerLabelPropertyStat>() {
  static constexpr RecordShape shape{"struct PerLabelPropertyStat", kPerLabelPropertyStatFields};
  return shape;
}
template <>
const RecordShape& record_shape<DegreeHistogram>() {
  // Only ever read from the buffered members of KindSpecificStats::Edges.
  static constexpr RecordShape shape{"struct DegreeHistogram", kDegreeHistogramFields, true};
  return shape;
}
template <>
const TaggedShape& tagged_shape<KindSpecificStats>() {
  // The value under "kind" selects the entry: {"tombstone_count":12,"kind":"Nodes"} gives
  // alternative 0.
  static constexpr TaggedShape shape{"internally tagged enum KindSpecificStats", "kind",
                                     kKindSpecificVariants};
  return shape;
}

}  // namespace zelkra::catalog
