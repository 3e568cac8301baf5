// The Search-LSM catalog: one SearchLsmState per full-text or vector index, describing its
// current generation, its segments and its coverage of node tables. Every key of these records
// may be absent and then takes the default below (a tagged record without "kind" excepted).
//
//   SearchLsmState    index_name "", kind "vector", catalog_signature "", generation_id nil,
//                     status "building", next_event_seq 0, base_frontier null,
//                     segments [], proven_empty_event_ranges [], coverage [],
//                     compat_barrier_sst_id null, equal_lsn_conflict_count 0
//   SearchSegmentRef  sst_id nil, role "delta", format "unknown", payload "complete",
//                     event_ranges [], min_lsn, max_lsn, mutation_count, live_payload_count,
//                     suppress_count, content_xxh3 (all 0), complete_filter_properties [],
//                     stats {"kind":"unknown"}, equal_lsn_conflict_count 0
//   SearchEventRange  start 0, end 0
//   SearchCoverage    node_sst_id nil, node_sst_max_lsn 0, event_ranges [],
//                     disposition {"kind":"unknown"}
//
// Internally tagged by "kind" (written first, read anywhere):
//   SearchSegmentStats   "unknown" | "vector" live_count | "text" doc_count, total_len,
//                        term_df_violation_count             (members default to absolute 0, 0)
//   CoverageDisposition  "unknown" | "segment" | "proven_empty" classifier_version (u16),
//                        before_after_digest | "logical_rewrite" input_coverage_digest
//                                                             (members required)
// A SearchStatValue is {"absolute":u64} or {"delta":i64}.
//
// Reading tests no relation between fields; the Search-LSM core validates a catalog before use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zelkra/catalog/records/catalog_text.h"
#include "zelkra/catalog/records/record_codec.h"

namespace zelkra::catalog {

// Enumerations; the values are the in-memory order.
enum class SearchIndexKind : uint8_t { Vector, Text };
enum class SearchLsmStatus : uint8_t { Building, Active };
enum class SearchSegmentRole : uint8_t { Base, Delta };
enum class SearchSegmentFormat : uint8_t { Unknown, VectorV5Base, VectorV6, TextV3Base, TextV4 };
enum class SearchSegmentPayload : uint8_t { Complete, ShadowOnly };

template <>
struct EnumNames<SearchIndexKind> {
  static constexpr std::array<std::string_view, 2> names{"vector", "text"};
};
template <>
struct EnumNames<SearchLsmStatus> {
  static constexpr std::array<std::string_view, 2> names{"building", "active"};
};
template <>
struct EnumNames<SearchSegmentRole> {
  static constexpr std::array<std::string_view, 2> names{"base", "delta"};
};
template <>
struct EnumNames<SearchSegmentFormat> {
  static constexpr std::array<std::string_view, 5> names{"unknown", "vector_v5_base", "vector_v6",
                                                         "text_v3_base", "text_v4"};
};
template <>
struct EnumNames<SearchSegmentPayload> {
  static constexpr std::array<std::string_view, 2> names{"complete", "shadow_only"};
};

// A count given as an absolute value or as a signed change.
struct SearchStatValue {
  std::variant<uint64_t, int64_t> value;  // absolute, delta

  static SearchStatValue absolute(uint64_t v) { return {std::variant<uint64_t, int64_t>(v)}; }
  static SearchStatValue delta(int64_t v) { return {std::variant<uint64_t, int64_t>(v)}; }
  bool operator==(const SearchStatValue&) const = default;
};

struct SearchEventRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const SearchEventRange&) const = default;
};

struct UnknownSegmentStats {
  bool operator==(const UnknownSegmentStats&) const = default;
};
struct VectorSegmentStats {
  SearchStatValue live_count;
  bool operator==(const VectorSegmentStats&) const = default;
};
struct TextSegmentStats {
  SearchStatValue doc_count;
  SearchStatValue total_len;
  uint64_t term_df_violation_count = 0;
  bool operator==(const TextSegmentStats&) const = default;
};

struct SearchSegmentStats {
  using Unknown = UnknownSegmentStats;
  using Vector = VectorSegmentStats;
  using Text = TextSegmentStats;
  std::variant<Unknown, Vector, Text> variant;
  bool operator==(const SearchSegmentStats&) const = default;
};

struct UnknownDisposition {
  bool operator==(const UnknownDisposition&) const = default;
};
struct SegmentDisposition {
  bool operator==(const SegmentDisposition&) const = default;
};
struct ProvenEmptyDisposition {
  uint16_t classifier_version = 0;
  uint64_t before_after_digest = 0;
  bool operator==(const ProvenEmptyDisposition&) const = default;
};
struct LogicalRewriteDisposition {
  uint64_t input_coverage_digest = 0;
  bool operator==(const LogicalRewriteDisposition&) const = default;
};

struct CoverageDisposition {
  using Unknown = UnknownDisposition;
  using Segment = SegmentDisposition;
  using ProvenEmpty = ProvenEmptyDisposition;
  using LogicalRewrite = LogicalRewriteDisposition;
  std::variant<Unknown, Segment, ProvenEmpty, LogicalRewrite> variant;
  bool operator==(const CoverageDisposition&) const = default;
};

struct SearchSegmentRef {
  Uuid sst_id;
  SearchSegmentRole role = SearchSegmentRole::Delta;
  SearchSegmentFormat format = SearchSegmentFormat::Unknown;
  SearchSegmentPayload payload = SearchSegmentPayload::Complete;
  std::vector<SearchEventRange> event_ranges;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t mutation_count = 0;
  uint64_t live_payload_count = 0;
  uint64_t suppress_count = 0;
  uint64_t content_xxh3 = 0;
  std::vector<std::string> complete_filter_properties;
  SearchSegmentStats stats;
  uint64_t equal_lsn_conflict_count = 0;
  bool operator==(const SearchSegmentRef&) const = default;
};

struct SearchCoverage {
  Uuid node_sst_id;
  uint64_t node_sst_max_lsn = 0;
  std::vector<SearchEventRange> event_ranges;
  CoverageDisposition disposition;
  bool operator==(const SearchCoverage&) const = default;
};

struct SearchLsmState {
  std::string index_name;
  SearchIndexKind kind = SearchIndexKind::Vector;
  std::string catalog_signature;
  Uuid generation_id;
  SearchLsmStatus status = SearchLsmStatus::Building;
  uint64_t next_event_seq = 0;
  std::optional<uint64_t> base_frontier;
  std::vector<SearchSegmentRef> segments;
  std::vector<SearchEventRange> proven_empty_event_ranges;
  std::vector<SearchCoverage> coverage;
  std::optional<Uuid> compat_barrier_sst_id;
  uint64_t equal_lsn_conflict_count = 0;
  bool operator==(const SearchLsmState&) const = default;
};

// Builds a SearchStatValue from its variant name and its value (none for a bare name):
// "absolute" takes an unsigned 64-bit integer, "delta" a signed one. Errors are raised at the
// reader's position.
SearchStatValue search_stat_value_from_parts(std::string_view name, const core::JsonValue* value,
                                             JsonReader& r);

struct JsonSearchStatValue {
  // A string (a name without value) or an object of exactly one entry ("map with a single
  // key"); anything else: "expected string or map".
  static SearchStatValue read(JsonReader& r);
  static void write(JsonWriter& w, const SearchStatValue& v);
};

template <>
const RecordShape& record_shape<SearchEventRange>();
template <>
const RecordShape& record_shape<SearchSegmentRef>();
template <>
const RecordShape& record_shape<SearchCoverage>();
template <>
const RecordShape& record_shape<SearchLsmState>();
template <>
const TaggedShape& tagged_shape<SearchSegmentStats>();
template <>
const TaggedShape& tagged_shape<CoverageDisposition>();

}  // namespace zelkra::catalog
