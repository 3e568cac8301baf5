// The WAL segment list of a manifest, shared between manifest versions. Every commit publishes
// the list of the manifest before it with one more segment, and the writer keeps several
// versions alive at once (its own, the readers' view, the one being published), so a plain
// vector made each commit copy the whole list. Here the descriptors sit in chunks of kChunk:
// full chunks never change and every copy of the list shares them, and only the last, partly
// filled chunk is copied when an append meets it shared. A copy costs one reference per chunk,
// an append at most one chunk's copy, and comparing two lists that share chunks skips them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelkra::catalog {

struct WalSegmentDescriptor {
  uint64_t seq = 0;
  std::string path;
  uint64_t last_lsn = 0;         // 0 for a segment without records
  std::optional<uint64_t> xxh3;  // XXH3-64 (seed 0) of the whole segment object
  bool operator==(const WalSegmentDescriptor&) const = default;
};

class WalSegmentList {
 public:
  static constexpr size_t kChunk = 128;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = WalSegmentDescriptor;
    using difference_type = std::ptrdiff_t;
    using pointer = const WalSegmentDescriptor*;
    using reference = const WalSegmentDescriptor&;

    const_iterator() = default;
    const_iterator(const WalSegmentList* list, size_t index) : list_(list), index_(index) {}
    reference operator*() const { return (*list_)[index_]; }
    pointer operator->() const { return &(*list_)[index_]; }
    reference operator[](difference_type n) const { return (*list_)[index_ + n]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator before = *this;
      --index_;
      return before;
    }
    const_iterator& operator+=(difference_type n) {
      index_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      index_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index_ == b.index_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.index_ <=> b.index_;
    }

   private:
    const WalSegmentList* list_ = nullptr;
    size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = WalSegmentDescriptor;
  using size_type = size_t;

  WalSegmentList() = default;
  // Implicit: a plain list converts (decoded lists, tests, comparisons with a vector).
  WalSegmentList(std::vector<WalSegmentDescriptor> items);  // NOLINT
  WalSegmentList(std::initializer_list<WalSegmentDescriptor> items);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const WalSegmentDescriptor& operator[](size_t i) const {
    return (*chunks_[i / kChunk])[i % kChunk];
  }
  const WalSegmentDescriptor& front() const { return (*this)[0]; }
  const WalSegmentDescriptor& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  void push_back(WalSegmentDescriptor descriptor);
  void clear();
  std::vector<WalSegmentDescriptor> to_vector() const;

  // The number of leading descriptors equal in both lists; chunks the two share count whole.
  size_t common_prefix(const WalSegmentList& other) const;

  friend bool operator==(const WalSegmentList& a, const WalSegmentList& b);

 private:
  using Chunk = std::vector<WalSegmentDescriptor>;
  // Every chunk but the last holds kChunk descriptors; the last holds 1 to kChunk. A chunk
  // reachable from more than one list is never changed (push_back copies it first).
  std::vector<std::shared_ptr<Chunk>> chunks_;
  size_t size_ = 0;
};

}  // namespace zelkra::catalog
