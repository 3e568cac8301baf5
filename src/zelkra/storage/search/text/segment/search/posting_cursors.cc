#include "zelkra/storage/search/text/segment/search/posting_cursors.h"

#include <arrow/buffer.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/decoded_page_cache.h"
#include "zelkra/storage/search/text/segment/block_verification.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

namespace {

// The next double above a finite non-negative `value`; 0 becomes the smallest subnormal.
std::optional<double> round_up(double value) {
  const double up = std::bit_cast<double>(std::bit_cast<uint64_t>(value) + 1);
  if (value == 0.0) return std::bit_cast<double>(uint64_t{1});
  if (!std::isfinite(up)) return std::nullopt;
  return up;
}

bool finite_non_negative(double v) { return std::isfinite(v) && !(v < 0.0); }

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
      cursor.block_bounds.reserve(cursor.block_refs.size());
      for (const PostingBlockRef& ref : cursor.block_refs) {
        const auto bound =
            block_score_bound(cursor.idf, *avgdl, ref.max_term_frequency, ref.min_document_length);
        if (!bound) *unsafe = true;
        cursor.block_bounds.push_back(bound.value_or(0.0));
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
  for (size_t i = 0, next = 0; i < ranges.size(); ++i) {
    if (!kept[i]) out[i] = std::move(read[next++]);
  }
  return out;
}

void keep_block(const TextV4Segment& segment, const PostingBlockRef& ref,
                const std::shared_ptr<const DecodedPostingBlock>& postings) {
  if (!segment.page_cache) return;
  segment.page_cache->insert({segment.page_object, ref.block.offset, kDecodedPostingBlock},
                             postings, postings->bytes());
}

}  // namespace

std::optional<double> block_score_bound(double idf, double avgdl, uint32_t max_tf,
                                        uint32_t min_dl) {
  if (!(avgdl > 0.0) || !std::isfinite(avgdl)) return std::nullopt;
  if (!(idf == 0.0 || (idf > 0.0 && std::isfinite(idf)))) return std::nullopt;
  if (max_tf == 0 || min_dl == 0) return std::nullopt;
  const double raw = text::bm25_term_score(max_tf, min_dl, avgdl, idf);
  if (!finite_non_negative(raw)) return std::nullopt;
  return round_up(raw == 0.0 ? 0.0 : raw);
}

std::vector<TextV4PostingCursor> term_cursors(TermInfoMap terms,
                                              const text::OrderedScoreMap& idf_cache) {
  return build_cursors(std::move(terms), idf_cache, nullptr, nullptr);
}

std::vector<TextV4PostingCursor> bounded_term_cursors(TermInfoMap terms,
                                                      const text::OrderedScoreMap& idf_cache,
                                                      double avgdl, bool& unsafe) {
  return build_cursors(std::move(terms), idf_cache, &avgdl, &unsafe);
}

std::optional<double> max_score_bound(std::span<const TextV4PostingCursor> cursors) {
  double sum = 0.0;
  for (const TextV4PostingCursor& cursor : cursors) {
    if (cursor.block_bounds.empty()) continue;
    const double largest = *std::max_element(
        cursor.block_bounds.begin(), cursor.block_bounds.end(),
        [](double a, double b) { return text::total_order_key(a) < text::total_order_key(b); });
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

uint64_t refill_cursors(std::vector<TextV4PostingCursor>& cursors, std::span<const size_t> indices,
                        const TextV4Segment& segment, uint64_t& fetched_blocks,
                        uint64_t& decoded_postings) {
  if (indices.empty()) return 0;
  std::vector<std::pair<size_t, const PostingBlockRef*>> loads;
  loads.reserve(indices.size());
  for (size_t i = 0; i < indices.size(); ++i) {
    if (i > 0 && indices[i] <= indices[i - 1]) {
      throw StorageError::invariant("text v4 posting cursor batch is not strictly increasing");
    }
    if (indices[i] >= cursors.size()) {
      throw StorageError::invariant("text v4 posting cursor index leaves query plan");
    }
    TextV4PostingCursor& cursor = cursors[indices[i]];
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
  const std::vector<std::shared_ptr<const DecodedPostingBlock>> kept = kept_blocks(segment, loads);
  const std::vector<Bytes> buffers = read_missing_blocks(segment, ranges, kept);
  if (buffers.size() != loads.size()) {
    throw StorageError::invariant("text v4 source returned wrong posting block count");
  }
  uint64_t returned = 0;
  uint64_t largest_raw = 0;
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
      keep_block(segment, *ref, postings);
    }
    if (__builtin_add_overflow(decoded_postings, postings->size(), &decoded_postings)) {
      throw StorageError::invariant("text v4 decoded posting count overflows");
    }
    TextV4PostingCursor& cursor = cursors[index];
    cursor.postings = std::move(postings);
    if (cursor.seek_pending) {
      cursor.seek_pending = false;
      const uint64_t target = cursor.seek_target;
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
  uint64_t bytes = sat_mul(72, indices.size());
  bytes = sat_add(bytes, sat_mul(16, ranges.size()));
  bytes = sat_add(bytes, sat_mul(32, buffers.size()));
  bytes = sat_add(bytes, returned);
  return sat_add(bytes, largest_raw);
}

bool ranks_before(const RankedOrdinal& a, const RankedOrdinal& b) {
  const uint64_t ka = text::total_order_key(a.score);
  const uint64_t kb = text::total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.ordinal < b.ordinal;
}

void RankedOrdinalHeap::push(RankedOrdinal entry) {
  entries_.push_back(entry);
  // std heaps keep the "largest" at the front: order so the worst entry is the largest.
  std::push_heap(entries_.begin(), entries_.end(), ranks_before);
}

void RankedOrdinalHeap::pop_worst() {
  std::pop_heap(entries_.begin(), entries_.end(), ranks_before);
  entries_.pop_back();
}

void sort_ranked_ordinals(std::vector<RankedOrdinal>& entries) {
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
