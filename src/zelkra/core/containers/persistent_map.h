// PersistentMap: an ordered map with structural sharing. Copying a map costs one reference
// count; a write changes only the handle it is made through and copies the nodes on its path
// that another handle can still reach, so every earlier copy keeps its content unchanged.
//
// Threads. A handle is a plain value: many threads may read one handle (and cursors taken from
// it) at once, and writes need exclusive use of the handle written. Copies taken under a lock
// may be read on any thread while the writer goes on producing newer versions, because a node
// reachable from more than one place is never written.
//
// Costs. get, contains, rank, lower_bound, upper_bound, nth, insert_or_assign and erase are
// O(log n); a cursor steps in O(1) amortised and skips any distance in O(log n); from_sorted
// and from_runs are O(n); destruction releases nodes one reference at a time, to a depth of the
// tree height.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "zelkra/core/containers/persistent_btree.h"

namespace zelkra::core {

template <class K, class V, class Compare>
class PersistentMap;

namespace btree_detail {

// Forward cursor over the entries of one map version, in key order. The cursor holds a
// reference to its version, so it stays valid whatever happens to the map it came from.
// Cursors compare by position; compare only cursors of the same version.
template <class K, class V, class Compare>
class MapCursor {
  using Tree = BTree<K, V, Compare>;

 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::pair<K, V>;
  using difference_type = std::ptrdiff_t;
  using reference = const value_type&;
  using pointer = const value_type*;

  MapCursor() = default;

  reference operator*() const { return leaf()->entries[index_[depth_ - 1]]; }
  pointer operator->() const { return &**this; }
  MapCursor& operator++() {
    if (++position_ == tree_.size()) {
      depth_ = 0;
      return *this;
    }
    const std::size_t bottom = depth_ - 1u;
    if (++index_[bottom] < path_[bottom]->count) return *this;
    // Climb to the nearest level with a later child; one exists since entries remain.
    std::size_t d = bottom - 1;
    while (index_[d] + 1u >= path_[d]->count) --d;
    ++index_[d];
    descend_leftmost(d);
    return *this;
  }
  MapCursor operator++(int) {
    MapCursor before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const MapCursor& a, const MapCursor& b) noexcept {
    return a.position_ == b.position_;
  }

  // Number of entries before this one (the map's size at the end).
  std::size_t index() const noexcept { return position_; }
  // Moves n entries forward, or to the end when fewer remain.
  MapCursor& skip(std::size_t n) {
    const std::size_t remaining = tree_.size() - position_;
    if (n >= remaining) {
      position_ = tree_.size();
      depth_ = 0;
    } else if (index_[depth_ - 1] + n < leaf()->count) {
      index_[depth_ - 1] += static_cast<std::uint16_t>(n);
      position_ += n;
    } else {
      seek(position_ + n);
    }
    return *this;
  }

 private:
  friend class PersistentMap<K, V, Compare>;

  // The cursor at entry i, or the end when i is not below the size.
  static MapCursor at(const Tree& tree, std::size_t i) {
    MapCursor c(tree);
    if (i < tree.size()) {
      c.seek(i);
    } else {
      c.position_ = tree.size();
    }
    return c;
  }
  // The first entry whose key is not less than `key` (upper = false) or greater (upper = true).
  template <class Q>
  static MapCursor bound(const Tree& tree, const Q& key, bool upper) {
    MapCursor c(tree);
    const Node* n = tree.root();
    if (n == nullptr) return c;
    std::size_t rank = 0;
    c.depth_ = 0;
    while (!n->leaf) {
      const auto* in = Tree::as_inner(n);
      const std::size_t child = tree.child_index(in, key);
      for (std::size_t i = 0; i < child; ++i) rank += in->sizes[i];
      c.push(n, child);
      n = in->child[child];
    }
    const std::size_t i = tree.leaf_bound(Tree::as_leaf(n), key, upper);
    c.push(n, i);
    c.position_ = rank + i;
    if (i == n->count) {
      // The bound is the first entry of a later leaf: step there from this leaf's last entry.
      --c.position_;
      --c.index_[c.depth_ - 1];
      ++c;
    }
    return c;
  }

  explicit MapCursor(const Tree& tree) : tree_(tree) {}

  const typename Tree::LeafNode* leaf() const { return Tree::as_leaf(path_[depth_ - 1]); }
  void push(const Node* n, std::size_t index) {
    path_[depth_] = n;
    index_[depth_] = static_cast<std::uint16_t>(index);
    ++depth_;
  }
  // Walks from the root to entry i (below the size).
  void seek(std::size_t i) {
    position_ = i;
    depth_ = 0;
    const Node* n = tree_.root();
    while (!n->leaf) {
      const auto* in = Tree::as_inner(n);
      std::size_t child = 0;
      while (i >= in->sizes[child]) i -= in->sizes[child++];
      push(n, child);
      n = in->child[child];
    }
    push(n, i);
  }
  // Refills the levels below d with the leftmost path under the chosen child of level d.
  void descend_leftmost(std::size_t d) {
    for (std::size_t e = d + 1; e < depth_; ++e) {
      path_[e] = Tree::as_inner(path_[e - 1])->child[index_[e - 1]];
      index_[e] = 0;
    }
  }

  Tree tree_;
  const Node* path_[Tree::kMaxDepth] = {};
  std::uint16_t index_[Tree::kMaxDepth] = {};
  std::size_t depth_ = 0;
  std::size_t position_ = 0;
};

}  // namespace btree_detail

template <class K, class V, class Compare = std::less<K>>
class PersistentMap {
  using Tree = btree_detail::BTree<K, V, Compare>;

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using size_type = std::size_t;
  using key_compare = Compare;
  using const_iterator = btree_detail::MapCursor<K, V, Compare>;
  using iterator = const_iterator;
  class Transient;

  PersistentMap() = default;
  explicit PersistentMap(Compare cmp) : tree_(std::move(cmp)) {}

  // Builds a map in O(n) from entries (convertible to std::pair<K, V>) whose keys strictly
  // increase; throws CoreError::invariant otherwise.
  template <std::input_iterator It, std::sentinel_for<It> End>
  static PersistentMap from_sorted(It first, End last, Compare cmp = Compare()) {
    return PersistentMap(Tree::from_sorted(std::move(first), std::move(last), std::move(cmp)));
  }

  // One stretch of a bulk build made on several threads: each thread fills a run with entries
  // in strictly increasing key order, and from_runs joins the runs of consecutive key ranges.
  //
  //   std::vector<SortedRun> runs(n);   // run i filled on thread i: runs[i].push_back(k, v)
  //   PersistentMap map = PersistentMap::from_runs(std::move(runs));
  class SortedRun {
   public:
    explicit SortedRun(Compare cmp = Compare()) : cmp_(std::move(cmp)) {}
    // Appends an entry whose key is greater than every key of the run; throws
    // CoreError::invariant otherwise.
    void push_back(K key, V value) {
      run_.push_back(std::pair<K, V>(std::move(key), std::move(value)), cmp_);
    }
    std::size_t size() const noexcept { return run_.size(); }
    // Calls f(const K&, V&) on every entry in key order: a value may still change here, before
    // from_runs takes the run.
    template <class F>
    void for_each_value(F&& f) {
      run_.for_each(std::forward<F>(f));
    }

   private:
    friend class PersistentMap;
    typename Tree::LeafRun run_;
    Compare cmp_;
  };

  // The map of runs given in key order (every key of a run below every key of the next
  // non-empty one; throws CoreError::invariant otherwise), in time linear in their leaves.
  static PersistentMap from_runs(std::vector<SortedRun> runs, Compare cmp = Compare()) {
    std::vector<typename Tree::LeafRun> leaves;
    leaves.reserve(runs.size());
    for (SortedRun& run : runs) leaves.push_back(std::move(run.run_));
    return PersistentMap(Tree::from_runs(leaves, std::move(cmp)));
  }

  std::size_t size() const noexcept { return tree_.size(); }
  bool empty() const noexcept { return tree_.size() == 0; }
  // The number of leaves holding the entries (memory diagnostics): about size() / leaf_capacity()
  // after from_sorted or insertions in increasing order, more after random insertions.
  std::size_t leaf_count() const noexcept { return tree_.leaf_count(); }
  static constexpr std::size_t leaf_capacity() noexcept { return Tree::kLeafCap; }

  // The value of an equal key; the pointer stays valid until this handle is next written or
  // destroyed (a copy of the map keeps the value alive longer).
  const V* get(const K& key) const { return tree_.get(key); }
  bool contains(const K& key) const { return tree_.get(key) != nullptr; }
  // Number of keys less than `key`.
  std::size_t rank(const K& key) const { return tree_.rank(key, false); }

  const_iterator begin() const { return const_iterator::at(tree_, 0); }
  const_iterator end() const { return const_iterator::at(tree_, size()); }
  // The entry at position i in key order, or end() when i >= size().
  const_iterator nth(std::size_t i) const { return const_iterator::at(tree_, i); }
  const_iterator lower_bound(const K& key) const {
    return const_iterator::bound(tree_, key, false);
  }
  const_iterator upper_bound(const K& key) const { return const_iterator::bound(tree_, key, true); }

  // Adds the entry, or replaces the value of an equal key (keeping the stored key); returns
  // the replaced value.
  std::optional<V> insert_or_assign(K key, V value) {
    return tree_.insert_or_assign(std::move(key), std::move(value));
  }
  // Removes the entry of an equal key; returns its value.
  std::optional<V> erase(const K& key) { return tree_.erase(key); }

  // A batch writer starting from this version; see Transient.
  Transient transient() const { return Transient(tree_); }

 private:
  explicit PersistentMap(Tree tree) : tree_(std::move(tree)) {}

  Tree tree_;
};

// Applies many writes to one version cheaply. Nodes the batch created, and nodes only the batch
// can reach, are updated in place; a node shared with the version it started from (or with any
// other copy) is copied once, on the first write below it. persistent() hands out the result;
// the transient stays usable and copies shared nodes again on its next write.
//
//   auto t = map.transient();
//   for (auto& op : ops) t.insert_or_assign(op.key, op.value);
//   map = t.persistent();
template <class K, class V, class Compare>
class PersistentMap<K, V, Compare>::Transient {
 public:
  std::size_t size() const noexcept { return tree_.size(); }
  const V* get(const K& key) const { return tree_.get(key); }
  bool contains(const K& key) const { return tree_.get(key) != nullptr; }
  std::optional<V> insert_or_assign(K key, V value) {
    return tree_.insert_or_assign(std::move(key), std::move(value));
  }
  std::optional<V> erase(const K& key) { return tree_.erase(key); }
  PersistentMap persistent() const { return PersistentMap(tree_); }

 private:
  friend class PersistentMap;
  explicit Transient(Tree tree) : tree_(std::move(tree)) {}

  Tree tree_;
};

}  // namespace zelkra::core
