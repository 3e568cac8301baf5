// The relationship lookups of a MERGE between two nodes that every input row binds, made for
// all rows at once before the per-row MERGE runs: one batched edge-point lookup instead of one
// lookup per row.
//
// Applies when the pattern is exactly one directed relationship part whose endpoints are no
// node part of the pattern, and every row binds both endpoints to nodes; otherwise none (the
// per-row MERGE then looks each relationship up itself and raises its own refusals). The
// answer: one relationship key per row, in row order, and a cache of every key to the
// relationship found or to its absence.
//
// Refusal (ExecError::Runtime):
//   batch relationship MERGE returned {} results for {} endpoint pairs
#pragma once

#include <optional>
#include <vector>

#include "zelkra/query/exec/write/merge/merge_pattern.h"
#include "zelkra/query/exec/write/write_target.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::write {

struct BoundRelationshipBatch {
  std::vector<RelationshipKey> keys;  // one per input row
  MergeEdgeCache cache;
};

// Checks the query limits every 1024 rows. Reads the statement's view once; writes nothing.
// Throws ExecError.
std::optional<BoundRelationshipBatch> prepare_bound_relationship_merge_batch(
    const std::vector<plan::CreatePatternPart>& parts, const std::vector<Row>& rows,
    WriteTarget writer);

}  // namespace zelkra::query::exec::write
