// PersistentSet: an ordered set with structural sharing, a PersistentMap whose values are
// empty. Copies are O(1) and later writes never change an earlier copy (see persistent_map.h).
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <utility>

#include "zelkra/core/containers/persistent_map.h"

namespace zelkra::core {

template <class K, class Compare = std::less<K>>
class PersistentSet {
  struct Present {};
  using Map = PersistentMap<K, Present, Compare>;

 public:
  using key_type = K;
  using value_type = K;
  using size_type = std::size_t;
  using key_compare = Compare;

  // Forward cursor over the keys in order; see the map's cursor for its guarantees.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = K;
    using difference_type = std::ptrdiff_t;
    using reference = const K&;
    using pointer = const K*;

    const_iterator() = default;
    reference operator*() const { return inner_->first; }
    pointer operator->() const { return &inner_->first; }
    const_iterator& operator++() {
      ++inner_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++inner_;
      return before;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;
    std::size_t index() const noexcept { return inner_.index(); }
    const_iterator& skip(std::size_t n) {
      inner_.skip(n);
      return *this;
    }

   private:
    friend class PersistentSet;
    explicit const_iterator(typename Map::const_iterator inner) : inner_(std::move(inner)) {}
    typename Map::const_iterator inner_;
  };
  using iterator = const_iterator;
  class Transient;

  PersistentSet() = default;
  explicit PersistentSet(Compare cmp) : map_(std::move(cmp)) {}

  // Builds a set in O(n) from strictly increasing keys; throws CoreError::invariant otherwise.
  template <std::input_iterator It, std::sentinel_for<It> End>
  static PersistentSet from_sorted(It first, End last, Compare cmp = Compare()) {
    struct AsEntry {
      It it;
      // Read by the iterator concepts only, which the compiler does not count as a use.
      using iterator_concept [[maybe_unused]] = std::input_iterator_tag;
      using value_type [[maybe_unused]] = std::pair<K, Present>;
      using difference_type [[maybe_unused]] = std::ptrdiff_t;
      std::pair<K, Present> operator*() const { return {K(*it), Present{}}; }
      AsEntry& operator++() {
        ++it;
        return *this;
      }
      void operator++(int) { ++it; }
      bool operator==(const End& end) const { return it == end; }
    };
    return PersistentSet(Map::from_sorted(AsEntry{std::move(first)}, last, std::move(cmp)));
  }

  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  bool contains(const K& key) const { return map_.contains(key); }
  std::size_t rank(const K& key) const { return map_.rank(key); }

  const_iterator begin() const { return const_iterator(map_.begin()); }
  const_iterator end() const { return const_iterator(map_.end()); }
  const_iterator nth(std::size_t i) const { return const_iterator(map_.nth(i)); }
  const_iterator lower_bound(const K& key) const { return const_iterator(map_.lower_bound(key)); }
  const_iterator upper_bound(const K& key) const { return const_iterator(map_.upper_bound(key)); }

  // Adds the key; returns whether it was absent.
  bool insert(K key) { return !map_.insert_or_assign(std::move(key), Present{}).has_value(); }
  // Removes an equal key; returns whether it was present.
  bool erase(const K& key) { return map_.erase(key).has_value(); }

  Transient transient() const { return Transient(map_.transient()); }

 private:
  explicit PersistentSet(Map map) : map_(std::move(map)) {}
  Map map_;
};

// Batch writer of a set; same sharing rules as PersistentMap::Transient.
template <class K, class Compare>
class PersistentSet<K, Compare>::Transient {
 public:
  std::size_t size() const noexcept { return map_.size(); }
  bool contains(const K& key) const { return map_.contains(key); }
  bool insert(K key) { return !map_.insert_or_assign(std::move(key), Present{}).has_value(); }
  bool erase(const K& key) { return map_.erase(key).has_value(); }
  PersistentSet persistent() const { return PersistentSet(map_.persistent()); }

 private:
  friend class PersistentSet;
  explicit Transient(typename Map::Transient map) : map_(std::move(map)) {}
  typename Map::Transient map_;
};

}  // namespace zelkra::core
