/*
 * Chooses once, before the loop, how rows find what already exists: through the node batch, else
 * the relationship batch, else by each row's own lookup. Both batches are prepared while the rows
 * are intact, because the loop moves each row into its MERGE. Batch entries are picked by row
 * index, so the rows must keep their order and number in between.
 */
#include "zelkra/query/exec/write/merge/merge_rows.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "zelkra/query/exec/write/merge/merge_node_batch.h"
#include "zelkra/query/exec/write/merge/merge_pattern.h"
#include "zelkra/query/exec/write/merge/merge_relationship_batch.h"
#include "zelkra/query/expr/query_limit_checks.h"

namespace zelkra::query::exec::write {

std::vector<Row> merge_rows(const plan::LogicalPlan::Merge& merge, std::vector<Row> rows,
                            const WriteContext& context, bool rows_wanted) {
  std::vector<Row> out;
  if (rows_wanted) out.reserve(std::max<size_t>(rows.size(), 1));
  // Drops the merged rows when none are wanted; the MERGE itself has already run as the argument
  // of this call.
  const auto keep = [&](std::vector<Row> merged) {
    if (!rows_wanted) return;
    for (Row& row : merged) out.push_back(std::move(row));
  };
  std::optional<SingleNodeMergeBatch> nodes =
      prepare_single_node_merge_batch(merge.parts, rows, context);
  std::optional<BoundRelationshipBatch> edges;
  if (!nodes) edges = prepare_bound_relationship_merge_batch(merge.parts, rows, context.writer);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Before the row's first write, so that a row is merged wholly or not at all.
    check_query_limits();
    if (nodes) {
      MergeNodeBatch batch{nodes->patterns[i], nodes->cache};
      keep(execute_merge(merge, std::move(rows[i]), context, &batch));
    } else if (edges) {
      const MergeEdgeBatch batch{edges->keys[i], edges->cache};
      keep(execute_merge(merge, std::move(rows[i]), context, nullptr, &batch));
    } else {
      keep(execute_merge(merge, std::move(rows[i]), context));
    }
  }
  return out;
}

}  // namespace zelkra::query::exec::write
