// Types the text v4 segment searches share: dictionary terms found for a query, the
// corpus-wide BM25 statistics, the native filter of a query, and the hits and counters of one
// segment search.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/search/lsm/segment_wire.h"
#include "zelkra/storage/search/text/segment/read/segment_open.h"
#include "zelkra/storage/search/text/segment/segment_blocks.h"

namespace zelkra::storage::text_v4 {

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
// lookup_term's document frequency answered from the segment's kept dictionary blocks alone,
// decoded or as checked raw bytes (dictionary_reader.h): none when the block that would hold
// `term` is not kept (nothing is read then), else the df,
// empty when the dictionary lacks the term.
std::optional<std::optional<int64_t>> kept_term_df(const TextV4Segment& segment,
                                                   std::string_view term);
// kept_term_df with the whole entry: none when the block is not kept, else lookup_term's answer.
std::optional<std::optional<TermInfo>> kept_term_info(const TextV4Segment& segment,
                                                      std::string_view term);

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

inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace zelkra::storage::text_v4
