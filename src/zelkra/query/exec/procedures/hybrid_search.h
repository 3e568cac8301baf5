// search.hybrid: a dense leg (vector search over `vector_property`) and a sparse leg (BM25 over
// `text_property`/`text_properties`) of one label, fused into one ranked list of k rows with
// the columns "node" and "score" (the fused score).
//
// Fusion, over the dense list then the sparse list, each best first:
//   rrf     every entry at position i (from 0) adds 1 / ((i + 1) + rrf_k) to its node
//   linear  every entry adds weight x (s - last) / (first - last) (1 when first = last), with
//           weight alpha for the dense list and 1 - alpha for the sparse list
// then the fused scores are sorted descending (IEEE total order), ties by NodeId ascending.
// With a filter, both legs are filtered and every output row is checked again, with `node` and
// `score` bound.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/expr.h"
#include "zelkra/query/plan/logical_plan.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec::procedures {

using RankedList = std::vector<std::pair<core::NodeId, double>>;

RankedList rrf_fuse(const RankedList& dense, const RankedList& sparse, double rrf_k);
RankedList linear_fuse(const RankedList& dense, const RankedList& sparse, double dense_weight,
                       double sparse_weight);

std::vector<Row> call_hybrid_search(const std::vector<parser::Expr>& arguments,
                                    const std::vector<plan::YieldColumn>& yields,
                                    const storage::Snapshot& snapshot, const Params& params);

}  // namespace zelkra::query::exec::procedures
