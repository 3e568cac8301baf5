// The k-nearest query over a vector index stored as a Search-LSM: one optional v5 base (searched
// through its centroid tree and pages, then reranked exactly) and any number of v6 deltas
// (scanned exactly). Every segment is searched for its own best rows; the hits are reconciled by
// LSN through the deltas' version tables (a hit survives only as the newest version of its node),
// kept in one bounded heap, and when a round cannot prove its answer the segments that may hold
// better rows are searched again, wider. An index not in that shape, a native filter the index
// cannot apply, or an answer the index cannot give with full authority is reported as such, and
// the caller takes another road.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::storage::vector_read {

struct SearchVectorRequest {
  std::string index_name;
  std::vector<float> query;
  // Equality terms: the node's property equals one of the values; empty when none.
  std::vector<std::pair<std::string, std::vector<core::Value>>> native_filter_terms;
  uint64_t k = 0;
  uint64_t ef = 0;  // the starting breadth of every segment
};

// E when the query could not establish it.
inline constexpr uint64_t kEligibleUnknown = UINT64_MAX;

struct VectorSearchHit {
  core::NodeId node;
  float score = 0;
  friend bool operator==(const VectorSearchHit&, const VectorSearchHit&) = default;
};

struct SearchVectorOutcome {
  struct NotSearchLsm {};
  struct NativeFilterUnusable {};
  struct Unavailable {};
  struct Hits {
    std::vector<VectorSearchHit> hits;  // best first
    // Live rows passing the native filter terms (every one of them is in `hits` when known);
    // kEligibleUnknown when not established.
    uint64_t eligible = 0;
    uint64_t live = 0;  // live rows of the whole index
  };
  std::variant<NotSearchLsm, NativeFilterUnusable, Unavailable, Hits> variant;
};

// Whether vector queries reuse what an earlier query of their committed state prepared: unless
// ZELKRA_VECTOR_INDEX_MEMO is exactly "0", when they read through a search-segment cache.
bool vector_index_memo_serves(const SnapshotState& snapshot);

// Whether a query of this committed state already prepared the index as Search-LSM segments
// (then the index is not stale).
bool vector_index_prepared(const Snapshot& snapshot, const std::string& index_name);

// Throws StorageError for failures that must not fall back (I/O, deadlines, cancellation, an
// exceeded search workspace); missing or unusable segment data answers Unavailable.
SearchVectorOutcome vector_search(const Snapshot& snapshot, const SearchVectorRequest& request);

}  // namespace zelkra::storage::vector_read
