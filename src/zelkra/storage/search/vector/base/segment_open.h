// Opening a vector v5 segment for queries: one batched read of the magic and the trailer, one
// read of the footer, then the footer's checksum, decoding and invariants. Page blocks are not
// read here; damage inside a page is found when a query reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/search/vector/base/segment_footer.h"

namespace zelkra::storage::vector_v5 {

// The leaf centroids side by side in footer order, so that a query scores them all in one
// batched kernel call: leaf l owns codes [l x dimension, (l + 1) x dimension), scales[l] and
// pages[l]. The same codes and scales are kept in the blocked layout of ann::Int8BlockedRowsView
// too (blocked_codes, blocked_scales, padded to whole blocks), which scores eight leaves a lane
// each, bit for bit the row by row kernel.
struct VectorV5LeafTable {
  std::vector<int8_t> codes;
  std::vector<float> scales;
  std::vector<uint32_t> pages;
  std::vector<int8_t> blocked_codes;
  std::vector<float> blocked_scales;
};

// What a query's workspace reservation takes from the pages, worked out once when the segment
// is opened rather than by every query: the largest raw navigation block, the largest exact
// page workspace, and largest_nav_sums[b], the sum of the b longest stored navigation blocks
// for b up to kPageWorkspaceBatches. `known` is false when a sum overflowed (a query then works
// them out itself and fails as it would have).
inline constexpr size_t kPageWorkspaceBatches = 16;
struct VectorV5PageWorkspace {
  bool known = false;
  uint64_t largest_raw = 0;
  uint64_t exact_bytes = 0;
  std::vector<uint64_t> largest_nav_sums;
};

struct VectorV5Segment {
  Footer footer;
  std::shared_ptr<RangeSource> source;
  uint64_t object_length = 0;
  uint64_t footer_start = 0;
  uint8_t metric = 0;  // 0 cosine, 1 dot, 2 euclidean
  // The name this opened object's pages go under in a decoded page cache: unique in the
  // process (DecodedPageCache::next_object_id). A caller that opens the same object afresh for
  // every snapshot may name it by DecodedPageCache::bound_object_id instead, so that its pages
  // serve the next opening. 0 for a segment not made by open_segment: its pages are never
  // cached.
  uint64_t page_cache_object = 0;
  // Built by open_segment from the footer; empty otherwise (queries then score the centroids
  // one by one).
  VectorV5LeafTable leaves;
  // Built by open_segment from the footer; not known otherwise.
  VectorV5PageWorkspace page_workspace;
};

// The leaf table of a validated footer.
VectorV5LeafTable leaf_table(const Footer& footer);

// The page figures of a validated footer's query workspace.
VectorV5PageWorkspace page_workspace(const Footer& footer);

// The bytes of a fetched range (empty for a null buffer).
std::string_view bytes_view(const Bytes& b);

VectorV5Segment open_segment(std::shared_ptr<RangeSource> source, uint64_t object_length);

}  // namespace zelkra::storage::vector_v5
