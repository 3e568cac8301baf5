// The B+tree behind PersistentMap: immutable-once-shared nodes with intrusive atomic reference
// counts, path copying, subtree counts for order statistics, and in-place updates of nodes that
// only the writing handle can reach.
//
// Sharing rule. A node whose count is 1 and that was reached through nodes whose counts are all
// 1, starting from a root held by the writing handle, is visible to nobody else and is changed
// in place. Any other node on a write path is copied first (its children retained), so a node
// that another handle, cursor or thread can reach is never written again. This is the transient
// behaviour of a batch: the first write under a shared node copies it once, later writes reuse
// the copy.
//
// Exceptions. Allocations and key copies happen before a node is changed, and moves of keys and
// values must not throw, so an operation that throws leaves the map with its previous content.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelkra/core/errors/core_error.h"

namespace zelkra::core::btree_detail {

// Uninitialised storage for up to N elements; the owner tracks how many are live.
template <class T, std::size_t N>
class Slots {
 public:
  Slots() = default;
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  T& operator[](std::size_t i) noexcept { return *std::launder(ptr(i)); }
  const T& operator[](std::size_t i) const noexcept {
    return *std::launder(reinterpret_cast<const T*>(bytes_) + i);
  }
  template <class... A>
  void construct(std::size_t i, A&&... a) {
    std::construct_at(ptr(i), std::forward<A>(a)...);
  }
  void destroy(std::size_t i) noexcept { std::destroy_at(ptr(i)); }
  // Moves [pos, n) one place right and moves `value` into pos; n is the live count.
  void insert(std::size_t n, std::size_t pos, T&& value) noexcept {
    if (pos == n) {
      construct(n, std::move(value));
      return;
    }
    construct(n, std::move((*this)[n - 1]));
    for (std::size_t i = n - 1; i > pos; --i) (*this)[i] = std::move((*this)[i - 1]);
    (*this)[pos] = std::move(value);
  }
  // Moves (pos, n) one place left and destroys the last live element.
  void erase(std::size_t n, std::size_t pos) noexcept {
    for (std::size_t i = pos; i + 1 < n; ++i) (*this)[i] = std::move((*this)[i + 1]);
    destroy(n - 1);
  }

 private:
  T* ptr(std::size_t i) noexcept { return reinterpret_cast<T*>(bytes_) + i; }
  alignas(T) std::byte bytes_[sizeof(T) * N];
};

struct Node {
  explicit Node(bool is_leaf) noexcept : leaf(is_leaf) {}
  mutable std::atomic<std::uint32_t> refs{1};
  std::uint16_t count = 0;  // entries of a leaf, children of an inner node
  bool leaf;
  // Leaves only: the position the last insertion into this leaf took, or kNoPosition (see
  // BTree::insert_into_leaf). Node capacities stay within 64, so a byte holds it.
  std::uint8_t last_insert = kNoPosition;
  static constexpr std::uint8_t kNoPosition = 0xff;
};

// One slot more than the capacity: an insertion may overflow a node just before it splits.
template <class K, class V, std::size_t Cap>
struct Leaf : Node {
  Leaf() noexcept : Node(true) {}
  ~Leaf() {
    for (std::size_t i = 0; i < count; ++i) entries.destroy(i);
  }
  Slots<std::pair<K, V>, Cap + 1> entries;
};

// keys[i] is a lower bound of every key under child i + 1 and greater than every key under
// child i (an erase may leave it absent from the map). sizes[i] counts the entries under child i.
template <class K, std::size_t Cap>
struct Inner : Node {
  Inner() noexcept : Node(false) {}
  ~Inner() {
    for (std::size_t i = 0; i + 1 < count; ++i) keys.destroy(i);
  }
  Slots<K, Cap> keys;
  Node* child[Cap + 1];
  std::uint64_t sizes[Cap + 1];
};

// Spends about `bytes` per node, within [8, 64] slots.
constexpr std::size_t node_capacity(std::size_t slot_bytes, std::size_t bytes) {
  return std::clamp<std::size_t>(bytes / slot_bytes, 8, 64);
}

}  // namespace zelkra::core::btree_detail

namespace zelkra::core {

// The bytes a node of a map from K to V aims at. A map of millions of small entries may
// specialise it (before its first use) for larger nodes: less memory per entry for the node
// headers and inner levels, at the cost of copying more bytes per node a shared write copies.
template <class K, class V>
struct PersistentMapNodeBytes : std::integral_constant<std::size_t, 512> {};

}  // namespace zelkra::core

namespace zelkra::core::btree_detail {

template <class K, class V, class Compare>
class BTree {
 public:
  using Entry = std::pair<K, V>;
  static constexpr std::size_t kLeafCap =
      node_capacity(sizeof(Entry), PersistentMapNodeBytes<K, V>::value);
  static constexpr std::size_t kInnerCap =
      node_capacity(sizeof(K) + 16, PersistentMapNodeBytes<K, V>::value);
  static constexpr std::size_t kLeafMin = kLeafCap / 2;
  static constexpr std::size_t kInnerMin = kInnerCap / 2;
  // Inner nodes other than the root hold at least 4 children, so 40 levels cover any size.
  static constexpr std::size_t kMaxDepth = 40;
  using LeafNode = Leaf<K, V, kLeafCap>;
  using InnerNode = Inner<K, kInnerCap>;

  static_assert(std::is_nothrow_move_constructible_v<K> && std::is_nothrow_move_assignable_v<K>,
                "persistent map keys must move without throwing");
  static_assert(std::is_nothrow_move_constructible_v<V> && std::is_nothrow_move_assignable_v<V>,
                "persistent map values must move without throwing");

  BTree() = default;
  explicit BTree(Compare cmp) : cmp_(std::move(cmp)) {}
  BTree(const BTree& o) : root_(o.root_), size_(o.size_), cmp_(o.cmp_) { retain(root_); }
  BTree(BTree&& o) noexcept
      : root_(std::exchange(o.root_, nullptr)), size_(std::exchange(o.size_, 0)), cmp_(o.cmp_) {}
  BTree& operator=(BTree o) noexcept {
    std::swap(root_, o.root_);
    std::swap(size_, o.size_);
    std::swap(cmp_, o.cmp_);
    return *this;
  }
  ~BTree() { release(root_); }

  std::size_t size() const noexcept { return size_; }
  const Node* root() const noexcept { return root_; }
  // Number of leaves, a walk of the inner levels (recursion depth: the tree height).
  std::size_t leaf_count() const noexcept { return root_ == nullptr ? 0 : leaves_under(root_); }
  const Compare& cmp() const noexcept { return cmp_; }

  static const LeafNode* as_leaf(const Node* n) noexcept { return static_cast<const LeafNode*>(n); }
  static const InnerNode* as_inner(const Node* n) noexcept {
    return static_cast<const InnerNode*>(n);
  }

  // Index of the child of `in` whose range holds `key`.
  template <class Q>
  std::size_t child_index(const InnerNode* in, const Q& key) const {
    std::size_t lo = 0, hi = in->count - 1u;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (cmp_(key, in->keys[mid])) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }
  // First entry of `lf` not less than `key` (upper = false) or greater than `key` (upper = true).
  template <class Q>
  std::size_t leaf_bound(const LeafNode* lf, const Q& key, bool upper) const {
    std::size_t lo = 0, hi = lf->count;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      const bool go_right =
          upper ? !cmp_(key, lf->entries[mid].first) : cmp_(lf->entries[mid].first, key);
      if (go_right) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  template <class Q>
  const V* get(const Q& key) const {
    const Node* n = root_;
    if (n == nullptr) return nullptr;
    while (!n->leaf) n = as_inner(n)->child[child_index(as_inner(n), key)];
    const LeafNode* lf = as_leaf(n);
    const std::size_t i = leaf_bound(lf, key, false);
    if (i < lf->count && !cmp_(key, lf->entries[i].first)) return &lf->entries[i].second;
    return nullptr;
  }

  // Number of entries whose key is less than `key` (upper = false) or not greater (upper = true).
  template <class Q>
  std::size_t rank(const Q& key, bool upper) const {
    const Node* n = root_;
    if (n == nullptr) return 0;
    std::size_t rank = 0;
    while (!n->leaf) {
      const InnerNode* in = as_inner(n);
      const std::size_t c = child_index(in, key);
      for (std::size_t i = 0; i < c; ++i) rank += in->sizes[i];
      n = in->child[c];
    }
    return rank + leaf_bound(as_leaf(n), key, upper);
  }

  // Replaces the value of an equal key or adds the entry; returns the replaced value.
  std::optional<V> insert_or_assign(K&& key, V&& value) {
    if (root_ == nullptr) {
      auto lf = std::make_unique<LeafNode>();
      lf->entries.construct(0, std::move(key), std::move(value));
      lf->count = 1;
      root_ = lf.release();
      size_ = 1;
      return std::nullopt;
    }
    const bool present = get(key) != nullptr;
    // A root that splits needs a new parent; allocate it before anything changes.
    std::unique_ptr<InnerNode> new_root;
    if (!present && root_->count == capacity(root_)) new_root = std::make_unique<InnerNode>();
    std::optional<V> old;
    Split split;
    insert_below(root_, key, value, present, old, split);
    if (split.right != nullptr) {
      new_root->child[0] = root_;
      new_root->child[1] = split.right;
      new_root->sizes[0] = subtree_size(root_);
      new_root->sizes[1] = subtree_size(split.right);
      new_root->keys.construct(0, std::move(*split.key));
      new_root->count = 2;
      root_ = new_root.release();
    }
    if (!present) ++size_;
    return old;
  }

  // Removes the entry of an equal key; returns its value.
  template <class Q>
  std::optional<V> erase(const Q& key) {
    if (get(key) == nullptr) return std::nullopt;
    std::optional<V> old;
    remove_below(root_, key, old);
    --size_;
    if (root_->leaf && root_->count == 0) {
      release(std::exchange(root_, nullptr));
    } else if (!root_->leaf && root_->count == 1) {
      Node* only = as_inner(root_)->child[0];
      retain(only);
      release(std::exchange(root_, only));
    }
    return old;
  }

  // The leaves of one stretch of a bulk build, in key order, each full but the last. One thread
  // fills a run; runs of consecutive key ranges, filled at once on several threads, are then
  // joined into one tree by from_runs.
  class LeafRun {
   public:
    LeafRun() = default;
    LeafRun(LeafRun&& o) noexcept
        : leaves_(std::move(o.leaves_)), size_(std::exchange(o.size_, 0)) {
      o.leaves_.clear();
    }
    LeafRun& operator=(LeafRun&& o) noexcept {
      std::swap(leaves_, o.leaves_);
      std::swap(size_, o.size_);
      return *this;
    }
    LeafRun(const LeafRun&) = delete;
    LeafRun& operator=(const LeafRun&) = delete;
    ~LeafRun() {
      for (Node* n : leaves_) release(n);
    }

    std::size_t size() const noexcept { return size_; }

    // Appends an entry whose key is greater than every key of the run.
    void push_back(Entry&& entry, const Compare& cmp) {
      LeafNode* leaf = leaves_.empty() ? nullptr : as_leaf(leaves_.back());
      if (leaf != nullptr && !cmp(leaf->entries[leaf->count - 1u].first, entry.first)) {
        throw CoreError::invariant("persistent map bulk input is not strictly increasing");
      }
      if (leaf == nullptr || leaf->count == kLeafCap) {
        auto fresh = std::make_unique<LeafNode>();
        leaves_.push_back(fresh.get());
        leaf = fresh.release();
      }
      leaf->entries.construct(leaf->count, std::move(entry));
      ++leaf->count;
      ++size_;
    }

    // Calls f(const K&, V&) on every entry in key order; the run's nodes are its own, so values
    // may change in place until from_runs takes them.
    template <class F>
    void for_each(F&& f) {
      for (Node* n : leaves_) {
        LeafNode* lf = as_leaf(n);
        for (std::size_t i = 0; i < lf->count; ++i) {
          f(std::as_const(lf->entries[i].first), lf->entries[i].second);
        }
      }
    }

   private:
    friend class BTree;
    std::vector<Node*> leaves_;
    std::size_t size_ = 0;
  };

  // Builds a tree from entries in strictly increasing key order in one pass; every node but
  // the root is filled to at least its minimum.
  template <class It, class End>
  static BTree from_sorted(It first, End last, Compare cmp) {
    std::vector<LeafRun> runs(1);
    for (; first != last; ++first) runs.front().push_back(Entry(*first), cmp);
    return from_runs(runs, std::move(cmp));
  }

  // Joins runs given in key order (each run's keys all below the next non-empty run's) into one
  // tree, taking their leaves; every node but the root is filled to at least its minimum.
  static BTree from_runs(std::vector<LeafRun>& runs, Compare cmp) {
    BTree tree(std::move(cmp));
    Level level;  // owns the nodes until they join a parent
    std::size_t total = 0;
    for (const LeafRun& run : runs) total += run.leaves_.size();
    level.nodes.reserve(total);
    for (LeafRun& run : runs) {
      if (run.leaves_.empty()) continue;
      if (!level.nodes.empty()) {
        const LeafNode* before = as_leaf(level.nodes.back());
        if (!tree.cmp_(before->entries[before->count - 1u].first,
                       as_leaf(run.leaves_.front())->entries[0].first)) {
          throw CoreError::invariant("persistent map bulk input is not strictly increasing");
        }
      }
      level.nodes.insert(level.nodes.end(), run.leaves_.begin(), run.leaves_.end());
      run.leaves_.clear();
      tree.size_ += std::exchange(run.size_, 0);
    }
    if (level.nodes.empty()) return tree;
    join_short_leaves(level.nodes);
    std::vector<K> lows;  // least key under each node of the level
    lows.reserve(level.nodes.size());
    for (Node* n : level.nodes) lows.push_back(as_leaf(n)->entries[0].first);
    while (level.nodes.size() > 1) build_parents(level, lows);
    tree.root_ = level.nodes.front();
    level.nodes.clear();
    return tree;
  }

  static void retain(const Node* n) noexcept {
    if (n != nullptr) n->refs.fetch_add(1, std::memory_order_relaxed);
  }
  // Drops one reference; frees the node and releases its children when it was the last.
  // Recursion depth is the tree height.
  static void release(const Node* n) noexcept {
    if (n == nullptr || n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (n->leaf) {
      delete as_leaf(n);
      return;
    }
    const InnerNode* in = as_inner(n);
    for (std::size_t i = 0; i < in->count; ++i) release(in->child[i]);
    delete in;
  }

 private:
  struct Split {
    Node* right = nullptr;  // new right sibling of the node that split
    std::optional<K> key;   // separator between the two
  };

  // Owns the nodes of one level under construction.
  struct Level {
    std::vector<Node*> nodes;
    ~Level() {
      for (Node* n : nodes) release(n);
    }
  };

  static LeafNode* as_leaf(Node* n) noexcept { return static_cast<LeafNode*>(n); }
  static InnerNode* as_inner(Node* n) noexcept { return static_cast<InnerNode*>(n); }
  static std::size_t capacity(const Node* n) noexcept { return n->leaf ? kLeafCap : kInnerCap; }
  static std::size_t leaves_under(const Node* n) noexcept {
    if (n->leaf) return 1;
    std::size_t total = 0;
    for (std::size_t i = 0; i < n->count; ++i) total += leaves_under(as_inner(n)->child[i]);
    return total;
  }
  static std::size_t minimum(const Node* n) noexcept { return n->leaf ? kLeafMin : kInnerMin; }
  static std::uint64_t subtree_size(const Node* n) noexcept {
    if (n->leaf) return n->count;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n->count; ++i) total += as_inner(n)->sizes[i];
    return total;
  }

  // Makes the node in `slot` writable by this handle, copying it when anything else can reach
  // it. The acquire load pairs with the release of the last other holder.
  static Node* writable(Node*& slot) {
    if (slot->refs.load(std::memory_order_acquire) == 1) return slot;
    Node* copy = clone(slot);
    release(std::exchange(slot, copy));
    return copy;
  }
  static Node* clone(const Node* n) {
    if (n->leaf) {
      const LeafNode* src = as_leaf(n);
      auto copy = std::make_unique<LeafNode>();
      for (; copy->count < src->count; ++copy->count) {
        copy->entries.construct(copy->count, src->entries[copy->count]);
      }
      copy->last_insert = src->last_insert;
      return copy.release();
    }
    const InnerNode* src = as_inner(n);
    auto copy = std::make_unique<InnerNode>();
    // The count rises with the keys so that a throwing copy frees only what was built.
    for (copy->count = 1; copy->count < src->count; ++copy->count) {
      copy->keys.construct(copy->count - 1u, src->keys[copy->count - 1u]);
    }
    for (std::size_t i = 0; i < src->count; ++i) {
      copy->child[i] = src->child[i];
      copy->sizes[i] = src->sizes[i];
      retain(src->child[i]);
    }
    return copy.release();
  }

  void insert_below(Node*& slot, K& key, V& value, bool present, std::optional<V>& old,
                    Split& split) {
    Node* n = writable(slot);
    if (n->leaf) return insert_into_leaf(as_leaf(n), key, value, old, split);
    InnerNode* in = as_inner(n);
    const std::size_t c = child_index(in, key);
    std::unique_ptr<InnerNode> spare;
    if (!present && in->count == kInnerCap) spare = std::make_unique<InnerNode>();
    Split below;
    insert_below(in->child[c], key, value, present, old, below);
    if (present) return;
    in->sizes[c] += 1;
    if (below.right == nullptr) return;
    in->keys.insert(in->count - 1u, c, std::move(*below.key));
    for (std::size_t i = in->count; i > c + 1; --i) {
      in->child[i] = in->child[i - 1];
      in->sizes[i] = in->sizes[i - 1];
    }
    in->child[c + 1] = below.right;
    in->sizes[c] = subtree_size(in->child[c]);
    in->sizes[c + 1] = subtree_size(below.right);
    ++in->count;
    if (in->count > kInnerCap) split_inner(in, spare.release(), split);
  }

  // A full leaf splits in half, except when the insertion continues a run: it goes just after
  // the previous insertion into this leaf (keys arriving in increasing order, as node
  // identifiers of version-7 UUIDs do, at the end of the map or in a gap before larger keys).
  // Then the leaf splits at the insertion point: the new entry stays the last of the left part
  // (or starts the right part alone when it is the last of all), so that the run goes on
  // filling one leaf instead of leaving half of every leaf empty. Insertions arriving in
  // decreasing order take the same position twice, which is no run, so they split in half.
  void insert_into_leaf(LeafNode* lf, K& key, V& value, std::optional<V>& old, Split& split) {
    const std::size_t i = leaf_bound(lf, key, false);
    if (i < lf->count && !cmp_(key, lf->entries[i].first)) {
      old.emplace(std::move(lf->entries[i].second));
      lf->entries[i].second = std::move(value);
      return;
    }
    if (lf->count < kLeafCap) {
      lf->entries.insert(lf->count, i, Entry(std::move(key), std::move(value)));
      ++lf->count;
      lf->last_insert = static_cast<std::uint8_t>(i);
      return;
    }
    auto right = std::make_unique<LeafNode>();
    const bool run = lf->last_insert != Node::kNoPosition && lf->last_insert + 1u == i;
    // Entries [cut, count) move right; the new entry sits at `i` in the overfull leaf.
    const std::size_t cut = !run ? (kLeafCap + 1) / 2 : i == lf->count ? i : i + 1;
    // The separator is the first key of the right part once the entry is in; copy it now.
    split.key.emplace(i == cut ? key : lf->entries[i < cut ? cut - 1 : cut].first);
    lf->entries.insert(lf->count, i, Entry(std::move(key), std::move(value)));
    ++lf->count;
    for (std::size_t j = cut; j < lf->count; ++j) {
      right->entries.construct(j - cut, std::move(lf->entries[j]));
      lf->entries.destroy(j);
    }
    right->count = static_cast<std::uint16_t>(lf->count - cut);
    lf->count = static_cast<std::uint16_t>(cut);
    // The part that took the new entry remembers where; the other starts afresh.
    lf->last_insert = i < cut ? static_cast<std::uint8_t>(i) : Node::kNoPosition;
    right->last_insert = i < cut ? Node::kNoPosition : static_cast<std::uint8_t>(i - cut);
    split.right = right.release();
  }

  // Moves the upper half of an overfull inner node into `right`; the middle key goes up.
  static void split_inner(InnerNode* in, InnerNode* right, Split& split) noexcept {
    const std::size_t half = in->count / 2;  // children kept on the left
    split.key.emplace(std::move(in->keys[half - 1]));
    in->keys.destroy(half - 1);
    for (std::size_t j = half; j < in->count; ++j) {
      right->child[j - half] = in->child[j];
      right->sizes[j - half] = in->sizes[j];
      if (j + 1 < in->count) {
        right->keys.construct(j - half, std::move(in->keys[j]));
        in->keys.destroy(j);
      }
    }
    right->count = static_cast<std::uint16_t>(in->count - half);
    in->count = static_cast<std::uint16_t>(half);
    split.right = right;
  }

  template <class Q>
  void remove_below(Node*& slot, const Q& key, std::optional<V>& old) {
    Node* n = writable(slot);
    if (n->leaf) {
      LeafNode* lf = as_leaf(n);
      const std::size_t i = leaf_bound(lf, key, false);
      old.emplace(std::move(lf->entries[i].second));
      lf->entries.erase(lf->count, i);
      --lf->count;
      return;
    }
    InnerNode* in = as_inner(n);
    const std::size_t c = child_index(in, key);
    remove_below(in->child[c], key, old);
    in->sizes[c] -= 1;
    if (in->child[c]->count < minimum(in->child[c])) rebalance(in, c);
  }

  // Child c of `in` fell below its minimum: merge it with a sibling or borrow one slot.
  void rebalance(InnerNode* in, std::size_t c) {
    const std::size_t l = c + 1 < in->count ? c : c - 1;
    Node* a = writable(in->child[l]);
    Node* b = writable(in->child[l + 1]);
    if (a->count + b->count <= capacity(a)) {
      merge(in, l);
    } else if (a->leaf) {
      borrow_leaf(in, l, a->count < b->count);
    } else {
      borrow_inner(in, l, a->count < b->count);
    }
  }

  // Appends child l + 1 of `in` to child l and drops it; both are writable.
  static void merge(InnerNode* in, std::size_t l) noexcept {
    Node* a = in->child[l];
    Node* b = in->child[l + 1];
    if (a->leaf) {
      LeafNode* x = as_leaf(a);
      LeafNode* y = as_leaf(b);
      for (std::size_t j = 0; j < y->count; ++j) {
        x->entries.construct(x->count++, std::move(y->entries[j]));
      }
    } else {
      InnerNode* x = as_inner(a);
      InnerNode* y = as_inner(b);
      x->keys.construct(x->count - 1u, std::move(in->keys[l]));
      for (std::size_t j = 0; j < y->count; ++j) {
        if (j + 1 < y->count) x->keys.construct(x->count + j, std::move(y->keys[j]));
        x->child[x->count + j] = y->child[j];
        x->sizes[x->count + j] = y->sizes[j];
        retain(y->child[j]);
      }
      x->count = static_cast<std::uint16_t>(x->count + y->count);
    }
    in->sizes[l] += in->sizes[l + 1];
    in->keys.erase(in->count - 1u, l);
    for (std::size_t i = l + 1; i + 1 < in->count; ++i) {
      in->child[i] = in->child[i + 1];
      in->sizes[i] = in->sizes[i + 1];
    }
    --in->count;
    release(b);
  }

  // Moves one entry between the writable leaves l and l + 1 of `in`.
  void borrow_leaf(InnerNode* in, std::size_t l, bool from_right) {
    LeafNode* x = as_leaf(in->child[l]);
    LeafNode* y = as_leaf(in->child[l + 1]);
    // The new separator is y's first key after the move; copy it before changing anything.
    K separator = from_right ? y->entries[1].first : x->entries[x->count - 1u].first;
    if (from_right) {
      x->entries.construct(x->count++, std::move(y->entries[0]));
      y->entries.erase(y->count--, 0);
    } else {
      y->entries.insert(y->count++, 0, std::move(x->entries[x->count - 1u]));
      x->entries.destroy(--x->count);
    }
    in->keys[l] = std::move(separator);
    in->sizes[l] = x->count;
    in->sizes[l + 1] = y->count;
  }

  // Rotates one child between the writable inner nodes l and l + 1 through the separator.
  static void borrow_inner(InnerNode* in, std::size_t l, bool from_right) noexcept {
    InnerNode* x = as_inner(in->child[l]);
    InnerNode* y = as_inner(in->child[l + 1]);
    std::uint64_t moved;
    if (from_right) {
      moved = y->sizes[0];
      x->keys.construct(x->count - 1u, std::move(in->keys[l]));
      x->child[x->count] = y->child[0];
      x->sizes[x->count] = moved;
      ++x->count;
      in->keys[l] = std::move(y->keys[0]);
      y->keys.erase(y->count - 1u, 0);
      for (std::size_t i = 0; i + 1 < y->count; ++i) {
        y->child[i] = y->child[i + 1];
        y->sizes[i] = y->sizes[i + 1];
      }
      --y->count;
    } else {
      const std::size_t last = x->count - 1u;
      moved = x->sizes[last];
      y->keys.insert(y->count - 1u, 0, std::move(in->keys[l]));
      for (std::size_t i = y->count; i > 0; --i) {
        y->child[i] = y->child[i - 1];
        y->sizes[i] = y->sizes[i - 1];
      }
      y->child[0] = x->child[last];
      y->sizes[0] = moved;
      ++y->count;
      in->keys[l] = std::move(x->keys[last - 1]);
      x->keys.destroy(last - 1);
      --x->count;
    }
    in->sizes[l] = from_right ? in->sizes[l] + moved : in->sizes[l] - moved;
    in->sizes[l + 1] = from_right ? in->sizes[l + 1] - moved : in->sizes[l + 1] + moved;
  }

  // A run ends in a leaf that may be short: each short leaf but the last takes the next leaf
  // whole when both fit in one, else just enough of its first entries to reach the minimum,
  // which leaves the next one at its minimum or more (the next leaf holds more than
  // kLeafCap - count entries, and kLeafCap - kLeafMin >= kLeafMin).
  static void join_short_leaves(std::vector<Node*>& leaves) noexcept {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < leaves.size();) {
      LeafNode* x = as_leaf(leaves[i]);
      std::size_t next = i + 1;
      while (x->count < kLeafMin && next < leaves.size()) {
        LeafNode* y = as_leaf(leaves[next]);
        if (x->count + y->count <= kLeafCap) {
          move_front_entries(y, x, y->count);
          release(std::exchange(leaves[next], nullptr));
          ++next;
        } else {
          move_front_entries(y, x, kLeafMin - x->count);
        }
      }
      leaves[kept++] = x;
      i = next;
    }
    leaves.resize(kept);
    // The last leaf joins the one before when both fit in one; else the two share evenly, more
    // than kLeafCap entries between them, so each keeps at least the minimum.
    if (leaves.size() >= 2 && leaves.back()->count < kLeafMin) {
      LeafNode* x = as_leaf(leaves[leaves.size() - 2]);
      LeafNode* y = as_leaf(leaves.back());
      if (x->count + y->count <= kLeafCap) {
        move_front_entries(y, x, y->count);
        release(y);
        leaves.pop_back();
      } else {
        balance_last_leaves(leaves);
      }
    }
  }

  // Appends the first n entries of leaf `from` to leaf `to` (which has room for them).
  static void move_front_entries(LeafNode* from, LeafNode* to, std::size_t n) noexcept {
    for (std::size_t j = 0; j < n; ++j)
      to->entries.construct(to->count++, std::move(from->entries[j]));
    for (std::size_t j = n; j < from->count; ++j)
      from->entries[j - n] = std::move(from->entries[j]);
    for (std::size_t j = from->count - n; j < from->count; ++j) from->entries.destroy(j);
    from->count = static_cast<std::uint16_t>(from->count - n);
  }

  // The last leaf of a bulk build may be short: share the entries of the last two evenly.
  // Each keeps at least the minimum when the two hold more than kLeafCap entries.
  static void balance_last_leaves(std::vector<Node*>& leaves) noexcept {
    if (leaves.size() < 2) return;
    LeafNode* x = as_leaf(leaves[leaves.size() - 2]);
    LeafNode* y = as_leaf(leaves.back());
    if (y->count >= kLeafMin) return;
    const std::size_t move = (x->count + y->count) / 2 - y->count;
    for (std::size_t j = y->count; j-- > 0;) {
      y->entries.construct(j + move, std::move(y->entries[j]));
      y->entries.destroy(j);
    }
    for (std::size_t j = 0; j < move; ++j) {
      const std::size_t from = x->count - move + j;
      y->entries.construct(j, std::move(x->entries[from]));
      x->entries.destroy(from);
    }
    x->count = static_cast<std::uint16_t>(x->count - move);
    y->count = static_cast<std::uint16_t>(y->count + move);
  }

  // Replaces `level` by its parents, spreading the children evenly over the fewest nodes.
  static void build_parents(Level& level, std::vector<K>& lows) {
    const std::size_t n = level.nodes.size();
    const std::size_t groups = (n + kInnerCap - 1) / kInnerCap;
    Level parents;
    parents.nodes.reserve(groups);
    std::vector<K> parent_lows;
    parent_lows.reserve(groups);
    std::size_t next = 0;
    for (std::size_t g = 0; g < groups; ++g) {
      const std::size_t take = n / groups + (g < n % groups ? 1 : 0);
      auto in = std::make_unique<InnerNode>();
      parent_lows.push_back(lows[next]);
      // The count rises with the keys so that a throwing copy frees only what was built.
      for (in->count = 1; in->count < take; ++in->count) {
        in->keys.construct(in->count - 1u, lows[next + in->count]);
      }
      for (std::size_t j = 0; j < take; ++j) {
        in->child[j] = level.nodes[next + j];
        in->sizes[j] = subtree_size(level.nodes[next + j]);
        level.nodes[next + j] = nullptr;  // the parent owns it from here
      }
      parents.nodes.push_back(in.release());
      next += take;
    }
    std::swap(level.nodes, parents.nodes);
    lows = std::move(parent_lows);
  }

  Node* root_ = nullptr;
  std::size_t size_ = 0;
  [[no_unique_address]] Compare cmp_{};
};

}  // namespace zelkra::core::btree_detail
