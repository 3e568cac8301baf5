// The split of an oversized vector v5 partition into 2 to branch child partitions along its
// split dimension (the dimension of largest variance).
//
// split_by_quantiles draws a deterministic sample by hash (XXH3-64 of a 33-byte row key:
// node id[16] | u64 split dimension | u64 depth | salt, 0x51 for the priority and 0xA7 for the
// tie-break), keeps the rows first in (priority, NodeId) order, sorts them in split order and
// takes evenly spaced sample rows as boundaries; every row goes to the child between its two
// boundaries (a row equal to a boundary goes left). Split order: the value by the IEEE total
// order, then the tie-break, then NodeId. Without usable boundaries (no variance, or a split
// that leaves everything on one side) split_evenly cuts the partition into runs of consecutive
// rows of equal size. Children keep the parent's row order, so every spool stays NodeId
// ascending. Only the sample is held in memory; the result depends only on the rows, the split
// dimension, the depth, the branch and the settings.
#pragma once

#include <cstdint>
#include <vector>

#include "zelkra/storage/search/vector/base/spool.h"
#include "zelkra/storage/search/vector/base/tree_context.h"

namespace zelkra::storage::vector_v5 {

// One partition: a spool of exactly `rows` rows and `bytes` framed bytes, removed when dropped.
struct VectorV5Partition {
  uint64_t rows = 0;
  uint64_t bytes = 0;
  SpoolFile spool;
};

// At most this variance counts as none.
inline constexpr double kNoVariance = 2.220446049250313e-16;

std::vector<VectorV5Partition> split_by_quantiles(uint64_t rows, SpoolFile& spool,
                                                  uint64_t split_dimension, double variance,
                                                  uint64_t branch, uint64_t depth,
                                                  VectorV5TreeContext& context);
std::vector<VectorV5Partition> split_evenly(uint64_t rows, SpoolFile& spool, uint64_t branch,
                                            uint64_t dimension,
                                            const VectorV5BuildSettings& settings,
                                            VectorV5BuildStats& stats);
std::vector<VectorV5Partition> create_child_spools(uint64_t count,
                                                   const VectorV5BuildSettings& settings,
                                                   uint64_t dimension, VectorV5BuildStats& stats);
void drop_empty_children(std::vector<VectorV5Partition>& children);

}  // namespace zelkra::storage::vector_v5
