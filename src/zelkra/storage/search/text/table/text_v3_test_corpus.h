// Test helpers of the text v3 tests: random corpora, segments built from them, the inverted index
// a segment must hold and the hits a search must give, computed in memory.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/search/text/table/external_builder.h"
#include "zelkra/storage/search/text/table/legacy_search.h"
#include "zelkra/storage/search/text/table/segment_format.h"
#include "zelkra/storage/text/bm25.h"

namespace zelkra::storage::text_v3::testing_corpus {

// A document's index in the corpus vector is its ordinal in the expected index and breaks ties
// between equal scores, while `id` is what a hit reports.
struct Document {
  core::NodeId id;
  std::vector<std::string> tokens;
};

// Both halves are written most significant byte first, `high` in bytes 0 to 7 and `low` in 8 to
// 15, so comparing bytes from the front compares the numbers: low = 0x0102 ends in bytes 1, 2.
inline core::NodeId node_id(uint64_t high, uint64_t low) {
  core::NodeId id;
  for (int i = 0; i < 8; ++i) {
    id.bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return id;
}

// `documents` documents with random ascending ids, Zipf-distributed terms over a vocabulary of
// `vocabulary` terms (some CJK, some long), up to `max_length` tokens each (0 included).
inline std::vector<Document> random_corpus(uint32_t seed, size_t documents, size_t vocabulary,
                                           size_t max_length) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> terms;
  const char* cjk[] = {"東京", "京都", "大阪", "한국", "日本", "中文"};
  for (size_t i = 0; i < vocabulary; ++i) {
    // The appended index keeps terms distinct though the CJK words repeat: i = 11 gives 中文11, i =
    // 12 gives t12.
    std::string term =
        i % 11 == 0 ? std::string(cjk[i % 6]) + std::to_string(i) : "t" + std::to_string(i);
    if (i % 37 == 5) term += std::string(200, 'x');
    terms.push_back(term);
  }
  std::vector<double> weights;
  // Weights fall with the index, 1 for term 0 and about 0.47 for term 1, so a few terms get long
  // posting lists and many stay rare.
  for (size_t i = 0; i < vocabulary; ++i) weights.push_back(1.0 / std::pow(i + 1.0, 1.1));
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  std::vector<uint64_t> lows;
  for (size_t i = 0; i < documents; ++i) lows.push_back(rng());
  std::sort(lows.begin(), lows.end());
  // A low half drawn twice is kept once, so ids ascend strictly and the corpus can hold fewer than
  // `documents` entries.
  lows.erase(std::unique(lows.begin(), lows.end()), lows.end());
  std::vector<Document> corpus;
  for (uint64_t low : lows) {
    Document d{node_id(seed, low), {}};
    const size_t length = rng() % (max_length + 1);
    for (size_t t = 0; t < length; ++t) d.tokens.push_back(terms[pick(rng)]);
    corpus.push_back(std::move(d));
  }
  return corpus;
}

inline std::optional<TextV3Object> build_object(const std::vector<Document>& corpus,
                                                uint64_t budget) {
  TextV3ExternalBuilder builder(budget, std::nullopt);
  for (const Document& d : corpus) builder.push_tokens(d.id, d.tokens);
  // `finish` is called on an rvalue, so it is the builder's last use.
  return std::move(builder).finish();
}

inline std::string object_bytes(TextV3Object& object) {
  std::string bytes = object.file.read_at(0, object.length);
  // Rewound so that a later sequential read of the object starts at its first byte again.
  object.file.rewind();
  return bytes;
}

inline std::string build_bytes(const std::vector<Document>& corpus, uint64_t budget) {
  std::optional<TextV3Object> object = build_object(corpus, budget);
  // An empty string stands for a build that gave no object.
  return object ? object_bytes(*object) : std::string();
}

// term -> postings in ordinal order, as the segment must hold them.
inline std::map<std::string, std::vector<Posting>> inverted_index(
    const std::vector<Document>& corpus) {
  std::map<std::string, std::vector<Posting>> index;
  for (size_t ordinal = 0; ordinal < corpus.size(); ++ordinal) {
    const auto& tokens = corpus[ordinal].tokens;
    std::map<std::string, std::vector<uint32_t>> positions;
    for (size_t p = 0; p < tokens.size(); ++p) {
      positions[tokens[p]].push_back(static_cast<uint32_t>(p));
    }
    // For tokens a b a, term a gets frequency 2, length 3 and positions 0, 2. The frequency is
    // taken before the list is moved away.
    for (auto& [term, list] : positions) {
      Posting posting;
      posting.ordinal = static_cast<uint32_t>(ordinal);
      posting.term_frequency = static_cast<uint32_t>(list.size());
      posting.document_length = static_cast<uint32_t>(tokens.size());
      posting.positions = std::move(list);
      index[term].push_back(std::move(posting));
    }
  }
  return index;
}

// Every document read in full: the hits a search must give.
inline std::vector<std::pair<core::NodeId, double>> expected_hits(
    const std::vector<Document>& corpus, const TextQuery& query, std::optional<uint64_t> k) {
  const auto index = testing_corpus::inverted_index(corpus);
  // A set, so a word named by several parts of the query adds to the score once.
  std::set<std::string> words(query.terms.begin(), query.terms.end());
  for (const auto& phrase : query.phrases) words.insert(phrase.begin(), phrase.end());
  for (const std::string& prefix : query.prefixes) {
    size_t taken = 0;
    // Terms sharing a prefix are adjacent in the ordered map, so the scan stops at the first that
    // lacks it. The limit counts anew for each prefix.
    for (auto it = index.lower_bound(prefix);
         it != index.end() && taken < kPrefixExpansionLimit && it->first.starts_with(prefix);
         ++it, ++taken) {
      words.insert(it->first);
    }
  }
  for (const auto& phrase : query.phrases) {
    for (const std::string& t : phrase) {
      // A phrase with a word found nowhere can match no document, and every phrase must match.
      if (!index.contains(t)) return {};
    }
  }
  uint64_t total = 0;
  for (const Document& d : corpus) total += d.tokens.size();
  const double avgdl = text::bm25_average_length(total, corpus.size());
  std::vector<std::pair<double, uint32_t>> scored;
  for (uint32_t ordinal = 0; ordinal < corpus.size(); ++ordinal) {
    const auto& tokens = corpus[ordinal].tokens;
    bool phrases_match = true;
    for (const auto& phrase : query.phrases) {
      bool found = false;
      // Adding on the left avoids unsigned wraparound when the document is shorter than the
      // phrase.
      for (size_t start = 0; start + phrase.size() <= tokens.size() && !found; ++start) {
        found = std::equal(phrase.begin(), phrase.end(), tokens.begin() + start);
      }
      phrases_match = phrases_match && found;
    }
    double score = 0.0;
    // Tracks a matched word separately from the score, so being a hit does not depend on the
    // score's value.
    bool any = false;
    for (const std::string& word : words) {
      const auto it = index.find(word);
      if (it == index.end()) continue;
      for (const Posting& p : it->second) {
        if (p.ordinal != ordinal) continue;
        any = true;
        // The posting list's size is the number of documents holding the word. Words are added in
        // set order, which fixes the sum's rounding.
        score += text::bm25_term_score(p.term_frequency, p.document_length, avgdl,
                                       text::bm25_idf(corpus.size(), it->second.size()));
      }
    }
    if (any && phrases_match) scored.push_back({score, ordinal});
  }
  // Higher scores come first and equal ones go by ordinal, so the order is fully determined before
  // the cut to `k`.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  // Without `k` every match is kept; a `k` of 0 leaves none.
  if (k && scored.size() > *k) scored.resize(*k);
  std::vector<std::pair<core::NodeId, double>> hits;
  for (const auto& [score, ordinal] : scored) hits.emplace_back(corpus[ordinal].id, score);
  return hits;
}

}  // namespace zelkra::storage::text_v3::testing_corpus
