/*
 * Ranks nodes for a text query with BM25 by tokenizing their string properties directly, in two
 * passes. The first gives each node to exact_fallback_collect, which gathers document counts,
 * lengths, term frequencies and prefix expansions in ExactFallbackStats. Average length and idf
 * weights are only meaningful once that pass is complete, since each further document changes
 * them. The second pass gives each node to exact_fallback_filtered, which applies the optional
 * filter, requires the phrases and adds hits. Both passes check the query's limits as they go and
 * raise an error for a document over the byte limit.
 */
#include "zelkra/query/text_search/exact_fallback.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::text {
namespace {

using storage::text::TokenSink;

// Sticks at the maximum instead of wrapping, so a huge total cannot turn into a small one and slip
// under a limit.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// Adds one to `counter`; every 4,096th call resets it and checks the query's limits.
void count_and_check(uint64_t& counter) {
  // With an interval of 4,096, a counter at 4,095 rises to 4,096, passes the test and starts again
  // at 0.
  if (++counter > kFallbackCheckInterval - 1) {
    counter = 0;
    exec::check_query_limits();
  }
}

// The strings of the listed properties, in list order.
std::vector<std::string_view> record_strings(const core::PropertyMap& properties,
                                             const std::vector<std::string>& names) {
  // The views point into the record's own strings, so the record must outlive them. Missing
  // properties and values that are not strings are skipped.
  std::vector<std::string_view> strings;
  for (const std::string& name : names) {
    const auto it = properties.find(name);
    if (it == properties.end()) continue;
    if (const auto* text = it->second.get_if<std::string>()) strings.emplace_back(*text);
  }
  return strings;
}

// The same selection as record_strings, for a node already converted to runtime values; the views
// depend on that map in the same way.
std::vector<std::string_view> value_strings(const exec::RuntimeValue::Map& properties,
                                            const std::vector<std::string>& names) {
  std::vector<std::string_view> strings;
  for (const std::string& name : names) {
    const auto it = properties.find(name);
    if (it == properties.end()) continue;
    if (const auto* text = it->second.get_if<std::string>()) strings.emplace_back(*text);
  }
  return strings;
}

// Runs before tokenizing, so an oversized document costs no token work. The limit applies to the
// sum over the selected strings, and a document of exactly `limit` bytes passes.
void check_document_bytes(const std::vector<std::string_view>& strings, uint64_t limit) {
  uint64_t bytes = 0;
  for (const std::string_view s : strings) bytes = saturating_add(bytes, s.size());
  if (bytes > limit) {
    throw plan::ExecError(
        core::StorageError::search_document_limit_exceeded(kExactFallbackContext, bytes, limit));
  }
}

// Counts the tokens of a document, checking the limits every 4,096 tokens and feeding the
// phrase matcher when there is one.
class DocumentTokenSink final : public TokenSink {
 public:
  // Keeps references to the counts and the counter, which must outlive the sink. A null matcher
  // means that phrases are not wanted.
  DocumentTokenSink(TokenCounts& counts, uint64_t& token_counter, PhraseMatcher* matcher)
      : counts_(counts), token_counter_(token_counter), matcher_(matcher) {}

  void token(std::string_view token) override {
    count_and_check(token_counter_);
    if (matcher_ != nullptr) matcher_->push_token(token);
    // Looks up by view first, so a std::string is built only for a token not yet in the map.
    auto it = counts_.find(token);
    if (it == counts_.end()) it = counts_.emplace(std::string(token), 0).first;
    if (it->second != std::numeric_limits<uint32_t>::max()) ++it->second;
  }

 private:
  TokenCounts& counts_;
  uint64_t& token_counter_;
  PhraseMatcher* matcher_;
};

uint64_t tokenize_document(const std::vector<std::string_view>& strings, TokenCounts& counts,
                           uint64_t& token_counter, PhraseMatcher* matcher) {
  // One sink and one matcher serve all the strings, so the listed properties form a single token
  // sequence and a phrase may run from the end of one into the start of the next.
  DocumentTokenSink sink(counts, token_counter, matcher);
  std::string scratch;
  uint64_t length = 0;
  for (const std::string_view s : strings) {
    length = saturating_add(length, storage::text::visit_tokens(s, scratch, sink));
  }
  return length;
}

// Counts only the listed terms (ascending by bytes) of a document, feeding the phrase matcher
// when there is one: the road of a pass that needs no other token of the document (no prefix
// to expand in the statistics pass, no residual filter in the scoring pass). It gives the same
// frequencies as the full token counts, without a hash map per document.
class ListedTermSink final : public TokenSink {
 public:
  // `terms` must be sorted by bytes, as token() searches it by halves, and `tf` must already have
  // one slot per term.
  ListedTermSink(const std::vector<std::string>& terms, std::vector<uint32_t>& tf,
                 uint64_t& token_counter, PhraseMatcher* matcher)
      : terms_(terms), tf_(tf), token_counter_(token_counter), matcher_(matcher) {}

  void token(std::string_view token) override {
    count_and_check(token_counter_);
    if (matcher_ != nullptr) matcher_->push_token(token);
    const auto it =
        std::lower_bound(terms_.begin(), terms_.end(), token,
                         [](const std::string& a, std::string_view b) { return a < b; });
    // lower_bound gives the first term not less than the token, which need not be equal: with
    // terms "cat" and "dog", the token "cow" lands on "dog" and is dropped here.
    if (it == terms_.end() || *it != token) return;
    uint32_t& count = tf_[static_cast<size_t>(it - terms_.begin())];
    if (count != std::numeric_limits<uint32_t>::max()) ++count;
  }

 private:
  const std::vector<std::string>& terms_;
  std::vector<uint32_t>& tf_;
  uint64_t& token_counter_;
  PhraseMatcher* matcher_;
};

// The document length, with `tf` holding the frequency of each listed term.
uint64_t count_listed_terms(const std::vector<std::string_view>& strings,
                            const std::vector<std::string>& terms, std::vector<uint32_t>& tf,
                            uint64_t& token_counter, PhraseMatcher* matcher) {
  // Sizes the slots before the sink indexes them and clears counts left from an earlier document.
  tf.assign(terms.size(), 0);
  ListedTermSink sink(terms, tf, token_counter, matcher);
  std::string scratch;
  uint64_t length = 0;
  for (const std::string_view s : strings) {
    // The length comes from visit_tokens, not from the sink's matches, so unlisted tokens are part
    // of it, as BM25's length norm needs.
    length = saturating_add(length, storage::text::visit_tokens(s, scratch, sink));
  }
  return length;
}

// Full counts and phrase results in one walk, for the road where the node went through a filter
// first.
DocumentTerms scored_terms(const std::vector<std::string_view>& strings, uint64_t limit,
                           const PhraseTables& phrases, uint64_t& token_counter) {
  check_document_bytes(strings, limit);
  DocumentTerms terms;
  PhraseMatcher matcher(phrases);
  terms.length = tokenize_document(strings, terms.counts, token_counter, &matcher);
  terms.phrases_found = matcher.all_found();
  return terms;
}

// Keeps the 64 byte-wise smallest matching tokens with their document frequencies.
void add_expansion(std::map<std::string, uint64_t>& expansions, const std::string& token) {
  // Frequencies of the kept tokens are complete. Once the map is full its largest key can only
  // fall, so a token that was dropped or refused is not let in later with a partial count. With
  // room for two and {car, cat} held, "cab" pushes out "cat"; a later "cat" is above "car" and is
  // refused.
  const auto it = expansions.find(token);
  if (it != expansions.end()) {
    it->second = saturating_add(it->second, 1);
  } else if (expansions.size() < kMaxPrefixExpansions) {
    expansions.emplace(token, 1);
  } else if (token < std::prev(expansions.end())->first) {
    expansions.erase(std::prev(expansions.end()));
    expansions.emplace(token, 1);
  }
}

// Appends a hit with a positive score, then sorts and cuts the buffer at its high-water mark.
void add_hit(ExactFallbackScoring& scoring, const core::NodeId& id, double score) {
  // Written as a negated test so that a NaN score is dropped too.
  if (!(score > 0.0)) return;
  scoring.hits.push_back({id, score});
  // Counts each hit, including those cut from the buffer later, so it can exceed hits.size().
  ++scoring.matched;
  // Cutting only at the high-water mark spreads the cost of sorting over many hits. Hits added
  // after the last cut are still unsorted, so the buffer is not in final order when the pass ends.
  if (scoring.hits.size() >= scoring.high_water) {
    storage::text::sort_and_cut_hits(scoring.hits, scoring.cut);
  }
}

}  // namespace

// Builds the Knuth-Morris-Pratt table of each phrase: failure[j] is the length of the longest
// proper prefix that is also a suffix of the first j + 1 tokens. For "a b a c" it is 0, 0, 1, 0.
// An empty phrase gets an empty table.
PhraseTables PhraseTables::build(std::vector<std::vector<std::string>> phrases) {
  PhraseTables tables;
  for (const std::vector<std::string>& phrase : phrases) {
    std::vector<size_t> failure(phrase.size(), 0);
    size_t k = 0;
    for (size_t j = 1; j < phrase.size(); ++j) {
      while (k > 0 && phrase[j] != phrase[k]) k = failure[k - 1];
      if (phrase[j] == phrase[k]) ++k;
      failure[j] = k;
    }
    tables.failures.push_back(std::move(failure));
  }
  // Moved only after the loop has read the phrases; phrases[i] and failures[i] belong together.
  tables.phrases = std::move(phrases);
  return tables;
}

PhraseMatcher::PhraseMatcher(const PhraseTables& tables)
    : tables_(tables), positions_(tables.phrases.size(), 0), found_(tables.phrases.size()) {
  // An empty phrase counts as found from the start. This also keeps push_token away from it, where
  // phrase[j] would be out of range.
  for (size_t i = 0; i < tables.phrases.size(); ++i) found_[i] = tables.phrases[i].empty();
}

// positions_[i] is how many leading tokens of phrase i match the tokens just seen. On a mismatch
// the failure table shortens that match, so no earlier token is read again. For "a b a c" over "a
// b a b a c", the second b drops j from 3 to 1 and then raises it to 2; the last c completes the
// phrase.
void PhraseMatcher::push_token(std::string_view token) {
  for (size_t i = 0; i < positions_.size(); ++i) {
    if (found_[i]) continue;
    const std::vector<std::string>& phrase = tables_.phrases[i];
    const std::vector<size_t>& failure = tables_.failures[i];
    size_t j = positions_[i];
    while (j > 0 && token != phrase[j]) j = failure[j - 1];
    if (token == phrase[j]) ++j;
    if (j == phrase.size()) {
      found_[i] = true;
      // Keeps the stored position below the phrase length, the range in which phrase[j] is valid.
      j = failure[phrase.size() - 1];
    }
    positions_[i] = j;
  }
}

// True when there are no phrases, so a query without them is not held back.
bool PhraseMatcher::all_found() const {
  return std::all_of(found_.begin(), found_.end(), [](bool f) { return f; });
}

// Words of phrases are scored like plain terms, so they join the list: terms "b", "a" with the
// phrase "b c" give "a", "b", "c". A word in both places is kept once and so scores once.
ExactFallbackStats ExactFallbackStats::start(storage::text::TextQuery query,
                                             std::vector<std::string> text_properties,
                                             uint64_t max_document_bytes) {
  ExactFallbackStats stats;
  stats.text_properties = std::move(text_properties);
  stats.max_document_bytes = max_document_bytes;
  std::vector<std::string> terms = query.terms;
  for (const auto& phrase : query.phrases) terms.insert(terms.end(), phrase.begin(), phrase.end());
  // The order serves both std::unique and the binary search in ListedTermSink.
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  stats.scoring_terms = std::move(terms);
  // document_frequencies[i] belongs to scoring_terms[i], so neither may be reordered alone.
  stats.document_frequencies.assign(stats.scoring_terms.size(), 0);
  stats.expansions.resize(query.prefixes.size());
  // Moved last, since the steps above still read the query.
  stats.query = std::move(query);
  return stats;
}

double ExactFallbackStats::average_length() const {
  return storage::text::bm25_average_length(total_length, documents);
}

storage::text::OrderedScoreMap ExactFallbackStats::idf_map() const {
  storage::text::OrderedScoreMap idf;
  for (size_t i = 0; i < scoring_terms.size(); ++i) {
    idf.emplace(scoring_terms[i], storage::text::bm25_idf(documents, document_frequencies[i]));
  }
  for (const auto& expansions : this->expansions) {
    for (const auto& [term, df] : expansions) {
      // try_emplace keeps a weight already present. With the term "cat" and the prefix "ca", "cat"
      // has one entry and adds to the score once.
      idf.try_emplace(term, storage::text::bm25_idf(documents, df));
    }
  }
  return idf;
}

// Call once per node; a repeated node would count as another document.
void exact_fallback_collect(ExactFallbackStats& stats, const storage::NodeRecord& node) {
  // Comes before the early returns, so a long run of nodes without text still reaches the limit
  // check.
  count_and_check(stats.document_counter);
  if (stats.text_properties.empty() || node.properties.empty()) return;
  const std::vector<std::string_view> strings =
      record_strings(node.properties, stats.text_properties);
  // A node without any listed string is not a document. One whose strings yield no tokens is: it
  // raises the document count and adds a length of 0.
  if (strings.empty()) return;
  check_document_bytes(strings, stats.max_document_bytes);
  // Starts at zero for each document, so the token check fires only inside long ones; short ones
  // rely on the document counter.
  uint64_t token_counter = 0;
  const size_t prefixes = std::min(stats.query.prefixes.size(), stats.expansions.size());
  if (prefixes == 0) {
    std::vector<uint32_t> tf;
    const uint64_t length =
        count_listed_terms(strings, stats.scoring_terms, tf, token_counter, nullptr);
    stats.documents = saturating_add(stats.documents, 1);
    stats.total_length = saturating_add(stats.total_length, length);
    for (size_t i = 0; i < tf.size(); ++i) {
      // Adds one per document however often the term occurs in it: a tf of 3 still adds 1.
      if (tf[i] > 0) {
        stats.document_frequencies[i] = saturating_add(stats.document_frequencies[i], 1);
      }
    }
    return;
  }
  // Any token may extend a prefix, so this road needs the full counts.
  TokenCounts counts;
  const uint64_t length = tokenize_document(strings, counts, token_counter, nullptr);
  stats.documents = saturating_add(stats.documents, 1);
  stats.total_length = saturating_add(stats.total_length, length);
  if (length == 0) return;
  for (size_t i = 0; i < stats.scoring_terms.size(); ++i) {
    if (counts.contains(stats.scoring_terms[i])) {
      stats.document_frequencies[i] = saturating_add(stats.document_frequencies[i], 1);
    }
  }
  // The map holds each token once, so add_expansion sees it at most once per document and prefix
  // and its count is a document frequency. One token may serve several prefixes: "cats" goes to
  // both "ca" and "cat".
  for (const auto& entry : counts) {
    for (size_t j = 0; j < prefixes; ++j) {
      if (entry.first.starts_with(stats.query.prefixes[j])) {
        add_expansion(stats.expansions[j], entry.first);
      }
    }
  }
}

// An empty result means that the node has no listed text. A document that lacks a phrase still
// returns its terms, with phrases_found false.
std::optional<DocumentTerms> exact_fallback_node_value_terms(
    const exec::RuntimeValue::Map& properties, const std::vector<std::string>& text_properties,
    uint64_t max_document_bytes, const PhraseTables& phrases, uint64_t& token_counter) {
  if (text_properties.empty() || properties.empty()) return std::nullopt;
  const std::vector<std::string_view> strings = value_strings(properties, text_properties);
  if (strings.empty()) return std::nullopt;
  return scored_terms(strings, max_document_bytes, phrases, token_counter);
}

// Without a filter it counts just the idf terms straight from the record. With one it converts the
// node, evaluates the predicate, and tokenizes only accepted nodes.
void exact_fallback_filtered(ExactFallbackScoring& scoring, const storage::NodeRecord& node) {
  count_and_check(scoring.document_counter);
  uint64_t token_counter = 0;
  std::optional<DocumentTerms> terms;
  if (!scoring.filter) {
    if (scoring.text_properties.empty() || node.properties.empty()) return;
    const std::vector<std::string_view> strings =
        record_strings(node.properties, scoring.text_properties);
    if (strings.empty()) return;
    check_document_bytes(strings, scoring.max_document_bytes);
    // Filled from the idf map at the first node and reused after that. Only the sizes are
    // compared, so the map must stay unchanged during a pass; it must also iterate in ascending
    // order for ListedTermSink.
    if (scoring.idf_terms.size() != scoring.idf.size()) {
      scoring.idf_terms.clear();
      for (const auto& entry : scoring.idf) scoring.idf_terms.push_back(entry.first);
    }
    PhraseMatcher matcher(scoring.phrases);
    std::vector<uint32_t> tf;
    const uint64_t length =
        count_listed_terms(strings, scoring.idf_terms, tf, token_counter, &matcher);
    if (!matcher.all_found()) return;
    double score = 0.0;
    size_t i = 0;
    for (const auto& entry : scoring.idf) {
      // tf follows idf_terms, which was copied in the map's order, so i stays in step with the
      // entry.
      score += storage::text::bm25_term_score(tf[i++], length, scoring.avgdl, entry.second);
    }
    add_hit(scoring, node.id, score);
    return;
  } else {
    exec::Row row;
    // The predicate sees the node under the name "node"; a filter must refer to it by that name.
    row.emplace("node", exec::RuntimeValue::node(exec::NodeValue::from_node_record(node)));
    exec::RuntimeValue verdict;
    try {
      verdict = exec::evaluate(*scoring.filter->predicate, row, *scoring.filter->params);
    } catch (const plan::EvalError& e) {
      // Timeout and cancellation keep their own error forms; other evaluation errors are wrapped
      // as they are.
      if (e.kind() == plan::EvalErrorKind::Timeout) throw plan::ExecError::timeout();
      if (e.kind() == plan::EvalErrorKind::Cancelled) throw plan::ExecError::cancelled();
      throw plan::ExecError(e);
    }
    const bool* accepted = verdict.get_if<bool>();
    // Only a true verdict accepts the node; null and values that are not booleans reject it like
    // false.
    if (accepted == nullptr || !*accepted) return;
    // Reads the converted node back from the row instead of converting it again; `row` has to live
    // until the terms are counted.
    const exec::NodeValue* value = row.at("node").as_node();
    terms =
        exact_fallback_node_value_terms(value->properties, scoring.text_properties,
                                        scoring.max_document_bytes, scoring.phrases, token_counter);
    if (!terms) return;
  }
  if (!terms->phrases_found) return;
  double score = 0.0;
  for (const auto& [term, idf] : scoring.idf) {
    // A term missing from the document counts as tf 0. Terms are added in the same map order as on
    // the road without a filter, so rounding does not differ between the two.
    const auto it = terms->counts.find(term);
    const uint32_t tf = it == terms->counts.end() ? 0 : it->second;
    score += storage::text::bm25_term_score(tf, terms->length, scoring.avgdl, idf);
  }
  add_hit(scoring, node.id, score);
}

}  // namespace zelkra::query::text
