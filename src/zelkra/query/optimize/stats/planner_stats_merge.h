// The folding of one column statistic into the running statistic of its (label, property):
// the bounds by StatScalar::lt and the distinct-value sketches by HyperLogLog union. Used by
// build_planner_stats only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "zelkra/catalog/tables/stat_scalar.h"
#include "zelkra/storage/read/distinct_value_sketch.h"

namespace zelkra::query::optimize {

// (label, property) to its merged sketch; none once the distinct count cannot be estimated
// (a statistic without a sketch, unreadable bytes, another precision). None stays none.
using SketchMap =
    std::map<std::pair<std::string, std::string>, std::optional<storage::DistinctValueSketch>>;

// The lesser bound: an absent side yields the other; between values that are not less than
// each other (equal, different types, NaN) the incoming one wins.
std::optional<catalog::StatScalar> merge_stat_min(std::optional<catalog::StatScalar> running,
                                                  std::optional<catalog::StatScalar> incoming);
// The greater bound: an absent side yields the other; between values that are not less than
// each other the running one stays.
std::optional<catalog::StatScalar> merge_stat_max(std::optional<catalog::StatScalar> running,
                                                  std::optional<catalog::StatScalar> incoming);
// Folds `bytes` (a serialised sketch, or none) into the slot of (label, property). Never
// throws: every failure leaves the slot invalidated; an invalidated slot does not parse.
void merge_ndv_sketch(SketchMap& sketches, std::string label, std::string property,
                      std::optional<std::span<const uint8_t>> bytes);

}  // namespace zelkra::query::optimize
