// Searches of a decoded vector graph table: navigation, post-filter, rescoring, final order.
#include <algorithm>
#include <bit>

#include "zelkra/ann/navigation_graph.h"
#include "zelkra/ann/vector_graph_index.h"

namespace zelkra::ann {
namespace {

// The prefix keeps the types apart: the text "b:1" becomes "s:b:1" and cannot match the boolean
// true. The result must equal the stored key byte for byte; other value types have no key and give
// nothing.
std::optional<std::string> filter_value_key(const core::Value& value) {
  if (const bool* b = value.get_if<bool>()) return *b ? "b:1" : "b:0";
  if (const std::string* s = value.get_if<std::string>()) return "s:" + *s;
  return std::nullopt;
}

// ORs a posting into a bitmap of ceil(n / 64) words; ordinals and words beyond it are ignored.
void add_posting(const FilterPosting& posting, std::vector<uint64_t>& bits, uint64_t n) {
  if (posting.kind == FilterPosting::Kind::Dense) {
    const size_t words = std::min(posting.words.size(), bits.size());
    for (size_t w = 0; w < words; ++w) bits[w] |= posting.words[w];
    return;
  }
  for (const uint32_t o : posting.ordinals) {
    // Ordinal 70 sets bit 6 of word 1. The 64-bit one is needed because the shift can reach 63.
    if (o < n) bits[o / 64] |= uint64_t{1} << (o % 64);
  }
}

uint64_t count_bits(const std::vector<uint64_t>& bits) {
  uint64_t count = 0;
  for (const uint64_t w : bits) count += static_cast<uint64_t>(std::popcount(w));
  return count;
}

// Picks the distance that matches the stored rows; the query must already have the row width. The
// beam fills both size arguments, so the candidates are not cut to k before filtering and
// rescoring.
std::vector<ScoredOrdinal> navigate(const VectorGraphIndex& index, std::span<const float> query,
                                    uint64_t beam) {
  const NavigationStorage& storage = index.storage();
  const uint64_t n = index.node_ids().size();
  const std::span<const std::vector<uint32_t>> graph(index.adjacency());
  switch (storage.kind) {
    case NavigationStorage::Kind::F32Cosine:
      return beam_search(graph, n, index.entry(), beam, beam,
                         F32CosineSpace{storage.f32_rows(), query});
    case NavigationStorage::Kind::F32Euclidean:
      return beam_search(graph, n, index.entry(), beam, beam,
                         F32EuclideanSpace{storage.f32_rows(), query});
    case NavigationStorage::Kind::Int8:
      return beam_search(graph, n, index.entry(), beam, beam,
                         Int8CosineSpace{storage.int8_rows(), query});
  }
  return {};
}

}  // namespace

template <class Allowed>
std::vector<VectorHit> VectorGraphIndex::search_where(std::span<const float> query, uint64_t k,
                                                      uint64_t ef, const Allowed& allowed) const {
  const uint64_t n = node_ids_.size();
  const uint64_t k_cut = std::min(k, n);
  if (k_cut == 0 || query.size() != dim_) return {};
  // With n = 4, k = 9 and ef = 1, k_cut is 4 and so is the beam: a small ef never makes the beam
  // narrower than the number of hits wanted.
  const uint64_t beam = std::min(n, std::max(k_cut, ef));

  // "dot-mips" navigates with the query extended by 0.0; rescoring uses the caller's query.
  std::vector<float> extended;
  std::span<const float> navigation_query = query;
  if (mips_) {
    extended.assign(query.begin(), query.end());
    extended.push_back(0.0f);
    // The span points into `extended`, so it is taken after the last push_back, which may move the
    // buffer, and the vector must outlive the navigation.
    navigation_query = extended;
  }
  const std::vector<ScoredOrdinal> candidates = navigate(*this, navigation_query, beam);

  std::vector<VectorHit> hits;
  hits.reserve(candidates.size());
  const bool int8 = storage_.kind == NavigationStorage::Kind::Int8;
  for (const ScoredOrdinal& c : candidates) {
    // Filtering after navigation means that fewer than k hits can come back even when more allowed
    // nodes exist outside the beam.
    if (!allowed(c.ordinal)) continue;
    const float score =
        int8 ? 1.0f - c.distance
             : vector_metric_score(metric_, storage_.f32_rows().row(c.ordinal), query);
    hits.push_back({node_ids_[c.ordinal], score});
  }
  // Candidates were found by navigation distance, which can order them differently from the score,
  // so the cut to k must follow this sort.
  sort_vector_hits_for_metric(hits, metric_);
  if (hits.size() > k_cut) hits.resize(static_cast<size_t>(k_cut));
  return hits;
}

std::vector<VectorHit> VectorGraphIndex::search(std::span<const float> query, uint64_t k,
                                                uint64_t ef) const {
  return search_where(query, k, ef, [](uint32_t) { return true; });
}

std::vector<VectorHit> VectorGraphIndex::filtered_search(
    std::span<const float> query, uint64_t k, uint64_t ef,
    const std::set<core::NodeId>& allowed) const {
  if (allowed.empty()) return {};
  return search_where(query, k, ef,
                      [&](uint32_t ordinal) { return allowed.contains(node_ids_[ordinal]); });
}

// Builds one bitmap per term by OR over its values, then joins the terms by AND: {0, 2} and {1, 2,
// 3} leave ordinal 2, a count of 1.
std::optional<FilteredVectorHits> VectorGraphIndex::filtered_search(
    std::span<const float> query, uint64_t k, uint64_t ef,
    std::span<const NativeFilterTerm> terms) const {
  if (terms.empty() || filters_.empty()) return std::nullopt;
  const uint64_t n = node_ids_.size();
  const size_t words = static_cast<size_t>((n + 63) / 64);
  std::optional<std::vector<uint64_t>> allowed;
  for (const NativeFilterTerm& term : terms) {
    const auto property = filters_.find(term.property);
    // An unknown property is skipped, not treated as matching no node, so the hits are not
    // restricted by that term.
    if (property == filters_.end()) continue;
    // Starting from zero makes a term with no values, or with only unposted keys, allow no node.
    std::vector<uint64_t> either(words, 0);
    bool keyless = false;
    for (const core::Value& value : term.values) {
      const std::optional<std::string> key = filter_value_key(value);
      if (!key) {
        keyless = true;  // a value no posting can name: the whole term is left out
        break;
      }
      const auto posting = property->second.find(*key);
      if (posting != property->second.end()) add_posting(posting->second, either, n);
    }
    if (keyless) continue;
    // The first evaluated term sets the bitmap. Leaving it unset until then separates "no term
    // evaluated" from "no node allowed".
    if (!allowed) {
      allowed = std::move(either);
    } else {
      for (size_t w = 0; w < words; ++w) (*allowed)[w] &= either[w];
    }
    // Further ANDs can only clear bits, so the result is already settled.
    if (count_bits(*allowed) == 0) break;
  }
  if (!allowed) return std::nullopt;
  const uint64_t allowed_count = count_bits(*allowed);
  if (allowed_count == 0) return FilteredVectorHits{{}, 0};
  const std::vector<uint64_t>& bits = *allowed;
  std::vector<VectorHit> hits = search_where(query, k, ef, [&](uint32_t ordinal) {
    return ((bits[ordinal / 64] >> (ordinal % 64)) & 1) != 0;
  });
  return FilteredVectorHits{std::move(hits), allowed_count};
}

}  // namespace zelkra::ann
