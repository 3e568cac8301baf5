// The `search` namespace of CALL: search.bm25 (full-text BM25), search.vector (vector
// similarity) and search.hybrid (both, fused; hybrid_search.h). Each takes one map argument and
// returns rows with the columns "node" (the whole node) and "score" (a Float), bound by the
// call's YIELD items under "search.bm25", "search.vector" or "search.hybrid".
//
// search.bm25 keys: `label`, `query`, `text_property` or `text_properties` (which wins), `k`
// (absent: no limit), `filter`; other keys are ignored. Without a filter the text search picks
// its road; a filter with k runs the filtered search, a filter without k the exact search.
// search.vector keys (others refused): `label`, `property`, `query`, `k` (default 10), `ef`,
// `metric`, `filter`.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/query/exec/call_columns.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/expr.h"
#include "zelkra/query/plan/logical_plan.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec::procedures {

// `call.name` is the procedure name after "search.": "bm25", "vector" or "hybrid"
// (case-sensitive); any other fails with "unknown procedure `search.{}` (supported: search.bm25,
// search.vector, search.hybrid)". The hits of bm25 and vector read only the call's
// node_projection (search_hit_projection).
std::vector<Row> call_search_procedure(const plan::LogicalPlan::CallProcedure& call,
                                       const storage::Snapshot& snapshot, const Params& params);

// The nodes of `hits` read in batches of 256 (the query limits checked before each), in hit
// order, a hit whose node is gone giving no row: [node, Float score] per row. A node carries
// only the properties of `projection` when one is given.
std::vector<std::vector<RuntimeValue>> search_hit_rows(
    const storage::Snapshot& snapshot, const std::string& label,
    const std::vector<std::pair<core::NodeId, double>>& hits,
    const std::vector<std::string>* projection = nullptr);

// search_hit_rows as the columns "node" and "score", one value per row in each. With `nodes`
// Properties and a projection, a node carries its identity and the projection's properties it
// holds alone, built from the record the node caches keep without copying the record or its
// labels, unless ZELKRA_SEARCH_HIT_PROPERTIES is exactly "0" (counts "SearchHits.properties"
// in the profile registry when it does).
CallColumns search_hit_columns(const storage::Snapshot& snapshot, const std::string& label,
                               const std::vector<std::pair<core::NodeId, double>>& hits,
                               const std::vector<std::string>* projection,
                               CallNodes nodes = CallNodes::Whole);

// The answer of a search.bm25 call as its YIELD items' columns (the rows call_search_procedure
// gives, column by column, with the same errors); none for the other search procedures.
// Counts "SearchHits.columns" in the profile registry when it answers. `nodes` is what the
// operators above read of the hit nodes (search_hit_columns).
std::optional<CallColumns> search_procedure_columns(const plan::LogicalPlan::CallProcedure& call,
                                                    const storage::Snapshot& snapshot,
                                                    const Params& params, CallNodes nodes);

}  // namespace zelkra::query::exec::procedures
