// The index-backed full-text search of one snapshot. It answers from the named text index (its
// Search-LSM segments, or its legacy object behind the compatibility barrier) or says that no
// index can answer authoritatively, in which case the caller runs the exact scan.
//
//   1 the text index of that name and label; none: no answer
//   2 the memtable and staged overlay: a live node of the label means no index holds its
//     current text (no answer); deleted nodes and nodes that left the label are excluded
//   3 the Search-LSM text query (text_search.h): its hits, or no answer when it is unavailable
//   4 not a Search-LSM index: the barrier names one legacy object (text v3 segment or version
//     2 body); a barrier-bound base must agree with its table and reference; an excluded node
//     the object holds means no answer; otherwise the object's hits
//
// The filtered search's native route takes steps 1 to 3 with filter terms pushed into the
// segments' filter postings; it has no legacy step, since legacy objects carry no filters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/core/value/value.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/text/bm25.h"
#include "zelkra/storage/text/tokenizer.h"

namespace zelkra::storage {

// Which road a search took, for tests and benchmarks.
enum class FullTextRoad : uint8_t {
  NoIndex,        // no text index of that name and label
  UnflushedNode,  // a live memtable node carries the label
  SearchLsm,      // answered by the Search-LSM text query
  SearchLsmUnavailable,
  NoBarrier,      // not a Search-LSM index and no legacy object may serve it
  LegacyRefused,  // the legacy object is absent, disagrees with its table, holds an
                  // excluded node, or is damaged
  Legacy,         // answered by the legacy object
};

// The hits of the index named `index_name` on `label` in hit order (score descending, NodeId
// ascending), at most k (none: all, bounded by the result byte limit); none when no index can
// answer. Throws StorageError for failures that must not fall back to the exact scan.
std::optional<std::vector<text::ScoredHit>> legacy_full_text_search(const Snapshot& snapshot,
                                                                    std::optional<uint64_t> k,
                                                                    std::string_view index_name,
                                                                    std::string_view label,
                                                                    const text::TextQuery& query);
std::optional<std::vector<text::ScoredHit>> legacy_full_text_search(
    const Snapshot& snapshot, std::optional<uint64_t> k, std::string_view index_name,
    std::string_view label, const text::TextQuery& query, FullTextRoad& road);

// A property with the values a hit's node may hold in it (String or Bool); the terms are ANDed.
using NativeFilterTerms = std::vector<std::pair<std::string, std::vector<core::Value>>>;

// The native route: the best k hits of the Search-LSM index named `index_name` on `label` among
// the documents whose filter postings satisfy every term of `filter`, in hit order, scored with
// the statistics of every document of the index. None when it cannot answer: no such index, a
// live memtable node of the label, not a Search-LSM index, a segment without postings for a
// filtered property, or any other reason the Search-LSM query gives. Throws StorageError as
// legacy_full_text_search does.
std::optional<std::vector<text::ScoredHit>> native_filter_full_text_search(
    const Snapshot& snapshot, uint64_t k, std::string_view index_name, std::string_view label,
    const text::TextQuery& query, const NativeFilterTerms& filter);

}  // namespace zelkra::storage
