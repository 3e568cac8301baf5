#include "zelkra/query/text_search/exact_text_search.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/env_settings.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/read/labels/label_document_scan.h"
#include "zelkra/storage/search/read/search_workspace.h"

namespace zelkra::query::text {
namespace {

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

uint64_t saturating_sum(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// The properties the search reads: the text properties and the filter's, sorted, without
// repeats; none (every property) for a filter that does not say what it reads.
std::optional<std::vector<std::string>> projection_of(const ExactTextSearch& search) {
  if (search.filter && !search.filter_properties) return std::nullopt;
  std::vector<std::string> names = search.text_properties;
  if (search.filter) {
    names.insert(names.end(), search.filter_properties->begin(), search.filter_properties->end());
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

std::vector<storage::text::ScoredHit> exact_full_text_search(const storage::Snapshot& snapshot,
                                                             const ExactTextSearch& search) {
  const uint64_t max_document_bytes =
      core::env_usize_or("ZELKRA_BM25_MAX_DOCUMENT_BYTES", kDefaultMaxDocumentBytes);
  const uint64_t result_limit =
      core::env_usize_or("ZELKRA_SEARCH_MAX_RESULT_BYTES", kDefaultSearchMaxResultBytes);
  // Without k the buffer keeps one hit more than the limit allows, so an overflow shows.
  const uint64_t cut = search.k ? *search.k : result_limit / kResultBytesPerHit + 1;
  storage::WorkspaceReservation reservation;
  try {
    reservation = storage::search_read::reserve_search_workspace(
        kExactFallbackContext,
        saturating_sum(saturating_mul(search.k.value_or(cut - 1), kResultBytesPerHit),
                       saturating_mul(max_document_bytes, 160)));
  } catch (const core::StorageError& e) {
    throw plan::ExecError(e);
  }

  ExactFallbackStats stats = ExactFallbackStats::start(storage::text::tokenize_query(search.query),
                                                       search.text_properties, max_document_bytes);
  const std::optional<std::vector<std::string>> projection = projection_of(search);
  const auto each_node = [&](const std::function<void(const storage::NodeRecord&)>& visit) {
    try {
      if (search.label && projection) {
        storage::visit_label_nodes_projected(snapshot.state(), *search.label, *projection, visit);
        return;
      }
      for (const storage::NodeRecord& node : snapshot.labels().scan(search.label, projection))
        visit(node);
    } catch (const core::StorageError& e) {
      throw plan::ExecError(e);
    }
  };
  each_node([&](const storage::NodeRecord& node) { exact_fallback_collect(stats, node); });

  ExactFallbackScoring scoring;
  scoring.filter = search.filter;
  scoring.text_properties = search.text_properties;
  scoring.max_document_bytes = max_document_bytes;
  scoring.phrases = PhraseTables::build(stats.query.phrases);
  scoring.idf = stats.idf_map();
  scoring.avgdl = stats.average_length();
  scoring.cut = cut;
  scoring.high_water = std::max<uint64_t>(saturating_mul(cut, 2), 1);
  scoring.hits.reserve(std::min<uint64_t>(cut, 64));
  each_node([&](const storage::NodeRecord& node) { exact_fallback_filtered(scoring, node); });
  storage::text::sort_and_cut_hits(scoring.hits, cut);
  // Without k the buffer was cut to the cap plus one: a hit beyond the cap means the result
  // would not fit, and the estimate counts the hits kept (the cap plus one).
  if (!search.k && scoring.hits.size() > cut - 1) {
    throw plan::ExecError(core::StorageError::search_result_limit_exceeded(
        "full-text", saturating_mul(scoring.hits.size(), kResultBytesPerHit), result_limit));
  }
  return std::move(scoring.hits);
}

}  // namespace zelkra::query::text
