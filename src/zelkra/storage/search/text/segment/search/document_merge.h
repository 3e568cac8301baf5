// The document-at-a-time merge of the exact and the block-max search of one segment: pops a
// document with every cursor on it, tests and scores it, and keeps the best k_eff.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/search/text/segment/search/posting_cursors.h"
#include "zelkra/storage/search/text/segment/search/query_support.h"
#include "zelkra/storage/search/text/segment/search/search_types.h"
#include "zelkra/storage/text/bm25.h"

namespace zelkra::storage::text_v4 {

// The merge polls the query limits once every this many documents.
inline constexpr uint64_t kMergeLimitPollDocuments = 1024;

// The modeled bytes of the cursors (cursor_model_bytes summed, saturating).
inline uint64_t cursors_bytes(const std::vector<TextV4PostingCursor>& cursors) {
  uint64_t bytes = 0;
  for (const TextV4PostingCursor& c : cursors) bytes = sat_add(bytes, cursor_model_bytes(c));
  return bytes;
}

// The document-at-a-time merge both searches share: pops a document with every cursor on it,
// tests and scores it, keeps the best k_eff, and advances the cursors.
class DocumentMerge {
 public:
  DocumentMerge(std::vector<TextV4PostingCursor>& cursors, const text::TextQuery& query,
                const std::optional<search::OrdinalFilter>& filter, double avgdl, uint64_t k_eff,
                const QueryLimits* limits, double floor = 0.0)
      : cursors_(cursors),
        filter_(filter),
        avgdl_(avgdl),
        k_eff_(k_eff),
        limits_(limits),
        floor_(floor),
        phrases_(resolve_phrase_cursors(query.phrases, cursors)) {
    heap_.reserve(cursors.size());
    matching_.reserve(cursors.size());
    top_.reserve(static_cast<size_t>(k_eff + 1));
  }

  PostingMergeHeap& heap() { return heap_; }
  RankedOrdinalHeap& top() { return top_; }
  const PhraseCursors& phrases() const { return phrases_; }

  // Merges one document from the heap's head; cursors that ran past their block are appended to
  // `ran_out` (ascending, as the matching list is).
  void step(std::vector<size_t>& ran_out) {
    const auto [d, first] = heap_.pop();
    count_document();
    matching_.clear();
    matching_.push_back(first);
    while (!heap_.empty() && heap_.top().first == d) matching_.push_back(heap_.pop().second);
    if (admits(d) && (phrases_.empty() || resolved_phrase_matches(d, phrases_, cursors_))) {
      double score = 0.0;
      for (const size_t c : matching_) {
        const BlockPosting& p = cursors_[c].current();
        score += term_score(c, p.tf, p.document_length);
      }
      offer(d, score);
    }
    advance_matching(ran_out);
  }

  // Merges the heap's documents through `end` (the end of the window whose blocks the cursors
  // hold), as step() and step_alone() do. With `walks`, a lone cursor's block is walked in place
  // (walk_alone) and cursors whose summed block bounds stay below the skip threshold have their
  // documents probed only where another cursor is on one (walk_essential).
  void merge_through(uint64_t end, std::vector<size_t>& ran_out, bool walks) {
    tried_bar_.reset();
    while (!heap_.empty() && heap_.top().first <= end) {
      if (heap_.size() == 1) {
        step_alone(end, ran_out, walks);
      } else if (!walks || !walk_essential(end, ran_out)) {
        step(ran_out);
      }
    }
  }

  // The walks merge_through() took: kAloneWalk, kEssentialWalk.
  static constexpr unsigned kAloneWalk = 1;
  static constexpr unsigned kEssentialWalk = 2;
  unsigned walks_used() const { return walks_used_; }

  // The window's documents through `end` when the cursors on a document in it split in two:
  // the non-essential ones, of the smallest block bounds, whose rounded-up sum (add_block_bound,
  // as block_max_window sums) stays below the skip threshold, and the essential rest. A document
  // only non-essential cursors are on scores below the threshold: below the worst of a full top
  // it cannot enter (nor can a tie: its ordinal is past the top's), and below the caller's floor
  // the caller refuses it, as it does the hits of the blocks skipped under the floor. So only
  // the essential cursors' documents are merged; the non-essential cursors seek to each of
  // them, and its score sums every cursor on it in cursor order, as step() does. False (nothing
  // done) when no such split exists under the threshold last tried.
  bool walk_essential(uint64_t end, std::vector<size_t>& ran_out) {
    if (!phrases_.empty()) return false;
    const double bar = skip_threshold();
    if (bar == 0.0) return false;
    if (tried_bar_ && *tried_bar_ == bar) return false;
    tried_bar_ = bar;
    by_bound_.clear();
    for (const auto& [ordinal, c] : heap_.entries()) {
      if (ordinal > end) continue;
      const TextV4PostingCursor& cursor = cursors_[c];
      if (cursor.block_bounds.empty() || cursor.next_block == 0) return false;
      by_bound_.emplace_back(block_bound(cursor, cursor.next_block - 1), c);
    }
    std::sort(by_bound_.begin(), by_bound_.end());
    double sum = 0.0;
    size_t passive = 0;
    for (; passive < by_bound_.size(); ++passive) {
      const double next = add_block_bound(sum, by_bound_[passive].first);
      if (!(next < bar)) break;
      sum = next;
    }
    if (passive == 0 || passive == by_bound_.size()) return false;
    walks_used_ |= kEssentialWalk;
    passive_.clear();
    for (size_t i = 0; i < passive; ++i) passive_.push_back(by_bound_[i].second);
    // The heap keeps the essential cursors and those past the window.
    kept_entries_.assign(heap_.entries().begin(), heap_.entries().end());
    heap_.clear();
    for (const auto& [ordinal, c] : kept_entries_) {
      if (std::find(passive_.begin(), passive_.end(), c) == passive_.end()) heap_.push(ordinal, c);
    }
    while (!heap_.empty() && heap_.top().first <= end) {
      const auto [d, first] = heap_.pop();
      count_document();
      matching_.clear();
      matching_.push_back(first);
      while (!heap_.empty() && heap_.top().first == d) matching_.push_back(heap_.pop().second);
      if (admits(d)) {
        for (const size_t c : passive_) seek_in_block(cursors_[c], d);
        double score = 0.0;
        for (size_t c = 0; c < cursors_.size(); ++c) {
          const TextV4PostingCursor& cursor = cursors_[c];
          if (!cursor.on_document() || cursor.current().ordinal != d) continue;
          const BlockPosting& p = cursor.current();
          score += term_score(c, p.tf, p.document_length);
        }
        offer(d, score);
      }
      advance_matching(ran_out);
    }
    // The non-essential cursors pass the rest of the window.
    for (const size_t c : passive_) {
      TextV4PostingCursor& cursor = cursors_[c];
      if (end == std::numeric_limits<uint64_t>::max()) {
        cursor.position = cursor.postings->size();
      } else {
        seek_in_block(cursor, end + 1);
      }
      requeue(c, ran_out);
    }
    return true;
  }

  // Puts cursor c back in the heap at its document, or in `ran_out` when it ran past its block.
  void requeue(size_t c, std::vector<size_t>& ran_out) {
    const TextV4PostingCursor& cursor = cursors_[c];
    if (cursor.on_document()) {
      heap_.push(cursor.current().ordinal, c);
    } else {
      ran_out.push_back(c);
    }
  }

  // Moves every cursor of the merged document past it (requeue).
  void advance_matching(std::vector<size_t>& ran_out) {
    for (const size_t c : matching_) {
      ++cursors_[c].position;
      requeue(c, ran_out);
    }
  }

  // Puts a cursor on its block's first posting at or after `target`, or past the block.
  static void seek_in_block(TextV4PostingCursor& cursor, uint64_t target) {
    if (!cursor.on_document() || cursor.current().ordinal >= target) return;
    const DecodedPostingBlock& block = *cursor.postings;
    cursor.position = static_cast<uint64_t>(
        std::lower_bound(block.begin() + static_cast<ptrdiff_t>(cursor.position), block.end(),
                         target, [](const BlockPosting& p, uint64_t t) { return p.ordinal < t; }) -
        block.begin());
  }

  // step() while the heap holds one cursor only, through document `end`: the documents are
  // that cursor's postings, walked in place without the heap.
  void step_alone(uint64_t end, std::vector<size_t>& ran_out, bool walks = false) {
    const size_t c = heap_.pop().second;
    TextV4PostingCursor& cursor = cursors_[c];
    const DecodedPostingBlock& block = *cursor.postings;
    const bool phrases = !phrases_.empty();
    size_t i = static_cast<size_t>(cursor.position);
    if (walks && !phrases && !filter_) {
      walks_used_ |= kAloneWalk;
      i = walk_alone(c, block, i, end);
    } else {
      for (; i < block.size() && block[i].ordinal <= end; ++i) {
        const BlockPosting& p = block[i];
        count_document();
        if (!admits(p.ordinal)) continue;
        if (phrases) {
          cursor.position = i;
          if (!resolved_phrase_matches(p.ordinal, phrases_, cursors_)) continue;
        }
        offer(p.ordinal, term_score(c, p.tf, p.document_length));
      }
    }
    cursor.position = i;
    requeue(c, ran_out);
  }

  // step_alone's walk of cursor c's block from posting i through document `end`, without a
  // filter or phrases; the posting it stopped at. A posting scoring below the worst of a full
  // top cannot enter it: it is passed after one kept-score read and one comparison, and offer()
  // decides the others. Counts and polls as count_document() does.
  size_t walk_alone(size_t c, const DecodedPostingBlock& block, size_t i, uint64_t end) {
    double* kept = kept_scores(c);
    double bar = entry_bar();
    uint64_t counted = documents_;
    const size_t size = block.size();
    for (; i < size; ++i) {
      const BlockPosting& p = block[i];
      if (p.ordinal > end) break;
      if (counted != std::numeric_limits<uint64_t>::max()) ++counted;
      if (counted % kMergeLimitPollDocuments == 0) {
        documents_ = counted;
        check_query_limits(limits_);
      }
      double score;
      if (kept != nullptr && p.tf - 1 < kKeptTf && p.document_length < kKeptDl) {
        double& slot = kept[(p.tf - 1) * kKeptDl + p.document_length];
        if (std::isnan(slot)) {
          slot = text::bm25_term_score(p.tf, p.document_length, avgdl_, cursors_[c].idf);
        }
        score = slot;
      } else {
        score = text::bm25_term_score(p.tf, p.document_length, avgdl_, cursors_[c].idf);
      }
      if (score < bar) continue;
      offer(p.ordinal, score);
      bar = entry_bar();
    }
    documents_ = counted;
    return i;
  }

  // The score below which nothing enters the top: its worst once it is full, else none.
  double entry_bar() const {
    if (top_.size() < k_eff_ || top_.size() == 0) return -std::numeric_limits<double>::infinity();
    return top_.worst().score;
  }

  // Keeps document d with `score` when it enters the top k_eff. A full top would pop an entry
  // that does not rank before its worst at once: it is skipped. The top's entries are finite
  // and positive, where the total order is the numeric one, so a lower score is out at once and
  // only a tie needs the ordinals.
  void offer(uint64_t d, double score) {
    if (enters(d, score)) {
      top_.push(RankedOrdinal{d, score});
      if (top_.size() > k_eff_) top_.pop_worst();
    }
  }

  // Whether offer(d, score) would keep document d. The top's entries are finite and positive,
  // where the total order of ranks_before is the numeric one: a higher score ranks before the
  // worst, an equal one only at a lower ordinal.
  bool enters(uint64_t d, double score) const {
    if (!(std::isfinite(score) && score > 0.0)) return false;
    if (top_.size() < k_eff_ || top_.size() == 0) return true;
    const RankedOrdinal& worst = top_.worst();
    return score > worst.score || (score == worst.score && d < worst.ordinal);
  }

  // Counts one document of the merge, polling the query limits every 1,024.
  void count_document() {
    documents_ = sat_add(documents_, 1);
    if (documents_ % kMergeLimitPollDocuments == 0) check_query_limits(limits_);
  }

  bool admits(uint64_t d) const { return !filter_ || filter_->contains(d); }

  // The score a document's bound must reach to be read: the caller's floor, raised to the
  // top's worst score once the top is full; 0 when nothing can be skipped yet.
  double skip_threshold() const {
    double threshold = floor_;
    if (top_.size() == k_eff_ && top_.size() > 0)
      threshold = std::max(threshold, top_.worst().score);
    return threshold > 0.0 && std::isfinite(threshold) ? threshold : 0.0;
  }

  // Cursor c's term score at (tf, dl): bm25_term_score, kept per cursor for the small tf and
  // dl that most postings have, so a long posting list computes each distinct score once. A
  // list of one block is scored directly: filling its table would cost more than the scores.
  // The merges call this per posting: a kept score is read inline, the rest is out of line.
  double term_score(size_t c, uint32_t tf, uint64_t dl) {
    // tf 0 wraps past kKeptTf.
    if (tf - 1 < kKeptTf && dl < kKeptDl && c < kept_scores_.size()) {
      if (const double* kept = kept_scores_[c].get()) {
        const double slot = kept[(tf - 1) * kKeptDl + dl];
        if (!std::isnan(slot)) return slot;
      }
    }
    return new_term_score(c, tf, dl);
  }

  // The working-state bytes: cursors, filter, heaps and lists.
  uint64_t modeled(uint64_t refill_slots) const {
    uint64_t bytes = cursors_bytes(cursors_);
    bytes = sat_add(bytes, ordinal_filter_bytes(filter_));
    bytes = sat_add(bytes, sat_mul(16, heap_.capacity()));
    bytes = sat_add(bytes, sat_mul(8, matching_.capacity()));
    bytes = sat_add(bytes, sat_mul(16, top_.capacity()));
    return sat_add(bytes, sat_mul(8, refill_slots));
  }

 private:
  std::vector<TextV4PostingCursor>& cursors_;
  const std::optional<search::OrdinalFilter>& filter_;
  const double avgdl_;
  const uint64_t k_eff_;
  const QueryLimits* limits_;
  const double floor_ = 0.0;
  // The cursors never move while the merge runs: the phrases are resolved against them once.
  const PhraseCursors phrases_;
  PostingMergeHeap heap_;
  std::vector<size_t> matching_;
  RankedOrdinalHeap top_;
  uint64_t documents_ = 0;
  static constexpr uint32_t kKeptTf = 4;
  static constexpr uint64_t kKeptDl = 256;
  // Per cursor, indexed by (tf - 1, dl); NaN until computed; none until the cursor's first kept
  // score.
  std::vector<std::unique_ptr<double[]>> kept_scores_;
  // walk_essential's worst score last tried in this window, and its working lists.
  std::optional<double> tried_bar_;
  std::vector<std::pair<double, size_t>> by_bound_;
  std::vector<size_t> passive_;
  std::vector<std::pair<uint64_t, size_t>> kept_entries_;
  unsigned walks_used_ = 0;

  // Cursor c's kept scores, made on first use; none for a list of one block, whose table would
  // cost more than its scores.
  double* kept_scores(size_t c) {
    if (cursors_[c].block_refs.size() < 2) return nullptr;
    if (kept_scores_.size() <= c) kept_scores_.resize(cursors_.size());
    std::unique_ptr<double[]>& kept = kept_scores_[c];
    if (!kept) {
      kept = std::make_unique_for_overwrite<double[]>(kKeptTf * kKeptDl);
      std::fill_n(kept.get(), kKeptTf * kKeptDl, std::numeric_limits<double>::quiet_NaN());
    }
    return kept.get();
  }

  // term_score for a score not kept yet: computed, and kept when it can be.
  [[gnu::noinline]] double new_term_score(size_t c, uint32_t tf, uint64_t dl) {
    const double score = text::bm25_term_score(tf, dl, avgdl_, cursors_[c].idf);
    if (tf == 0 || tf > kKeptTf || dl >= kKeptDl) return score;
    if (double* kept = kept_scores(c)) kept[(tf - 1) * kKeptDl + dl] = score;
    return score;
  }
};

}  // namespace zelkra::storage::text_v4
