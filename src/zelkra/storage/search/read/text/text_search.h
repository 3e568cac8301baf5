// The Search-LSM text query: BM25 over the text v4 segments (one base, any deltas) that a text
// index's Search-LSM state lists. It binds every segment to its table, opens and checks each,
// folds the global statistics of the whole list, reconciles the segments with each other and
// with the NodeIds the caller still holds newer writes of, and returns the top hits. A single
// authoritative base is searched block-max; otherwise every segment is searched for its own
// exact top hits (block-max under the global statistics) and each hit is kept only when its
// version wins in every segment.
//
// When the index is not a Search-LSM index it says so (NotSearchLsm: the caller goes to the
// legacy object behind the barrier); when the state cannot answer with full authority it says
// Unavailable (the caller scans exactly). Corrupted, Invariant, and a store's NotFound or
// Precondition met while reading segments are Unavailable; deadlines, cancellation, workspace
// and result limits and every other error are thrown.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/text/bm25.h"
#include "zelkra/storage/text/tokenizer.h"

namespace zelkra::storage {
class Snapshot;
}

namespace zelkra::storage::search_lsm_read {

inline constexpr uint64_t kSearchResultBytesPerHit = 320;
inline constexpr uint64_t kDefaultSearchMaxResultBytes = 67'108'864;
inline constexpr size_t kWinnerProbeRound = 512;
inline constexpr size_t kPrefixExpansionTerms = 64;
inline constexpr uint64_t kWorkspaceBytesPerQueryTerm = 192;

struct SearchTextRequest {
  const Snapshot& snapshot;
  std::string_view index_name;
  const text::TextQuery& query;
  std::optional<uint64_t> k;  // none: every hit, bounded by the result byte limit
  std::vector<std::pair<std::string, std::vector<core::Value>>> native_filter;
  // NodeIds whose current version lives only in the caller's memtable.
  std::span<const core::NodeId> excluded;
};

struct SearchTextOutcome {
  enum class Kind : uint8_t { NotSearchLsm, Unavailable, Hits };
  Kind kind = Kind::Unavailable;
  std::vector<text::ScoredHit> hits;  // Hits: in hit order

  static SearchTextOutcome not_search_lsm() { return {Kind::NotSearchLsm, {}}; }
  static SearchTextOutcome unavailable() { return {Kind::Unavailable, {}}; }
  static SearchTextOutcome answer(std::vector<text::ScoredHit> hits) {
    return {Kind::Hits, std::move(hits)};
  }
};

// What one query did, for tests and benchmarks.
struct TextSearchTrace {
  enum class Road : uint8_t { None, BlockMax, Exhaustive };
  Road road = Road::None;
  uint64_t segment_searches = 0;   // exact-term searches run, repeats included
  uint64_t repeated_searches = 0;  // of them, a segment searched again with a larger fetch
  uint64_t winner_probe_rounds = 0;
};

SearchTextOutcome text_search(const SearchTextRequest& request, TextSearchTrace* trace = nullptr);

}  // namespace zelkra::storage::search_lsm_read
