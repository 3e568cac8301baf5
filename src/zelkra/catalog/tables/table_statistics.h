// Statistics that a table descriptor carries: per property column, per (label, property), and
// by kind of table.
//
//   PropertyColumnStats   name, null_count, min, max, ndv_estimate     (array form: exactly 5)
//   PerLabelPropertyStat  label_id, property, null_count, min, max,
//                         ndv_estimate (may be left off the array form)
//   KindSpecificStats     internally tagged by "kind", every member required:
//     "Nodes"        tombstone_count
//     "Edges"        key_count, tombstone_count, degree_histogram
//     "VectorGraph"  dim, metric, point_count, r, l_build, alpha, entry_medoid
//     "TextIndex"    doc_count, term_count, total_len
//   DegreeHistogram       counts (exactly 64 u32), max_degree, sum_degree
//
// min and max are optional StatScalars written null when absent; ndv_estimate is the stored
// distinct-value sketch (beginning with "HLL+"), null when absent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zelkra/catalog/records/record_codec.h"
#include "zelkra/catalog/tables/stat_scalar.h"

namespace zelkra::catalog {

struct PropertyColumnStats {
  std::string name;
  uint64_t null_count = 0;
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  std::optional<std::vector<uint8_t>> ndv_estimate;

  bool operator==(const PropertyColumnStats&) const = default;
};

struct PerLabelPropertyStat {
  uint32_t label_id = 0;
  std::string property;
  uint64_t null_count = 0;
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  std::optional<std::vector<uint8_t>> ndv_estimate;

  bool operator==(const PerLabelPropertyStat&) const = default;
};

struct DegreeHistogram {
  static constexpr size_t kClasses = 64;
  std::array<uint32_t, kClasses> counts{};
  uint64_t max_degree = 0;
  uint64_t sum_degree = 0;

  // The "counts" member: an array of u32 that must hold exactly 64 entries, else
  // "DegreeHistogram counts must have 64 entries, got {}".
  static std::array<uint32_t, kClasses> deserialize_counts(JsonReader& r);
  bool operator==(const DegreeHistogram&) const = default;
};

// The variants of KindSpecificStats (defined apart so that they are complete types there).
struct NodeTableStats {
  uint64_t tombstone_count = 0;
  bool operator==(const NodeTableStats&) const = default;
};
struct EdgeTableStats {
  uint64_t key_count = 0;
  uint64_t tombstone_count = 0;
  DegreeHistogram degree_histogram;
  bool operator==(const EdgeTableStats&) const = default;
};
struct VectorGraphStats {
  uint32_t dim = 0;
  std::string metric;
  uint64_t point_count = 0;
  uint64_t r = 0;
  uint64_t l_build = 0;
  float alpha = 0;  // finite; writing a non-finite alpha is refused
  uint32_t entry_medoid = 0;
  bool operator==(const VectorGraphStats&) const = default;
};
struct TextIndexStats {
  uint64_t doc_count = 0;
  uint64_t term_count = 0;
  uint64_t total_len = 0;
  bool operator==(const TextIndexStats&) const = default;
};

struct KindSpecificStats {
  using Nodes = NodeTableStats;
  using Edges = EdgeTableStats;
  using VectorGraph = VectorGraphStats;
  using TextIndex = TextIndexStats;
  std::variant<Nodes, Edges, VectorGraph, TextIndex> variant;

  bool operator==(const KindSpecificStats&) const = default;
};

template <>
const RecordShape& record_shape<PropertyColumnStats>();
template <>
const RecordShape& record_shape<PerLabelPropertyStat>();
template <>
const RecordShape& record_shape<DegreeHistogram>();
template <>
const TaggedShape& tagged_shape<KindSpecificStats>();

}  // namespace zelkra::catalog
