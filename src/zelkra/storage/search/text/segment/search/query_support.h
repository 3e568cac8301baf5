// Pieces of the text v4 searches that work on decoded structures only: the phrase test on
// positions, the block-max window, the merge heap rebuild, and the modeled memory of a search
// with the reservation estimated before it starts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zelkra/storage/search/lsm/read_support.h"
#include "zelkra/storage/search/text/segment/search/posting_cursors.h"

namespace zelkra::storage::text_v4 {

// Whether the cursors' current postings at document `d` hold every phrase at consecutive
// positions; `cursors` are sorted by term. True with no phrases; empty phrases are ignored.
bool phrase_matches(uint64_t d, std::span<const std::vector<std::string>> phrases,
                    std::span<const TextV4PostingCursor> cursors);

// The phrases with each token as the index of its cursor (kNoPhraseCursor when none has the
// term): found once per search instead of once per document.
inline constexpr size_t kNoPhraseCursor = SIZE_MAX;
using PhraseCursors = std::vector<std::vector<size_t>>;
PhraseCursors resolve_phrase_cursors(std::span<const std::vector<std::string>> phrases,
                                     std::span<const TextV4PostingCursor> cursors);
// phrase_matches with the phrases resolved against these very cursors.
bool resolved_phrase_matches(uint64_t d, const PhraseCursors& phrases,
                             std::span<const TextV4PostingCursor> cursors);

// `sum` plus a block's upper bound, rounded up one step so float rounding never lets a
// block's sum fall below its true score; fails on a non-finite or negative sum.
double add_block_bound(double sum, double bound);

// Skips the window of blocks starting at the smallest candidate document when the sum of the
// bounds of the cursors' current blocks is below `threshold` (the k-th best score); returns
// whether it skipped. `skipped_blocks` counts the blocks passed.
bool block_max_window(std::vector<TextV4PostingCursor>& cursors, double threshold,
                      uint64_t hit_count, uint64_t& skipped_blocks);

// Skips the same window when a phrase token's cursor has no candidate in it: no document
// there holds every phrase. Returns whether it skipped.
bool phrase_window_skip(std::vector<TextV4PostingCursor>& cursors, const PhraseCursors& phrases,
                        uint64_t& skipped_blocks);

void rebuild_posting_merge_heap(std::span<const TextV4PostingCursor> cursors,
                                PostingMergeHeap& heap);

// The modeled bytes of the working state of one search.
uint64_t modeled_cursor_bytes(std::span<const TextV4PostingCursor> cursors,
                              const std::optional<search::OrdinalFilter>& filter,
                              uint64_t merge_heap_slots, uint64_t buffered_indices,
                              uint64_t hit_heap_slots);

// Bytes of one ordinal filter: 8 per listed ordinal, or the bitmap's length.
uint64_t ordinal_filter_bytes(const std::optional<search::OrdinalFilter>& filter);

// The working memory reserved before an exact or block-max search over `terms` with `filter`
// and result limit `result_limit`.
uint64_t estimate_exact_search_reservation(const TermInfoMap& terms, const NativeFilter& filter,
                                           const std::vector<search::FilterPropertyRef>& directory,
                                           uint64_t result_limit);

}  // namespace zelkra::storage::text_v4
