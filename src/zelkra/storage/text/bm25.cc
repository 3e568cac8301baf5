/*
 * Turns corpus counts into BM25 scores and ranks the hits. bm25_average_length and bm25_idf depend
 * only on the corpus counts, and their results go into bm25_term_score as avgdl and idf. Both
 * branches of sort_and_cut_hits use hit_before, so cutting the list never changes the order.
 */
#include "zelkra/storage/text/bm25.h"

#include <algorithm>
#include <cmath>

namespace zelkra::storage::text {

double bm25_average_length(uint64_t total_tokens, uint64_t documents) {
  if (documents == 0) return 1.0;
  return static_cast<double>(total_tokens) / static_cast<double>(documents);
}

double bm25_idf(uint64_t documents, uint64_t document_frequency) {
  const auto n = static_cast<double>(documents);
  const auto df = static_cast<double>(document_frequency);
  // The + 1 keeps common terms above zero: 1 document with df 1 gives ln(0.5 / 1.5 + 1), about
  // 0.288.
  return std::log((n - df + 0.5) / (df + 0.5) + 1.0);
}

double bm25_term_score(uint32_t tf, uint64_t dl, double avgdl, double idf) {
  if (tf == 0) return 0.0;
  const double floored = avgdl > 1.0 ? avgdl : 1.0;
  const auto frequency = static_cast<double>(tf);
  const double numerator = (frequency * 2.5) * idf;
  const double denominator = ((static_cast<double>(dl) / floored) * 0.75 + 0.25) * 1.5 + frequency;
  return numerator / denominator;
}

bool hit_before(const ScoredHit& a, const ScoredHit& b) {
  // Integer keys give NaN a fixed place; comparing doubles directly would break the strict
  // ordering std::sort needs.
  const uint64_t ka = total_order_key(a.score);
  const uint64_t kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.id < b.id;
}

void sort_and_cut_hits(std::vector<ScoredHit>& hits, uint64_t k) {
  if (k < hits.size()) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(k), hits.end(),
                      hit_before);
    hits.resize(k);
  } else {
    std::sort(hits.begin(), hits.end(), hit_before);
  }
}

}  // namespace zelkra::storage::text
