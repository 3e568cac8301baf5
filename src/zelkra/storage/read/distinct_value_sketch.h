// The distinct-value sketches a node table's column statistics carry (HyperLogLog, the
// serialised form of sst/nodes/sketch/hll_sketch.h), as the planner folds them: read from their
// bytes and united per (label, property).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "zelkra/storage/sst/nodes/sketch/hll_sketch.h"

namespace zelkra::storage {

using DistinctValueSketch = sst::nodes::HllSketch;

// The sketch serialised in `bytes`; none for no bytes or bytes that do not parse. Never throws.
std::optional<DistinctValueSketch> read_distinct_value_sketch(
    std::optional<std::span<const uint8_t>> bytes);

// Unites `incoming` into `running`; false, leaving `running` unchanged, when their precisions
// differ.
bool unite_distinct_value_sketches(DistinctValueSketch& running,
                                   const DistinctValueSketch& incoming);

}  // namespace zelkra::storage
