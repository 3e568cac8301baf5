/*
 * Turns a non-zero table count into an invariant StorageError that names the read and the count,
 * and returns quietly when the count is zero.
 */
#include "zelkra/storage/read/table_reads_guard.h"

#include <fmt/format.h>

#include "zelkra/core/storage_error.h"

namespace zelkra::storage {

void require_no_table_reads(std::string_view read, size_t table_count) {
  if (table_count == 0) return;
  throw core::StorageError::invariant(
      fmt::format("{} needs {} table(s) of the manifest, but table reads are not available in "
                  "this build",
                  read, table_count));
}

}  // namespace zelkra::storage
