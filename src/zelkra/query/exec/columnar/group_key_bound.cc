/*
 * Keeps the at most n_ grouping keys that come first under the sort items, with ties broken by the
 * keys' joined texts. admit first tries a hash shortcut to a held slot; a miss goes to
 * place_in_order, which binary-searches order_, the slots from best to worst. Values, text and
 * hash are stored per slot, so order_ shifts only slot numbers. A key found past the worst of n_
 * held ones can be dropped for good, since later insertions only move that worst one forward.
 */
#include "zelkra/query/exec/columnar/group_key_bound.h"

#include <bit>
#include <cmath>
#include <functional>
#include <string_view>
#include <utility>

#include "zelkra/query/exec/columnar/hash_places.h"
#include "zelkra/query/exec/sort_rows.h"

namespace zelkra::query::exec::columnar {
namespace {

using Kind = RuntimeValue::Kind;

// A float as its group key text tells it apart: 0.0 with -0.0, other bits apart.
uint64_t bound_float_bits(double d) { return d == 0 ? uint64_t{0} : std::bit_cast<uint64_t>(d); }

// Whether two values are one grouping key (their group_key texts are equal).
bool one_group_key(const RuntimeValue& a, const RuntimeValue& b, std::string& text_a,
                   std::string& text_b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return *a.get_if<bool>() == *b.get_if<bool>();
    case Kind::Integer:
      return *a.get_if<int64_t>() == *b.get_if<int64_t>();
    case Kind::Float:
      return bound_float_bits(*a.get_if<double>()) == bound_float_bits(*b.get_if<double>());
    case Kind::String:
      return *a.get_if<std::string>() == *b.get_if<std::string>();
    default:
      // Both buffers are cleared because group_key appends to what is there.
      text_a.clear();
      text_b.clear();
      RuntimeValue::group_key(text_a, a);
      RuntimeValue::group_key(text_b, b);
      return text_a == text_b;
  }
}

}  // namespace

GroupKeyBound::GroupKeyBound(std::vector<size_t> sort_keys, std::vector<bool> descending,
                             size_t width, uint64_t n, std::optional<uint64_t> row_cap)
    : sort_keys_(std::move(sort_keys)),
      descending_(std::move(descending)),
      width_(width),
      n_(n),
      row_cap_(row_cap),
      kinds_(sort_keys_.size()) {
  // At least 4 * n_ places, as a power of two so that admit can mask the hash: n_ = 16 keeps 64,
  // n_ = 20 needs 80 and gets 128.
  size_t places = 64;
  while (places < 4 * n_) places *= 2;
  places_.assign(places, 0);
}

// Must agree with one_group_key: keys equal there have to hash alike, which is why floats go
// through bound_float_bits in both. The kind enters each part, so Integer 0 and Float 0.0 differ
// despite equal payloads.
uint64_t GroupKeyBound::hash_of(std::span<const RuntimeValue* const> keys) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (size_t k = 0; k < width_; ++k) {
    const RuntimeValue& v = *keys[k];
    uint64_t part = static_cast<uint64_t>(v.kind()) * 0xC2B2AE3D27D4EB4Full;
    switch (v.kind()) {
      case Kind::Null:
        break;
      case Kind::Bool:
        part += *v.get_if<bool>() ? 1 : 0;
        break;
      case Kind::Integer:
        part += static_cast<uint64_t>(*v.get_if<int64_t>());
        break;
      case Kind::Float:
        part += bound_float_bits(*v.get_if<double>());
        break;
      case Kind::String:
        part += std::hash<std::string_view>()(*v.get_if<std::string>());
        break;
      default:
        scratch_a_.clear();
        RuntimeValue::group_key(scratch_a_, v);
        part += std::hash<std::string_view>()(scratch_a_);
        break;
    }
    h = mix_hash(h ^ part);
  }
  return h;
}

bool GroupKeyBound::same_key(std::span<const RuntimeValue* const> keys, uint32_t slot) {
  const RuntimeValue* held = values_.data() + slot * width_;
  for (size_t k = 0; k < width_; ++k) {
    if (!one_group_key(*keys[k], held[k], scratch_a_, scratch_b_)) return false;
  }
  return true;
}

// Builds the text on first need and keeps it until the slot takes another key. It must be joined
// exactly as match_text_ in compare.
const std::string& GroupKeyBound::slot_text(uint32_t slot) {
  if (!written_[slot]) {
    std::string& text = texts_[slot];
    text.clear();
    for (size_t k = 0; k < width_; ++k) {
      RuntimeValue::group_key(text, values_[slot * width_ + k]);
      text += '|';
    }
    written_[slot] = true;
  }
  return texts_[slot];
}

// Negative when the match sorts before the slot's key, 0 when they are one group, and kTie when
// separate keys cannot be ordered even by text.
int GroupKeyBound::compare(std::span<const RuntimeValue* const> keys, uint32_t slot) {
  const RuntimeValue* held = values_.data() + slot * width_;
  for (size_t i = 0; i < sort_keys_.size(); ++i) {
    const size_t k = sort_keys_[i];
    const std::weak_ordering o = compare_sort_item(*keys[k], held[k], descending_[i]);
    if (o != 0) return o < 0 ? -1 : 1;
  }
  if (same_key(keys, slot)) return 0;
  // The match's text is built at most once for all comparisons of one search; place_in_order
  // resets the flag for each new match.
  if (!match_written_) {
    match_text_.clear();
    for (size_t k = 0; k < width_; ++k) {
      RuntimeValue::group_key(match_text_, *keys[k]);
      match_text_ += '|';
    }
    match_written_ = true;
  }
  const int c = match_text_.compare(slot_text(slot));
  if (c == 0) return kTie;
  return c < 0 ? -1 : 1;
}

GroupKeyBound::Place GroupKeyBound::admit(std::span<const RuntimeValue* const> keys) {
  // A held group's keys: their kinds were seen when it was added.
  const uint64_t h = hash_of(keys);
  // Holds slot + 1, with 0 for empty. Entries may be stale or overwritten by a colliding key, so
  // the hash and key are checked, and a miss costs only the ordered search.
  uint32_t& place = places_[h & (places_.size() - 1)];
  if (place != 0 && hashes_[place - 1] == h && same_key(keys, place - 1)) {
    return {Verdict::Held, place - 1};
  }
  const Place found = place_in_order(keys);
  if (found.verdict == Verdict::Added) hashes_[found.slot] = h;
  if (found.verdict == Verdict::Added || found.verdict == Verdict::Held) place = found.slot + 1;
  return found;
}

GroupKeyBound::Place GroupKeyBound::place_in_order(std::span<const RuntimeValue* const> keys) {
  for (size_t i = 0; i < sort_keys_.size(); ++i) {
    if (!kinds_[i].see(*keys[sort_keys_[i]])) return {Verdict::GaveUp, 0};
  }
  match_written_ = false;
  const bool full = order_.size() >= n_;
  size_t hi = order_.size();
  if (full) {
    const int o = compare(keys, order_.back());
    if (o == kTie) return {Verdict::GaveUp, 0};
    if (o == 0) return {Verdict::Held, order_.back()};
    if (o > 0) {
      // Counts matches, not groups, so added_ + dropped_ may exceed the number of distinct groups
      // but never falls below it. With a cap of 100, 3 added and 98 drops of one key give 101 and
      // give up.
      ++dropped_;
      if (row_cap_ && added_ + dropped_ > *row_cap_) return {Verdict::GaveUp, 0};
      return {Verdict::Dropped, 0};
    }
    // The worst slot is already compared, so the search leaves it out.
    --hi;
  }
  size_t lo = 0;
  if (hi > 0) {
    // A key before every held one (each key, where they come in the TopN's order) goes first.
    const int o = compare(keys, order_.front());
    if (o == kTie) return {Verdict::GaveUp, 0};
    if (o == 0) return {Verdict::Held, order_.front()};
    if (o < 0) hi = 0;
    lo = o > 0 ? 1 : 0;
  }
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int o = compare(keys, order_[mid]);
    if (o == kTie) return {Verdict::GaveUp, 0};
    if (o == 0) return {Verdict::Held, order_[mid]};
    if (o > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // A new group at `lo`, in the slot of the worst held one when it drops out.
  uint32_t slot = 0;
  if (full) {
    // The new key takes over the evicted group's slot number, so Added can return a slot that
    // stood for another group before.
    slot = order_.back();
    order_.pop_back();
  } else {
    slot = static_cast<uint32_t>(texts_.size());
    texts_.emplace_back();
    written_.push_back(false);
    hashes_.push_back(0);
    values_.resize(values_.size() + width_);
  }
  for (size_t k = 0; k < width_; ++k) values_[slot * width_ + k] = *keys[k];
  written_[slot] = false;
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(lo), slot);
  ++added_;
  if (row_cap_ && added_ + dropped_ > *row_cap_) return {Verdict::GaveUp, 0};
  return {Verdict::Added, slot};
}

}  // namespace zelkra::query::exec::columnar
