// PersistentHashMap: an unordered map with structural sharing (a compressed hash-array mapped
// trie). Copying a map costs one reference count; a write copies only the nodes on its path
// that another handle can still reach, and updates in place the ones only it can reach, so an
// earlier copy never changes. Threads: as PersistentMap (persistent_map.h).
//
// Each level consumes 5 bits of the 64-bit hash, lowest first. A node keeps the entries whose
// hash fragment is unique at its level (`datamap`) and one child per fragment shared by several
// keys (`nodemap`), both in fragment order. Below the last level, a collision node holds the
// keys with equal hashes in a plain list. A child always holds at least two entries below it,
// so the shape of a map depends only on its keys and hashes.
//
// The hasher is stored in the map, so a keyed hasher gives each map its own key. Iteration
// order follows the hashes: nothing should depend on it.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelkra::core {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class PersistentHashMap {
  static constexpr unsigned kBits = 5;
  static constexpr unsigned kLevels = 13;  // 13 * 5 >= 64: below that, collision nodes

  struct Node {
    mutable std::atomic<std::uint32_t> refs{1};
    std::uint32_t datamap = 0;
    std::uint32_t nodemap = 0;
    std::vector<std::pair<K, V>> entries;
    std::vector<Node*> children;
  };

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using size_type = std::size_t;

  static_assert(std::is_nothrow_move_constructible_v<K> && std::is_nothrow_move_assignable_v<K>,
                "persistent hash map keys must move without throwing");
  static_assert(std::is_nothrow_move_constructible_v<V> && std::is_nothrow_move_assignable_v<V>,
                "persistent hash map values must move without throwing");

  // Forward cursor over the entries; holds a reference to its version.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<K, V>;
    using difference_type = std::ptrdiff_t;
    using reference = const value_type&;
    using pointer = const value_type*;

    const_iterator() = default;
    const_iterator(const const_iterator& o) : const_iterator() { *this = o; }
    const_iterator& operator=(const const_iterator& o) {
      if (this != &o) {
        retain(o.root_);
        release(root_);
        root_ = o.root_;
        std::copy(std::begin(o.path_), std::end(o.path_), path_);
        std::copy(std::begin(o.pos_), std::end(o.pos_), pos_);
        depth_ = o.depth_;
      }
      return *this;
    }
    ~const_iterator() { release(root_); }

    reference operator*() const { return path_[depth_ - 1]->entries[pos_[depth_ - 1]]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      ++pos_[depth_ - 1];
      settle();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      if (a.depth_ != b.depth_) return false;
      return a.depth_ == 0 || (a.path_[a.depth_ - 1] == b.path_[b.depth_ - 1] &&
                               a.pos_[a.depth_ - 1] == b.pos_[b.depth_ - 1]);
    }

   private:
    friend class PersistentHashMap;
    explicit const_iterator(const Node* root) : root_(root) {
      retain(root_);
      if (root_ == nullptr) return;
      path_[0] = root_;
      pos_[0] = 0;
      depth_ = 1;
      settle();
    }
    // Moves down or up from the current position to the next entry, or to the end. A
    // position counts the node's entries first, then its children.
    void settle() {
      while (depth_ > 0) {
        const Node* n = path_[depth_ - 1];
        const std::size_t p = pos_[depth_ - 1];
        if (p < n->entries.size()) return;
        if (p - n->entries.size() < n->children.size()) {
          path_[depth_] = n->children[p - n->entries.size()];
          pos_[depth_] = 0;
          ++depth_;
          continue;
        }
        if (--depth_ > 0) ++pos_[depth_ - 1];
      }
    }

    const Node* root_ = nullptr;
    const Node* path_[kLevels + 1] = {};
    std::size_t pos_[kLevels + 1] = {};
    std::size_t depth_ = 0;
  };
  using iterator = const_iterator;

  PersistentHashMap() = default;
  explicit PersistentHashMap(Hash hash, Eq eq = Eq())
      : hash_(std::move(hash)), eq_(std::move(eq)) {}
  PersistentHashMap(const PersistentHashMap& o)
      : root_(o.root_), size_(o.size_), hash_(o.hash_), eq_(o.eq_) {
    retain(root_);
  }
  PersistentHashMap(PersistentHashMap&& o) noexcept
      : root_(std::exchange(o.root_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        hash_(o.hash_),
        eq_(o.eq_) {}
  PersistentHashMap& operator=(PersistentHashMap o) noexcept {
    std::swap(root_, o.root_);
    std::swap(size_, o.size_);
    std::swap(hash_, o.hash_);
    std::swap(eq_, o.eq_);
    return *this;
  }
  ~PersistentHashMap() { release(root_); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const Hash& hash_function() const noexcept { return hash_; }

  // The value of an equal key; valid until this handle is next written or destroyed.
  const V* get(const K& key) const {
    const std::uint64_t h = hash_(key);
    const Node* n = root_;
    for (unsigned level = 0; n != nullptr; ++level) {
      if (level == kLevels) return collision_find(n, key);
      const std::uint32_t bit = fragment_bit(h, level);
      if (n->datamap & bit) {
        const auto& e = n->entries[index(n->datamap, bit)];
        return eq_(e.first, key) ? &e.second : nullptr;
      }
      if (!(n->nodemap & bit)) return nullptr;
      n = n->children[index(n->nodemap, bit)];
    }
    return nullptr;
  }
  bool contains(const K& key) const { return get(key) != nullptr; }

  const_iterator begin() const { return const_iterator(root_); }
  const_iterator end() const { return const_iterator(); }

  // Adds the entry, or replaces the value of an equal key; returns the replaced value.
  std::optional<V> insert_or_assign(K key, V value) {
    const std::uint64_t h = hash_(key);
    std::optional<V> old;
    if (root_ == nullptr) root_ = new Node;
    insert_below(root_, 0, h, key, value, old);
    if (!old) ++size_;
    return old;
  }

  // Removes the entry of an equal key; returns its value.
  std::optional<V> erase(const K& key) {
    if (get(key) == nullptr) return std::nullopt;
    std::optional<V> old;
    remove_below(root_, 0, hash_(key), key, old);
    --size_;
    if (root_->entries.empty() && root_->children.empty()) release(std::exchange(root_, nullptr));
    return old;
  }

 private:
  static void retain(const Node* n) noexcept {
    if (n != nullptr) n->refs.fetch_add(1, std::memory_order_relaxed);
  }
  // Recursion depth is at most kLevels + 1.
  static void release(const Node* n) noexcept {
    if (n == nullptr || n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (const Node* c : n->children) release(c);
    delete n;
  }
  static std::uint32_t fragment_bit(std::uint64_t h, unsigned level) noexcept {
    return std::uint32_t{1} << ((h >> (kBits * level)) & 31u);
  }
  static std::size_t index(std::uint32_t map, std::uint32_t bit) noexcept {
    return static_cast<std::size_t>(std::popcount(map & (bit - 1)));
  }
  const V* collision_find(const Node* n, const K& key) const {
    for (const auto& e : n->entries) {
      if (eq_(e.first, key)) return &e.second;
    }
    return nullptr;
  }

  // The node in `slot`, copied first when anything else can reach it.
  static Node* writable(Node*& slot) {
    if (slot->refs.load(std::memory_order_acquire) == 1) return slot;
    auto copy = std::make_unique<Node>();
    copy->datamap = slot->datamap;
    copy->nodemap = slot->nodemap;
    copy->entries = slot->entries;
    copy->children = slot->children;
    for (const Node* c : copy->children) retain(c);
    release(std::exchange(slot, copy.get()));
    return copy.release();
  }

  // A new node at `level` holding two entries with different keys.
  std::unique_ptr<Node> pair_node(unsigned level, std::pair<K, V>&& a, std::uint64_t ha,
                                  std::pair<K, V>&& b, std::uint64_t hb) const {
    auto n = std::make_unique<Node>();
    if (level == kLevels) {
      n->entries.reserve(2);
      n->entries.push_back(std::move(a));
      n->entries.push_back(std::move(b));
      return n;
    }
    const std::uint32_t bit_a = fragment_bit(ha, level);
    const std::uint32_t bit_b = fragment_bit(hb, level);
    if (bit_a == bit_b) {
      n->children.push_back(nullptr);
      n->children[0] = pair_node(level + 1, std::move(a), ha, std::move(b), hb).release();
      n->nodemap = bit_a;
      return n;
    }
    n->entries.reserve(2);
    if (bit_a > bit_b) std::swap(a, b);
    n->entries.push_back(std::move(a));
    n->entries.push_back(std::move(b));
    n->datamap = bit_a | bit_b;
    return n;
  }

  void insert_below(Node*& slot, unsigned level, std::uint64_t h, K& key, V& value,
                    std::optional<V>& old) {
    Node* n = writable(slot);
    if (level == kLevels) {
      for (auto& e : n->entries) {
        if (eq_(e.first, key)) {
          old.emplace(std::exchange(e.second, std::move(value)));
          return;
        }
      }
      n->entries.emplace_back(std::move(key), std::move(value));
      return;
    }
    const std::uint32_t bit = fragment_bit(h, level);
    if (n->nodemap & bit) {
      return insert_below(n->children[index(n->nodemap, bit)], level + 1, h, key, value, old);
    }
    const std::size_t at = index(n->datamap, bit);
    if (!(n->datamap & bit)) {
      n->entries.emplace(n->entries.begin() + static_cast<std::ptrdiff_t>(at), std::move(key),
                         std::move(value));
      n->datamap |= bit;
      return;
    }
    auto& e = n->entries[at];
    if (eq_(e.first, key)) {
      old.emplace(std::exchange(e.second, std::move(value)));
      return;
    }
    // Two keys share this fragment: push both into a new child. Reserve room first so that
    // nothing changes if an allocation fails.
    n->children.reserve(n->children.size() + 1);
    const std::uint64_t he = hash_(e.first);
    std::pair<K, V> existing = std::move(e);
    std::pair<K, V> incoming(std::move(key), std::move(value));
    std::unique_ptr<Node> child;
    try {
      // pair_node moves the entries only once all its allocations succeeded.
      child = pair_node(level + 1, std::move(existing), he, std::move(incoming), h);
    } catch (...) {
      e = std::move(existing);
      throw;
    }
    n->entries.erase(n->entries.begin() + static_cast<std::ptrdiff_t>(at));
    n->datamap &= ~bit;
    n->children.insert(n->children.begin() + static_cast<std::ptrdiff_t>(index(n->nodemap, bit)),
                       child.release());
    n->nodemap |= bit;
  }

  void remove_below(Node*& slot, unsigned level, std::uint64_t h, const K& key,
                    std::optional<V>& old) {
    Node* n = writable(slot);
    if (level == kLevels) {
      for (auto it = n->entries.begin(); it != n->entries.end(); ++it) {
        if (eq_(it->first, key)) {
          old.emplace(std::move(it->second));
          n->entries.erase(it);
          return;
        }
      }
      return;
    }
    const std::uint32_t bit = fragment_bit(h, level);
    if (n->datamap & bit) {
      const std::size_t at = index(n->datamap, bit);
      old.emplace(std::move(n->entries[at].second));
      n->entries.erase(n->entries.begin() + static_cast<std::ptrdiff_t>(at));
      n->datamap &= ~bit;
      return;
    }
    const std::size_t ci = index(n->nodemap, bit);
    remove_below(n->children[ci], level + 1, h, key, old);
    Node* child = n->children[ci];
    if (!child->children.empty() || child->entries.size() != 1) return;
    // A child left with a single entry gives it back to this node. The child is writable
    // after the removal, so its entry can be moved.
    const std::size_t at = index(n->datamap, bit);
    n->entries.reserve(n->entries.size() + 1);
    n->entries.insert(n->entries.begin() + static_cast<std::ptrdiff_t>(at),
                      std::move(child->entries.front()));
    n->datamap |= bit;
    n->children.erase(n->children.begin() + static_cast<std::ptrdiff_t>(ci));
    n->nodemap &= ~bit;
    release(child);
  }

  Node* root_ = nullptr;
  std::size_t size_ = 0;
  [[no_unique_address]] Hash hash_{};
  [[no_unique_address]] Eq eq_{};
};

}  // namespace zelkra::core
