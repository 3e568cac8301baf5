// Posting cursors of the text v4 searches: one per query term, holding one decoded posting
// block at a time; the batched load of the next block of several cursors (with a seek inside
// the loaded block); the per-block BM25 score bounds of the block-max search and their safety
// rules; the merge heap (document by document) and the top-k heap with the rank order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/search/text/segment/block_verification.h"
#include "zelkra/storage/search/text/segment/search/search_types.h"
#include "zelkra/storage/text/bm25.h"

namespace zelkra::storage::text_v4 {

struct TextV4PostingCursor {
  bool seek_pending = false;
  uint64_t seek_target = 0;
  // Set by a block-max window skip that ended inside the cursor's next block: documents up to
  // resume_ordinal in that block are no candidates.
  bool resume = false;
  uint64_t resume_ordinal = 0;
  std::string term;
  std::vector<PostingBlockRef> block_refs;
  // One per block ref, or empty. A NaN entry is computed from idf and avgdl on first use
  // (block_bound): a query reads the bounds of the few blocks it reaches, not of every block.
  mutable std::vector<double> block_bounds;
  double avgdl = 0.0;
  // The block loaded last: shared, immutable (a segment's page cache may hold it too).
  std::shared_ptr<const DecodedPostingBlock> postings;
  double idf = 0.0;
  uint64_t next_block = 0;
  uint64_t position = 0;

  bool on_document() const { return postings && position < postings->size(); }
  const BlockPosting& current() const { return (*postings)[position]; }
};

// One block's BM25 upper bound from its maximum tf and minimum document length; none when the
// bound cannot be computed safely.
std::optional<double> block_score_bound(double idf, double avgdl, uint32_t max_tf, uint32_t min_dl);

// A cursor per entry of `terms` in ascending term order, idf from `idf_cache`; Invariant "text
// v4 IDF cache lost a term" for a term the cache lacks.
std::vector<TextV4PostingCursor> term_cursors(TermInfoMap terms,
                                              const text::OrderedScoreMap& idf_cache);
// The same with the bound of every block; `unsafe` is set (never cleared) when a block's bound
// is unsafe or a term has no posting block.
std::vector<TextV4PostingCursor> bounded_term_cursors(TermInfoMap terms,
                                                      const text::OrderedScoreMap& idf_cache,
                                                      double avgdl, bool& unsafe);
// The bound of block `block` of `cursor` (which has bounds), computed on first use.
double block_bound(const TextV4PostingCursor& cursor, size_t block);
// A safe upper bound of any document's score over the cursors' bounds, or none.
std::optional<double> max_score_bound(std::span<const TextV4PostingCursor> cursors);

// [offset, offset + stored length) of each load; Invariant "text v4 block range overflows".
std::vector<ByteRange> block_ranges(
    std::span<const std::pair<size_t, const PostingBlockRef*>> loads);

// Loads the next block of each listed cursor (strictly increasing indices) in one batched
// read; returns the modeled bytes of the call. Counters are in and out.
uint64_t refill_cursors(std::vector<TextV4PostingCursor>& cursors, std::span<const size_t> indices,
                        const TextV4Segment& segment, uint64_t& fetched_blocks,
                        uint64_t& decoded_postings);

// Min-heap of (document ordinal, cursor index).
class PostingMergeHeap {
 public:
  void reserve(size_t n) { entries_.reserve(n); }
  size_t capacity() const { return entries_.capacity(); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }
  const std::pair<uint64_t, size_t>& top() const { return entries_.front(); }
  // The entries in heap order.
  std::span<const std::pair<uint64_t, size_t>> entries() const { return entries_; }
  // Inline: the merge pushes and pops once per posting.
  void push(uint64_t ordinal, size_t cursor) {
    entries_.emplace_back(ordinal, cursor);
    std::push_heap(entries_.begin(), entries_.end(), later);
  }
  std::pair<uint64_t, size_t> pop() {
    std::pop_heap(entries_.begin(), entries_.end(), later);
    const auto head = entries_.back();
    entries_.pop_back();
    return head;
  }

 private:
  static bool later(const std::pair<uint64_t, size_t>& a, const std::pair<uint64_t, size_t>& b) {
    return b < a;
  }
  std::vector<std::pair<uint64_t, size_t>> entries_;
};

// A ranked document: ordinal and score.
struct RankedOrdinal {
  uint64_t ordinal = 0;
  double score = 0.0;
};

// Whether `a` ranks before `b`: score descending (IEEE total order), then ordinal ascending.
// Inline: the top's heap and the merges compare with it per entering document.
inline bool ranks_before(const RankedOrdinal& a, const RankedOrdinal& b) {
  const uint64_t ka = text::total_order_key(a.score);
  const uint64_t kb = text::total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.ordinal < b.ordinal;
}

// Heap whose head is the worst entry (lowest score, then highest ordinal).
class RankedOrdinalHeap {
 public:
  void reserve(size_t n) { entries_.reserve(n); }
  size_t capacity() const { return entries_.capacity(); }
  size_t size() const { return entries_.size(); }
  const RankedOrdinal& worst() const { return entries_.front(); }
  void push(RankedOrdinal entry) {
    entries_.push_back(entry);
    // std heaps keep the "largest" at the front: order so the worst entry is the largest.
    std::push_heap(entries_.begin(), entries_.end(), ranks_before);
  }
  void pop_worst() {
    std::pop_heap(entries_.begin(), entries_.end(), ranks_before);
    entries_.pop_back();
  }
  std::vector<RankedOrdinal> take() { return std::move(entries_); }

 private:
  std::vector<RankedOrdinal> entries_;
};

void sort_ranked_ordinals(std::vector<RankedOrdinal>& entries);
std::vector<uint64_t> ranked_ordinals(const std::vector<RankedOrdinal>& entries);

// Bytes a cursor is modeled to hold: 136 + 64 per block ref + 8 per bound + 40 per decoded
// posting + 4 per position + the term's length (saturating). The decoded block holds less (its
// positions stay in its raw bytes); the model keeps the reservation's terms.
uint64_t cursor_model_bytes(const TextV4PostingCursor& cursor);

}  // namespace zelkra::storage::text_v4
