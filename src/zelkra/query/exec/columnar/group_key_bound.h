// The groups a grouping keeps under the ORDER BY ... LIMIT n right above it when every sort item
// reads a grouping key. The TopN orders groups by the sort items, then by their encoded key texts
// (best_groups), which is a strict order on the key alone; so only the best n keys met so far
// are held. A match whose key sorts after the n-th of them is dropped before its group is built,
// and the worst held group drops out when a better key comes. A key that sorts after n held keys
// never returns among the best (those n keys stay before it), so every match of a group among
// the final n lands in it and its aggregates come out exact.
//
// That order is strict only while the sort values met are totally ordered, as best_groups
// requires (one kind among Bool, String and the numbers, no NaN, no integer past 2^53 next to a
// float). A match that breaks it, keys that tie without being one, or held and dropped keys that
// together could pass the row cap make the bound give up, for the caller to run without it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelkra/query/exec/aggregation_top_n.h"
#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::query::exec::columnar {

class GroupKeyBound {
 public:
  // `sort_keys`: the grouping key each sort item reads, with its direction in `descending`;
  // `width`: the grouping keys; `n` > 0 keys held; `row_cap`: the row cap in force, if any.
  GroupKeyBound(std::vector<size_t> sort_keys, std::vector<bool> descending, size_t width,
                uint64_t n, std::optional<uint64_t> row_cap);

  enum class Verdict : uint8_t { Held, Added, Dropped, GaveUp };
  struct Place {
    Verdict verdict = Verdict::Dropped;
    uint32_t slot = 0;  // Held: the group's slot; Added: the new group's (its old states void)
  };

  // Where a match with grouping values `keys` (width of them) goes.
  Place admit(std::span<const RuntimeValue* const> keys);

  // The held groups' slots, best first.
  const std::deque<uint32_t>& order() const { return order_; }
  // The first value of key `k` of the group in `slot`.
  const RuntimeValue& key(uint32_t slot, size_t k) const { return values_[slot * width_ + k]; }
  // The slots ever used (the held groups' states live at these).
  size_t slots() const { return texts_.size(); }
  uint64_t dropped() const { return dropped_; }

 private:
  static constexpr int kTie = 2;  // compare: not one key, yet equal in the TopN's order

  // A hash of the keys' kinds and payloads, equal for one key.
  uint64_t hash_of(std::span<const RuntimeValue* const> keys);
  // Whether the keys are those of the group in `slot`.
  bool same_key(std::span<const RuntimeValue* const> keys, uint32_t slot);

  // The match against the group in `slot`: below 0 before it, 0 in it, above 0 after it, kTie.
  int compare(std::span<const RuntimeValue* const> keys, uint32_t slot);
  const std::string& slot_text(uint32_t slot);
  // admit past the held groups by hash: the match's place among them in order.
  Place place_in_order(std::span<const RuntimeValue* const> keys);

  std::vector<size_t> sort_keys_;
  std::vector<bool> descending_;
  size_t width_;
  uint64_t n_;
  std::optional<uint64_t> row_cap_;
  std::vector<SortItemKinds> kinds_;
  std::vector<RuntimeValue> values_;  // slot s's keys at [s * width, (s + 1) * width)
  std::vector<std::string> texts_;    // slot s's encoded key, written when it first ties
  std::vector<bool> written_;
  // Held in a deque: keys that come in the TopN's order or against it (a scan in id order
  // under an ascending or a descending sort) enter and drop out at its ends.
  std::deque<uint32_t> order_;
  // The held groups by hash, one slot per place (slot + 1, 0 for none; a later key of the
  // place's hash takes it): a match of a held group is mostly found there, with no comparison
  // in order.
  std::vector<uint32_t> places_;
  std::vector<uint64_t> hashes_;  // by slot
  std::string match_text_;        // the current match's encoded key, written when it first ties
  bool match_written_ = false;
  std::string scratch_a_;
  std::string scratch_b_;
  uint64_t added_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace zelkra::query::exec::columnar
