/*
 * Grows the tree by mutual recursion: partition owns a spool for the length of one call, and
 * build_subtree reads it first for statistics and then to split it or emit a page. A node's
 * centroid is appended before its children are visited; its children or page are filled in
 * afterwards through its position. All nodes share one context, whose metadata_bytes grows with
 * the tree and is checked against the budget after each addition made here.
 */
#include "zelkra/storage/search/vector/base/partition_tree.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/value/quantize.h"
#include "zelkra/storage/search/vector/base/invariant_error.h"
#include "zelkra/storage/search/vector/base/page_blocks.h"

namespace zelkra::storage::vector_v5 {

namespace {

using core::StorageError;

struct PartitionStatistics {
  uint64_t count = 0;
  uint64_t split_dimension = 0;
  double largest_variance = 0;
  std::vector<float> mean;
};

// Derives both figures from running sums in one pass, the variance as mean of squares minus
// squared mean: values 1 and 3 give sums 4 and 10, mean 2 and variance 10 / 2 - 4 = 1. The spool
// is left at its end, so the next reader must rewind it.
PartitionStatistics scan_statistics(VectorV5Partition& part, VectorV5TreeContext& context) {
  const uint64_t dim = context.dimension;
  const uint64_t budget = context.settings.memory_budget;
  const uint64_t accumulators = saturating_mul(16, dim);
  rewind_spool(part.spool, dim);
  // The 16 bytes per dimension are the two doubles allocated below, 12288 bytes for 768
  // dimensions, so the check has to precede the allocation.
  if (accumulators >= budget) {
    invariant(fmt::format("vector v5 variance accumulators require {} bytes, above budget {}",
                          accumulators, budget));
  }
  std::vector<double> sums(dim, 0.0), squares(dim, 0.0);
  PartitionStatistics out;
  while (auto row = read_spool_row(part.spool, dim, budget)) {
    for (uint64_t i = 0; i < dim; ++i) {
      const double x = row->vector[i];
      sums[i] += x;
      squares[i] += x * x;
    }
    note_working_estimate(context.stats, saturating_add(row_working_estimate(*row), accumulators));
    if (out.count == UINT64_MAX) invariant("vector v5 scan row count overflows");
    ++out.count;
  }
  if (out.count == 0 || out.count != part.rows) {
    invariant(fmt::format("vector v5 partition row count mismatch: scanned {}, expected {}",
                          out.count, part.rows));
  }
  const double n = static_cast<double>(out.count);
  // Starting below zero lets dimension 0 win even when its variance is 0.
  out.largest_variance = -1;
  out.mean.resize(dim);
  for (uint64_t i = 0; i < dim; ++i) {
    const double m = sums[i] / n;
    double variance = squares[i] / n - m * m;
    // Rounding can push the difference slightly below zero when the values are nearly equal.
    if (variance < 0) variance = 0;
    // A later dimension wins only with a strictly larger variance.
    if (variance > out.largest_variance) {
      out.largest_variance = variance;
      out.split_dimension = i;
    }
    out.mean[i] = static_cast<float>(m);
  }
  // Runs after the variances are taken, so the scaling does not affect the split. A mean of (3, 4)
  // becomes (0.6, 0.8); a zero mean, as from (1, 0) and (-1, 0), is kept to avoid dividing by
  // zero.
  if (context.metric == 0) {
    float q2 = 0;
    for (float c : out.mean) q2 += c * c;
    if (q2 > 0) {
      const float norm = std::sqrt(q2);
      for (float& c : out.mean) c /= norm;
    }
  }
  return out;
}

uint32_t build_subtree(VectorV5Partition& part, uint64_t depth, VectorV5TreeContext& context) {
  if (depth > kMaxPartitionDepth) {
    invariant("vector v5 external partition depth exceeded safety limit");
  }
  VectorV5BuildStats& stats = context.stats;
  stats.max_partition_depth = std::max(stats.max_partition_depth, depth);
  if (stats.partition_nodes == UINT64_MAX) invariant("vector v5 partition counter overflows");
  stats.partition_nodes += 1;

  PartitionStatistics scan = scan_statistics(part, context);
  core::VecI8 q = core::quantize_i8(scan.mean);
  // Checked before the append, so the new position is at most 2^32 - 1 and fits the cast below.
  if (context.centroids.size() >= (uint64_t{1} << 32)) {
    invariant("vector v5 external tree exceeds u32 nodes");
  }
  const uint64_t code_bytes = q.codes.size();
  const uint64_t added =
      push_with_growth(context.centroids, VectorV5Centroid{std::move(q.codes), q.scale, {}, {}});
  // Kept as an index, not a reference, because the recursion appends to the same list and may move
  // its elements.
  const auto position = static_cast<uint32_t>(context.centroids.size() - 1);
  context.metadata_bytes =
      saturating_add(context.metadata_bytes,
                     saturating_add(code_bytes, saturating_mul(kCentroidSlotBytes, added)));
  check_metadata_budget(context);

  const uint64_t per_page = context.rows_per_page;
  if (part.rows > per_page) {
    // Rounds up without an addition that could overflow: 1000 rows at 300 per page ask for 3 + 1 =
    // 4 children, then limited to branch_factor but never below 2.
    uint64_t branch = part.rows / per_page + (part.rows % per_page != 0 ? 1 : 0);
    branch = std::max<uint64_t>(std::min(branch, context.options.branch_factor), 2);
    std::vector<VectorV5Partition> children = split_by_quantiles(
        part.rows, part.spool, scan.split_dimension, scan.largest_variance, branch, depth, context);
    if (children.size() < 2) invariant("vector v5 external partition failed to make progress");
    std::vector<uint32_t> positions;
    positions.reserve(children.size());
    for (VectorV5Partition& child : children) {
      // Each child is handed over and its spool removed as soon as its subtree is done; the
      // children not yet visited are dropped with `children` on a failure.
      positions.push_back(partition(std::move(child), depth + 1, context));
    }
    // Four bytes per u32 child position, charged while the list still has its size; the move below
    // takes it away.
    context.metadata_bytes =
        saturating_add(context.metadata_bytes, saturating_mul(4, positions.size()));
    context.centroids[position].children = std::move(positions);
    check_metadata_budget(context);
    return position;
  }
  context.centroids[position].leaf_page = emit_leaf(part.rows, part.spool, context);
  return position;
}

}  // namespace

uint32_t partition(VectorV5Partition part, uint64_t depth, VectorV5TreeContext& context) {
  // `part` is owned here: its spool is closed and removed when this frame ends, on every path.
  return build_subtree(part, depth, context);
}

}  // namespace zelkra::storage::vector_v5
