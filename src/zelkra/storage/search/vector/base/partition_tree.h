// The partition step of a vector v5 build: turns one partition spool into a subtree of
// centroids and the pages under it. It scans the partition for the mean and the per-dimension
// variance, records the mean as an int8 centroid (normalised first for cosine), then emits the
// partition as one page when it holds at most rows_per_page rows, or splits it and recurses
// depth first into each child. Centroids are numbered in pre-order (the root at 0), pages in
// the order their leaves are reached. Rows are streamed; every partition lives in its own spool.
#pragma once

#include <cstdint>

#include "zelkra/storage/search/vector/base/quantile_split.h"
#include "zelkra/storage/search/vector/base/tree_context.h"

namespace zelkra::storage::vector_v5 {

inline constexpr uint64_t kMaxPartitionDepth = 64;

// Builds the subtree of `partition` and returns its centroid's position. The partition's spool
// is closed and removed on return, whatever the outcome.
uint32_t partition(VectorV5Partition partition, uint64_t depth, VectorV5TreeContext& context);

}  // namespace zelkra::storage::vector_v5
