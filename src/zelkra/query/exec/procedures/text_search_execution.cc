/*
 * Runs full-text searches through a matching index where possible and through the exact search
 * otherwise. execute_text_search asks the index once. execute_filtered_text_search asks it for
 * ever longer lists of hits, reads the nodes and keeps those the residual predicate accepts, until
 * it has k of them or the index has no more. Where the index declines or its answer cannot be
 * relied on, both turn to execute_bm25_search with the same label, properties, query and k.
 */
#include "zelkra/query/exec/procedures/text_search_execution.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/query/exec/procedures/search_limits.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/text_search/exact_text_search.h"
#include "zelkra/storage/search/read/full_text_search.h"
#include "zelkra/storage/text/tokenizer.h"

namespace zelkra::query::exec::procedures {
namespace {

bool empty_query(const storage::text::TextQuery& tokens) {
  return tokens.terms.empty() && tokens.phrases.empty() && tokens.prefixes.empty();
}

// The first full-text index of the label over exactly these (normalised) properties.
const catalog::TextIndexDescriptor* matching_text_index(
    const storage::Snapshot& snapshot, const std::string& label,
    const std::vector<std::string>& properties) {
  // `properties` must arrive normalised, as only the descriptor's own list is normalised here. An
  // index over title and body then matches a request for both in whatever order, but not a request
  // for body alone.
  for (const catalog::TextIndexDescriptor& d : snapshot.state().manifest().text_indexes) {
    if (d.label == label && normalized_properties(d.properties) == properties) return &d;
  }
  return nullptr;
}

// No value means that the index declined and the caller must search another way; an empty list is
// a real answer with no hits.
std::optional<TextHits> index_hits(const storage::Snapshot& snapshot,
                                   const catalog::TextIndexDescriptor& index,
                                   const std::string& label, const storage::text::TextQuery& tokens,
                                   std::optional<uint64_t> k) {
  try {
    std::optional<TextHits> hits =
        storage::legacy_full_text_search(snapshot, k, index.name, label, tokens);
    core::profile::record(hits ? "FullTextSearch.index_answer" : "FullTextSearch.index_declined",
                          0);
    return hits;
  } catch (const core::StorageError& e) {
    throw search_storage_error(e);
  }
}

// The native route of one pass: none when it cannot answer, whatever the reason.
std::optional<TextHits> native_index_hits(const storage::Snapshot& snapshot,
                                          const catalog::TextIndexDescriptor& index,
                                          const std::string& label,
                                          const storage::text::TextQuery& tokens, uint64_t budget,
                                          const std::vector<NativeFilterTerm>& native_terms) {
  storage::NativeFilterTerms filter;
  filter.reserve(native_terms.size());
  for (const NativeFilterTerm& term : native_terms) filter.emplace_back(term.property, term.values);
  try {
    std::optional<TextHits> hits = storage::native_filter_full_text_search(
        snapshot, budget, index.name, label, tokens, filter);
    core::profile::record(
        hits ? "FullTextSearch.native_filter" : "FullTextSearch.native_filter_declined", 0);
    return hits;
  } catch (const core::StorageError& e) {
    throw search_storage_error(e);
  }
}

// An unsigned decimal with an optional leading "+"; the default for anything else.
uint64_t candidate_cap() {
  const char* raw = core::env_value("ZELKRA_HYBRID_TEXT_FILTER_CANDIDATE_CAP");
  if (raw == nullptr) return kDefaultTextFilterCandidateCap;
  std::string_view text(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Without this check a lone "+" would pass the loop unread and give a cap of 0.
  if (text.empty()) return kDefaultTextFilterCandidateCap;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kDefaultTextFilterCandidateCap;
    // Overflow gives the default instead of a wrapped number. For 18446744073709551616, one above
    // the largest uint64_t, the last step multiplies to 18446744073709551610 and then fails on
    // adding 6.
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return kDefaultTextFilterCandidateCap;
    }
  }
  // A written 0 is kept as 0. It lies below every k that reaches the comparison in
  // execute_filtered_text_search, so filtered searches then all take the exact road.
  return value;
}

// Stops at the largest uint64_t instead of wrapping, so that a huge k cannot end up with a tiny
// budget.
uint64_t saturating_times(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

// The row binds the node as `node`, the name the filter predicate reads. Only a boolean true
// accepts it; null rejects it like false, while an evaluation error ends the whole search.
bool residual_holds(const TextResidual& residual, NodeValue node) {
  const Row row{{"node", RuntimeValue::node(std::move(node))}};
  try {
    const RuntimeValue verdict = evaluate(*residual.predicate, row, *residual.params);
    const bool* accepted = verdict.get_if<bool>();
    return accepted != nullptr && *accepted;
  } catch (const plan::EvalError& e) {
    throw into_query_error(e);
  }
}

}  // namespace

std::vector<std::string> normalized_properties(std::vector<std::string> properties) {
  // Sorting comes first because std::unique removes only neighbouring duplicates: title, body,
  // title becomes body, title.
  std::sort(properties.begin(), properties.end());
  properties.erase(std::unique(properties.begin(), properties.end()), properties.end());
  return properties;
}

TextHits execute_text_search(const storage::Snapshot& snapshot, const std::string& label,
                             std::vector<std::string> text_properties, const std::string& query,
                             std::optional<uint64_t> k) {
  text_properties = normalized_properties(std::move(text_properties));
  const storage::text::TextQuery tokens = storage::text::tokenize_query(query);
  if (empty_query(tokens)) return {};
  if (const catalog::TextIndexDescriptor* index =
          matching_text_index(snapshot, label, text_properties)) {
    if (std::optional<TextHits> hits = index_hits(snapshot, *index, label, tokens, k))
      return std::move(*hits);
  }
  return execute_bm25_search(snapshot, label, text_properties, query, k, std::nullopt);
}

TextHits execute_bm25_search(const storage::Snapshot& snapshot, const std::string& label,
                             const std::vector<std::string>& text_properties,
                             const std::string& query, std::optional<uint64_t> k,
                             std::optional<TextResidual> residual) {
  if ((k && *k == 0) || empty_query(storage::text::tokenize_query(query))) return {};
  text::ExactTextSearch search;
  search.label = label;
  search.text_properties = text_properties;
  search.query = query;
  search.k = k;
  if (residual) {
    search.filter = text::ResidualFilter{residual->predicate, residual->params};
    if (residual->properties) search.filter_properties = *residual->properties;
  }
  try {
    return text::exact_full_text_search(snapshot, search);
  } catch (const plan::ExecError& e) {
    // A storage error arrives wrapped in an ExecError. Unwrapping it lets a storage deadline
    // surface as ExecError::Timeout, as it does on the index road; other errors pass unchanged.
    if (const auto* storage_error = std::get_if<core::StorageError>(&e.error()))
      throw search_storage_error(*storage_error);
    throw;
  }
}

TextHits execute_filtered_text_search(const storage::Snapshot& snapshot, const std::string& label,
                                      std::vector<std::string> text_properties,
                                      const std::string& query, uint64_t k,
                                      const TextResidual& residual,
                                      const std::vector<NativeFilterTerm>& native_terms) {
  if (k == 0) return {};
  text_properties = normalized_properties(std::move(text_properties));
  const storage::text::TextQuery tokens = storage::text::tokenize_query(query);
  if (empty_query(tokens)) return {};
  // Searches from the beginning and takes nothing from `accepted`, so hits already kept are not
  // returned twice.
  const auto exact = [&] {
    return execute_bm25_search(snapshot, label, text_properties, query, k, residual);
  };
  const catalog::TextIndexDescriptor* index = matching_text_index(snapshot, label, text_properties);
  const uint64_t cap = candidate_cap();
  // With a cap below k, even a filter that accepts every candidate could not fill k hits from the
  // index.
  if (index == nullptr || cap < k) return exact();

  // For k = 10 and a cap of 1000 the budgets are 80, 320 and 1000.
  uint64_t budget = std::min(cap, saturating_times(k, 8));
  // How many leading hits were already checked. Each pass fetches the list from its start again,
  // so skipping them relies on a larger budget giving the same hits first, in the same order.
  uint64_t processed = 0;
  TextHits accepted;
  accepted.reserve(std::min<uint64_t>(k, 64));
  // The native route narrows the candidates to the documents whose filter postings match; the
  // residual still checks every hit. It may give up only before any hit was checked: the plain
  // route then starts over with the same budget.
  bool native = !native_terms.empty();
  while (true) {
    std::optional<TextHits> pass;
    if (native) {
      pass = native_index_hits(snapshot, *index, label, tokens, budget, native_terms);
      if (!pass && processed == 0) native = false;
    }
    if (!native) pass = index_hits(snapshot, *index, label, tokens, budget);
    // A list shorter than the part already checked contradicts the earlier pass, so it is handled
    // like an index that declined.
    if (!pass || pass->size() < processed) return exact();
    // Fewer hits than asked for means that the index has no more, so `accepted` is complete even
    // when it holds less than k. A list of exactly `budget` hits leaves that open.
    const bool exhausted = pass->size() < budget;
    for (size_t start = processed; start < pass->size(); start += kSearchHitBatch) {
      check_search_limits();
      const size_t end = std::min(pass->size(), start + kSearchHitBatch);
      std::vector<core::NodeId> ids;
      ids.reserve(end - start);
      for (size_t i = start; i < end; ++i) ids.push_back((*pass)[i].id);
      std::vector<std::optional<storage::NodeRecord>> records;
      try {
        records = snapshot.nodes().batch_lookup(label, ids);
      } catch (const core::StorageError& e) {
        throw search_storage_error(e);
      }
      for (size_t i = start; i < end; ++i) {
        std::optional<storage::NodeRecord>& record = records[i - start];
        // A hit whose node is gone: the index is stale, and only the exact search is sure.
        if (!record) return exact();
        if (!residual_holds(residual, NodeValue::from_node_record(std::move(*record)))) continue;
        // Hits are taken in the order of the pass, so the first k accepted are the best ranked
        // ones and the search can stop there.
        accepted.push_back((*pass)[i]);
        if (accepted.size() >= k) return accepted;
      }
    }
    processed = pass->size();
    if (exhausted) return accepted;
    // At the cap the index may still hold matches that were not fetched, so returning `accepted`
    // could leave hits out.
    if (budget >= cap) return exact();
    budget = std::min(cap, saturating_times(budget, 4));
  }
}

}  // namespace zelkra::query::exec::procedures
