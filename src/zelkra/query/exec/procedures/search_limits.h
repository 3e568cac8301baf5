// The query limits as the search procedures consult them between units of work (a scanned
// node, a batch of hits), and the conversion of the storage errors of their reads.
#pragma once

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec::procedures {

// ExecError::Cancelled when the installed limits' flag is set, else ExecError::Timeout past
// their deadline; nothing without installed limits.
void check_search_limits();

// A storage deadline as ExecError::Timeout, every other storage error as ExecError::Storage.
plan::ExecError search_storage_error(const core::StorageError& error);

}  // namespace zelkra::query::exec::procedures
