// Document records of an opened text v4 segment by ordinal, and the IDF cache of a query built
// from the corpus-wide statistics.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/storage/search/text/segment/search/search_types.h"
#include "zelkra/storage/text/bm25.h"

namespace zelkra::storage::text_v4 {

// The records of `ordinals`, in their order, read in batched requests of at most 512.
std::vector<DocumentRecord> read_document_records(const TextV4Segment& segment,
                                                  std::span<const uint64_t> ordinals);

// The average document length and the idf of every term (sorted, unique) under `stats`:
// Invariant "global BM25 statistics omit query term {}" or "global BM25 df for {} exceeds
// document count".
std::pair<double, text::OrderedScoreMap> build_idf_cache(const GlobalBm25Stats& stats,
                                                         std::span<const std::string> terms);

}  // namespace zelkra::storage::text_v4
