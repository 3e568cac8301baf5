/*
 * Folds one incoming column statistic into the running one: a bound is picked by a single
 * StatScalar::lt test, and a sketch is united in place into the map entry of its key.
 */
#include "zelkra/query/optimize/stats/planner_stats_merge.h"

namespace zelkra::query::optimize {

using catalog::StatScalar;
using storage::DistinctValueSketch;

std::optional<StatScalar> merge_stat_min(std::optional<StatScalar> running,
                                         std::optional<StatScalar> incoming) {
  if (!running) return incoming;
  if (!incoming) return running;
  // Strictly less keeps the running side: 3 then 7 returns 3.
  if (StatScalar::lt(*running, *incoming)) return running;
  return incoming;
}

std::optional<StatScalar> merge_stat_max(std::optional<StatScalar> running,
                                         std::optional<StatScalar> incoming) {
  if (!running) return incoming;
  if (!incoming) return running;
  if (StatScalar::lt(*running, *incoming)) return incoming;
  return running;
}

void merge_ndv_sketch(SketchMap& sketches, std::string label, std::string property,
                      std::optional<std::span<const uint8_t>> bytes) {
  auto key = std::make_pair(std::move(label), std::move(property));
  auto it = sketches.find(key);
  if (it == sketches.end()) {
    // Unreadable bytes still create the entry, holding none, so a later valid sketch finds an
    // invalidated slot and cannot start a fresh one.
    sketches.emplace(std::move(key), storage::read_distinct_value_sketch(bytes));
    return;
  }
  // A reference, so the union and the reset act on the map's own entry.
  std::optional<DistinctValueSketch>& slot = it->second;
  if (!slot) return;
  const std::optional<DistinctValueSketch> incoming = storage::read_distinct_value_sketch(bytes);
  if (!incoming || !storage::unite_distinct_value_sketches(*slot, *incoming)) slot.reset();
}

}  // namespace zelkra::query::optimize
