// One k-nearest-neighbour search over the nodes of a label, as rows that bind the node and its
// score: for search.vector, the dense leg of search.hybrid, db.index.vector.queryNodes and the
// executor's VectorSearch operator.
//
// The snapshot's vector index answers first (filtered_vector_search); when it declines, the
// label is scanned and every node scored exactly. The exact scan decodes only the vector
// property (and the properties a `filter` reads) and keeps only a bounded heap of the best k
// (sort key, NodeId) pairs, its memory reserved from the search workspace pool under "exact
// vector search"; the k winners are then read whole in one batched lookup. Scores are
// narrowed to f32, as the index stores them. For cosine and dot the score is the similarity
// and the key its negation; for euclidean the score is the
// distance and the key the score itself. Rows come by key ascending (IEEE total order), ties
// by NodeId ascending.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/query/exec/procedures/search_filter.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/expr/vector_functions.h"
#include "zelkra/query/parser/expr.h"
#include "zelkra/query/plan/logical_plan.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec::procedures {

inline constexpr const char* kExactVectorSearchPurpose = "exact vector search";

struct VectorSearchRequest {
  std::optional<uint64_t> ef;
  std::string node_binding = "node";
  std::string property;
  RuntimeValue query;  // a Vector, a Vector8 or a List of numbers
  std::string score_binding = "score";
  const Params* params = nullptr;
  std::optional<std::string> label;
  std::optional<std::string> index_name;
  uint64_t k = 0;
  const parser::Expr* residual = nullptr;  // over the node binding
  // The properties the residual predicate reads, when they are known (a `filter` map's keys):
  // the exact scan then reads only those and the vector property.
  std::optional<std::vector<std::string>> residual_properties;
  std::vector<NativeFilterTerm> native_terms;
  VectorMetric metric = VectorMetric::Cosine;
  // The properties the caller reads of a hit's node (names ascending, each once); null: every
  // property. Without a residual the rows' nodes carry only these.
  const std::vector<std::string>* hit_projection = nullptr;
};

// At most k rows in their final order. ExecError::Runtime "vector query contains a
// non-finite component (NaN or infinity)" before any read; the scan's storage errors (a
// deadline as Timeout), the residual's and the scoring's evaluation errors ("vector dimension
// mismatch ({} vs {})"), the query limits once per scanned node.
std::vector<Row> execute_vector_search(const VectorSearchRequest& request,
                                       const storage::Snapshot& snapshot);

// The rows of a search procedure's call as a (node, score) table: `filter`, when given, becomes
// the request's residual predicate and its pushable terms, then execute_vector_search runs.
std::vector<std::vector<RuntimeValue>> vector_search_table(
    VectorSearchRequest& request, const std::optional<SearchFilter>& filter,
    const storage::Snapshot& snapshot);

// db.index.vector.queryNodes(indexName, k, queryVector [, {ef, filter}]) bound by the call's
// YIELD items; `call.name` is the procedure name after "db.index.vector.". The hits read only
// the call's node_projection (search_hit_projection).
std::vector<Row> call_query_nodes(const plan::LogicalPlan::CallProcedure& call,
                                  const storage::Snapshot& snapshot, const Params& params);

// The executor's VectorSearch operator: its query evaluated against the parameters, its k
// resolved, its filter (over its variable) evaluated on every candidate and searched for
// pushable terms.
std::vector<Row> execute_vector_search_operator(const plan::LogicalPlan::VectorSearch& search,
                                                const storage::Snapshot& snapshot,
                                                const Params& params);

}  // namespace zelkra::query::exec::procedures
