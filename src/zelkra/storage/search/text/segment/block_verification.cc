/*
 * Checks text v4 dictionary, posting and filter bytes against the directory entries that describe
 * them, throwing an invariant error at the first disagreement. A dictionary check works inward:
 * the terms, the region's end, then each term's statistics and posting references. The posting
 * decoder later takes such a reference, recomputes its count, ordinal range, largest tf and
 * shortest length from the bytes, and leaves positions in the raw buffer. Filter postings become a
 * bitmap or an ordinal list bounded by the document count.
 */
#include "zelkra/storage/search/text/segment/block_verification.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

namespace {

[[noreturn]] void block_check_fail(const char* message) { throw StorageError::invariant(message); }

// Reads a little-endian u32 from the top byte down: bytes 02 01 00 00 give (1 << 8) | 2 = 258.
// There is no bounds check, so callers first prove that four bytes exist at `at`; the uint8_t cast
// stops bytes above 7f from sign-extending.
uint32_t block_u32_at(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint64_t block_u64_at(std::string_view b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// One posting block reference's own rules: nonzero counts, ordered ordinals, inside the region
// (and at `expected_offset` when given), within the wire limits. Returns the block's end.
uint64_t check_posting_ref(const PostingBlockRef& ref, uint64_t region_start, uint64_t region_end,
                           const uint64_t* expected_offset) {
  // Computed first because block_end throws when the range overflows, so the comparison with
  // `region_end` never sees a wrapped value.
  const uint64_t end = block_end(ref.block);
  // A null `expected_offset` marks a term's first block, which may start anywhere in the region.
  if (ref.posting_count == 0 || ref.max_term_frequency == 0 || ref.min_document_length == 0 ||
      ref.first_ordinal > ref.last_ordinal || ref.block.offset < region_start || end > region_end ||
      (expected_offset && ref.block.offset != *expected_offset)) {
    block_check_fail("text v4 posting directory is inconsistent");
  }
  if (!block_within_wire_limits(ref.block)) {
    block_check_fail("text v4 block reference exceeds wire limits");
  }
  return end;
}

}  // namespace

void check_dictionary_block(std::span<const TermDirectoryEntry> terms,
                            const search::DictionaryDirectoryEntry& sparse, uint64_t region_offset,
                            uint64_t region_length, bool delta) {
  if (!dictionary_terms_agree(
          terms.size(), [&](size_t i) -> const std::string& { return terms[i].term; }, sparse)) {
    block_check_fail("text v4 dictionary block disagrees with sparse directory");
  }
  const uint64_t region_end = postings_region_end(region_offset, region_length);
  for (const TermDirectoryEntry& entry : terms) {
    check_term_entry(entry.term, entry.df, entry.live_df, entry.posting_blocks, region_offset,
                     region_end, delta);
  }
}

uint64_t postings_region_end(uint64_t region_offset, uint64_t region_length) {
  uint64_t region_end;
  if (__builtin_add_overflow(region_offset, region_length, &region_end)) {
    block_check_fail("text v4 postings region overflows");
  }
  return region_end;
}

void check_term_entry(std::string_view term, int64_t df, uint64_t live_df,
                      std::span<const PostingBlockRef> posting_blocks, uint64_t region_offset,
                      uint64_t region_end, bool delta) {
  bool consistent = !term.empty();
  // In a base segment df equals the live postings; testing df > 0 before the cast keeps a negative
  // value from becoming a huge unsigned one. In a delta df is a signed change: -4 without postings
  // passes, but 0 needs live postings.
  if (!delta) {
    consistent = consistent && df > 0 && static_cast<uint64_t>(df) == live_df;
  } else if (df == 0) {
    consistent = consistent && live_df != 0;
  }
  uint64_t postings = 0;
  for (const PostingBlockRef& ref : posting_blocks) postings += ref.posting_count;
  consistent = consistent && postings == live_df;
  if (!consistent) block_check_fail("text v4 term entry statistics are inconsistent");
  uint64_t previous_end = 0;
  const PostingBlockRef* previous = nullptr;
  for (const PostingBlockRef& ref : posting_blocks) {
    // Each reference has first <= last, so comparing neighbours orders the whole list and keeps an
    // ordinal out of two blocks: 0..4 followed by 4..9 fails.
    if (previous && previous->last_ordinal >= ref.first_ordinal) {
      block_check_fail("text v4 posting directory is inconsistent");
    }
    // The call reads the old `previous_end` through the pointer before its result overwrites it.
    // Blocks of one term must touch: one ending at 110 forces the next to start at 110.
    previous_end =
        check_posting_ref(ref, region_offset, region_end, previous ? &previous_end : nullptr);
    previous = &ref;
  }
}

DecodedPostingBlock decode_search_posting_block(std::string raw, const PostingBlockRef& ref) {
  if (raw.size() < 4 || block_u32_at(raw, 0) != ref.posting_count) {
    block_check_fail("text v4 posting block header is inconsistent");
  }
  const uint32_t count = ref.posting_count;
  if (count == 0) block_check_fail("text v4 posting block disagrees with directory");
  DecodedPostingBlock out;
  std::vector<BlockPosting>& postings = out.postings_;
  // Every posting takes at least 20 bytes, so the bytes present bound the reservation.
  postings.reserve(std::min<uint64_t>(count, raw.size() / 20));
  size_t at = 4;
  uint32_t max_tf = 0, min_length = UINT32_MAX;
  for (uint32_t i = 0; i < count; ++i) {
    // `at` never passes raw.size(), as it advances only after a length check, so this subtraction
    // cannot wrap.
    if (raw.size() - at < 16) block_check_fail("text v4 posting prefix is truncated");
    BlockPosting p;
    p.ordinal = block_u64_at(raw, at);
    p.document_length = block_u32_at(raw, at + 8);
    p.tf = block_u32_at(raw, at + 12);
    at += 16;
    // Positions are distinct and below the document length, so there can be no more of them than
    // that length.
    if (p.tf == 0 || p.tf > p.document_length) {
      block_check_fail("text v4 posting tf/document length is invalid");
    }
    // Dividing the remaining bytes avoids 4 * tf, which could wrap in 32 bits. With 10 bytes left,
    // 10 / 4 = 2 refuses a tf of 3.
    if ((raw.size() - at) / 4 < p.tf) block_check_fail("text v4 posting positions are truncated");
    p.positions_at = at;
    uint32_t previous = 0;
    for (uint32_t k = 0; k < p.tf; ++k) {
      const uint32_t position = block_u32_at(raw, at + 4 * size_t{k});
      if (position >= p.document_length || (k > 0 && position <= previous)) {
        block_check_fail("text v4 posting positions are inconsistent");
      }
      previous = position;
    }
    at += 4 * size_t{p.tf};
    if (!postings.empty() && postings.back().ordinal >= p.ordinal) {
      block_check_fail("text v4 posting block disagrees with directory");
    }
    max_tf = std::max(max_tf, p.tf);
    min_length = std::min(min_length, p.document_length);
    out.position_count_ += p.tf;
    postings.push_back(p);
  }
  // Ordinals ascend strictly and the count is at least 1, so front() and back() exist and are the
  // smallest and largest ordinal.
  if (at != raw.size() || postings.front().ordinal != ref.first_ordinal ||
      postings.back().ordinal != ref.last_ordinal || max_tf != ref.max_term_frequency ||
      min_length != ref.min_document_length) {
    block_check_fail("text v4 posting block disagrees with directory");
  }
  // `positions_at` holds offsets, not pointers, so the move leaves them valid.
  out.raw_ = std::move(raw);
  return out;
}

std::vector<Posting> decode_posting_block(std::string_view raw, const PostingBlockRef& ref) {
  const DecodedPostingBlock block = decode_search_posting_block(std::string(raw), ref);
  std::vector<Posting> out;
  out.reserve(block.size());
  for (const BlockPosting& p : block) {
    Posting& posting = out.emplace_back();
    posting.ordinal = p.ordinal;
    posting.document_length = p.document_length;
    posting.positions.resize(p.tf);
    for (uint32_t k = 0; k < p.tf; ++k) posting.positions[k] = block.position(p, k);
  }
  return out;
}

search::OrdinalFilter decode_filter_posting(std::string raw, uint64_t cardinality,
                                            search::PostingKind encoding, uint64_t document_count) {
  if (encoding == search::PostingKind::Dense) {
    // Rounds up without adding 63, which could overflow: 70 documents need 1 + 1 = 2 words, or 16
    // bytes.
    const uint64_t words = document_count / 64 + (document_count % 64 != 0);
    if (raw.size() / 8 != words || raw.size() % 8 != 0) {
      block_check_fail("text v4 dense filter bitmap length is inconsistent");
    }
    uint64_t set = 0;
    for (size_t w = 0; w < words; ++w) set += std::popcount(block_u64_at(raw, 8 * w));
    bool tail_clear = true;
    // Bits past the last document must be clear: with 65 documents, a set bit 65 makes the last
    // word 2, and 2 >> 1 = 1 is refused. Skipping multiples of 64 also keeps `words - 1` from
    // wrapping when there are no documents.
    if (document_count % 64 != 0) {
      const uint64_t last = block_u64_at(raw, 8 * (words - 1));
      tail_clear = (last >> (document_count % 64)) == 0;
    }
    if (set != cardinality || !tail_clear) {
      block_check_fail("text v4 dense filter bitmap/cardinality is inconsistent");
    }
    return search::OrdinalFilter::dense(std::move(raw));
  }
  std::vector<uint64_t> ordinals;
  // Every ordinal takes at least one byte, so the bytes present bound the reservation.
  ordinals.reserve(std::min<uint64_t>(cardinality, raw.size()));
  size_t at = 0;
  uint64_t ordinal = 0;
  for (uint64_t i = 0; i < cardinality; ++i) {
    const uint64_t v = read_sparse_varint(raw, at);
    if (i == 0) {
      ordinal = v;
    } else {
      if (v == 0) block_check_fail("text v4 sparse filter ordinals are not increasing");
      // Tested before the range check below, since a wrapped sum could land under `document_count`
      // and pass as a valid ordinal.
      if (__builtin_add_overflow(ordinal, v, &ordinal)) {
        block_check_fail("text v4 filter ordinal overflows");
      }
    }
    if (ordinal >= document_count) {
      block_check_fail("text v4 sparse filter ordinal leaves document table");
    }
    ordinals.push_back(ordinal);
  }
  if (at != raw.size()) block_check_fail("text v4 sparse filter posting has trailing bytes");
  return search::OrdinalFilter::sparse(std::move(ordinals));
}

std::vector<size_t> select_filter_blocks(std::span<const search::FilterValueRef> blocks,
                                         std::span<const search::FilterValue> query) {
  std::vector<size_t> out;
  // The binary search needs `blocks` ascending by value, while the query may be unordered. A
  // repeated query value pushes the same index twice, which the sort and unique below reduce to
  // one.
  for (const search::FilterValue& value : query) {
    const auto it = std::lower_bound(
        blocks.begin(), blocks.end(), value,
        [](const search::FilterValueRef& b, const search::FilterValue& v) { return b.value < v; });
    if (it != blocks.end() && it->value == value) out.push_back(it - blocks.begin());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace zelkra::storage::text_v4
