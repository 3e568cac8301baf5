// The index-backed k-nearest-neighbour search of one snapshot. It answers only when the index
// yields k rows, or provably every eligible row; otherwise it declines and the caller scans the
// label exhaustively.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/expr/vector_functions.h"
#include "zelkra/query/parser/expr.h"
#include "zelkra/query/parser/span.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec {

struct FilteredVectorSearch {
  std::string node_binding;   // each row binds the node here ...
  std::string score_binding;  // ... and its score (a Float) here
  std::optional<std::string> label;
  std::string property;
  RuntimeValue query;
  uint64_t k = 0;
  std::optional<uint64_t> ef;
  VectorMetric metric = VectorMetric::Cosine;
  const parser::Expr* filter = nullptr;  // evaluated on every candidate with `params`
  const Params* params = nullptr;
  // Terms taken from the filter (property equals one of the values); they only narrow the
  // candidates, the filter is still evaluated.
  std::optional<std::vector<NativeFilterTerm>> native_terms;
  // The properties the caller reads of a hit's node (names ascending, each once); null: every
  // property. Without a filter the rows' nodes carry only these.
  const std::vector<std::string>* hit_projection = nullptr;
  parser::Span span;
};

// At most k rows in rank order, or none when the call declines. Throws plan::ExecError.
std::optional<std::vector<Row>> filtered_vector_search(const storage::Snapshot& snapshot,
                                                       const FilteredVectorSearch& search);

}  // namespace zelkra::query::exec
