// The index-backed full-text search of one snapshot. It answers from the named text index (its
// Search-LSM segments, or its legacy object behind the compatibility barrier) or says that no
// index can answer authoritatively, in which case the caller runs the exact scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/text/bm25.h"
#include "zelkra/storage/text/tokenizer.h"

namespace zelkra::storage {

// The hits of the index named `index_name` on `label` in hit order (score descending, NodeId
// ascending), at most k (none: all, bounded by the result byte limit); none when no index can
// answer. Throws StorageError for failures that must not fall back to the exact scan.
std::optional<std::vector<text::ScoredHit>> legacy_full_text_search(const Snapshot& snapshot,
                                                                    std::optional<uint64_t> k,
                                                                    std::string_view index_name,
                                                                    std::string_view label,
                                                                    const text::TextQuery& query);

}  // namespace zelkra::storage
