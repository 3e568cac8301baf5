// vector_v5::search: a k-nearest query against one opened vector v5 base segment. Pages are
// ranked by the query's similarity to their leaf centroids; the navigation blocks of the best
// pages are read in batches, their eligible rows scored from int8 codes into a bounded rerank
// heap; then the exact blocks of the pages holding those candidates are read and the candidates
// rescored from f32. With native filter terms the visited pages widen (P0, 2 P0, 4 P0 ... up to
// the maximum) until k eligible rows were seen. The whole working memory is reserved from the
// search workspace pool before anything is read.
//
// Given a decoded page cache, a query keeps there the pages it decoded (navigation pages after
// their checks, exact blocks after their length, checksum and size checks) under the cache's
// budget, and takes them from it the next time: a page found there is neither read nor
// verified nor decompressed again. What it cannot find it then reads exactly
// (RangeSource::read_exact_ranges), since it keeps those bytes itself; a block too large for
// the cache to keep is read through the range cache as without one. Answers are the same with
// or without the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zelkra/ann/vector_hits.h"
#include "zelkra/storage/search/vector/base/footer_validation.h"
#include "zelkra/storage/search/vector/base/segment_open.h"

namespace zelkra::storage {
class DecodedPageCache;
class SearchWorkspacePool;
}  // namespace zelkra::storage

namespace zelkra::storage::vector_v5 {

struct VectorV5Query {
  std::shared_ptr<const VectorV5Segment> segment;
  std::span<const float> query;
  std::span<const NativeFilterTerm> terms;
  size_t k = 0;
  size_t initial_pages = 0;
  size_t maximum_pages = 0;
  size_t rerank_multiplier = 0;
  // The pool the working memory comes from; the process-wide pool when null.
  SearchWorkspacePool* pool = nullptr;
  // Where the segment's verified and decoded pages are kept between queries (the client's
  // StorageCaches::vector_pages()); none when null.
  DecodedPageCache* page_cache = nullptr;
  // Scores every visited row, none passed over by its score bounds: the plain road the bounded
  // one is tested against (the answers are the same).
  bool score_every_row = false;
  // Scores the leaf centroids from their blocked layout (false: row by row; the same scores).
  bool blocked_leaves = true;
};

struct VectorV5SearchResult {
  std::vector<ann::VectorHit> hits;  // best first; scores are exact metric values
  size_t terms_applied = 0;
  size_t pages_visited = 0;
  size_t eligible_rows = 0;
};

VectorV5SearchResult search(const VectorV5Query& query);

// The `count` best of `pages` by their centroid keys (keys[i] belongs to pages[i]): larger keys
// first in the total order of doubles, ties by the smaller page. Pages are distinct.
std::vector<uint32_t> best_pages(std::span<const uint32_t> pages, std::span<const double> keys,
                                 size_t count);

// The bytes a query reserves with `batch` navigation blocks per read (for tests and sizing).
uint64_t query_workspace_bytes(const VectorV5Segment& segment,
                               std::span<const NativeFilterTerm> terms, uint64_t rerank,
                               uint64_t exact, size_t batch);

}  // namespace zelkra::storage::vector_v5
