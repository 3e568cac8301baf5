// The node lookups of a MERGE of one node pattern whose labels carry a unique constraint, made
// for all input rows before the per-row MERGE runs: every row's pattern is evaluated once; the
// rows keyed by one unique text property are looked up in one staged-aware batch per (label,
// property) (WriteTarget::batch_lookup_nodes_by_property, which also seeds the unique index
// with the answers); the holders of each row's unique key are asked of the session's unique
// index, and those not found yet are read in one batched lookup. All land in a node cache that
// all rows share (merge_node_lookup.h); the per-row MERGE then finds its candidates there and
// refreshes it with what it matched or created.
//
// Refusal (ExecError::Runtime):
//   batch MERGE hydration returned {} results for {} ids
#pragma once

#include <optional>
#include <vector>

#include "zelkra/query/exec/write/create_pattern.h"
#include "zelkra/query/exec/write/merge/merge_node_lookup.h"
#include "zelkra/query/exec/write/write_context.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::write {

// The first covered unique key (merge_node_lookup.h order) of exactly one property whose value
// is a String: (label, property, text).
std::optional<IndexedStringProperty> single_string_unique_key(
    WriteTarget writer, const std::vector<std::string>& labels, const core::PropertyMap& stored);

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
