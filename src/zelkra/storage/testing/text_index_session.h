// Test fixture: a writer session over an in-memory store with one text index declared before
// any node is written, so that every flush's search flush adds a text v4 delta of the index.
// Nodes carry one text property; the fixture keeps what each node's current text is, so a test
// can rank the live documents itself.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/text/bm25.h"
#include "zelkra/storage/text/tokenizer.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage::testing {

struct TextIndexSession {
  std::string index = "docs";
  std::string label = "Doc";
  std::string property = "body";
  std::shared_ptr<InMemoryObjectStore> store = std::make_shared<InMemoryObjectStore>();
  std::unique_ptr<WriterSession> session = WriterSession::open(MakeHandle(store, "fts"));
  // The live documents of the label: NodeId to its text.
  std::map<core::NodeId, std::string> live;

  // `declare`: the index is declared at once (the search flush then keeps a Search-LSM state).
  explicit TextIndexSession(bool declare = true) {
    if (declare) declare_index();
  }

  void declare_index() {
    session->publish_manifest_change([&](catalog::Manifest& next) {
      next.text_indexes.push_back({index, label, {property}});
    });
  }

  static core::NodeId id(uint64_t n) { return sst::nodes::testing::id_of(n); }

  // Upserts node n with `text` under the label, or under `other_label` (it leaves the index).
  void put(uint64_t n, const std::string& text, std::optional<std::string> other_label = {}) {
    core::NodeWriteRecord record;
    record.properties[property] = core::Value::str(text);
    session->upsert_node(other_label ? *other_label : label, id(n), record);
    if (other_label) {
      live.erase(id(n));
    } else {
      live[id(n)] = text;
    }
  }
  void remove(uint64_t n) {
    session->tombstone_node(id(n));
    live.erase(id(n));
  }
  void commit() { session->commit_batch(); }
  void flush() {
    commit();
    session->flush(session->manifest().manifest.schema);
  }
  std::unique_ptr<Snapshot> snapshot() const { return session->snapshot(); }
  const catalog::Manifest& manifest() const { return session->manifest().manifest; }
};

// BM25 over `documents` read in full, as every full-text search ranks them: the scoring terms
// are the query's terms, its phrase tokens and, per prefix, the 64 smallest terms of the
// documents that begin with it; a document is a hit when it holds a scoring term and every
// phrase (consecutive tokens) and its score is above 0. At most k hits, in hit order.
inline std::vector<text::ScoredHit> rank_documents(
    const std::map<core::NodeId, std::string>& documents, const text::TextQuery& query,
    std::optional<uint64_t> k) {
  std::map<core::NodeId, std::vector<std::string>> tokens;
  std::map<std::string, uint64_t> df;
  uint64_t total = 0;
  for (const auto& [id, body] : documents) {
    std::vector<std::string> t = text::tokenize(body);
    total += t.size();
    for (const std::string& term : std::set<std::string>(t.begin(), t.end())) ++df[term];
    tokens.emplace(id, std::move(t));
  }
  std::set<std::string> scoring(query.terms.begin(), query.terms.end());
  for (const auto& phrase : query.phrases) scoring.insert(phrase.begin(), phrase.end());
  for (const std::string& prefix : query.prefixes) {
    size_t taken = 0;
    for (auto it = df.lower_bound(prefix);
         it != df.end() && taken < 64 && it->first.starts_with(prefix); ++it, ++taken) {
      scoring.insert(it->first);
    }
  }
  const double avgdl = text::bm25_average_length(total, documents.size());
  std::vector<text::ScoredHit> hits;
  for (const auto& [id, t] : tokens) {
    bool phrases = true;
    for (const auto& phrase : query.phrases) {
      bool found = false;
      for (size_t start = 0; start + phrase.size() <= t.size() && !found; ++start) {
        found = std::equal(phrase.begin(), phrase.end(), t.begin() + start);
      }
      phrases = phrases && found;
    }
    if (!phrases) continue;
    std::map<std::string, uint32_t> tf;
    for (const std::string& term : t) {
      if (scoring.contains(term)) ++tf[term];
    }
    if (tf.empty()) continue;
    double score = 0.0;
    for (const auto& [term, count] : tf) {
      score += text::bm25_term_score(count, t.size(), avgdl,
                                     text::bm25_idf(documents.size(), df.at(term)));
    }
    if (score > 0.0 && std::isfinite(score)) hits.push_back({id, score});
  }
  text::sort_and_cut_hits(hits, k.value_or(hits.size()));
  return hits;
}

}  // namespace zelkra::storage::testing
