// The commit every caller uses (Client.commit, the flush, the Cypher driver, the loaders):
// WriterSession::commit_batch inside a profile scope "WriterSession::commit_batch", recorded
// only when ZELKRA_PROFILE_DUMP is "1". The result is the commit's, unchanged.
#pragma once

#include <optional>

#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {

inline constexpr const char* kCommitProfileName = "WriterSession::commit_batch";

std::optional<CommitReceipt> instrumented_commit_batch(WriterSession& session,
                                                       const QueryLimits* limits = nullptr);

}  // namespace zelkra::storage
