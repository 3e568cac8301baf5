/*
 * Turns a serialised inverted index into memory and back, and answers full-text queries on it with
 * BM25 scores. Decoding parses the fields, then checks document indexes and the order of the
 * lists; search indexes and binary-searches on the strength of these checks, so a body filled by
 * hand must keep the same rules. A search reserves workspace, gathers the words to score, narrows
 * the documents by the phrases, adds up scores and keeps the best hits in a bounded heap.
 */
#include "zelkra/storage/search/text/table/legacy_body.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/workspace/search_workspace_pool.h"
#include "zelkra/storage/text/bm25.h"

namespace zelkra::storage::text_v3 {

using core::BinaryReader;
using core::BinaryWriter;
using core::StorageError;

namespace {

constexpr uint64_t kBytesPerDocument = 64;
constexpr uint64_t kBytesPerDocumentWithPhrases = 160;

void check_body(const TextIndexBody& body) {
  const auto refuse = [](std::string_view what) {
    fail_invariant(fmt::format("text index v2 body is inconsistent: {}", what));
  };
  // A posting's `doc` indexes both lists in the search, so the shorter one sets the bound: with 3
  // ids and 2 lengths, document 2 is refused.
  const size_t documents = std::min(body.node_ids.size(), body.doc_lengths.size());
  for (const auto& [term, list] : body.postings) {
    for (size_t i = 0; i < list.size(); ++i) {
      const TextIndexPosting& p = list[i];
      if (p.doc >= documents) refuse("a posting names a document outside the body");
      if (i > 0 && p.doc <= list[i - 1].doc) refuse("a posting list is not ascending");
      // is_sorted lets equal neighbours through, as in 1, 1, 2, so adjacent_find has to rule them
      // out.
      if (!std::is_sorted(p.positions.begin(), p.positions.end()) ||
          std::adjacent_find(p.positions.begin(), p.positions.end()) != p.positions.end()) {
        refuse("a position list is not ascending");
      }
    }
  }
}

// The kept hits' order: better first (score in the total order, then the smaller NodeId).
bool better_body_hit(const std::pair<core::NodeId, double>& a,
                     const std::pair<core::NodeId, double>& b) {
  const uint64_t ka = text::total_order_key(a.second), kb = text::total_order_key(b.second);
  if (ka != kb) return ka > kb;
  return a.first.bytes < b.first.bytes;
}

}  // namespace

TextIndexBody TextIndexBody::decode(std::string_view bytes) {
  if (bytes.size() < 8) fail_invariant("text index body too short for magic");
  if (bytes.substr(0, 8) != kBodyMagic) {
    fail_invariant(fmt::format("text index magic mismatch: {}", bytes.substr(0, 8)));
  }
  TextIndexBody body;
  try {
    BinaryReader r(bytes.substr(8));
    body.doc_count = r.u32();
    body.total_len = r.u64();
    body.node_ids = r.sequence(16, [](BinaryReader& e) { return core::NodeId{e.array16()}; });
    body.doc_lengths = r.sequence(4, [](BinaryReader& e) { return e.u32(); });
    const uint64_t terms = r.count();
    for (uint64_t t = 0; t < terms; ++t) {
      std::string term(r.string());
      auto list = r.sequence(sizeof(TextIndexPosting), [](BinaryReader& e) {
        TextIndexPosting p;
        p.doc = e.u32();
        p.tf = e.u32();
        p.positions = e.sequence(4, [](BinaryReader& f) { return f.u32(); });
        return p;
      });
      body.postings.insert_or_assign(std::move(term), std::move(list));
    }
    r.expect_end();
  } catch (const core::BinaryDecodeError& e) {
    fail_invariant(fmt::format("text index v2 decode failed: {}", e.what()));
  }
  check_body(body);
  // `node_ids` itself must keep its order, since a posting's `doc` is an index into it and into
  // `doc_lengths`; only the copy is sorted.
  body.sorted_node_ids = body.node_ids;
  sort_node_ids(body.sorted_node_ids);
  return body;
}

// Writes the fields in the order decode reads them. `sorted_node_ids` is left out because decode
// derives it again.
std::string encode_text_index_body(const TextIndexBody& body) {
  BinaryWriter w{std::string(kBodyMagic)};
  w.u32(body.doc_count);
  w.u64(body.total_len);
  w.count(body.node_ids.size());
  for (const core::NodeId& id : body.node_ids) w.array16(id.bytes);
  w.count(body.doc_lengths.size());
  for (uint32_t l : body.doc_lengths) w.u32(l);
  w.count(body.postings.size());
  for (const auto& [term, list] : body.postings) {
    w.string(term);
    w.count(list.size());
    for (const TextIndexPosting& p : list) {
      w.u32(p.doc);
      w.u32(p.tf);
      w.count(p.positions.size());
      for (uint32_t position : p.positions) w.u32(position);
    }
  }
  return w.take();
}

std::vector<std::pair<core::NodeId, double>> TextIndexBody::search(
    std::optional<uint64_t> k, const TextQuery& query, uint64_t result_byte_limit,
    SearchWorkspacePool& pool) const {
  const uint64_t n = doc_count;
  // Without `k`, one hit more than the byte limit allows may be kept, so that an overflow shows at
  // the end. At 320 bytes each, 3200 bytes allow 10 hits and the heap may hold 11.
  const uint64_t limit = k ? *k : std::min<uint64_t>(n, result_byte_limit / kResultBytesPerHit + 1);
  const uint64_t per_document =
      query.phrases.empty() ? kBytesPerDocument : kBytesPerDocumentWithPhrases;
  const WorkspaceReservation reservation = pool.acquire(
      "legacy full-text search", std::min(n, limit) * kResultBytesPerHit + n * per_document);
  const double avgdl = text::bm25_average_length(total_len, n);

  // A set, so a word named by a term, a phrase and a prefix alike is scored once.
  std::set<std::string> words(query.terms.begin(), query.terms.end());
  for (const auto& phrase : query.phrases) words.insert(phrase.begin(), phrase.end());
  for (const std::string& prefix : query.prefixes) {
    size_t taken = 0;
    // Terms with a common prefix are neighbours in the ordered map, starting at lower_bound.
    // Beyond the expansion limit, counted afresh for each prefix, the later terms in byte order
    // are left out.
    for (auto it = postings.lower_bound(prefix);
         it != postings.end() && taken < kPrefixExpansionLimit && it->first.starts_with(prefix);
         ++it, ++taken) {
      words.insert(it->first);
    }
  }

  // The documents that match every phrase, when the query has phrases.
  std::optional<std::vector<uint32_t>> filter;
  // `filter` without a value means no phrases and no restriction, while an empty list means that
  // no document may match.
  for (const auto& phrase : query.phrases) {
    std::vector<uint32_t> matching;
    std::vector<const std::vector<TextIndexPosting>*> lists;
    for (const std::string& token : phrase) {
      const auto it = postings.find(token);
      lists.push_back(it == postings.end() ? nullptr : &it->second);
    }
    // An empty phrase, or one with a token the index does not hold, matches no document.
    const bool complete =
        !lists.empty() && std::none_of(lists.begin(), lists.end(), [](auto* l) { return !l; });
    if (complete) {
      for (const TextIndexPosting& head : *lists[0]) {
        std::vector<const TextIndexPosting*> at_doc = {&head};
        for (size_t j = 1; j < lists.size(); ++j) {
          const auto it =
              std::lower_bound(lists[j]->begin(), lists[j]->end(), head.doc,
                               [](const TextIndexPosting& p, uint32_t doc) { return p.doc < doc; });
          if (it == lists[j]->end() || it->doc != head.doc) break;
          at_doc.push_back(&*it);
        }
        if (at_doc.size() != lists.size()) continue;
        const bool matched =
            std::any_of(head.positions.begin(), head.positions.end(), [&](uint32_t p) {
              for (size_t j = 1; j < at_doc.size(); ++j) {
                // Token j must stand j places after the head: with the head at 4, a three-token
                // phrase needs 5 and 6. The sum is 64 bits wide, as 4294967295 + 1 would wrap to 0
                // in 32.
                const uint64_t want = uint64_t{p} + j;
                if (want > kU32Max ||
                    !std::binary_search(at_doc[j]->positions.begin(), at_doc[j]->positions.end(),
                                        static_cast<uint32_t>(want))) {
                  return false;
                }
              }
              return true;
            });
        if (matched) matching.push_back(head.doc);
      }
    }
    if (!filter) {
      filter = std::move(matching);
    } else {
      std::vector<uint32_t> both;
      // Both lists ascend because `lists[0]` does, as set_intersection and the binary search
      // during scoring require.
      std::set_intersection(filter->begin(), filter->end(), matching.begin(), matching.end(),
                            std::back_inserter(both));
      filter = std::move(both);
    }
  }

  std::unordered_map<uint32_t, double> scores;
  for (const std::string& word : words) {
    const auto it = postings.find(word);
    if (it == postings.end()) continue;
    // The document frequency is that of the whole list, so the phrase filter decides which
    // documents are scored but does not alter a word's weight.
    const double idf = text::bm25_idf(n, it->second.size());
    for (const TextIndexPosting& p : it->second) {
      if (filter && !std::binary_search(filter->begin(), filter->end(), p.doc)) continue;
      scores[p.doc] += text::bm25_term_score(p.tf, doc_lengths[p.doc], avgdl, idf);
    }
  }

  // The best `limit` hits in a heap whose root is the worst kept hit.
  std::vector<std::pair<core::NodeId, double>> kept;
  // With `k` 0 this is 0, and the `keep > 0` test below then keeps front() off an empty heap.
  const uint64_t keep = std::min<uint64_t>(limit, scores.size());
  for (const auto& [doc, score] : scores) {
    std::pair<core::NodeId, double> hit{node_ids[doc], score};
    if (kept.size() < keep) {
      kept.push_back(hit);
      std::push_heap(kept.begin(), kept.end(), better_body_hit);
    } else if (keep > 0 && better_body_hit(hit, kept.front())) {
      // With 5 and 3 kept and room for two, a score of 4 beats the root 3, which pop_heap moves to
      // the back to be overwritten.
      std::pop_heap(kept.begin(), kept.end(), better_body_hit);
      kept.back() = hit;
      std::push_heap(kept.begin(), kept.end(), better_body_hit);
    }
  }
  std::sort(kept.begin(), kept.end(), better_body_hit);
  if (!k && kept.size() > result_byte_limit / kResultBytesPerHit) {
    // Counts the kept hits, not all matches: 11 hits give 3520 for a limit of 3200, however many
    // more matched. The product saturates instead of wrapping.
    const uint64_t estimated =
        kept.size() > kU64Max / kResultBytesPerHit ? kU64Max : kept.size() * kResultBytesPerHit;
    throw StorageError::search_result_limit_exceeded("full-text", estimated, result_byte_limit);
  }
  return kept;
}

}  // namespace zelkra::storage::text_v3
