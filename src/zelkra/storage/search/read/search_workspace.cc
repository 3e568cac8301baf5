/*
 * Forwards each request unchanged to the shared pool and hands its reservation back.
 */
#include "zelkra/storage/search/read/search_workspace.h"

namespace zelkra::storage::search_read {

WorkspaceReservation reserve_search_workspace(const char* purpose, uint64_t bytes) {
  return search_workspace_max_bytes().acquire(purpose, bytes);
}

}  // namespace zelkra::storage::search_read
