/*
 * Maps the Search-LSM catalog structs to and from JSON, mostly through constant tables. Field
 * tables tie a struct member to a key and a codec, shapes add the name quoted in error messages,
 * and the record_shape and tagged_shape specializations at the end hand those shapes to the
 * generic codecs, which also handle nested records such as the segments of a state. Statistic
 * values have hand-written read and write code, because their form depends on a variant name. The
 * tables are immutable and the functions work on their arguments, so no call order is needed.
 */
#include "zelkra/catalog/search_lsm_catalog.h"

#include <fmt/format.h>

#include <limits>

namespace zelkra::catalog {
namespace {

using Ranges = ListOf<JsonRecord<SearchEventRange>>;
using Stat = JsonSearchStatValue;

constexpr FieldCodec kEventRangeFields[] = {
    field<&SearchEventRange::start, JsonU64>("start", kDefault),
    field<&SearchEventRange::end, JsonU64>("end", kDefault),
};

constexpr FieldCodec kVectorStatsFields[] = {
    field<&VectorSegmentStats::live_count, Stat>("live_count", kDefault),
};
// The first two counts are tagged objects and the third is a plain number: default members are
// written as "doc_count":{"absolute":0} but "term_df_violation_count":0.
constexpr FieldCodec kTextStatsFields[] = {
    field<&TextSegmentStats::doc_count, Stat>("doc_count", kDefault),
    field<&TextSegmentStats::total_len, Stat>("total_len", kDefault),
    field<&TextSegmentStats::term_df_violation_count, JsonU64>("term_df_violation_count", kDefault),
};
constexpr RecordShape kVectorStatsShape{"struct variant SearchSegmentStats::Vector",
                                        kVectorStatsFields, true};
constexpr RecordShape kTextStatsShape{"struct variant SearchSegmentStats::Text", kTextStatsFields,
                                      true};
// The template number is the index of the alternative in SearchSegmentStats::variant, so these
// rows and the std::variant in the header must be reordered together. A null shape marks a variant
// without members.
constexpr VariantCodec kStatsVariants[] = {
    variant_codec<SearchSegmentStats, 0>("unknown", nullptr),
    variant_codec<SearchSegmentStats, 1>("vector", &kVectorStatsShape),
    variant_codec<SearchSegmentStats, 2>("text", &kTextStatsShape),
};

// Without kDefault an absent member fails the read: {"kind":"proven_empty","classifier_version":1}
// is refused for its missing digest and does not pass with a digest of 0.
constexpr FieldCodec kProvenEmptyFields[] = {
    field<&ProvenEmptyDisposition::classifier_version, JsonU16>("classifier_version"),
    field<&ProvenEmptyDisposition::before_after_digest, JsonU64>("before_after_digest"),
};
constexpr FieldCodec kLogicalRewriteFields[] = {
    field<&LogicalRewriteDisposition::input_coverage_digest, JsonU64>("input_coverage_digest"),
};
constexpr RecordShape kProvenEmptyShape{"struct variant CoverageDisposition::ProvenEmpty",
                                        kProvenEmptyFields, true};
constexpr RecordShape kLogicalRewriteShape{"struct variant CoverageDisposition::LogicalRewrite",
                                           kLogicalRewriteFields, true};
constexpr VariantCodec kDispositionVariants[] = {
    variant_codec<CoverageDisposition, 0>("unknown", nullptr),
    variant_codec<CoverageDisposition, 1>("segment", nullptr),
    variant_codec<CoverageDisposition, 2>("proven_empty", &kProvenEmptyShape),
    variant_codec<CoverageDisposition, 3>("logical_rewrite", &kLogicalRewriteShape),
};

using Ref = SearchSegmentRef;
// Row order is the order in which keys are written and also the position of each value when a
// record is given as an array, so a row inserted in the middle shifts the meaning of existing
// arrays.
constexpr FieldCodec kSegmentRefFields[] = {
    field<&Ref::sst_id, JsonUuid>("sst_id", kDefault),
    field<&Ref::role, JsonEnum<SearchSegmentRole>>("role", kDefault),
    field<&Ref::format, JsonEnum<SearchSegmentFormat>>("format", kDefault),
    field<&Ref::payload, JsonEnum<SearchSegmentPayload>>("payload", kDefault),
    field<&Ref::event_ranges, Ranges>("event_ranges", kDefault),
    field<&Ref::min_lsn, JsonU64>("min_lsn", kDefault),
    field<&Ref::max_lsn, JsonU64>("max_lsn", kDefault),
    field<&Ref::mutation_count, JsonU64>("mutation_count", kDefault),
    field<&Ref::live_payload_count, JsonU64>("live_payload_count", kDefault),
    field<&Ref::suppress_count, JsonU64>("suppress_count", kDefault),
    field<&Ref::content_xxh3, JsonU64>("content_xxh3", kDefault),
    field<&Ref::complete_filter_properties, JsonStringVec>("complete_filter_properties", kDefault),
    field<&Ref::stats, JsonTagged<SearchSegmentStats>>("stats", kDefault),
    field<&Ref::equal_lsn_conflict_count, JsonU64>("equal_lsn_conflict_count", kDefault),
};

constexpr FieldCodec kCoverageFields[] = {
    field<&SearchCoverage::node_sst_id, JsonUuid>("node_sst_id", kDefault),
    field<&SearchCoverage::node_sst_max_lsn, JsonU64>("node_sst_max_lsn", kDefault),
    field<&SearchCoverage::event_ranges, Ranges>("event_ranges", kDefault),
    field<&SearchCoverage::disposition, JsonTagged<CoverageDisposition>>("disposition", kDefault),
};

using State = SearchLsmState;
// An unset base_frontier or compat_barrier_sst_id is written as null, and null or an absent key
// reads back as unset. A base_frontier of 0 is a set value and differs from null.
constexpr FieldCodec kStateFields[] = {
    field<&State::index_name, JsonString>("index_name", kDefault),
    field<&State::kind, JsonEnum<SearchIndexKind>>("kind", kDefault),
    field<&State::catalog_signature, JsonString>("catalog_signature", kDefault),
    field<&State::generation_id, JsonUuid>("generation_id", kDefault),
    field<&State::status, JsonEnum<SearchLsmStatus>>("status", kDefault),
    field<&State::next_event_seq, JsonU64>("next_event_seq", kDefault),
    field<&State::base_frontier, Nullable<JsonU64>>("base_frontier", kDefault),
    field<&State::segments, ListOf<JsonRecord<SearchSegmentRef>>>("segments", kDefault),
    field<&State::proven_empty_event_ranges, Ranges>("proven_empty_event_ranges", kDefault),
    field<&State::coverage, ListOf<JsonRecord<SearchCoverage>>>("coverage", kDefault),
    field<&State::compat_barrier_sst_id, JsonOptUuid>("compat_barrier_sst_id", kDefault),
    field<&State::equal_lsn_conflict_count, JsonU64>("equal_lsn_conflict_count", kDefault),
};

// search_stat_value_from_parts relies on index 0 being the absolute form.
// JsonSearchStatValue::write spells both names itself, so a rename has to change both places.
constexpr std::array<std::string_view, 2> kStatNames{"absolute", "delta"};

}  // namespace

SearchStatValue search_stat_value_from_parts(std::string_view name, const core::JsonValue* value,
                                             JsonReader& r) {
  // The name is tested before the value, so a bare unknown name reports an unknown variant and not
  // a missing value.
  if (name != kStatNames[0] && name != kStatNames[1]) throw r.unknown_variant(name, kStatNames);
  if (!value) throw r.error_consumed("invalid type: unit variant, expected newtype variant");
  const bool absolute = name == kStatNames[0];
  const char* expected = absolute ? "u64" : "i64";
  // A delta may arrive as uint64_t, hence the range test before the cast: 9223372036854775807
  // becomes a delta, while 9223372036854775808 does not fit int64_t and is refused.
  if (const auto* u = std::get_if<uint64_t>(&value->data)) {
    if (absolute) return SearchStatValue::absolute(*u);
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return SearchStatValue::delta(static_cast<int64_t>(*u));
    }
    throw r.invalid_value(core::describe_json_value(*value), expected);
  }
  // The absolute form refuses a signed integer without looking at its sign; -1 ends here as an
  // invalid value, whereas 1.0 falls through to the type error below.
  if (const auto* i = std::get_if<int64_t>(&value->data)) {
    if (!absolute) return SearchStatValue::delta(*i);
    throw r.invalid_value(core::describe_json_value(*value), expected);
  }
  throw r.error_consumed(
      fmt::format("invalid type: {}, expected {}", core::describe_json_value(*value), expected));
}

SearchStatValue JsonSearchStatValue::read(JsonReader& r) {
  // The whole value is buffered first because its type picks the form. The pointers passed on
  // below point into this local, which outlives the call.
  const core::JsonValue value = r.read_buffered();
  if (const auto* name = std::get_if<std::string>(&value.data)) {
    return search_stat_value_from_parts(*name, nullptr, r);
  }
  if (const auto* members = std::get_if<core::JsonValue::Object>(&value.data)) {
    // This test also guards front(), which is undefined on an empty object.
    if (members->size() != 1) throw r.invalid_value("map", "map with a single key");
    return search_stat_value_from_parts(members->front().first, &members->front().second, r);
  }
  throw r.error_consumed(
      fmt::format("invalid type: {}, expected string or map", core::describe_json_value(value)));
}

// The held alternative picks the key, so absolute 0 and delta 0 give different text and survive a
// round trip.
void JsonSearchStatValue::write(JsonWriter& w, const SearchStatValue& v) {
  w.begin_object();
  if (const auto* absolute = std::get_if<uint64_t>(&v.value)) {
    w.key("absolute");
    w.u64(*absolute);
  } else {
    w.key("delta");
    w.i64(std::get<int64_t>(v.value));
  }
  w.end_object();
}

// The header declares these specializations because C++ requires the declaration before any use
// that would instantiate the primary template. Each shape is a static local, so the returned
// reference stays valid for the whole program.
template <>
const RecordShape& record_shape<SearchEventRange>() {
  static constexpr RecordShape shape{"struct SearchEventRange", kEventRangeFields};
  return shape;
}
template <>
const RecordShape& record_shape<SearchSegmentRef>() {
  static constexpr RecordShape shape{"struct SearchSegmentRef", kSegmentRefFields};
  return shape;
}
template <>
const RecordShape& record_shape<SearchCoverage>() {
  static constexpr RecordShape shape{"struct SearchCoverage", kCoverageFields};
  return shape;
}
template <>
const RecordShape& record_shape<SearchLsmState>() {
  static constexpr RecordShape shape{"struct SearchLsmState", kStateFields};
  return shape;
}
template <>
const TaggedShape& tagged_shape<SearchSegmentStats>() {
  static constexpr TaggedShape shape{"internally tagged enum SearchSegmentStats", "kind",
                                     kStatsVariants};
  return shape;
}
template <>
const TaggedShape& tagged_shape<CoverageDisposition>() {
  static constexpr TaggedShape shape{"internally tagged enum CoverageDisposition", "kind",
                                     kDispositionVariants};
  return shape;
}

}  // namespace zelkra::catalog
