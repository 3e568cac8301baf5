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
#include "zelkra/storage/search/segment_wire.h"
#include "zelkra/storage/search_workspace/search_workspace_pool.h"
#include "zelkra/storage/text/tokenizer.h"
#include "zelkra/storage/text_v4/read/read_helpers.h"
#include "zelkra/storage/text_v4/read/segment_open.h"
#include "zelkra/storage/text_v4/segment_blocks.h"

namespace zelkra::storage::text_v4 {

// At most this many dictionary terms stand for one prefix.
inline constexpr size_t kPrefixExpansionLimit = 64;

// The dictionary terms of `segment` that begin with `prefix`, ascending, at most 64 (the 64
// byte-wise smallest: a list of 64 may be incomplete).
std::vector<std::string> expand_prefix(const TextV4Segment& segment, std::string_view prefix);

// A term found in a segment's dictionary: its bytes, posting block references and counts.
struct TermInfo {
  std::string term;
  std::vector<PostingBlockRef> posting_blocks;
  int64_t df = 0;
  uint64_t live_df = 0;
};
using TermInfoMap = std::map<std::string, TermInfo>;

// The term's dictionary entry in `segment`, or none when the dictionary does not hold it.
std::optional<TermInfo> lookup_term(const TextV4Segment& segment, std::string_view term);

// Corpus-wide BM25 statistics of one query: document count N, total document length, and the
// document frequency of every term the query scores.
struct GlobalBm25Stats {
  uint64_t document_count = 0;
  uint64_t total_length = 0;
  std::map<std::string, uint64_t> document_frequencies;

  // Invariant "global BM25 statistics are inconsistent" for N = 0 or a frequency above N.
  void check() const;
};

// A query's native filter: per property its allowed values (alternatives), properties joined by
// AND. The values come sorted and distinct from search::native_filter_from_values.
using NativeFilter = std::vector<std::pair<std::string, std::vector<search::FilterValue>>>;

// One hit of a segment: the document's node and version, and its score.
struct TextV4Hit {
  core::NodeId node_id;
  uint64_t lsn = 0;
  uint64_t payload_fingerprint = 0;
  double score = 0.0;
  bool operator==(const TextV4Hit&) const = default;
};

struct TextV4SearchResult {
  // Rank order: score descending (IEEE total order), ties by document ordinal ascending.
  std::vector<TextV4Hit> hits;
  // Native filter properties found in the segment and evaluated; below the filter's size when
  // the segment lacks one (the caller then cannot trust the filter to this segment).
  uint64_t applied_filter_properties = 0;
  uint64_t fetched_posting_blocks = 0;
  uint64_t decoded_postings = 0;
  uint64_t peak_modeled_bytes = 0;
};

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
};

// The top `k_eff` (at least 1) of a complete base whose statistics are the global ones, with
// block-max skipping; the same hits as exact_search. A filter property the base does not index
// gives no hits.
BlockMaxSearchResult block_max_search(const TextV4Segment& base, const text::TextQuery& query,
                                      const NativeFilter& filter, const GlobalBm25Stats& stats,
                                      uint64_t k_eff,
                                      SearchWorkspacePool& pool = search_workspace_max_bytes(),
                                      const QueryLimits* limits = installed_query_limits());

}  // namespace zelkra::storage::text_v4

namespace zelkra::storage::search_lsm_read {

// Whether some filter property is missing from some segment: from its reference's complete
// filter properties or from its footer's filter table. False with no filters or no segments.
bool filter_properties_incomplete(const text_v4::NativeFilter& filter,
                                  const std::vector<text_v4::ResolvedSegment>& segments);

}  // namespace zelkra::storage::search_lsm_read
