// ShardedLruCache: an in-memory cache of weighted entries, split into shards by key hash, each
// shard a least-recently-used list with its own lock and an equal share of the capacity.
//
// Contract:
// - An entry's weight comes from the weigher. insert refuses (returns false, changes nothing)
//   an entry that the admission filter rejects or that is heavier than its shard's capacity.
// - insert replaces an entry with the same key. Eviction happens only inside insert: after
//   the new entry is in place, least-recently-used entries of that shard leave until the shard
//   fits its capacity again (the new entry itself always fits).
// - The leave listener is told the reason (Evict, Replace, Remove, Clear) with the key and
//   value of every entry that leaves, after the shard lock has been released, so it may call
//   back into the cache. It must not throw.
// - get marks the entry as most recently used. With `second_chance`, get only sets the entry's
//   referenced mark instead of moving it to the front of its shard's list (a hit then touches no
//   other entry): eviction takes the least recently inserted or spared entry, and spares one
//   whose mark is set once, clearing the mark and moving it to the front. The capacity and the
//   refusals are the same; only the eviction order approximates recency.
//
// Every entry has normal priority, so the high-priority share of an LRU with priority pools
// would not change the eviction order: one list per shard gives the same order.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zelkra::storage {

enum class CacheLeaveReason : uint8_t { Evict, Replace, Remove, Clear };

template <class K, class V, class Hash = std::hash<K>>
class ShardedLruCache {
 public:
  using Weigher = std::function<uint64_t(const K&, const V&)>;
  using AdmissionFilter = std::function<bool(const K&, const V&, uint64_t weight)>;
  using LeaveListener = std::function<void(CacheLeaveReason, const K&, const V&)>;

  struct Options {
    uint64_t capacity = 0;  // total, divided evenly among the shards
    size_t shards = 1;
    Weigher weigher;            // required
    AdmissionFilter admission;  // optional: admit everything that fits
    LeaveListener listener;     // optional
    bool second_chance = false;
  };

  explicit ShardedLruCache(Options options)
      : options_(std::move(options)),
        shard_capacity_(options_.capacity / std::max<size_t>(1, options_.shards)),
        shards_(std::max<size_t>(1, options_.shards)) {}

  ShardedLruCache(const ShardedLruCache&) = delete;
  ShardedLruCache& operator=(const ShardedLruCache&) = delete;

  // True when the entry was stored. `spared`, when given, is set to the number of marked entries
  // the eviction spared (second_chance only).
  bool insert(K key, V value, size_t* spared = nullptr) {
    if (spared != nullptr) *spared = 0;
    const uint64_t weight = options_.weigher(key, value);
    if (weight > shard_capacity_) return false;
    if (options_.admission && !options_.admission(key, value, weight)) return false;
    const size_t hash = Hash{}(key);
    Shard& shard = shard_at(hash);
    std::vector<Leaving> leaving;
    {
      std::lock_guard lock(shard.mutex);
      if (auto* found = shard.index.find(key, hash)) {
        auto node = *found;
        shard.usage -= node->weight;
        leaving.push_back({CacheLeaveReason::Replace, node->key, std::move(node->value)});
        shard.index.erase(key, hash);
        shard.lru.erase(node);
      }
      if (options_.second_chance) {
        // Room is made before the new entry is in place, so that sparing an entry never puts it
        // ahead of the new one; the new entry fits an empty shard, so this ends.
        while (shard.usage > shard_capacity_ - weight) {
          Node& victim = shard.lru.back();
          if (victim.referenced) {
            victim.referenced = false;
            shard.lru.splice(shard.lru.begin(), shard.lru, std::prev(shard.lru.end()));
            if (spared != nullptr) ++*spared;
            continue;
          }
          shard.usage -= victim.weight;
          shard.index.erase(victim.key, victim.hash);
          leaving.push_back(
              {CacheLeaveReason::Evict, std::move(victim.key), std::move(victim.value)});
          shard.lru.pop_back();
        }
      }
      shard.lru.push_front(Node{std::move(key), std::move(value), weight, hash});
      shard.index.insert(hash, shard.lru.begin());
      shard.usage += weight;
      while (shard.usage > shard_capacity_) {
        Node& victim = shard.lru.back();
        shard.usage -= victim.weight;
        shard.index.erase(victim.key, victim.hash);
        leaving.push_back(
            {CacheLeaveReason::Evict, std::move(victim.key), std::move(victim.value)});
        shard.lru.pop_back();
      }
    }
    notify(leaving);
    return true;
  }

  std::optional<V> get(const K& key) {
    const size_t hash = Hash{}(key);
    Shard& shard = shard_at(hash);
    std::lock_guard lock(shard.mutex);
    auto* found = shard.index.find(key, hash);
    if (found == nullptr) return std::nullopt;
    if (options_.second_chance) {
      (*found)->referenced = true;
    } else if (*found != shard.lru.begin()) {
      shard.lru.splice(shard.lru.begin(), shard.lru, *found);
    }
    return (*found)->value;
  }

  // The entry's value without marking it as used.
  std::optional<V> peek(const K& key) const {
    const size_t hash = Hash{}(key);
    const Shard& shard = shard_at(hash);
    std::lock_guard lock(shard.mutex);
    const auto* found = shard.index.find(key, hash);
    if (found == nullptr) return std::nullopt;
    return (*found)->value;
  }

  bool contains(const K& key) const {
    const size_t hash = Hash{}(key);
    const Shard& shard = shard_at(hash);
    std::lock_guard lock(shard.mutex);
    return shard.index.find(key, hash) != nullptr;
  }

  // The removed value, if the key was present.
  std::optional<V> remove(const K& key) {
    const size_t hash = Hash{}(key);
    Shard& shard = shard_at(hash);
    std::vector<Leaving> leaving;
    {
      std::lock_guard lock(shard.mutex);
      auto* found = shard.index.find(key, hash);
      if (found == nullptr) return std::nullopt;
      auto node = *found;
      shard.usage -= node->weight;
      shard.index.erase(key, hash);
      leaving.push_back({CacheLeaveReason::Remove, std::move(node->key), std::move(node->value)});
      shard.lru.erase(node);
    }
    notify(leaving);
    return leaving.front().value;
  }

  void clear() {
    for (Shard& shard : shards_) {
      std::vector<Leaving> leaving;
      {
        std::lock_guard lock(shard.mutex);
        for (Node& node : shard.lru) {
          leaving.push_back({CacheLeaveReason::Clear, std::move(node.key), std::move(node.value)});
        }
        shard.lru.clear();
        shard.index.clear();
        shard.usage = 0;
      }
      notify(leaving);
    }
  }

  uint64_t capacity() const noexcept { return shard_capacity_ * shards_.size(); }
  size_t shard_count() const noexcept { return shards_.size(); }
  uint64_t shard_capacity() const noexcept { return shard_capacity_; }

  // Weight held by each shard, in shard order.
  std::vector<uint64_t> shard_usage() const {
    std::vector<uint64_t> usage;
    for (const Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      usage.push_back(shard.usage);
    }
    return usage;
  }
  uint64_t usage() const {
    uint64_t total = 0;
    for (uint64_t u : shard_usage()) total += u;
    return total;
  }
  size_t size() const {
    size_t total = 0;
    for (const Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      total += shard.index.size();
    }
    return total;
  }

 private:
  struct Node {
    K key;
    V value;
    uint64_t weight;
    size_t hash;
    bool referenced = false;  // second_chance: hit since it was inserted or last spared
  };
  using NodeIt = typename std::list<Node>::iterator;

  // The nodes of a shard by key: open addressing with linear probing, at most half full, each
  // slot holding the key's hash beside the node, so that a lookup reads one run of slots and
  // then only the node it wants. Deletion shifts the slots after it back, leaving no markers.
  class Index {
   public:
    NodeIt* find(const K& key, size_t hash) {
      if (slots_.empty()) return nullptr;
      for (size_t i = home(hash);; i = (i + 1) & mask()) {
        Slot& slot = slots_[i];
        if (!slot.used) return nullptr;
        if (slot.hash == hash && slot.node->key == key) return &slot.node;
      }
    }
    const NodeIt* find(const K& key, size_t hash) const {
      return const_cast<Index*>(this)->find(key, hash);
    }
    // The key must be absent.
    void insert(size_t hash, NodeIt node) {
      if ((size_ + 1) * 2 > slots_.size()) grow();
      size_t i = home(hash);
      while (slots_[i].used) i = (i + 1) & mask();
      slots_[i] = {hash, node, true};
      ++size_;
    }
    void erase(const K& key, size_t hash) {
      if (slots_.empty()) return;
      size_t i = home(hash);
      while (true) {
        if (!slots_[i].used) return;
        if (slots_[i].hash == hash && slots_[i].node->key == key) break;
        i = (i + 1) & mask();
      }
      // Move back every later slot of the run whose home does not lie in (i, j].
      for (size_t j = (i + 1) & mask(); slots_[j].used; j = (j + 1) & mask()) {
        const size_t k = home(slots_[j].hash);
        const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (stays) continue;
        slots_[i] = slots_[j];
        i = j;
      }
      slots_[i].used = false;
      --size_;
    }
    size_t size() const { return size_; }
    void clear() {
      slots_.clear();
      slots_.shrink_to_fit();
      size_ = 0;
      shift_ = 64;
    }

   private:
    struct Slot {
      size_t hash = 0;
      NodeIt node{};
      bool used = false;
    };
    size_t mask() const { return slots_.size() - 1; }
    // Fibonacci hashing: the top bits of the product, since the shard was chosen by the low ones.
    size_t home(size_t hash) const {
      return static_cast<size_t>((uint64_t{hash} * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void grow() {
      std::vector<Slot> old = std::move(slots_);
      const size_t size = old.empty() ? 16 : old.size() * 2;
      slots_.assign(size, Slot{});
      shift_ = 64 - std::countr_zero(size);
      for (const Slot& slot : old) {
        if (!slot.used) continue;
        size_t i = home(slot.hash);
        while (slots_[i].used) i = (i + 1) & mask();
        slots_[i] = slot;
      }
    }

    std::vector<Slot> slots_;
    size_t size_ = 0;
    int shift_ = 64;
  };

  struct Shard {
    mutable std::mutex mutex;
    std::list<Node> lru;  // front: most recently used
    Index index;
    uint64_t usage = 0;
  };
  struct Leaving {
    CacheLeaveReason reason;
    K key;
    V value;
  };

  Shard& shard_at(size_t hash) { return shards_[hash % shards_.size()]; }
  const Shard& shard_at(size_t hash) const { return shards_[hash % shards_.size()]; }

  void notify(const std::vector<Leaving>& leaving) const {
    if (!options_.listener) return;
    for (const Leaving& l : leaving) options_.listener(l.reason, l.key, l.value);
  }

  Options options_;
  uint64_t shard_capacity_;
  std::vector<Shard> shards_;
};

// Weight arithmetic that saturates instead of wrapping.
inline uint64_t saturating_weight(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace zelkra::storage
