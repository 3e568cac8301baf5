// The full-text leg of the search procedures: a label, its text properties and a query text to
// BM25 hits (NodeId, score), best first.
//
//   execute_text_search           the full-text index whose label and properties equal the
//                                 request answers; without one, or when it cannot answer, the
//                                 exact search
//   execute_bm25_search           the exact search (query/text_search), every node of the label
//                                 read twice inside a workspace reservation, with an optional
//                                 residual filter
//   execute_filtered_text_search  the best k hits that pass a filter: growing candidate budgets
//                                 asked from the index and checked in batches of 256, the exact
//                                 search whenever the index cannot give a trustworthy answer
//
// Text properties are sorted by bytes and de-duplicated before use. A query without term,
// phrase or prefix, and a k of 0, give no hits without touching storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/parser/expr.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/text/bm25.h"

namespace zelkra::query::exec::procedures {

using TextHits = std::vector<storage::text::ScoredHit>;

// A residual predicate over the binding `node` with the query parameters, and the properties
// it reads (the filter map's keys; none: any property).
struct TextResidual {
  const parser::Expr* predicate = nullptr;
  const Params* params = nullptr;
  const std::vector<std::string>* properties = nullptr;
};

// ZELKRA_HYBRID_TEXT_FILTER_CANDIDATE_CAP, read at each call: the most candidates the filtered
// search asks from the index before it runs the exact search.
inline constexpr uint64_t kDefaultTextFilterCandidateCap = 65536;
// Hits checked against the filter, and nodes read, per batch.
inline constexpr size_t kSearchHitBatch = 256;

TextHits execute_text_search(const storage::Snapshot& snapshot, const std::string& label,
                             std::vector<std::string> text_properties, const std::string& query,
                             std::optional<uint64_t> k);

// `text_properties` sorted and de-duplicated by the caller.
TextHits execute_bm25_search(const storage::Snapshot& snapshot, const std::string& label,
                             const std::vector<std::string>& text_properties,
                             const std::string& query, std::optional<uint64_t> k,
                             std::optional<TextResidual> residual);

TextHits execute_filtered_text_search(const storage::Snapshot& snapshot, const std::string& label,
                                      std::vector<std::string> text_properties,
                                      const std::string& query, uint64_t k,
                                      const TextResidual& residual,
                                      const std::vector<NativeFilterTerm>& native_terms);

// Sorted by bytes, without repeats.
std::vector<std::string> normalized_properties(std::vector<std::string> properties);

}  // namespace zelkra::query::exec::procedures
