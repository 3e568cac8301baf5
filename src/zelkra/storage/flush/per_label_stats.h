// Per-label property statistics of a node table, for the planner: for every label of the
// table's live rows, its node count and, per property its nodes hold, a value count, a
// HyperLogLog sketch (precision 10) and the minimum and maximum.
//
// Value kinds map to statistics types: Bool to Bool, I64 to Int64, F64 to Float64, Str to Utf8,
// Bytes to Binary, Date to Date32, DateTime to TimestampMicrosUtc. Null, vectors, lists and maps
// count as missing. A value of another type than the stored bound (or a NaN) always replaces
// the minimum and never replaces the maximum; otherwise each bound moves only for a strictly
// smaller (greater) value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/schema/schema.h"
#include "zelkra/catalog/tables/table_statistics.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/sst/nodes/sketch/hll_sketch.h"

namespace zelkra::storage::flush {

class PerLabelStatsBuilder {
 public:
  // One live row: its label ids and its properties, ascending by name.
  void add_row(std::span<const uint32_t> label_ids, const core::PropertyList& properties);

  // One statistic per (label, property) seen, and one per property that a label of the schema
  // declares but none of its nodes holds; ordered by label id, then property name.
  std::vector<catalog::PerLabelPropertyStat> finish(const catalog::Schema& schema,
                                                    const catalog::LabelDict& labels) &&;

 private:
  struct Accumulator {
    uint64_t values = 0;
    sst::nodes::HllSketch sketch{sst::nodes::kNodeSstHllPrecision};
    std::optional<catalog::StatScalar> min;
    std::optional<catalog::StatScalar> max;

    void add(const catalog::StatScalar& value);
  };

  std::map<uint32_t, uint64_t> node_counts_;
  std::map<std::pair<uint32_t, std::string>, Accumulator> accumulators_;
};

// The statistics scalar of a stored value, or none for the kinds that count as missing.
std::optional<catalog::StatScalar> stat_scalar_of(const core::Value& value);

// XXH3-64 of the value's canonical bytes, the hash the sketches take.
uint64_t stat_scalar_hash(const catalog::StatScalar& value);

}  // namespace zelkra::storage::flush
