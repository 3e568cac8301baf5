#include "zelkra/storage/writer/memtable_build.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "zelkra/storage/record/shared_bytes_arena.h"

namespace zelkra::storage::recovery {

namespace {

// The end of a MergeCursor's walk.
struct MergeEnd {};

// Walks sorted parts in key order through a min-heap of part indices ordered by (key, part).
// Of equal keys the older parts come first and are skipped, so every key is yielded once,
// with its newest entry, which the persistent map's bulk build then moves from.
//
// Modes. Take frees each part once walked. Sweep walks without yielding and keeps the parts,
// but drops the record of every superseded entry, so that arena chunks (shared_bytes_arena.h)
// count only the records that will survive. Take with an arena then copies each surviving
// record that nothing else references and whose chunk is mostly dead into that arena, so a
// few survivors do not keep many chunks of superseded records alive.
class MergeCursor {
 public:
  enum class Mode { Take, Sweep };

  MergeCursor(std::vector<ReplayPart>& parts, uint64_t& bytes, Mode mode = Mode::Take,
              SharedBytesArena* arena = nullptr)
      : parts_(&parts), pos_(parts.size(), 0), bytes_(&bytes), mode_(mode), arena_(arena) {
    for (size_t p = 0; p < parts.size(); ++p) {
      if (!parts[p].empty()) heap_.push_back(p);
    }
    std::make_heap(heap_.begin(), heap_.end(), After{this});
    settle();
  }

  using value_type = std::pair<MemKey, MemtableEntry>;
  using difference_type = std::ptrdiff_t;
  using iterator_concept = std::input_iterator_tag;

  value_type&& operator*() const { return std::move(at(current_)); }
  MergeCursor& operator++() {
    advance(current_);
    settle();
    return *this;
  }
  void operator++(int) { ++*this; }
  friend bool operator==(const MergeCursor& c, MergeEnd) { return c.current_ == kNone; }

 private:
  static constexpr size_t kNone = SIZE_MAX;

  // Heap order: part a comes after part b.
  struct After {
    const MergeCursor* c;
    bool operator()(size_t a, size_t b) const {
      const MemKey& ka = c->at(a).first;
      const MemKey& kb = c->at(b).first;
      if (kb < ka) return true;
      if (ka < kb) return false;
      return a > b;
    }
  };

  value_type& at(size_t part) const { return (*parts_)[part][pos_[part]]; }

  void advance(size_t part) {
    if (++pos_[part] < (*parts_)[part].size()) {
      heap_.push_back(part);
      std::push_heap(heap_.begin(), heap_.end(), After{this});
    } else if (mode_ == Mode::Take) {
      ReplayPart().swap((*parts_)[part]);
    }
  }

  // Takes the least key off the heap; a newer part holding the same key supersedes it.
  void settle() {
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), After{this});
      const size_t top = heap_.back();
      heap_.pop_back();
      if (!heap_.empty() && !(at(top).first < at(heap_.front()).first)) {
        if (mode_ == Mode::Sweep) at(top).second.payload = nullptr;
        advance(top);
        continue;
      }
      if (mode_ == Mode::Sweep) {
        advance(top);
        continue;
      }
      current_ = top;
      SharedBytes& payload = at(top).second.payload;
      if (arena_ != nullptr && payload.sole_reference() &&
          SharedBytesArena::in_sparse_chunk(payload)) {
        payload = arena_->copy_of(payload.view());
      }
      *bytes_ += MemtableMap::entry_bytes(at(top).first, at(top).second);
      return;
    }
    current_ = kNone;
  }

  std::vector<ReplayPart>* parts_;
  std::vector<size_t> pos_;
  std::vector<size_t> heap_;
  size_t current_ = kNone;
  uint64_t* bytes_;
  Mode mode_;
  SharedBytesArena* arena_;
};

}  // namespace

void sort_part(ReplayPart& part) {
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (std::adjacent_find(part.begin(), part.end(), [](const auto& a, const auto& b) {
        return !(a.first < b.first);
      }) == part.end()) {
    return;  // already strictly increasing, as a snapshot is
  }
  std::stable_sort(part.begin(), part.end(), by_key);
  size_t kept = 0;
  for (size_t i = 0; i < part.size(); ++i) {
    if (i + 1 < part.size() && !(part[i].first < part[i + 1].first)) continue;
    if (kept != i) part[kept] = std::move(part[i]);
    ++kept;
  }
  part.erase(part.begin() + static_cast<std::ptrdiff_t>(kept), part.end());
}

ReplayPart merge_parts(std::vector<ReplayPart> parts) {
  if (parts.size() == 1) return std::move(parts.front());
  size_t total = 0;
  for (const ReplayPart& part : parts) total += part.size();
  ReplayPart merged;
  merged.reserve(total);
  uint64_t bytes = 0;  // counted again by the final merge
  for (MergeCursor c(parts, bytes); !(c == MergeEnd{}); ++c) merged.push_back(*c);
  return merged;
}

MemtableMap merge_sorted_parts(std::vector<ReplayPart> parts) {
  uint64_t bytes = 0;
  if (parts.size() > 1) {
    const MergeCursor sweep(parts, bytes, MergeCursor::Mode::Sweep);
  }
  SharedBytesArena arena;
  MemtableMap::Map map = MemtableMap::Map::from_sorted(
      MergeCursor(parts, bytes, MergeCursor::Mode::Take, &arena), MergeEnd{});
  return MemtableMap::adopt(std::move(map), bytes);
}

}  // namespace zelkra::storage::recovery
