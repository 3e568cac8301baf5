/*
 * Holds an optional profile scope open around a session's batch commit.
 */
#include "zelkra/storage/writer/instrumented_commit.h"

#include "zelkra/core/runtime/profile_registry.h"

namespace zelkra::storage {

std::optional<CommitReceipt> instrumented_commit_batch(WriterSession& session,
                                                       const QueryLimits* limits) {
  // A named local, so that it lives until the commit returns.
  const std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled(kCommitProfileName);
  return session.commit_batch(limits);
}

}  // namespace zelkra::storage
