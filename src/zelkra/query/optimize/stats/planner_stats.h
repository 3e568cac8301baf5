// The planner statistics: what the rewrite passes and the cost model know of the data while one
// query is planned, folded from a manifest's schema and SST statistics. Rows not yet flushed
// (memtable, staged writes) are not in them. An empty value is the statistics of a namespace
// with nothing flushed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/schema/schema.h"
#include "zelkra/catalog/tables/stat_scalar.h"

namespace zelkra::query::optimize {

struct PropertyStats {
  std::optional<uint64_t> ndv;  // from the merged sketch; none without a usable one
  std::optional<catalog::StatScalar> min;
  std::optional<catalog::StatScalar> max;
  uint64_t null_count = 0;
  uint64_t non_null_count = 0;  // the label's node_count less null_count, not below 0
  bool unique = false;          // from the schema; false for a property only SSTs report
  bool indexed = false;

  bool operator==(const PropertyStats&) const = default;
};

struct LabelStats {
  std::string name;
  uint64_t node_count = 0;
  std::map<std::string, PropertyStats> properties;

  bool operator==(const LabelStats&) const = default;
};

struct EdgeTypeStats {
  std::string name;
  std::optional<std::string> src_label;  // none when the schema does not define the type
  std::optional<std::string> dst_label;
  uint64_t edge_count = 0;  // live rows of the forward tables only
  double avg_out_degree = 0.0;
  uint64_t max_out_degree = 0;
  double avg_in_degree = 0.0;
  uint64_t max_in_degree = 0;

  bool operator==(const EdgeTypeStats&) const = default;
};

struct PlannerStats {
  std::map<std::string, LabelStats> labels;
  std::map<std::string, EdgeTypeStats> edge_types;
  uint64_t node_count = 0;  // live rows of all node tables
  uint64_t edge_count = 0;  // live rows of all forward edge tables
  std::vector<catalog::IndexDef> indexes;
  std::vector<catalog::VectorIndexDescriptor> vector_indexes;

  bool operator==(const PlannerStats&) const = default;
};

// Builds the statistics of `manifest`. Touches no storage and never fails: unreadable sketches
// and precision mismatches leave a distinct estimate absent, label ids beyond the dictionary
// are skipped, counts saturate, and tombstones above the row count give 0 live rows.
PlannerStats build_planner_stats(const catalog::Manifest& manifest);

}  // namespace zelkra::query::optimize
