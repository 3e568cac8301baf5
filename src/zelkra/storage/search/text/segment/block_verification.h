// Reading the blocks of an open text v4 segment, once verify_block (segment_blocks.h) has
// turned their fetched bytes into raw bytes: the checks of a decoded dictionary block against
// its sparse entry and the postings region, and the decoders of posting blocks and filter
// postings, each checked against the directory entry that led to it. Every failure is
// StorageError::Invariant naming the check; nothing here keeps state between calls.
//
//   filter posting  Sparse: LEB128 varints, the first ordinal, then the gaps (each >= 1)
//                   Dense:  ceil(N / 64) x 8 bytes, ordinal i = bit (i mod 8) of byte (i / 8)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/search/lsm/read_support.h"
#include "zelkra/storage/search/text/segment/filter_section.h"
#include "zelkra/storage/search/text/segment/segment_blocks.h"

namespace zelkra::storage::text_v4 {

// A decoded dictionary block against its sparse entry and the postings region
// [region_offset, region_offset + region_length), in this order: the terms against the sparse
// entry, the region's end, then each entry (check_term_entry). The scan of raw blocks
// (read/dictionary_block_scan.h) runs the same pieces in the same order.
void check_dictionary_block(std::span<const TermDirectoryEntry> terms,
                            const search::DictionaryDirectoryEntry& sparse, uint64_t region_offset,
                            uint64_t region_length, bool delta);

// Whether `count` terms, `term_at(i)` the i-th, agree with their sparse entry: at least one, as
// many as it counts, its first and last, strictly ascending.
template <typename TermAt>
bool dictionary_terms_agree(size_t count, TermAt term_at,
                            const search::DictionaryDirectoryEntry& sparse) {
  if (count == 0 || count != sparse.term_count ||
      std::string_view(term_at(0)) != sparse.first_term ||
      std::string_view(term_at(count - 1)) != sparse.last_term) {
    return false;
  }
  for (size_t i = 1; i < count; ++i) {
    if (!(std::string_view(term_at(i - 1)) < std::string_view(term_at(i)))) return false;
  }
  return true;
}

// region_offset + region_length, or Invariant "text v4 postings region overflows".
uint64_t postings_region_end(uint64_t region_offset, uint64_t region_length);

// One term entry's statistics and posting block references against the postings region
// [region_offset, region_end).
void check_term_entry(std::string_view term, int64_t df, uint64_t live_df,
                      std::span<const PostingBlockRef> posting_blocks, uint64_t region_offset,
                      uint64_t region_end, bool delta);

// One posting of a decoded block: its counts, and where its tf positions start in the block's
// raw bytes.
struct BlockPosting {
  uint64_t ordinal = 0;
  uint32_t document_length = 0;
  uint32_t tf = 0;
  uint64_t positions_at = 0;
};

// A posting block decoded for search: the postings with their counts, while their positions
// stay in the block's raw bytes, read only for the documents a phrase is tested on. A block
// decodes with one allocation besides its bytes, whatever its postings' term frequencies.
class DecodedPostingBlock {
 public:
  size_t size() const { return postings_.size(); }
  bool empty() const { return postings_.empty(); }
  const BlockPosting& operator[](size_t i) const { return postings_[i]; }
  std::vector<BlockPosting>::const_iterator begin() const { return postings_.begin(); }
  std::vector<BlockPosting>::const_iterator end() const { return postings_.end(); }
  // The k-th position (k < tf) of a posting of this block. Inline, as the phrase tests call
  // these per position.
  uint32_t position(const BlockPosting& p, uint32_t k) const {
    const auto* at =
        reinterpret_cast<const unsigned char*>(raw_.data()) + p.positions_at + 4 * size_t{k};
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
  }
  // Whether a posting of this block holds `position` (its positions ascend).
  bool holds_position(const BlockPosting& p, uint32_t position) const {
    uint32_t low = 0, high = p.tf;
    while (low < high) {
      const uint32_t mid = low + (high - low) / 2;
      const uint32_t at = this->position(p, mid);
      if (at == position) return true;
      if (at < position) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return false;
  }
  // The positions of all postings (the sum of their tf).
  uint64_t position_count() const { return position_count_; }
  // Bytes held: the raw block and the postings.
  uint64_t bytes() const { return raw_.size() + sizeof(BlockPosting) * postings_.size(); }

 private:
  friend DecodedPostingBlock decode_search_posting_block(std::string raw,
                                                         const PostingBlockRef& ref);
  std::string raw_;
  std::vector<BlockPosting> postings_;
  uint64_t position_count_ = 0;
};

// A posting block's raw bytes, decoded and checked against its reference (the positions are
// checked too, and kept in place). `raw` is consumed.
DecodedPostingBlock decode_search_posting_block(std::string raw, const PostingBlockRef& ref);

// The same decode and checks with every posting's positions copied out.
std::vector<Posting> decode_posting_block(std::string_view raw, const PostingBlockRef& ref);

// A decoded filter posting: the dense bitmap's bytes as stored, or the sparse ordinals. `raw` is
// consumed. `cardinality` must already be bounded by `document_count` (the filter directory
// validation does that).
search::OrdinalFilter decode_filter_posting(std::string raw, uint64_t cardinality,
                                            search::PostingKind encoding, uint64_t document_count);

// Indexes of the value blocks (in directory value order) equal to one of `query`, ascending and
// without duplicates.
std::vector<size_t> select_filter_blocks(std::span<const search::FilterValueRef> blocks,
                                         std::span<const search::FilterValue> query);

}  // namespace zelkra::storage::text_v4
