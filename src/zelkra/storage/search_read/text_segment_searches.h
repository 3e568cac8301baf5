// The reads of one opened text v4 segment that the Search-LSM text query runs: prefix
// expansion, the document frequency of a term, the exact-term search with its fetch size and
// the block-max search of an authoritative base. The query plans across segments; these answer
// for one segment each, scoring with the statistics of the whole index so that the scores of
// different segments compare.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/search/segment_wire.h"
#include "zelkra/storage/text/tokenizer.h"

namespace zelkra::storage::text_v4 {
struct TextV4Segment;
}

namespace zelkra::storage::search_lsm_read {

// The BM25 statistics of the whole index: live documents, their total length and the document
// frequency of every planned query term (0 for a term no live document holds).
struct TextIndexStatistics {
  uint64_t documents = 0;
  uint64_t total_length = 0;
  std::map<std::string, uint64_t> document_frequency;
};

using NativeFilter = std::vector<std::pair<std::string, std::vector<search::FilterValue>>>;

// One scored document version of a segment.
struct SegmentTextHit {
  core::NodeId id;
  uint64_t lsn = 0;
  uint64_t payload_fingerprint = 0;
  double score = 0.0;
};

struct SegmentTextResult {
  std::vector<SegmentTextHit> hits;  // score descending, ties by document ordinal
  uint64_t applied_filter_properties = 0;
};

// At most 64 dictionary terms of the segment that begin with `prefix`, ascending; 64 of them
// means the segment may hold more.
std::vector<std::string> expand_segment_prefix(const text_v4::TextV4Segment& segment,
                                               const std::string& prefix);

// The segment's signed document-frequency contribution of `term`; none when its dictionary
// does not hold the term.
std::optional<int64_t> segment_term_df(const text_v4::TextV4Segment& segment,
                                       const std::string& term);

// The best `fetch` documents of the segment for `query` (planned: no prefixes left), scored by
// `statistics`, every posting read.
SegmentTextResult exact_segment_search(const text_v4::TextV4Segment& segment,
                                       const text::TextQuery& query, const NativeFilter& filter,
                                       const TextIndexStatistics& statistics, uint64_t fetch);

// The best `k` documents of an authoritative base, skipping posting blocks that cannot reach
// the top k.
std::vector<SegmentTextHit> block_max_base_search(const text_v4::TextV4Segment& base,
                                                  const text::TextQuery& query,
                                                  const NativeFilter& filter,
                                                  const TextIndexStatistics& statistics,
                                                  uint64_t k);

}  // namespace zelkra::storage::search_lsm_read
