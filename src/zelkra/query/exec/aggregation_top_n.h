// The first groups of an aggregation under the ORDER BY ... LIMIT right above it, chosen before
// any output row is built: each group's sort values are read from its keys and finished
// aggregates, a heap of SKIP + LIMIT groups keeps the best, and only those become rows.
//
// The answer is the one the TopN gives over all output rows: the aggregation emits groups in
// the byte order of their encoded keys and the TopN sorts stably, so groups equal under the
// sort items keep that order; the heap breaks such ties by the encoded key text, computed only
// for the groups that tie. Sort values whose order is not total (a NaN, kinds without a mutual
// order, lists, graph values, integers beyond 2^53 next to floats) make the order depend on
// the algorithm, so those groups are left to the full sort (the helper declines).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelkra/query/exec/topn_heap.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

// A TopN's request to the aggregation right below it: its sort items and how many of the
// first rows it keeps (SKIP + LIMIT).
struct GroupTopN {
  const std::vector<plan::SortKey>* items = nullptr;
  uint64_t n = 0;
  // Whether a grouping may hold only the groups that can still be among the first n.
  bool bound_keys = true;
};

// The kinds met so far among one sort item's values, which tell whether the key order is total
// over them: one kind among Bool, String, Integer and Float (Integer and Float together when
// every integer converts to a double exactly), no NaN. Nulls are always ordered.
struct SortItemKinds {
  bool ints = false;
  bool floats = false;
  bool wide_int = false;
  std::optional<RuntimeValue::Kind> other;
  // Adds `v`; false once the values met have no total order.
  bool see(const RuntimeValue& v);
};

// What one sort item reads of an output row: grouping key `index`, or aggregate `index`.
struct GroupSortSource {
  bool aggregate = false;
  size_t index = 0;
};

// The output value each sort item names (an output row binds the keys, then the aggregates,
// a later binding of a name winning); none when an item is not a plain output name.
std::optional<std::vector<GroupSortSource>> group_sort_sources(
    const std::vector<plan::SortKey>& items, const std::vector<plan::GroupKey>& keys,
    const std::vector<plan::AggregateItem>& aggregates);

// The places of the first `n` groups in the TopN's order, best first. `values` holds each
// group's sort values one after the other (items.size() per group); `key_text(g, out)` appends
// group g's encoded key. None when the sort values are not totally ordered.
std::optional<std::vector<uint32_t>> best_groups(
    std::span<const RuntimeValue> values, const std::vector<plan::SortKey>& items, uint64_t n,
    const std::function<void(uint32_t, std::string&)>& key_text);

// The first n of groups finished one after another (a grouping whose groups' matches come
// together), held in a heap of n: each finished group is offered with its sort values, one
// that sorts after the n-th best so far is dropped before its output values are built, and
// the others replace that one. The answer is best_groups' over every group offered: ties
// under the sort items are broken by the key texts of the groups' first `keys` output values,
// and every sort value met is checked for a total order, the dropped groups' too.
class FinishedGroupsTopN {
 public:
  // `width` output values per group, its `keys` key values first; n > 0.
  FinishedGroupsTopN(const std::vector<plan::SortKey>& items, uint64_t n, size_t keys,
                     size_t width);
  FinishedGroupsTopN(const FinishedGroupsTopN&) = delete;
  FinishedGroupsTopN& operator=(const FinishedGroupsTopN&) = delete;

  // Whether a group of sort values `sort` (one per sort item) may be among the first n; false
  // too where the sort values met have no total order (gave_up tells that).
  bool admits(std::span<const RuntimeValue> sort);
  // Offers the group last admitted: its sort values and its output values, moved from.
  void keep(std::span<const RuntimeValue> sort, std::span<RuntimeValue> values);
  // The output values of the first n groups in order, `width` per group; none where it gave up.
  std::optional<std::vector<RuntimeValue>> take();
  bool gave_up() const { return gave_up_; }

 private:
  // The order of two held groups (by their slots): sort items, then key texts.
  struct SlotOrder {
    FinishedGroupsTopN* self = nullptr;
    std::weak_ordering operator()(uint32_t a, uint32_t b) const { return self->compare(a, b); }
  };
  std::weak_ordering compare(uint32_t a, uint32_t b);
  const std::string& text(uint32_t slot);

  const std::vector<plan::SortKey>& items_;
  uint64_t n_ = 0;
  size_t keys_ = 0;
  size_t width_ = 0;
  std::vector<SortItemKinds> kinds_;  // per sort item, over every group offered
  // n + 1 slots: the held groups' and one free for the group offered. Per slot its sort values
  // (items_.size()), its output values (width_) and its key text, written when first needed.
  std::vector<RuntimeValue> sort_;
  std::vector<RuntimeValue> values_;
  std::vector<std::string> texts_;
  std::vector<uint8_t> written_;
  uint32_t free_ = 0;
  bool better_ = false;  // the group last admitted sorts before the n-th best held
  TopNHeap<uint32_t, SlotOrder> heap_;
  bool gave_up_ = false;
};

}  // namespace zelkra::query::exec
