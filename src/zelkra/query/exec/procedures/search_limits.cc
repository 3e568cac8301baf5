/*
 * Turns the installed query limits and storage errors into the query layer's ExecError, so that a
 * deadline noticed here and one noticed inside a storage read end as the same timeout.
 */
#include "zelkra/query/exec/procedures/search_limits.h"

#include "zelkra/storage/record/query_limits.h"

namespace zelkra::query::exec::procedures {

void check_search_limits() {
  const storage::QueryLimits* limits = storage::installed_query_limits();
  if (limits == nullptr) return;
  if (limits->cancelled()) throw plan::ExecError::cancelled();
  if (limits->deadline_passed()) throw plan::ExecError::timeout();
}

plan::ExecError search_storage_error(const core::StorageError& error) {
  if (error.kind() == core::StorageError::Kind::Timeout) return plan::ExecError::timeout();
  return plan::ExecError(error);
}

}  // namespace zelkra::query::exec::procedures
