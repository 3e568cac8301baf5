#include "zelkra/query/optimize/stats/planner_stats_merge.h"

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::query::optimize {

using catalog::StatScalar;
using storage::sst::nodes::HllSketch;

std::optional<StatScalar> merge_stat_min(std::optional<StatScalar> running,
                                         std::optional<StatScalar> incoming) {
  if (!running) return incoming;
  if (!incoming) return running;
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

namespace {

std::optional<HllSketch> parse_sketch(std::optional<std::span<const uint8_t>> bytes) {
  if (!bytes) return std::nullopt;
  try {
    return HllSketch::from_bytes(*bytes);
  } catch (const core::StorageError&) {
    return std::nullopt;
  }
}

}  // namespace

void merge_ndv_sketch(SketchMap& sketches, std::string label, std::string property,
                      std::optional<std::span<const uint8_t>> bytes) {
  auto key = std::make_pair(std::move(label), std::move(property));
  auto it = sketches.find(key);
  if (it == sketches.end()) {
    sketches.emplace(std::move(key), parse_sketch(bytes));
    return;
  }
  std::optional<HllSketch>& slot = it->second;
  if (!slot) return;
  std::optional<HllSketch> incoming = parse_sketch(bytes);
  if (!incoming || incoming->precision() != slot->precision()) {
    slot.reset();
    return;
  }
  slot->merge(*incoming);
}

}  // namespace zelkra::query::optimize
