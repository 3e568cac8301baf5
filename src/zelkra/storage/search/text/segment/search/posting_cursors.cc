/*
 * Builds per-term cursors over posting blocks, bounds the scores those blocks can give, and loads
 * blocks as the cursors advance. A cursor starts with block references and an idf but no postings;
 * a refill takes its next block from the page cache or the source, then places it under the cursor
 * and settles a pending seek. Bounds are either computed up front or, when one probe shows that
 * all will be finite, on first use. The remaining helpers order ranked ordinals and model a
 * cursor's memory.
 */
#include "zelkra/storage/search/text/segment/search/posting_cursors.h"

#include <arrow/buffer.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/decoded_page_cache.h"
#include "zelkra/storage/search/text/segment/block_verification.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

namespace {

// The next double above a finite non-negative `value`; 0 becomes the smallest subnormal.
std::optional<double> round_up(double value) {
  // For non-negative doubles, the next bit pattern is the next larger value: 1.0 becomes 1.0 plus
  // 2^-52. The largest finite value steps to infinity, which is reported as no value.
  const double up = std::bit_cast<double>(std::bit_cast<uint64_t>(value) + 1);
  // Zero is tested by value, so negative zero is caught too; adding one to its bits would give a
  // negative number.
  if (value == 0.0) return std::bit_cast<double>(uint64_t{1});
  if (!std::isfinite(up)) return std::nullopt;
  return up;
}

bool finite_non_negative(double v) { return std::isfinite(v) && !(v < 0.0); }

// Marks a bound not computed yet. NaN can serve because block_score_bound returns finite values or
// none.
constexpr double kUnknownBound = std::numeric_limits<double>::quiet_NaN();

// Whether every block's bound can be computed safely, from one bound over the largest maximum
// tf and the smallest minimum document length of the blocks: a block's score rises with its tf
// and falls with its length, so that bound is at least every block's, and only an overflow of
// the score's numerator (rising with tf) makes a bound non-finite.
bool bounds_safe_throughout(std::span<const PostingBlockRef> refs, double idf, double avgdl) {
  if (refs.empty()) return false;
  uint32_t largest_tf = 0;
  uint32_t least_dl = std::numeric_limits<uint32_t>::max();
  for (const PostingBlockRef& ref : refs) {
    // A zero here has no bound, so the caller must go block by block to flag it.
    if (ref.max_term_frequency == 0 || ref.min_document_length == 0) return false;
    largest_tf = std::max(largest_tf, ref.max_term_frequency);
    least_dl = std::min(least_dl, ref.min_document_length);
  }
  // The probe may pair figures from different blocks: (tf 3, length 40) and (tf 7, length 90) are
  // tested as tf 7, length 40.
  return block_score_bound(idf, avgdl, largest_tf, least_dl).has_value();
}

// A null avgdl builds cursors without bounds, and the flag is then left untouched, so it may be
// null as well. With avgdl set, the flag must point to a bool the caller has initialized, since it
// is raised here but not cleared.
std::vector<TextV4PostingCursor> build_cursors(TermInfoMap terms,
                                               const text::OrderedScoreMap& idf_cache,
                                               const double* avgdl, bool* unsafe) {
  std::vector<TextV4PostingCursor> cursors;
  cursors.reserve(terms.size());
  for (auto& [term, info] : terms) {
    const auto idf = idf_cache.find(term);
    if (idf == idf_cache.end()) throw StorageError::invariant("text v4 IDF cache lost a term");
    TextV4PostingCursor cursor;
    cursor.term = term;
    cursor.block_refs = std::move(info.posting_blocks);
    cursor.idf = idf->second;
    if (avgdl != nullptr) {
      if (cursor.block_refs.empty()) *unsafe = true;
      cursor.avgdl = *avgdl;
      if (bounds_safe_throughout(cursor.block_refs, cursor.idf, *avgdl)) {
        // One marker per block keeps the bounds parallel to the block references; block_bound
        // replaces each when it is asked for.
        cursor.block_bounds.assign(cursor.block_refs.size(), kUnknownBound);
      } else {
        cursor.block_bounds.reserve(cursor.block_refs.size());
        for (const PostingBlockRef& ref : cursor.block_refs) {
          const auto bound = block_score_bound(cursor.idf, *avgdl, ref.max_term_frequency,
                                               ref.min_document_length);
          if (!bound) *unsafe = true;
          // The 0.0 only fills the slot of a block without a bound; it is no upper limit on the
          // score, so the flag must be consulted before bounds are used.
          cursor.block_bounds.push_back(bound.value_or(0.0));
        }
      }
    }
    cursors.push_back(std::move(cursor));
  }
  return cursors;
}

// Decoded posting blocks kept in a segment's page cache, by their offset in the object.
constexpr uint8_t kDecodedPostingBlock = 1;

// Per load, the decoded block the segment's page cache keeps, or null.
std::vector<std::shared_ptr<const DecodedPostingBlock>> kept_blocks(
    const TextV4Segment& segment,
    std::span<const std::pair<size_t, const PostingBlockRef*>> loads) {
  std::vector<std::shared_ptr<const DecodedPostingBlock>> kept(loads.size());
  if (!segment.page_cache) return kept;
  for (size_t i = 0; i < loads.size(); ++i) {
    kept[i] = segment.page_cache->get_as<DecodedPostingBlock>(
        {segment.page_object, loads[i].second->block.offset, kDecodedPostingBlock});
  }
  return kept;
}

// The stored bytes of every range without a kept block (null for the others): read exactly
// when the segment keeps what it decodes, else through the source's own pages.
std::vector<Bytes> read_missing_blocks(
    const TextV4Segment& segment, std::span<const ByteRange> ranges,
    std::span<const std::shared_ptr<const DecodedPostingBlock>> kept) {
  // Without a page cache nothing is kept, so every range is read.
  if (!segment.page_cache) return segment.source->read_ranges(ranges);
  std::vector<ByteRange> missing;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!kept[i]) missing.push_back(ranges[i]);
  }
  std::vector<Bytes> out(ranges.size());
  if (missing.empty()) return out;
  std::vector<Bytes> read = segment.source->read_exact_ranges(missing);
  if (read.size() != missing.size()) {
    throw StorageError::invariant("text v4 source returned wrong posting block count");
  }
  // The second index advances on misses alone. For hit, miss, hit, miss, the two buffers read land
  // in slots 1 and 3, and the hits stay null.
  for (size_t i = 0, next = 0; i < ranges.size(); ++i) {
    if (!kept[i]) out[i] = std::move(read[next++]);
  }
  return out;
}

// The cache and the cursor share one decoded block, which is const for that reason.
void keep_block(const TextV4Segment& segment, const PostingBlockRef& ref,
                const std::shared_ptr<const DecodedPostingBlock>& postings) {
  if (!segment.page_cache) return;
  segment.page_cache->insert({segment.page_object, ref.block.offset, kDecodedPostingBlock},
                             postings, postings->bytes());
}

}  // namespace

// Scores an imagined posting with the block's largest tf and smallest length, then rounds up one
// step. The result is above zero even for an idf of 0, where it is the smallest subnormal.
std::optional<double> block_score_bound(double idf, double avgdl, uint32_t max_tf,
                                        uint32_t min_dl) {
  // Written as a negated comparison so that NaN is rejected along with zero and negatives.
  if (!(avgdl > 0.0) || !std::isfinite(avgdl)) return std::nullopt;
  if (!(idf == 0.0 || (idf > 0.0 && std::isfinite(idf)))) return std::nullopt;
  if (max_tf == 0 || min_dl == 0) return std::nullopt;
  const double raw = text::bm25_term_score(max_tf, min_dl, avgdl, idf);
  if (!finite_non_negative(raw)) return std::nullopt;
  return round_up(raw == 0.0 ? 0.0 : raw);
}

// These cursors have empty bounds: max_score_bound passes over them, and block_bound must not be
// called on them.
std::vector<TextV4PostingCursor> term_cursors(TermInfoMap terms,
                                              const text::OrderedScoreMap& idf_cache) {
  return build_cursors(std::move(terms), idf_cache, nullptr, nullptr);
}

std::vector<TextV4PostingCursor> bounded_term_cursors(TermInfoMap terms,
                                                      const text::OrderedScoreMap& idf_cache,
                                                      double avgdl, bool& unsafe) {
  return build_cursors(std::move(terms), idf_cache, &avgdl, &unsafe);
}

// The first call for a block writes the bound through a const cursor, so concurrent calls on one
// cursor need outside synchronization. The block index must lie within the cursor's bounds.
double block_bound(const TextV4PostingCursor& cursor, size_t block) {
  double& bound = cursor.block_bounds[block];
  if (std::isnan(bound)) {
    const PostingBlockRef& ref = cursor.block_refs[block];
    // Safe for every block (bounds_safe_throughout), so the value is present.
    bound = *block_score_bound(cursor.idf, cursor.avgdl, ref.max_term_frequency,
                               ref.min_document_length);
  }
  return bound;
}

// Adds up each cursor's largest block bound, since a document can gain at most that much from each
// term. This computes all bounds still pending. No value is returned once a bound or the sum stops
// being finite; with no bounded cursors the result is the smallest subnormal.
std::optional<double> max_score_bound(std::span<const TextV4PostingCursor> cursors) {
  double sum = 0.0;
  for (const TextV4PostingCursor& cursor : cursors) {
    if (cursor.block_bounds.empty()) continue;
    double largest = block_bound(cursor, 0);
    for (size_t block = 1; block < cursor.block_bounds.size(); ++block) {
      const double bound = block_bound(cursor, block);
      if (text::total_order_key(bound) > text::total_order_key(largest)) largest = bound;
    }
    if (!finite_non_negative(largest)) return std::nullopt;
    sum += largest;
    if (!finite_non_negative(sum)) return std::nullopt;
  }
  return round_up(sum == 0.0 ? 0.0 : sum);
}

std::vector<ByteRange> block_ranges(
    std::span<const std::pair<size_t, const PostingBlockRef*>> loads) {
  std::vector<ByteRange> ranges;
  ranges.reserve(loads.size());
  for (const auto& [index, ref] : loads)
    ranges.push_back({ref->block.offset, block_end(ref->block)});
  return ranges;
}

namespace {

// Puts a loaded block under its cursor, at the seek target when one is pending.
void place_block(TextV4PostingCursor& cursor, std::shared_ptr<const DecodedPostingBlock> postings,
                 uint64_t& decoded_postings) {
  // Counted before the cursor is touched, so an overflow throws without placing the block.
  if (__builtin_add_overflow(decoded_postings, postings->size(), &decoded_postings)) {
    throw StorageError::invariant("text v4 decoded posting count overflows");
  }
  cursor.postings = std::move(postings);
  if (cursor.seek_pending) {
    cursor.seek_pending = false;
    const uint64_t target = cursor.seek_target;
    // Finds the first posting above the target, so one equal to it is passed over: for ordinals 3,
    // 8, 12 and target 8 the position is 2, at 12. This relies on ascending ordinals; if none is
    // above, the position is the posting count.
    cursor.position = static_cast<uint64_t>(
        std::upper_bound(cursor.postings->begin(), cursor.postings->end(), target,
                         [](uint64_t t, const BlockPosting& p) { return t < p.ordinal; }) -
        cursor.postings->begin());
    if (!cursor.on_document()) {
      throw StorageError::invariant(
          "text v4 block-max seek target disagrees with posting metadata");
    }
  }
}

// The modeled bytes of one refill.
uint64_t loaded_bytes(uint64_t cursors, uint64_t ranges, uint64_t buffers, uint64_t returned,
                      uint64_t largest_raw) {
  // One cursor, range and buffer with 1,000 bytes returned and 4,000 raw give 72 + 16 + 32 + 1,000
  // + 4,000 = 5,120. Just the largest raw block counts, because blocks are decoded one after
  // another.
  uint64_t bytes = sat_mul(72, cursors);
  bytes = sat_add(bytes, sat_mul(16, ranges));
  bytes = sat_add(bytes, sat_mul(32, buffers));
  bytes = sat_add(bytes, returned);
  return sat_add(bytes, largest_raw);
}

}  // namespace

// Moves each indexed cursor to its next block and returns the modeled bytes, or 0 when nothing was
// loaded. A cursor with no block left ends without postings. The two counters are added to, not
// reset, so they can run across calls.
uint64_t refill_cursors(std::vector<TextV4PostingCursor>& cursors, std::span<const size_t> indices,
                        const TextV4Segment& segment, uint64_t& fetched_blocks,
                        uint64_t& decoded_postings) {
  if (indices.empty()) return 0;
  // A seek loads one cursor's next block, most often one the page cache keeps decoded: that
  // block is placed without the batch's buffers, with the figures the batch would give.
  std::optional<std::shared_ptr<const DecodedPostingBlock>> single;
  // An index outside the cursors is not handled here; it falls through to the batch path, which
  // throws.
  if (indices.size() == 1 && segment.page_cache && indices[0] < cursors.size()) {
    TextV4PostingCursor& cursor = cursors[indices[0]];
    if (cursor.next_block < cursor.block_refs.size()) {
      const PostingBlockRef& ref = cursor.block_refs[cursor.next_block];
      block_end(ref.block);
      // From here the optional is set even on a miss, holding a null pointer. That tells "looked
      // up, not kept" from "not looked up", and the batch path relies on it.
      single = segment.page_cache->get_as<DecodedPostingBlock>(
          {segment.page_object, ref.block.offset, kDecodedPostingBlock});
      if (*single) {
        cursor.postings.reset();
        cursor.position = 0;
        ++cursor.next_block;
        if (__builtin_add_overflow(fetched_blocks, 1, &fetched_blocks)) {
          throw StorageError::invariant("text v4 fetched block count overflows");
        }
        place_block(cursor, std::move(*single), decoded_postings);
        return loaded_bytes(1, 1, 1, ref.block.stored_len, ref.block.raw_len);
      }
    }
  }
  std::vector<std::pair<size_t, const PostingBlockRef*>> loads;
  loads.reserve(indices.size());
  for (size_t i = 0; i < indices.size(); ++i) {
    // Strict order also rules out duplicates: a repeated index would advance one cursor by two
    // blocks and lose the first.
    if (i > 0 && indices[i] <= indices[i - 1]) {
      throw StorageError::invariant("text v4 posting cursor batch is not strictly increasing");
    }
    if (indices[i] >= cursors.size()) {
      throw StorageError::invariant("text v4 posting cursor index leaves query plan");
    }
    TextV4PostingCursor& cursor = cursors[indices[i]];
    // Cleared before the test for a next block, so an exhausted cursor drops its old postings as
    // well.
    cursor.postings.reset();
    cursor.position = 0;
    if (cursor.next_block < cursor.block_refs.size()) {
      loads.emplace_back(indices[i], &cursor.block_refs[cursor.next_block]);
      ++cursor.next_block;
    }
  }
  if (loads.empty()) return 0;
  if (__builtin_add_overflow(fetched_blocks, loads.size(), &fetched_blocks)) {
    throw StorageError::invariant("text v4 fetched block count overflows");
  }
  const std::vector<ByteRange> ranges = block_ranges(loads);
  // A single load looked up above is not looked up again (it was not kept).
  const std::vector<std::shared_ptr<const DecodedPostingBlock>> kept =
      single ? std::vector<std::shared_ptr<const DecodedPostingBlock>>(1)
             : kept_blocks(segment, loads);
  const std::vector<Bytes> buffers = read_missing_blocks(segment, ranges, kept);
  if (buffers.size() != loads.size()) {
    throw StorageError::invariant("text v4 source returned wrong posting block count");
  }
  uint64_t returned = 0;
  uint64_t largest_raw = 0;
  // Exhausted cursors have no load, so i counts loads, and the cursor is found through the stored
  // index.
  for (size_t i = 0; i < loads.size(); ++i) {
    const auto& [index, ref] = loads[i];
    std::shared_ptr<const DecodedPostingBlock> postings;
    if (kept[i]) {
      // A kept block was read, verified and decoded as this one would be: the same figures.
      returned = sat_add(returned, ref->block.stored_len);
      largest_raw = std::max<uint64_t>(largest_raw, ref->block.raw_len);
      postings = kept[i];
    } else {
      const std::string_view stored =
          buffers[i] ? std::string_view(reinterpret_cast<const char*>(buffers[i]->data()),
                                        static_cast<size_t>(buffers[i]->size()))
                     : std::string_view();
      returned = sat_add(returned, stored.size());
      std::string raw = verify_block(stored, ref->block, "posting block");
      largest_raw = std::max<uint64_t>(largest_raw, raw.size());
      postings = std::make_shared<const DecodedPostingBlock>(
          decode_search_posting_block(std::move(raw), *ref));
      // Reached only after verification and decoding succeeded, since a later hit skips both.
      keep_block(segment, *ref, postings);
    }
    place_block(cursors[index], std::move(postings), decoded_postings);
  }
  // Exhausted cursors are still counted: three indices with two loads give 216 + 32 + 64 before
  // the block bytes.
  return loaded_bytes(indices.size(), ranges.size(), buffers.size(), returned, largest_raw);
}

void sort_ranked_ordinals(std::vector<RankedOrdinal>& entries) {
  // Short lists use an insertion sort, which swaps only on strict precedence and so leaves ties in
  // their incoming order; std::sort makes no such promise for longer ones.
  if (entries.size() <= 20) {
    for (size_t i = 1; i < entries.size(); ++i) {
      for (size_t j = i; j > 0 && ranks_before(entries[j], entries[j - 1]); --j) {
        std::swap(entries[j], entries[j - 1]);
      }
    }
  } else {
    std::sort(entries.begin(), entries.end(), ranks_before);
  }
}

std::vector<uint64_t> ranked_ordinals(const std::vector<RankedOrdinal>& entries) {
  std::vector<uint64_t> out;
  out.reserve(entries.size());
  for (const RankedOrdinal& e : entries) out.push_back(e.ordinal);
  return out;
}

// A cursor for a five-byte term with two blocks, two bounds and no postings loaded comes to 136 +
// 128 + 16 + 5 = 285. Loaded postings are charged in full even when the page cache shares them.
uint64_t cursor_model_bytes(const TextV4PostingCursor& cursor) {
  uint64_t bytes = 136;
  bytes = sat_add(bytes, sat_mul(64, cursor.block_refs.size()));
  bytes = sat_add(bytes, sat_mul(8, cursor.block_bounds.size()));
  if (cursor.postings) {
    bytes = sat_add(bytes, sat_mul(40, cursor.postings->size()));
    bytes = sat_add(bytes, sat_mul(4, cursor.postings->position_count()));
  }
  return sat_add(bytes, cursor.term.size());
}

}  // namespace zelkra::storage::text_v4
