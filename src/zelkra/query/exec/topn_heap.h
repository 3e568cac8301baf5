// The bounded heap of the TopN operators: an array heap whose root is the entry that sorts
// last, so that a better candidate replaces the root once the heap holds its n entries. The
// row TopN keeps flat rows, the factorised TopN leaf indexes; both order their entries with a
// total comparison (`Compare(a, b)` returns a std::weak_ordering, never equal for two
// entries of one call).
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace zelkra::query::exec {

template <typename Entry, typename Compare>
class TopNHeap {
 public:
  explicit TopNHeap(size_t room = 0, Compare compare = Compare()) : compare_(std::move(compare)) {
    entries_.reserve(room);
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry& top() const { return entries_.front(); }

  void push(Entry entry) {
    entries_.push_back(std::move(entry));
    sift_up(entries_.size() - 1);
  }

  // Removes and returns the greatest entry; nothing when the heap is empty.
  std::optional<Entry> pop() {
    if (entries_.empty()) return std::nullopt;
    std::swap(entries_.front(), entries_.back());
    Entry out = std::move(entries_.back());
    entries_.pop_back();
    if (!entries_.empty()) sift_down(0);
    return out;
  }

  void replace_top(Entry entry) {
    entries_.front() = std::move(entry);
    sift_down(0);
  }

  // The kept entries in ascending order: insertion sort for a few, a general sort otherwise.
  std::vector<Entry> take_sorted() {
    sort_entries(entries_, compare_);
    return std::move(entries_);
  }

  // Sorts entries ascending under `compare` (a total order, so stability does not matter).
  static void sort_entries(std::vector<Entry>& entries, const Compare& compare) {
    auto before = [&](const Entry& a, const Entry& b) { return compare(a, b) < 0; };
    if (entries.size() <= 20) {
      for (size_t i = 1; i < entries.size(); ++i) {
        Entry entry = std::move(entries[i]);
        size_t j = i;
        for (; j > 0 && before(entry, entries[j - 1]); --j) entries[j] = std::move(entries[j - 1]);
        entries[j] = std::move(entry);
      }
    } else {
      std::sort(entries.begin(), entries.end(), before);
    }
  }

 private:
  bool after(size_t a, size_t b) const { return compare_(entries_[a], entries_[b]) > 0; }

  void sift_up(size_t i) {
    while (i != 0) {
      const size_t parent = (i - 1) / 2;
      if (!after(i, parent)) break;
      std::swap(entries_[i], entries_[parent]);
      i = parent;
    }
  }
  void sift_down(size_t i) {
    for (;;) {
      const size_t l = 2 * i + 1;
      const size_t r = l + 1;
      size_t largest = i;
      if (l < entries_.size() && after(l, largest)) largest = l;
      if (r < entries_.size() && after(r, largest)) largest = r;
      if (largest == i) return;
      std::swap(entries_[i], entries_[largest]);
      i = largest;
    }
  }

  Compare compare_;
  std::vector<Entry> entries_;
};

}  // namespace zelkra::query::exec
