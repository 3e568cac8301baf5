/*
 * Ranks groups by their sort values, then by encoded key text, and keeps the first n in a heap
 * whose top is the worst group held. best_groups has all sort values at hand and checks their
 * order before ranking anything; FinishedGroupsTopN checks them as groups arrive and gives up for
 * good at the first failure. There a group goes through admits and, if admitted, straight on to
 * keep with the same sort values; take ends the run.
 */
#include "zelkra/query/exec/aggregation_top_n.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include "zelkra/query/exec/sort_rows.h"
#include "zelkra/query/exec/topn_heap.h"
#include "zelkra/query/expr/query_limit_checks.h"

namespace zelkra::query::exec {
namespace {

using Kind = RuntimeValue::Kind;

// Whether the key order is total over the values of one sort item (SortItemKinds).
bool totally_ordered(std::span<const RuntimeValue> values, size_t item, size_t width) {
  SortItemKinds kinds;
  for (size_t at = item; at < values.size(); at += width) {
    if (!kinds.see(values[at])) return false;
  }
  return true;
}

}  // namespace

// The flags only accumulate, so a conflict is found whichever value comes first: 2^60 alone
// passes, and a Float after it returns false. A NaN leaves no mark in them, so a caller has to
// stop at the first false.
bool SortItemKinds::see(const RuntimeValue& v) {
  switch (v.kind()) {
    case Kind::Null:
      return true;
    case Kind::Integer: {
      const int64_t i = *v.get_if<int64_t>();
      ints = true;
      // 2^53 itself still passes; 2^53 + 1 is the first positive integer a double cannot hold.
      wide_int = wide_int || i > (int64_t{1} << 53) || i < -(int64_t{1} << 53);
      break;
    }
    case Kind::Float:
      if (std::isnan(*v.get_if<double>())) return false;
      floats = true;
      break;
    case Kind::Bool:
    case Kind::String:
      if (other && *other != v.kind()) return false;
      other = v.kind();
      break;
    default:
      return false;
  }
  if (other && (ints || floats)) return false;
  return !(ints && floats && wide_int);
}

std::optional<std::vector<GroupSortSource>> group_sort_sources(
    const std::vector<plan::SortKey>& items, const std::vector<plan::GroupKey>& keys,
    const std::vector<plan::AggregateItem>& aggregates) {
  std::vector<GroupSortSource> out;
  for (const plan::SortKey& item : items) {
    const auto* v = item.expr.as<parser::Expr::Variable>();
    if (v == nullptr) return std::nullopt;
    std::optional<GroupSortSource> source;
    // Neither loop stops at a match, so the last binding of a name wins, and an aggregate wins
    // over a key.
    for (size_t k = 0; k < keys.size(); ++k) {
      if (keys[k].alias == v->name) source = GroupSortSource{false, k};
    }
    for (size_t a = 0; a < aggregates.size(); ++a) {
      if (aggregates[a].alias == v->name) source = GroupSortSource{true, a};
    }
    if (!source) return std::nullopt;
    out.push_back(*source);
  }
  return out;
}

std::optional<std::vector<uint32_t>> best_groups(
    std::span<const RuntimeValue> values, const std::vector<plan::SortKey>& items, uint64_t n,
    const std::function<void(uint32_t, std::string&)>& key_text) {
  const size_t width = items.size();
  // Also keeps the division by width below from dividing by zero.
  if (width == 0) return std::nullopt;
  for (size_t i = 0; i < width; ++i) {
    if (!totally_ordered(values, i, width)) return std::nullopt;
  }
  const size_t groups = values.size() / width;
  // Encoded keys, written when two groups first tie under the sort items.
  std::vector<std::string> texts(groups);
  std::vector<bool> written(groups, false);
  const auto text_of = [&](uint32_t g) -> const std::string& {
    if (!written[g]) {
      key_text(g, texts[g]);
      written[g] = true;
    }
    return texts[g];
  };
  const auto compare = [&](uint32_t a, uint32_t b) -> std::weak_ordering {
    for (size_t i = 0; i < width; ++i) {
      const std::weak_ordering o =
          compare_sort_item(values[a * width + i], values[b * width + i], items[i].descending);
      if (o != 0) return o;
    }
    // Both references stay valid because texts is sized once. Equality is not reported, so two
    // groups must have different key texts.
    const int c = text_of(a).compare(text_of(b));
    return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  };
  std::vector<uint32_t> out;
  // With n = 0 the loop would ask an empty heap for its top.
  if (n == 0) return out;
  // Bounded by the number of groups, as n may be far larger.
  TopNHeap<uint32_t, decltype(compare)> heap(std::min<uint64_t>(n, groups), compare);
  for (size_t g = 0; g < groups; ++g) {
    if (g % 4096 == 0) check_query_limits();
    const auto group = static_cast<uint32_t>(g);
    if (heap.size() < n) {
      heap.push(group);
    } else if (compare(group, heap.top()) < 0) {
      heap.replace_top(group);
    }
  }
  out = heap.take_sorted();
  return out;
}

FinishedGroupsTopN::FinishedGroupsTopN(const std::vector<plan::SortKey>& items, uint64_t n,
                                       size_t keys, size_t width)
    : items_(items),
      n_(n),
      keys_(keys),
      width_(width),
      kinds_(items.size()),
      sort_((n + 1) * items.size()),
      values_((n + 1) * width),
      texts_(n + 1),
      written_(n + 1, 0),
      heap_(n, SlotOrder{this}) {}

// The text is cached per slot, and keep clears the mark when it refills one.
const std::string& FinishedGroupsTopN::text(uint32_t slot) {
  if (written_[slot] == 0) {
    std::string& out = texts_[slot];
    out.clear();
    for (size_t k = 0; k < keys_; ++k) {
      RuntimeValue::group_key(out, values_[slot * width_ + k]);
      out += '|';
    }
    written_[slot] = 1;
  }
  return texts_[slot];
}

std::weak_ordering FinishedGroupsTopN::compare(uint32_t a, uint32_t b) {
  const size_t items = items_.size();
  for (size_t i = 0; i < items; ++i) {
    const std::weak_ordering o =
        compare_sort_item(sort_[a * items + i], sort_[b * items + i], items_[i].descending);
    if (o != 0) return o;
  }
  const int c = text(a).compare(text(b));
  return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
}

bool FinishedGroupsTopN::admits(std::span<const RuntimeValue> sort) {
  if (gave_up_) return false;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!kinds_[i].see(sort[i])) {
      gave_up_ = true;
      return false;
    }
  }
  // Remembered for keep, which then skips the comparison with the worst group.
  better_ = heap_.size() < n_;
  if (better_) return true;
  // Against the n-th best: a group equal under every sort item may still win by its key text.
  const size_t worst = heap_.top() * items_.size();
  for (size_t i = 0; i < items_.size(); ++i) {
    const std::weak_ordering o = compare_sort_item(sort[i], sort_[worst + i], items_[i].descending);
    if (o != 0) return better_ = o < 0;
  }
  // A full tie leaves better_ false, so keep decides by key text once the output values are in the
  // slot.
  return true;
}

void FinishedGroupsTopN::keep(std::span<const RuntimeValue> sort, std::span<RuntimeValue> values) {
  const uint32_t slot = free_;
  std::copy(sort.begin(), sort.end(), sort_.begin() + static_cast<ptrdiff_t>(slot * sort.size()));
  for (size_t i = 0; i < width_; ++i) values_[slot * width_ + i] = std::move(values[i]);
  // Must precede the comparison below, or the slot would be ranked by its former group's key.
  written_[slot] = 0;
  if (heap_.size() < n_) {
    heap_.push(slot);
    // Slots fill in order: with n = 2 the groups take 0 and 1, and 2 stays free.
    free_ = static_cast<uint32_t>(heap_.size());
  } else if (better_ || compare(slot, heap_.top()) < 0) {
    // The evicted group's slot is read before the heap changes and becomes the free one. A group
    // that loses leaves free_ alone, so the next one overwrites it.
    free_ = heap_.top();
    heap_.replace_top(slot);
  }
}

// Moves the values out and empties the heap's order into the result, so it is meant for one call
// after the last group.
std::optional<std::vector<RuntimeValue>> FinishedGroupsTopN::take() {
  if (gave_up_) return std::nullopt;
  std::vector<RuntimeValue> out;
  out.reserve(heap_.size() * width_);
  for (const uint32_t slot : heap_.take_sorted()) {
    for (size_t i = 0; i < width_; ++i) out.push_back(std::move(values_[slot * width_ + i]));
  }
  return out;
}

}  // namespace zelkra::query::exec
