// MERGE of one pattern for one row: match the whole pattern against the statement's view, or
// create the whole pattern.
//
// Matches found: every match is an output row (the input row with the pattern's bindings) and
// the ON MATCH items run on each. None: CREATE makes every node part the row does not bind and
// every relationship part, and the ON CREATE items run on that one row. Matching checks no
// constraint; creation and the SET items run their own checks.
//
// Matching:
//   one node part, no relationship   the node lookup (merge_node_lookup.h)
//   relationships                    the first relationship's head: its node part's matches,
//                                    or the node the input row binds; then per relationship in
//                                    pattern order, from each working row: a tail node part is
//                                    reached by expanding the head's edges of the type, a tail
//                                    the input row binds by a point lookup of the one edge
// A relationship matches when every pattern property is MERGE-equal (merge_node_lookup.h).
//
// Refusals (ExecError::Runtime):
//   MERGE pattern must contain at least one node
//   MERGE head `{}` not found in pattern or outer scope
//   MERGE tail `{}` not found in pattern or outer scope
//   _id is not valid on a relationship MERGE
//   MERGE relationship must be directed
// and those of CREATE, SET, the evaluation and the storage reads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/query/exec/write/create_pattern.h"
#include "zelkra/query/exec/write/merge/merge_node_lookup.h"
#include "zelkra/query/exec/write/write_context.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::write {

// The node bound to `variable` in `row`; null when the name is unbound or not a node.
const NodeValue* bound_node(const Row& row, const std::string& variable);

// A relationship's identity: type, source, target.
struct RelationshipKey {
  std::string edge_type;
  core::NodeId src;
  core::NodeId dst;
  friend bool operator==(const RelationshipKey&, const RelationshipKey&) = default;
};
struct RelationshipKeyHash {
  size_t operator()(const RelationshipKey& key) const noexcept;
};

// What rows of a batch know about relationships: the relationship, or none when it is known not
// to exist.
using MergeEdgeCache =
    std::unordered_map<RelationshipKey, std::optional<RelValue>, RelationshipKeyHash>;

// The prepared lookups of one row of a batched MERGE: its evaluated node pattern and the nodes
// shared by the batch's rows...
struct MergeNodeBatch {
  const EvaluatedNodePattern& pattern;
  MergeNodeCache& cache;
};
// ...or its relationship key and the relationships shared by the batch's rows.
struct MergeEdgeBatch {
  const RelationshipKey& key;
  MergeEdgeCache& cache;
};

// The matches of the pattern for `row` (empty: no match). Throws ExecError.
std::vector<Row> merge_pattern(MergeNodeBatch* node_batch, const MergeEdgeBatch* edge_batch,
                               const std::vector<plan::CreatePatternPart>& parts, const Row& row,
                               WriteTarget writer, const Params& params);

// Puts every node the row binds for a node part of the pattern into the cache, as the row holds
// it (after ON MATCH / ON CREATE).
void refresh_merge_node_cache(MergeNodeCache& cache, const Row& row,
                              const std::vector<plan::CreatePatternPart>& parts);

// The staged version of the relationship, when there is one, replaces the cache entry (a staged
// tombstone records it as absent). Throws ExecError.
void refresh_merge_edge_cache(WriteTarget writer, const RelationshipKey& key,
                              MergeEdgeCache& cache);

// MERGE of `merge`'s pattern and items for one row. Throws ExecError.
std::vector<Row> execute_merge(const plan::LogicalPlan::Merge& merge, Row row,
                               const WriteContext& context, MergeNodeBatch* node_batch = nullptr,
                               const MergeEdgeBatch* edge_batch = nullptr);

}  // namespace zelkra::query::exec::write
