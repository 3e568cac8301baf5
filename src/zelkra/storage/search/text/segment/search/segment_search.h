// The searches of one opened text v4 segment: the dictionary lookups (prefix expansion, exact
// term lookup), the exact-term search that reads every posting of the query's terms, and the
// block-max search of a complete base that skips posting blocks whose best score cannot enter
// the top k. Scores are BM25 under corpus-wide statistics the caller supplies, so hits of
// different segments compare; the caller reconciles the versions the hits carry.
//
// Everything runs on the calling thread; reads go through the segment's RangeSource. Working
// memory is reserved from a SearchWorkspacePool before the search allocates it, and the query
// limits are polled every 1,024 merged documents.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/search/lsm/segment_wire.h"
#include "zelkra/storage/search/text/segment/read/read_helpers.h"
#include "zelkra/storage/search/text/segment/read/segment_open.h"
#include "zelkra/storage/search/text/segment/search/search_types.h"
#include "zelkra/storage/search/workspace/search_workspace_pool.h"
#include "zelkra/storage/text/tokenizer.h"

namespace zelkra::storage::text_v4 {

// At most this many dictionary terms stand for one prefix.
inline constexpr size_t kPrefixExpansionLimit = 64;

// The dictionary terms of `segment` that begin with `prefix`, ascending, at most 64 (the 64
// byte-wise smallest: a list of 64 may be incomplete).
std::vector<std::string> expand_prefix(const TextV4Segment& segment, std::string_view prefix);

// Ranks the documents of `segment` against `query` (terms, phrase tokens and the prefix
// expansions of the segment) and returns the best min(k, document count). Every posting of the
// query's terms is read.
TextV4SearchResult exact_search(const TextV4Segment& segment, const text::TextQuery& query,
                                const NativeFilter& filter, const GlobalBm25Stats& stats,
                                uint64_t k,
                                SearchWorkspacePool& pool = search_workspace_max_bytes(),
                                const QueryLimits* limits = installed_query_limits());

struct BlockMaxSearchResult : TextV4SearchResult {
  // Posting blocks passed over without being read.
  uint64_t skipped_posting_blocks = 0;
  // Set when a block bound was not safe and the base was searched exactly instead:
  // "unsafe_block_bound".
  std::optional<std::string> exact_reason;
  // Whether the merge walked a lone cursor's block in place, and whether it read some cursors
  // only at the documents of the others (`merge_walks`).
  bool walked_alone = false;
  bool walked_essential = false;
};

// The top `k_eff` (at least 1) of a complete base whose statistics are the global ones, with
// block-max skipping; the same hits as exact_search. A filter property the base does not index
// gives no hits. A query with a phrase walks the intersection of the phrase tokens' postings.
// With a positive `score_floor` (a score the caller's answer already holds k better hits
// than), documents whose bounds stay below it are passed unread: the hits are then
// exact_search's hits scoring at least the floor, and some of those below it.
// `known_terms`, when given, holds the base's dictionary entries of the query's terms and
// phrase tokens (a query without prefixes), as the caller found them while planning: the
// search takes them (moving them out) instead of looking the dictionary up again.
// With `merge_walks`, the merge walks a lone cursor's block in place, and the cursors whose
// summed block bounds stay below the score a document must reach are read only at the other
// cursors' documents; the same hits.
BlockMaxSearchResult block_max_search(const TextV4Segment& base, const text::TextQuery& query,
                                      const NativeFilter& filter, const GlobalBm25Stats& stats,
                                      uint64_t k_eff,
                                      SearchWorkspacePool& pool = search_workspace_max_bytes(),
                                      const QueryLimits* limits = installed_query_limits(),
                                      double score_floor = 0.0, TermInfoMap* known_terms = nullptr,
                                      bool merge_walks = true);

}  // namespace zelkra::storage::text_v4

namespace zelkra::storage::search_lsm_read {

// Whether some filter property is missing from some segment: from its reference's complete
// filter properties or from its footer's filter table. False with no filters or no segments.
bool filter_properties_incomplete(const text_v4::NativeFilter& filter,
                                  const std::vector<text_v4::ResolvedSegment>& segments);

}  // namespace zelkra::storage::search_lsm_read
