// SstDescriptor: the manifest entry of one table object. Members in declaration order (the
// written key order and the array-form order):
//
//    1 id (UUID text)          9 min_key (key text)      17 bloom (or null)
//    2 kind (SstKind)         10 max_key (key text)      18 unique_property_indices
//    3 scope                  11 min_lsn                 19 equality_property_indices
//    4 level (u32)            12 max_lsn                 20 composite_equality_indices
//    5 path                   13 schema_version_min      21 label_index (or null)
//    6 size_bytes             14 schema_version_max      22 node_locator (or null)
//    7 row_count              15 property_stats          23 per_label_property_stats
//    8 created_at (RFC 3339)  16 kind_specific
//
// Members 1-14 and 16 are required; the lists default to empty and the three side-car records
// to none, so an array form holds 16 to 23 values. Keys compare as big-endian unsigned 128-bit
// integers; both ends of the range are inclusive. Reading tests no relation between members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/catalog/records/catalog_text.h"
#include "zelkra/catalog/records/record_codec.h"
#include "zelkra/catalog/tables/sidecar_descriptors.h"
#include "zelkra/catalog/tables/table_statistics.h"

namespace zelkra::catalog {

// The kind of a table object. Values are on disk: never change their meaning.
enum class SstKind : uint8_t { Nodes, EdgesFwd, EdgesInv, VectorGraph, TextIndex };

template <>
struct EnumNames<SstKind> {
  static constexpr std::array<std::string_view, 5> names{"Nodes", "EdgesFwd", "EdgesInv",
                                                         "VectorGraph", "TextIndex"};
};

struct SstDescriptor {
  Uuid id;
  SstKind kind = SstKind::Nodes;
  std::string scope;  // the label of a node table, the edge type of an edge table
  uint32_t level = 0;
  std::string path;  // below the namespace prefix: "sst/level{n}/{name}"
  uint64_t size_bytes = 0;
  uint64_t row_count = 0;
  UtcTimestamp created_at;
  SstKey min_key{};
  SstKey max_key{};
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
  std::vector<PropertyColumnStats> property_stats;
  KindSpecificStats kind_specific;
  std::optional<BloomDescriptor> bloom;
  std::vector<UniquePropertyIndexDescriptor> unique_property_indices;
  std::vector<EqualityIndexDescriptor> equality_property_indices;
  std::vector<CompositeEqualityIndexDescriptor> composite_equality_indices;
  std::optional<LabelIndexDescriptor> label_index;
  std::optional<NodeLocatorDescriptor> node_locator;
  std::vector<PerLabelPropertyStat> per_label_property_stats;

  // All 23 members; statistics bounds by StatScalar equality, floats as numbers.
  bool operator==(const SstDescriptor&) const = default;
};

template <>
const RecordShape& record_shape<SstDescriptor>();

}  // namespace zelkra::catalog
