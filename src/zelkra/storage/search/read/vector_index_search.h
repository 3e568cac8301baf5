// The index-backed k-nearest search of one vector index in a snapshot, and the one place that
// decides which artefact serves it: a Search-LSM index is searched through its segments
// (vector/vector_search.h); any other index through the one object the compatibility barrier
// names, a legacy vector graph body or a vector v5 base (a barrier-bound base only once it is
// confirmed against its segment reference). The caller gets hits with the counts that tell
// whether they are every eligible row, or is told the index cannot serve the request.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::storage::search_read {

// Equality terms: the node's property equals one of the values.
using VectorFilterTerms = std::vector<std::pair<std::string, std::vector<core::Value>>>;

// A count the search could not establish.
inline constexpr uint64_t kVectorEligibleUnknown = UINT64_MAX;

struct VectorIndexRequest {
  std::string_view index_name;
  std::span<const float> query;
  // Terms the index evaluates itself; null: none.
  const VectorFilterTerms* terms = nullptr;
  // Without terms: the nodes the hits must come from; only a legacy graph body applies such a
  // set, every other index declines. Null: every node.
  const std::set<core::NodeId>* allowed = nullptr;
  uint64_t fetch = 0;  // hits asked for
  uint64_t beam = 0;   // search breadth
};

struct VectorIndexHit {
  core::NodeId node;
  float score = 0;
};

struct VectorIndexAnswer {
  enum class Kind : uint8_t {
    Hits,
    CannotServe,  // the index cannot evaluate the terms: evaluate the filter on every hit
    Decline,      // no index artefact can answer: the caller scans
  };
  Kind kind = Kind::Decline;
  std::vector<VectorIndexHit> hits;  // best first
  // Rows passing the terms or the allowed set (every one of them is in `hits` when it is no
  // larger than the fetch), or with neither the rows the index can establish for the query;
  // kVectorEligibleUnknown when not established.
  uint64_t eligible = kVectorEligibleUnknown;
  uint64_t live = 0;  // rows of the whole index
};

// True when the index named `name` must not be used for this snapshot: its state is damaged
// or conflicting, or the legacy object that serves it is older than the nodes it covers.
bool vector_index_is_stale(const Snapshot& snapshot, std::string_view name);

// Throws StorageError for failures that must not fall back (I/O, deadlines, cancellation, an
// exceeded search workspace); an artefact that is absent or unusable answers Decline.
VectorIndexAnswer search_vector_index(const Snapshot& snapshot, const VectorIndexRequest& request);

}  // namespace zelkra::storage::search_read
