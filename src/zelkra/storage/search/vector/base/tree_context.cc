/*
 * Applies the memory budget to the lists a build retains: the current metadata charge plus the
 * largest working set seen raises a peak that never falls here, and a peak above the budget
 * throws, while one equal to it passes.
 */
#include "zelkra/storage/search/vector/base/tree_context.h"

#include <fmt/format.h>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage::vector_v5 {

void check_metadata_budget(VectorV5TreeContext& context) {
  VectorV5BuildStats& stats = context.stats;
  stats.metadata_bytes = context.metadata_bytes;
  stats.peak_bytes =
      std::max(stats.peak_bytes, saturating_add(context.metadata_bytes, stats.working_set_bytes));
  if (stats.peak_bytes > context.settings.memory_budget) {
    throw core::StorageError::invariant(
        fmt::format("vector v5 external metadata + workspace requires {} bytes, above budget {}",
                    stats.peak_bytes, context.settings.memory_budget));
  }
}

}  // namespace zelkra::storage::vector_v5
