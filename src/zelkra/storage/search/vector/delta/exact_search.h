// Exact search of one opened vector v6 segment: every row the native filter allows is scored
// against the query and the best k are kept. A v6 segment has no navigation structure, so the
// scan reads the pages in directory order, one at a time, after reserving its working memory
// from the search workspace pool (page, posting and heap sizes come from the directories).
//
// Given a decoded page cache, the search keeps there each page and filter posting it decoded
// (after every check of the plain read) under the task's object id, and takes them from it the
// next time: a block found there is neither read nor checked nor decompressed again. Answers are
// the same with or without the cache.
//
// Hit order: similarity metrics (cosine, dot) best-highest, euclidean best-lowest, scores in
// IEEE total order, ties by the smaller NodeId.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/storage/search/vector/delta/segment_reader.h"
#include "zelkra/storage/search/workspace/search_workspace_pool.h"

namespace zelkra::storage {
class DecodedPageCache;
}  // namespace zelkra::storage

namespace zelkra::storage::vector_v6 {

// Within one property the values are alternatives; across properties all must hold.
struct NativeFilterTerm {
  std::string property;
  std::vector<FilterValue> values;
};

struct VectorV6SearchTask {
  std::shared_ptr<const OpenVectorV6Segment> segment;
  std::vector<float> query;
  uint64_t k = 0;
  std::vector<NativeFilterTerm> terms;
  // Where the segment's decoded pages and postings are kept between searches, under
  // `page_cache_object` (a DecodedPageCache object id); none when null or the id is 0.
  DecodedPageCache* page_cache = nullptr;
  uint64_t page_cache_object = 0;
};

struct SegmentHitVersion {
  uint64_t lsn = 0;
  uint64_t fingerprint = 0;
  friend bool operator==(const SegmentHitVersion&, const SegmentHitVersion&) = default;
};

struct VectorSegmentHit {
  std::optional<SegmentHitVersion> version;
  core::NodeId node;
  float score = 0;
  friend bool operator==(const VectorSegmentHit&, const VectorSegmentHit&) = default;
};

struct VectorSegmentResult {
  std::vector<VectorSegmentHit> hits;  // best first
  uint64_t matched = 0;                // rows that passed the filter and were scored
  bool exhausted = true;               // every row was considered
};

inline constexpr const char* kExactSearchPurpose = "vector v6 exact search";

// The bytes the search reserves: 48 × (k + 1) + the largest page's cost + the filter cost
// + 64 KiB, saturating.
uint64_t exact_search_reservation(const VectorV6SearchTask& task);

VectorSegmentResult exact_search(const VectorV6SearchTask& task,
                                 SearchWorkspacePool& pool = search_workspace_max_bytes());

}  // namespace zelkra::storage::vector_v6
