// MERGE over the rows of its input: the per-row MERGE (merge_pattern.h) applied to each row in
// order, each row seeing what the earlier ones staged, with the query limits checked before
// every row. Before the loop, a MERGE of one node pattern with a unique constraint has its
// candidate nodes read for all rows at once (merge_node_batch.h); otherwise a MERGE of one
// relationship between nodes the rows bind has its relationships looked up for all rows at once
// (merge_relationship_batch.h).
#pragma once

#include <vector>

#include "zelkra/query/exec/write/write_context.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::write {

// The rows of every input row's MERGE, in order; none when `rows_wanted` is false (every write
// still happens). Throws ExecError; the writes of the rows before a failure stay staged.
std::vector<Row> merge_rows(const plan::LogicalPlan::Merge& merge, std::vector<Row> rows,
                            const WriteContext& context, bool rows_wanted);

}  // namespace zelkra::query::exec::write
