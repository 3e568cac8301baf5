#include "zelkra/storage/search/text/segment/search/segment_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/segment/search/document_merge.h"
#include "zelkra/storage/search/text/segment/search/document_records.h"
#include "zelkra/storage/search/text/segment/search/native_filter.h"
#include "zelkra/storage/search/text/segment/search/posting_cursors.h"
#include "zelkra/storage/search/text/segment/search/query_support.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

namespace {

bool query_empty(const text::TextQuery& query) {
  return query.terms.empty() && query.phrases.empty() && query.prefixes.empty();
}

// The query's terms and phrase tokens with the segment's expansions of its prefixes, sorted
// and distinct.
std::vector<std::string> plan_terms(const TextV4Segment& segment, const text::TextQuery& query) {
  std::vector<std::string> terms = query.terms;
  for (const auto& phrase : query.phrases) terms.insert(terms.end(), phrase.begin(), phrase.end());
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  for (const std::string& prefix : query.prefixes) {
    std::vector<std::string> expansion = expand_prefix(segment, prefix);
    terms.insert(terms.end(), std::make_move_iterator(expansion.begin()),
                 std::make_move_iterator(expansion.end()));
  }
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

TermInfoMap lookup_terms(const TextV4Segment& segment, const std::vector<std::string>& terms) {
  TermInfoMap found;
  for (const std::string& term : terms) {
    if (auto info = lookup_term(segment, term)) found.emplace(term, std::move(*info));
  }
  return found;
}

bool phrase_token_missing(const text::TextQuery& query, const TermInfoMap& found) {
  for (const auto& phrase : query.phrases) {
    for (const std::string& token : phrase) {
      if (!found.contains(token)) return true;
    }
  }
  return false;
}

// The distinct cursors of the phrases' tokens, or none when a phrase token has no cursor.
std::optional<std::vector<size_t>> phrase_token_cursors(const PhraseCursors& phrases) {
  std::vector<size_t> out;
  for (const std::vector<size_t>& phrase : phrases) {
    for (const size_t c : phrase) {
      if (c == kNoPhraseCursor) return std::nullopt;
      out.push_back(c);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A query with a phrase matches only documents holding every phrase token: the search walks
// the intersection of those tokens' postings, the rarest token leading and the others seeking
// to its documents, so the blocks of frequent tokens that hold no candidate are never read.
// Positions are read only for a document holding every token whose block bounds can still
// enter the top; a run of documents whose bounds cannot is passed unread. The other terms' cursors
// seek to the documents that pass, to add their scores. Scores are summed in cursor order, as the
// document merge does, so hits and scores equal the exact search's.
class ConjunctivePhraseSearch {
 public:
  ConjunctivePhraseSearch(std::vector<TextV4PostingCursor>& cursors, std::vector<size_t> required,
                          DocumentMerge& merge, const TextV4Segment& segment,
                          BlockMaxSearchResult& out, uint64_t& peak)
      : cursors_(cursors), merge_(merge), segment_(segment), out_(out), peak_(peak) {
    std::vector<std::pair<uint64_t, size_t>> by_postings;
    for (const size_t c : required) {
      uint64_t postings = 0;
      for (const PostingBlockRef& ref : cursors[c].block_refs) postings += ref.posting_count;
      by_postings.emplace_back(postings, c);
    }
    std::sort(by_postings.begin(), by_postings.end());
    for (const auto& [postings, c] : by_postings) order_.push_back(c);
    std::vector<bool> is_required(cursors.size(), false);
    for (const size_t c : required) is_required[c] = true;
    for (size_t c = 0; c < cursors.size(); ++c) {
      if (!is_required[c]) optional_.push_back(c);
    }
    for (TextV4PostingCursor& c : cursors) c.resume = false;
    least_tf_.assign(cursors.size(), 0);
    for (const std::vector<size_t>& phrase : merge.phrases()) {
      for (const size_t c : phrase) {
        const auto times = static_cast<uint32_t>(std::count(phrase.begin(), phrase.end(), c));
        least_tf_[c] = std::max(least_tf_[c], times);
      }
    }
  }

  void run() {
    if (order_.empty() || !seek(order_[0], 0)) return;
    uint64_t d = cursors_[order_[0]].current().ordinal;
    for (;;) {
      if (const std::optional<uint64_t> through = bounded_through(d)) {
        if (*through == UINT64_MAX) return;
        d = *through + 1;
      } else {
        bool agreed = true;
        // A document where a token occurs fewer times than a phrase repeats it cannot match.
        bool enough = holds_enough(order_[0]);
        for (size_t i = 1; enough && i < order_.size(); ++i) {
          if (!seek(order_[i], d)) return;
          const uint64_t at = cursors_[order_[i]].current().ordinal;
          if (at > d) {
            d = at;
            agreed = false;
            break;
          }
          enough = holds_enough(order_[i]);
        }
        if (agreed) {
          merge_.count_document();
          if (enough) consider(d);
          if (d == UINT64_MAX) return;
          ++d;
        }
      }
      if (!seek(order_[0], d)) return;
      d = cursors_[order_[0]].current().ordinal;
    }
  }

 private:
  bool holds_enough(size_t c) const { return cursors_[c].current().tf >= least_tf_[c]; }

  // Puts cursor c on its first posting at or after `target`, loading the one block that may
  // hold it and passing the blocks before it unread; false when no posting is left.
  bool seek(size_t index, uint64_t target) {
    TextV4PostingCursor& c = cursors_[index];
    if (c.on_document()) {
      if (c.current().ordinal >= target) return true;
      // The lead steps to its very next posting most of the time.
      if (c.position + 1 < c.postings->size() && (*c.postings)[c.position + 1].ordinal >= target) {
        ++c.position;
        return true;
      }
      if (c.postings->end()[-1].ordinal >= target) {
        c.position = static_cast<uint64_t>(
            std::lower_bound(c.postings->begin() + static_cast<ptrdiff_t>(c.position),
                             c.postings->end(), target,
                             [](const BlockPosting& p, uint64_t t) { return p.ordinal < t; }) -
            c.postings->begin());
        return true;
      }
    }
    c.postings.reset();
    c.position = 0;
    // The blocks ending before the target are passed unread: found by binary search, since a
    // frequent term's cursor may pass thousands of blocks between two candidates.
    const auto first = c.block_refs.begin() + static_cast<ptrdiff_t>(c.next_block);
    const auto reach = std::lower_bound(
        first, c.block_refs.end(), target,
        [](const PostingBlockRef& ref, uint64_t t) { return ref.last_ordinal < t; });
    const auto passed = static_cast<uint64_t>(reach - first);
    c.next_block += passed;
    out_.skipped_posting_blocks = sat_add(out_.skipped_posting_blocks, passed);
    if (c.next_block >= c.block_refs.size()) return false;
    if (target > c.block_refs[c.next_block].first_ordinal) {
      c.seek_pending = true;
      c.seek_target = target - 1;
    }
    const size_t loads[] = {index};
    const uint64_t loaded = refill_cursors(cursors_, loads, segment_, out_.fetched_posting_blocks,
                                           out_.decoded_postings);
    if (!c.on_document()) {
      throw StorageError::invariant("text v4 block-max loaded an empty posting block");
    }
    peak_ = std::max(peak_, sat_add(merge_.modeled(1), loaded));
    return true;
  }

  // When no document from d on can enter the top up to some last document (every cursor's
  // block spanning d, or the gap before its next block, ends there, and the rounded-up sum of
  // those blocks' bounds is below the skip threshold), that last document; else none.
  std::optional<uint64_t> bounded_through(uint64_t d) {
    const double threshold = merge_.skip_threshold();
    if (threshold == 0.0) return std::nullopt;
    // The bounds found last hold through `readable_through_`, and the threshold only rises.
    if (d <= readable_through_ && threshold == readable_threshold_) return std::nullopt;
    double sum = 0.0;
    uint64_t through = UINT64_MAX;
    for (const TextV4PostingCursor& c : cursors_) {
      const auto it = std::lower_bound(
          c.block_refs.begin(), c.block_refs.end(), d,
          [](const PostingBlockRef& ref, uint64_t t) { return ref.last_ordinal < t; });
      if (it == c.block_refs.end()) continue;
      if (it->first_ordinal > d) {
        through = std::min(through, it->first_ordinal - 1);
        continue;
      }
      through = std::min(through, it->last_ordinal);
      const size_t block = static_cast<size_t>(it - c.block_refs.begin());
      if (block >= c.block_bounds.size()) {
        throw StorageError::invariant("text v4 block-max cursor lost an authenticated upper bound");
      }
      sum = add_block_bound(sum, block_bound(c, block));
    }
    if (sum >= threshold) {
      readable_through_ = through;
      readable_threshold_ = threshold;
      return std::nullopt;
    }
    return through;
  }

  void consider(uint64_t d) {
    if (!merge_.admits(d)) return;
    // Without other terms the score is known before the positions are read: a document that
    // would not enter the top is passed without testing its phrases.
    if (optional_.empty()) {
      const double score = document_score(d);
      if (merge_.enters(d, score) && resolved_phrase_matches(d, merge_.phrases(), cursors_)) {
        merge_.offer(d, score);
      }
      return;
    }
    if (!resolved_phrase_matches(d, merge_.phrases(), cursors_)) return;
    for (const size_t c : optional_) seek(c, d);
    merge_.offer(d, document_score(d));
  }

  // The sum, in cursor order, of the term scores of the cursors on d.
  double document_score(uint64_t d) {
    double score = 0.0;
    for (size_t c = 0; c < cursors_.size(); ++c) {
      const TextV4PostingCursor& cursor = cursors_[c];
      if (!cursor.on_document() || cursor.current().ordinal != d) continue;
      score += merge_.term_score(c, cursor.current().tf, cursor.current().document_length);
    }
    return score;
  }

  std::vector<TextV4PostingCursor>& cursors_;
  DocumentMerge& merge_;
  const TextV4Segment& segment_;
  BlockMaxSearchResult& out_;
  uint64_t& peak_;
  std::vector<size_t> order_;     // the phrase tokens' cursors, fewest postings first
  std::vector<size_t> optional_;  // the other cursors, ascending
  // Per cursor, the most times one phrase holds its token (0 for the other cursors).
  std::vector<uint32_t> least_tf_;
  // The documents up to readable_through_ were found readable under readable_threshold_.
  uint64_t readable_through_ = 0;
  double readable_threshold_ = -1.0;
};

// Ranked entries to hits through the document records.
std::vector<TextV4Hit> to_hits(const TextV4Segment& segment, std::vector<RankedOrdinal> ranked,
                               uint64_t& peak) {
  sort_ranked_ordinals(ranked);
  peak = std::max(peak, sat_mul(320, ranked.size()));
  const std::vector<uint64_t> ordinals = ranked_ordinals(ranked);
  const std::vector<DocumentRecord> records = read_document_records(segment, ordinals);
  std::vector<TextV4Hit> hits;
  hits.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    hits.push_back(
        {records[i].node_id, records[i].lsn, records[i].payload_fingerprint, ranked[i].score});
  }
  return hits;
}

}  // namespace

TextV4SearchResult exact_search(const TextV4Segment& segment, const text::TextQuery& query,
                                const NativeFilter& filter, const GlobalBm25Stats& stats,
                                uint64_t k, SearchWorkspacePool& pool, const QueryLimits* limits) {
  TextV4SearchResult out;
  const uint64_t documents = segment.footer.document_table.count;
  if (k == 0 || query_empty(query) || documents == 0) return out;
  stats.check();
  const std::vector<std::string> terms = plan_terms(segment, query);
  TermInfoMap found = lookup_terms(segment, terms);
  if (found.empty() || phrase_token_missing(query, found)) return out;
  const uint64_t k_eff = std::min(k, documents);
  const uint64_t reserved =
      estimate_exact_search_reservation(found, filter, segment.footer.filters, k_eff);
  const WorkspaceReservation reservation = pool.acquire("text v4 exact search", reserved, limits);

  NativeFilterEvaluation evaluation = evaluate_native_filter(segment, filter, limits);
  out.applied_filter_properties = evaluation.applied_properties;
  const std::optional<search::OrdinalFilter> ordinal_filter = std::move(evaluation.filter);
  uint64_t peak = std::max(evaluation.peak_modeled_bytes, ordinal_filter_bytes(ordinal_filter));

  auto [avgdl, idf_cache] = build_idf_cache(stats, terms);
  std::vector<TextV4PostingCursor> cursors = term_cursors(std::move(found), idf_cache);
  idf_cache.clear();

  std::vector<size_t> all(cursors.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  const uint64_t first_refill =
      refill_cursors(cursors, all, segment, out.fetched_posting_blocks, out.decoded_postings);
  peak =
      std::max(peak, sat_add(sat_add(cursors_bytes(cursors), ordinal_filter_bytes(ordinal_filter)),
                             sat_add(sat_mul(8, all.size()), first_refill)));

  DocumentMerge merge(cursors, query, ordinal_filter, avgdl, k_eff, limits);
  for (size_t i = 0; i < cursors.size(); ++i) {
    if (cursors[i].on_document()) merge.heap().push(cursors[i].current().ordinal, i);
  }
  std::vector<size_t> refill;
  refill.reserve(cursors.size());
  peak = std::max(peak, merge.modeled(0));
  while (!merge.heap().empty()) {
    refill.clear();
    merge.step(refill);
    if (refill.empty()) continue;
    const uint64_t loaded =
        refill_cursors(cursors, refill, segment, out.fetched_posting_blocks, out.decoded_postings);
    for (const size_t c : refill) {
      if (cursors[c].on_document()) merge.heap().push(cursors[c].current().ordinal, c);
    }
    peak = std::max(peak, sat_add(merge.modeled(refill.capacity()), loaded));
  }
  out.hits = to_hits(segment, merge.top().take(), peak);
  out.peak_modeled_bytes = peak;
  if (peak > reserved) {
    throw StorageError::invariant(
        fmt::format("text v4 exact search used {} modeled bytes above its {}-byte reservation",
                    peak, reserved));
  }
  return out;
}

BlockMaxSearchResult block_max_search(const TextV4Segment& base, const text::TextQuery& query,
                                      const NativeFilter& filter, const GlobalBm25Stats& stats,
                                      uint64_t k_eff, SearchWorkspacePool& pool,
                                      const QueryLimits* limits, double score_floor,
                                      TermInfoMap* known_terms, bool merge_walks) {
  BlockMaxSearchResult out;
  stats.check();
  const uint64_t documents = base.footer.document_table.count;
  if (k_eff == 0 || query_empty(query) || documents == 0) return out;
  const std::vector<std::string> terms = plan_terms(base, query);
  TermInfoMap found = known_terms ? std::move(*known_terms) : lookup_terms(base, terms);
  const auto& properties = base.footer.filters;
  for (const auto& [property, values] : filter) {
    const auto it = std::lower_bound(
        properties.begin(), properties.end(), property,
        [](const search::FilterPropertyRef& p, const std::string& n) { return p.property < n; });
    const bool indexed = it != properties.end() && it->property == property;
    if (!indexed) return out;
  }
  if (found.empty() || phrase_token_missing(query, found)) return out;
  const uint64_t limit = std::min(k_eff, documents);
  const uint64_t reserved = estimate_exact_search_reservation(found, filter, properties, limit);

  auto [avgdl, idf_cache] = build_idf_cache(stats, terms);
  bool unsafe = false;
  std::vector<TextV4PostingCursor> cursors =
      bounded_term_cursors(std::move(found), idf_cache, avgdl, unsafe);
  idf_cache.clear();
  if (unsafe) {
    cursors.clear();
    static_cast<TextV4SearchResult&>(out) =
        exact_search(base, query, filter, stats, k_eff, pool, limits);
    out.exact_reason = "unsafe_block_bound";
    return out;
  }
  const WorkspaceReservation reservation =
      pool.acquire("text v4 base block-max search", reserved, limits);

  NativeFilterEvaluation evaluation = evaluate_native_filter(base, filter, limits);
  out.applied_filter_properties = evaluation.applied_properties;
  const std::optional<search::OrdinalFilter> ordinal_filter = std::move(evaluation.filter);
  uint64_t peak = std::max(evaluation.peak_modeled_bytes, ordinal_filter_bytes(ordinal_filter));

  DocumentMerge merge(cursors, query, ordinal_filter, avgdl, limit, limits, score_floor);
  if (std::optional<std::vector<size_t>> required = phrase_token_cursors(merge.phrases());
      !required || !required->empty()) {
    // A phrase token without a cursor: no document matches.
    if (required) {
      ConjunctivePhraseSearch(cursors, std::move(*required), merge, base, out, peak).run();
    }
  } else {
    std::vector<size_t> loads;
    loads.reserve(cursors.size());
    std::vector<size_t> ran_out;
    ran_out.reserve(cursors.size());
    for (;;) {
      if (const double threshold = merge.skip_threshold();
          threshold > 0.0 && block_max_window(cursors, threshold, merge.top().size() + 1,
                                              out.skipped_posting_blocks)) {
        continue;
      }
      if (phrase_window_skip(cursors, merge.phrases(), out.skipped_posting_blocks)) continue;
      // The window ends at the smallest end of the cursors' current blocks; every cursor whose
      // next candidate lies in it is loaded, so the merge sees all postings up to its end.
      std::optional<uint64_t> end;
      for (const TextV4PostingCursor& c : cursors) {
        std::optional<uint64_t> block;
        if (c.on_document()) {
          block = c.next_block - 1;
        } else if (c.next_block < c.block_refs.size()) {
          block = c.next_block;
        }
        if (block) {
          const uint64_t last = c.block_refs[*block].last_ordinal;
          end = end ? std::min(*end, last) : last;
        }
      }
      if (!end) break;
      loads.clear();
      for (size_t i = 0; i < cursors.size(); ++i) {
        TextV4PostingCursor& c = cursors[i];
        if (c.on_document() || c.next_block >= c.block_refs.size()) continue;
        const PostingBlockRef& next = c.block_refs[c.next_block];
        uint64_t first = next.first_ordinal;
        if (c.resume && c.resume_ordinal >= first) {
          if (c.resume_ordinal == UINT64_MAX) continue;
          first = c.resume_ordinal + 1;
        }
        if (first > *end) continue;
        if (c.resume && c.resume_ordinal >= next.first_ordinal) {
          c.seek_pending = true;
          c.seek_target = c.resume_ordinal;
        }
        c.resume = false;
        loads.push_back(i);
      }
      const uint64_t loaded =
          refill_cursors(cursors, loads, base, out.fetched_posting_blocks, out.decoded_postings);
      for (const size_t i : loads) {
        if (!cursors[i].postings || cursors[i].postings->empty()) {
          throw StorageError::invariant("text v4 block-max loaded an empty posting block");
        }
      }
      rebuild_posting_merge_heap(cursors, merge.heap());
      merge.merge_through(*end, ran_out, merge_walks);
      ran_out.clear();
      peak = std::max(peak, sat_add(merge.modeled(loads.capacity()), loaded));
    }
  }
  out.walked_alone = (merge.walks_used() & DocumentMerge::kAloneWalk) != 0;
  out.walked_essential = (merge.walks_used() & DocumentMerge::kEssentialWalk) != 0;
  out.hits = to_hits(base, merge.top().take(), peak);
  out.peak_modeled_bytes = peak;
  if (peak > reserved) {
    throw StorageError::invariant(
        fmt::format("text v4 block-max search used {} modeled bytes above its {}-byte reservation",
                    peak, reserved));
  }
  return out;
}

}  // namespace zelkra::storage::text_v4
