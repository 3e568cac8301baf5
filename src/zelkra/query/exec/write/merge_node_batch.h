// The node lookups of a MERGE of one node pattern whose labels carry a unique constraint, made
// for all input rows before the per-row MERGE runs: every row's pattern is evaluated once, the
// holders of each row's unique key are asked of the session's unique index, and the holders are
// read in one batched lookup into a node cache that all rows share (merge_node_lookup.h). The
// per-row MERGE then finds its candidates in the cache and refreshes it with what it matched or
// created.
//
// Refusal (ExecError::Runtime):
//   batch MERGE hydration returned {} results for {} ids
#pragma once

#include <optional>
#include <vector>

#include "zelkra/query/exec/runtime_value.h"
#include "zelkra/query/exec/write/create_pattern.h"
#include "zelkra/query/exec/write/merge_node_lookup.h"
#include "zelkra/query/exec/write/write_context.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::write {

struct SingleNodeMergeBatch {
  std::vector<EvaluatedNodePattern> patterns;  // one per input row
  MergeNodeCache cache;
};

// None when the pattern is not one node part, there are no rows, or no label of the pattern has
// a unique constraint (a constraint of the schema's list or a property declared unique). The
// query limits are checked every 1024 rows while patterns are evaluated. Writes nothing.
// Throws ExecError.
std::optional<SingleNodeMergeBatch> prepare_single_node_merge_batch(
    const std::vector<plan::CreatePatternPart>& parts, const std::vector<Row>& rows,
    const WriteContext& context);

}  // namespace zelkra::query::exec::write
