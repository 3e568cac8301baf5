// The exact full-text fallback: when no full-text index can answer a BM25 search, the candidate
// nodes themselves are read in two passes. The statistics pass counts N, the total length, the
// document frequency of every scoring term and the expansions of every prefix over every
// candidate document; the scoring pass ranks the documents that pass the optional residual
// filter and contain every phrase.
//
// A document is one node: the string values of the listed text properties, in list order, cut
// by the full-text tokenizer as one token stream (a phrase may run from one property into the
// next). A node none of whose listed properties holds a string is no document: neither counted
// nor scored. The query limits are polled every 4,096 documents and every 4,096 tokens of a
// document, so a cancelled query stops within a long document.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/expr.h"
#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/text/bm25.h"
#include "zelkra/storage/text/tokenizer.h"

namespace zelkra::query::text {

inline constexpr const char* kExactFallbackContext = "exact full-text fallback";
// The limit checks run when a counter passes this many documents or tokens.
inline constexpr uint64_t kFallbackCheckInterval = 4096;
// At most this many expansion terms per prefix: the byte-wise smallest matching tokens.
inline constexpr size_t kMaxPrefixExpansions = 64;

// The query's phrases with one KMP failure table per phrase: failure[j] is the length of the
// longest proper prefix of tokens 0..=j that is also a suffix of them.
struct PhraseTables {
  std::vector<std::vector<std::string>> phrases;
  std::vector<std::vector<size_t>> failures;

  static PhraseTables build(std::vector<std::vector<std::string>> phrases);
};

// Per document: where each phrase's match stands and whether it was found.
class PhraseMatcher {
 public:
  explicit PhraseMatcher(const PhraseTables& tables);
  void push_token(std::string_view token);
  bool all_found() const;

 private:
  const PhraseTables& tables_;
  std::vector<size_t> positions_;
  std::vector<bool> found_;
};

// Looks strings up by view, so that counting a token already seen allocates nothing.
struct TokenHash {
  using is_transparent = void;
  size_t operator()(std::string_view token) const { return std::hash<std::string_view>{}(token); }
};

// Token to its count in one document (saturating at 2^32 - 1).
using TokenCounts = std::unordered_map<std::string, uint32_t, TokenHash, std::equal_to<>>;

struct ExactFallbackStats {
  uint64_t document_counter = 0;
  std::vector<std::string> text_properties;
  uint64_t max_document_bytes = 0;
  uint64_t documents = 0;     // N
  uint64_t total_length = 0;  // sum of dl
  // The distinct free terms and phrase tokens, ascending, with their document frequencies.
  std::vector<std::string> scoring_terms;
  std::vector<uint64_t> document_frequencies;
  storage::text::TextQuery query;
  // One map per prefix: expansion term to its document frequency.
  std::vector<std::map<std::string, uint64_t>> expansions;

  // Empty statistics for `query` over `text_properties`.
  static ExactFallbackStats start(storage::text::TextQuery query,
                                  std::vector<std::string> text_properties,
                                  uint64_t max_document_bytes);
  // avgdl and the IDF map of every scoring and expansion term (a term already present keeps
  // its entry).
  double average_length() const;
  storage::text::OrderedScoreMap idf_map() const;
};

// A residual filter: the expression, evaluated with `node` bound, and the query's parameters.
struct ResidualFilter {
  const parser::Expr* predicate = nullptr;
  const exec::Params* params = nullptr;
};

struct ExactFallbackScoring {
  uint64_t document_counter = 0;
  std::optional<ResidualFilter> filter;
  std::vector<std::string> text_properties;
  uint64_t max_document_bytes = 0;
  PhraseTables phrases;
  storage::text::OrderedScoreMap idf;
  double avgdl = 1.0;
  std::vector<storage::text::ScoredHit> hits;
  // The buffer is sorted and cut to `cut` whenever it holds `high_water` hits.
  uint64_t high_water = 2;
  uint64_t cut = 1;
  // Every hit appended, whatever the cuts dropped since.
  uint64_t matched = 0;
  // The terms of `idf` in its order, taken from it at the first document.
  std::vector<std::string> idf_terms;
};

// The statistics pass over one node. ExecError: Storage (the document limit), Cancelled,
// Timeout. A failure leaves N, the total length, the frequencies and the expansions unchanged.
void exact_fallback_collect(ExactFallbackStats& stats, const storage::NodeRecord& node);

// The scoring pass over one node: may append one hit. ExecError as the statistics pass, and
// the residual filter's evaluation error.
void exact_fallback_filtered(ExactFallbackScoring& scoring, const storage::NodeRecord& node);

// What the scoring pass tokenizes of one document.
struct DocumentTerms {
  TokenCounts counts;
  uint64_t length = 0;  // dl
  bool phrases_found = true;
};

// The scoring pass's tokenization of a node value's properties; none when no listed property
// holds a string.
std::optional<DocumentTerms> exact_fallback_node_value_terms(
    const exec::RuntimeValue::Map& properties, const std::vector<std::string>& text_properties,
    uint64_t max_document_bytes, const PhraseTables& phrases, uint64_t& token_counter);

}  // namespace zelkra::query::text
