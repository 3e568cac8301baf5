/*
 * Moves a search's posting cursors past block windows that cannot yield a hit, tests phrases on
 * the postings the cursors stand on, and models the memory a search uses. The shared state is the
 * cursor vector: each cursor is either on a document of its loaded block or between blocks, and
 * candidate and current_block hide that difference from the window code. Both window tests take
 * their range from current_window and, on a skip, advance the cursors through skip_through. A skip
 * leaves a merge heap built earlier stale, so rebuild_posting_merge_heap must run before the heap
 * is used again. Phrase indices stay valid across skips, because cursors move but are not
 * reordered.
 */
#include "zelkra/storage/search/text/segment/search/query_support.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/segment/block_verification.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

void GlobalBm25Stats::check() const {
  if (document_count == 0) throw StorageError::invariant("global BM25 statistics are inconsistent");
  // A frequency equal to N passes, since a term may occur in every document.
  for (const auto& [term, df] : document_frequencies) {
    if (df > document_count) {
      throw StorageError::invariant("global BM25 statistics are inconsistent");
    }
  }
}

namespace {

// Binary search, so the cursors must be in ascending term order; null when the term has no cursor.
const TextV4PostingCursor* find_cursor(std::span<const TextV4PostingCursor> cursors,
                                       const std::string& term) {
  const auto it = std::lower_bound(
      cursors.begin(), cursors.end(), term,
      [](const TextV4PostingCursor& c, const std::string& t) { return c.term < t; });
  return it != cursors.end() && it->term == term ? &*it : nullptr;
}

bool on(const TextV4PostingCursor* cursor, uint64_t d) {
  // The on_document test must precede current(), which dereferences the loaded block without a
  // check.
  return cursor != nullptr && cursor->on_document() && cursor->current().ordinal == d;
}

// A skip that ended at the largest ordinal leaves no document after it; candidate tests for this
// value so that adding 1 cannot wrap to 0.
constexpr uint64_t kNoResume = UINT64_MAX;

// The document a cursor would offer next: its current posting, or the first candidate of its
// next block; none when exhausted.
std::optional<uint64_t> candidate(const TextV4PostingCursor& c) {
  if (c.on_document()) return c.current().ordinal;
  if (c.next_block >= c.block_refs.size()) return std::nullopt;
  const uint64_t first = c.block_refs[c.next_block].first_ordinal;
  // With a next block of 25..40 and a skip that ended at 30, the answer is 31. That is a lower
  // bound and need not be a document in the block. A resume point below the block's first ordinal
  // changes nothing.
  if (c.resume && c.resume_ordinal >= first) {
    if (c.resume_ordinal == kNoResume) return std::nullopt;
    return c.resume_ordinal + 1;
  }
  return first;
}

// Index of the cursor's current block: the loaded one, or the next one when between blocks.
std::optional<uint64_t> current_block(const TextV4PostingCursor& c) {
  if (c.on_document()) {
    if (c.next_block == 0) return std::nullopt;
    // next_block already points past the loaded block, so the loaded one is at next_block - 1.
    // Zero here would mean a loaded block with no reference, and the subtraction would wrap.
    return c.next_block - 1;
  }
  if (c.next_block < c.block_refs.size()) return c.next_block;
  return std::nullopt;
}

}  // namespace

PhraseCursors resolve_phrase_cursors(std::span<const std::vector<std::string>> phrases,
                                     std::span<const TextV4PostingCursor> cursors) {
  PhraseCursors out;
  out.reserve(phrases.size());
  for (const std::vector<std::string>& phrase : phrases) {
    std::vector<size_t>& tokens = out.emplace_back();
    tokens.reserve(phrase.size());
    for (const std::string& token : phrase) {
      const TextV4PostingCursor* cursor = find_cursor(cursors, token);
      // A missing term keeps its slot, so that a token's index in the phrase remains its position
      // offset.
      tokens.push_back(cursor == nullptr ? kNoPhraseCursor
                                         : static_cast<size_t>(cursor - cursors.data()));
    }
  }
  return out;
}

bool phrase_matches(uint64_t d, std::span<const std::vector<std::string>> phrases,
                    std::span<const TextV4PostingCursor> cursors) {
  return resolved_phrase_matches(d, resolve_phrase_cursors(phrases, cursors), cursors);
}

// Tries each position p of the first token as the phrase start and looks for token j at p + j. A
// repeated token resolves to the same cursor twice, which works because positions are looked up
// without moving the cursor. The first phrase that fails ends the test.
bool resolved_phrase_matches(uint64_t d, const PhraseCursors& phrases,
                             std::span<const TextV4PostingCursor> cursors) {
  const auto cursor_on = [&](size_t index) {
    return index != kNoPhraseCursor && on(&cursors[index], d);
  };
  for (const std::vector<size_t>& phrase : phrases) {
    if (phrase.empty()) continue;
    if (!cursor_on(phrase[0])) return false;
    bool matched = false;
    const TextV4PostingCursor& head = cursors[phrase[0]];
    for (uint32_t k = 0; k < head.current().tf && !matched; ++k) {
      const uint32_t p = head.postings->position(head.current(), k);
      bool all = true;
      for (size_t j = 1; j < phrase.size(); ++j) {
        // p + j must fit 32 bits, or the cast below would wrap to a low position. With j = 1, p =
        // 4294967294 still passes and gives 4294967295, while p = 4294967295 is rejected.
        if (uint64_t{p} + j - 1 >= 4'294'967'295u) {
          all = false;
          break;
        }
        if (!cursor_on(phrase[j])) {
          all = false;
          break;
        }
        const TextV4PostingCursor& next = cursors[phrase[j]];
        if (!next.postings->holds_position(next.current(), static_cast<uint32_t>(p + j))) {
          all = false;
          break;
        }
      }
      matched = all;
    }
    if (!matched) return false;
  }
  return true;
}

namespace {

struct Window {
  uint64_t first = 0;  // the smallest candidate document
  uint64_t last = 0;   // the smallest end of the cursors' current blocks
};

// The window of the cursors' current blocks; none when every cursor is exhausted.
std::optional<Window> current_window(std::span<const TextV4PostingCursor> cursors) {
  std::optional<uint64_t> w0;
  for (const TextV4PostingCursor& c : cursors) {
    if (const auto cand = candidate(c)) w0 = w0 ? std::min(*w0, *cand) : *cand;
  }
  if (!w0) return std::nullopt;
  std::optional<uint64_t> w1;
  for (const TextV4PostingCursor& c : cursors) {
    if (const auto block = current_block(c)) {
      const uint64_t last = c.block_refs[*block].last_ordinal;
      w1 = w1 ? std::min(*w1, last) : last;
    }
  }
  if (!w1) throw StorageError::invariant("text v4 block-max window has no posting block");
  // A candidate lies within its own block, so no block end should fall below the smallest
  // candidate; a failure points to inconsistent block references or cursor state.
  if (*w1 < *w0) {
    throw StorageError::invariant("text v4 block-max window boundaries are inconsistent");
  }
  return Window{*w0, *w1};
}

// Moves every cursor past document `end`, counting the blocks passed unread.
void skip_through(std::vector<TextV4PostingCursor>& cursors, uint64_t end,
                  uint64_t& skipped_blocks) {
  for (TextV4PostingCursor& c : cursors) {
    if (c.on_document()) {
      // The search starts at the current position, so a cursor never moves backwards, and one
      // already past `end` stays where it is.
      c.position = static_cast<uint64_t>(
          std::upper_bound(c.postings->begin() + static_cast<ptrdiff_t>(c.position),
                           c.postings->end(), end,
                           [](uint64_t t, const BlockPosting& p) { return t < p.ordinal; }) -
          c.postings->begin());
      // Still inside the loaded block: the resume fields are left alone, as candidate does not
      // read them while the cursor is on a document.
      if (c.on_document()) continue;
      c.postings.reset();
      c.position = 0;
    }
    // The loaded block dropped above is not counted, since next_block is already past it.
    while (c.next_block < c.block_refs.size() && c.block_refs[c.next_block].last_ordinal <= end) {
      ++c.next_block;
      if (__builtin_add_overflow(skipped_blocks, 1, &skipped_blocks)) {
        throw StorageError::invariant("text v4 skipped block count overflows");
      }
    }
    // The loop stopped at a block ending after `end`. If that block starts at or before `end`, it
    // straddles the skip and its documents up to `end` must not become candidates again.
    c.resume_ordinal = end;
    c.resume =
        c.next_block < c.block_refs.size() && c.block_refs[c.next_block].first_ordinal <= end;
  }
}

}  // namespace

double add_block_bound(double sum, double bound) {
  sum += bound;
  if (!std::isfinite(sum) || sum < 0.0) {
    throw StorageError::invariant("text v4 block-max upper-bound sum became non-finite");
  }
  // For a positive finite double, adding 1 to the bits gives the next larger value: 1.0 becomes
  // about 1.0000000000000002. Zero is handled apart because the bits of -0.0 plus 1 would be a
  // negative number. The step can turn the largest finite value into infinity, hence the second
  // check.
  sum = sum == 0.0 ? std::bit_cast<double>(uint64_t{1})
                   : std::bit_cast<double>(std::bit_cast<uint64_t>(sum) + 1);
  if (!std::isfinite(sum)) {
    throw StorageError::invariant("text v4 block-max upper-bound sum became non-finite");
  }
  return sum;
}

bool block_max_window(std::vector<TextV4PostingCursor>& cursors, double threshold,
                      uint64_t hit_count, uint64_t& skipped_blocks) {
  // Written as !(threshold > 0.0) so that NaN is refused too. Without hits or a usable threshold
  // there is nothing to prune against.
  if (hit_count == 0 || !(threshold > 0.0) || !std::isfinite(threshold)) return false;
  const std::optional<Window> window = current_window(cursors);
  if (!window) return false;
  double sum = 0.0;
  for (const TextV4PostingCursor& c : cursors) {
    const auto cand = candidate(c);
    // A cursor whose next candidate lies beyond the window cannot add to any score inside it, so
    // its bound is left out and the sum stays tighter.
    if (!cand || *cand > window->last) continue;
    const auto block = current_block(c);
    // Cursors built without bounds end here: a missing bound must not count as zero, or the window
    // could be skipped wrongly.
    if (!block || *block >= c.block_bounds.size()) {
      throw StorageError::invariant("text v4 block-max cursor lost an authenticated upper bound");
    }
    sum = add_block_bound(sum, block_bound(c, *block));
  }
  // An equal sum keeps the window, because a document that ties on score can still win by its
  // lower ordinal.
  if (sum >= threshold) return false;
  skip_through(cursors, window->last, skipped_blocks);
  return true;
}

// Needs no threshold: one phrase token absent from the window rules out its documents whatever
// their score. All cursors are moved, including those of terms outside the phrases, so that they
// stay aligned past the same document.
bool phrase_window_skip(std::vector<TextV4PostingCursor>& cursors, const PhraseCursors& phrases,
                        uint64_t& skipped_blocks) {
  const std::optional<Window> window = current_window(cursors);
  if (!window) return false;
  for (const std::vector<size_t>& phrase : phrases) {
    for (const size_t index : phrase) {
      // A token without a cursor: nothing matches, and the merge finds that on its own.
      if (index == kNoPhraseCursor) continue;
      const auto cand = candidate(cursors[index]);
      if (!cand || *cand > window->last) {
        skip_through(cursors, window->last, skipped_blocks);
        return true;
      }
    }
  }
  return false;
}

void rebuild_posting_merge_heap(std::span<const TextV4PostingCursor> cursors,
                                PostingMergeHeap& heap) {
  heap.clear();
  for (size_t i = 0; i < cursors.size(); ++i) {
    // Cursors between blocks are left out; they enter the heap once a block is loaded and the heap
    // is rebuilt or pushed to.
    if (cursors[i].on_document()) heap.push(cursors[i].current().ordinal, i);
  }
}

uint64_t ordinal_filter_bytes(const std::optional<search::OrdinalFilter>& filter) {
  return filter ? filter->bytes() : 0;
}

uint64_t modeled_cursor_bytes(std::span<const TextV4PostingCursor> cursors,
                              const std::optional<search::OrdinalFilter>& filter,
                              uint64_t merge_heap_slots, uint64_t buffered_indices,
                              uint64_t hit_heap_slots) {
  // Sums saturate, so an oversized state reports UINT64_MAX rather than wrapping to a small
  // figure.
  uint64_t bytes = 0;
  for (const TextV4PostingCursor& c : cursors) bytes = sat_add(bytes, cursor_model_bytes(c));
  bytes = sat_add(bytes, ordinal_filter_bytes(filter));
  bytes = sat_add(bytes, sat_mul(16, merge_heap_slots));
  bytes = sat_add(bytes, sat_mul(8, buffered_indices));
  return sat_add(bytes, sat_mul(16, hit_heap_slots));
}

uint64_t estimate_exact_search_reservation(const TermInfoMap& terms, const NativeFilter& filter,
                                           const std::vector<search::FilterPropertyRef>& directory,
                                           uint64_t result_limit) {
  uint64_t term_part = 0;
  for (const auto& [term, info] : terms) {
    uint64_t cost = sat_add(264, term.size());
    cost = sat_add(cost, sat_mul(72, info.posting_blocks.size()));
    // A cursor holds one decoded block at a time, so a term is charged for its costliest block,
    // not for their sum. Terms do add up, as their cursors coexist. A block of 128 postings, 300
    // stored and 500 raw bytes costs 5120 + 300 + 1000 = 6420.
    uint64_t largest = 0;
    for (const PostingBlockRef& ref : info.posting_blocks) {
      uint64_t block = sat_mul(ref.posting_count, 40);
      block = sat_add(block, ref.block.stored_len);
      block = sat_add(block, sat_mul(2, ref.block.raw_len));
      largest = std::max(largest, block);
    }
    term_part = sat_add(term_part, sat_add(cost, largest));
  }
  uint64_t filter_part = 0;
  std::optional<uint64_t> running;
  for (const auto& [property, values] : filter) {
    const auto it = std::lower_bound(
        directory.begin(), directory.end(), property,
        [](const search::FilterPropertyRef& p, const std::string& n) { return p.property < n; });
    // A property the segment lacks adds no cost. The lookup relies on the directory being sorted
    // by property.
    if (it == directory.end() || it->property != property) continue;
    const std::vector<size_t> selected = select_filter_blocks(it->values, values);
    // One bit per row in whole 64-bit words: 1000 rows take 16 words, 128 bytes.
    const uint64_t bitmap = sat_mul((it->row_count + 63) / 64, 8);
    uint64_t chunk_cost = 0;
    // Stored blocks are charged in groups of 64, and the dearest group stands for all of them.
    for (size_t start = 0; start < selected.size(); start += 64) {
      uint64_t chunk = 0;
      for (size_t i = start; i < std::min(selected.size(), start + 64); ++i) {
        chunk = sat_add(chunk, sat_add(48, it->values[selected[i]].block.stored_len));
      }
      chunk_cost = std::max(chunk_cost, chunk);
    }
    uint64_t decode_cost = 0;
    bool any_dense = false;
    uint64_t sparse_sum = 0;
    for (const size_t index : selected) {
      const search::FilterValueRef& value = it->values[index];
      const bool dense = value.posting_kind == search::PostingKind::Dense;
      any_dense = any_dense || dense;
      const uint64_t decoded = dense ? bitmap : sat_mul(value.cardinality, 8);
      if (!dense) sparse_sum = sat_add(sparse_sum, decoded);
      decode_cost = std::max(decode_cost, sat_add(decoded, value.block.raw_len));
    }
    // The union of the values is modeled as a list of 8-byte ordinals until a bitmap is no larger.
    // With 1000 rows, 15 sparse ordinals cost 120 bytes and stay a list; 16 cost 128 and count as
    // the bitmap. One dense value forces the bitmap.
    const uint64_t u = any_dense || sparse_sum >= bitmap ? bitmap : sparse_sum;
    uint64_t cost = sat_mul(8, std::min<uint64_t>(it->values.size(), values.size()));
    // Earlier properties' intersection is charged beside the current one; the first property has
    // none.
    cost = sat_add(cost, running.value_or(0));
    cost = sat_add(cost, sat_mul(3, u));
    cost = sat_add(cost, sat_add(chunk_cost, decode_cost));
    // The maximum, not the sum: properties are modeled as evaluated one after another, with just
    // the running result carried over, and an AND is charged no more than its smallest operand.
    filter_part = std::max(filter_part, cost);
    running = running ? std::min(*running, u) : u;
  }
  // With a limit of 10 the fixed part is 65536 + 3200 + 176 = 68912 bytes, before the 32 per term
  // and the two parts above.
  uint64_t total = 65'536;
  total = sat_add(total, sat_mul(320, result_limit));
  total = sat_add(total, sat_mul(16, sat_add(result_limit, 1)));
  total = sat_add(total, sat_mul(32, terms.size()));
  total = sat_add(total, term_part);
  return sat_add(total, filter_part);
}

}  // namespace zelkra::storage::text_v4
