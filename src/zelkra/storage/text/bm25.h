// BM25 scoring and hit order, shared by every full-text search path: Okapi BM25 with k1 = 1.5
// and b = 0.75, computed in one fixed order of floating-point operations so that the same
// statistics always give the same bits, and one total order of hits.
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zelkra/core/ids/node_id.h"

namespace zelkra::storage::text {

// Scoring term to its idf, ascending by the term's bytes.
using OrderedScoreMap = std::map<std::string, double>;

struct ScoredHit {
  core::NodeId id;
  double score = 0.0;

  bool operator==(const ScoredHit&) const = default;
};

// avgdl: total tokens / N; 1.0 for an empty scope.
double bm25_average_length(uint64_t total_tokens, uint64_t documents);

// ln((N - df + 0.5) / (df + 0.5) + 1); positive whenever df <= N.
double bm25_idf(uint64_t documents, uint64_t document_frequency);

// The score of a term with frequency `tf` in a document of `dl` tokens: 0 for tf 0, otherwise
// ((tf * 2.5) * idf) / (((dl / avgdl') * 0.75 + 0.25) * 1.5 + tf), avgdl' = max(avgdl, 1.0).
double bm25_term_score(uint32_t tf, uint64_t dl, double avgdl, double idf);

// IEEE-754 total order of doubles as an unsigned key: a < b exactly when key(a) < key(b).
// Inline: every ranked comparison of the searches calls it.
inline uint64_t total_order_key(double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

// Hit order: score descending in the total order, then NodeId ascending.
bool hit_before(const ScoredHit& a, const ScoredHit& b);

// Sorts `hits` in hit order and keeps the first `k`.
void sort_and_cut_hits(std::vector<ScoredHit>& hits, uint64_t k);

}  // namespace zelkra::storage::text
