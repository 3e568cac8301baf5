// The working memory a search running above the index reads takes from the process-wide search
// workspace pool (workspace/search_workspace_pool.h), e.g. the exact scans that stand in when
// no index can answer.
#pragma once

#include <cstdint>

#include "zelkra/storage/search/workspace/search_workspace_pool.h"

namespace zelkra::storage::search_read {

// Reserves `bytes` for `purpose` from the process-wide pool under the installed query limits;
// throws as SearchWorkspacePool::acquire does.
WorkspaceReservation reserve_search_workspace(const char* purpose, uint64_t bytes);

}  // namespace zelkra::storage::search_read
