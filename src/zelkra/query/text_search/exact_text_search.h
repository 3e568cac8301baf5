// The exact full-text search of a snapshot: every node of a label read and ranked by BM25 over
// exactly those nodes (exact_fallback.h), inside a reservation of the search workspace pool.
// The label is read twice (statistics, then scores) and streamed, one node table at a time
// where the tables allow it (LabelScanReader::visit_projected), reading only the text
// properties and those the filter names.
//
// Settings, read at each search: ZELKRA_BM25_MAX_DOCUMENT_BYTES (default 1,048,576: the most
// UTF-8 bytes one node's text properties may hold) and, for a search without k,
// ZELKRA_SEARCH_MAX_RESULT_BYTES (default 67,108,864, at 320 bytes per hit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/query/text_search/exact_fallback.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/text/bm25.h"

namespace zelkra::query::text {

inline constexpr uint64_t kDefaultMaxDocumentBytes = 1'048'576;
inline constexpr uint64_t kDefaultSearchMaxResultBytes = 67'108'864;
inline constexpr uint64_t kResultBytesPerHit = 320;

struct ExactTextSearch {
  std::optional<std::string> label;  // none: every node
  std::vector<std::string> text_properties;
  std::string query;
  std::optional<uint64_t> k;
  std::optional<ResidualFilter> filter;
  // The properties the filter reads; none: any, so every property is read.
  std::optional<std::vector<std::string>> filter_properties;
};

// The hits in hit order (score descending, NodeId ascending), at most k. ExecError: Storage
// (the workspace, document and result limits, the scan's errors), Cancelled, Timeout, and the
// filter's evaluation errors.
std::vector<storage::text::ScoredHit> exact_full_text_search(const storage::Snapshot& snapshot,
                                                             const ExactTextSearch& search);

}  // namespace zelkra::query::text
