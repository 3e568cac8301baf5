/*
 * Reads serialised sketches and merges them, reporting failure through the return value so that a
 * bad or mismatched sketch does not stop the caller.
 */
#include "zelkra/storage/read/distinct_value_sketch.h"

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage {

std::optional<DistinctValueSketch> read_distinct_value_sketch(
    std::optional<std::span<const uint8_t>> bytes) {
  if (!bytes) return std::nullopt;
  try {
    return DistinctValueSketch::from_bytes(*bytes);
  } catch (const core::StorageError&) {
    return std::nullopt;  // an unreadable sketch only leaves the distinct count unknown
  }
}

bool unite_distinct_value_sketches(DistinctValueSketch& running,
                                   const DistinctValueSketch& incoming) {
  // Checked before merging, so a refused sketch leaves the running one as it was.
  if (incoming.precision() != running.precision()) return false;
  running.merge(incoming);
  return true;
}

}  // namespace zelkra::storage
