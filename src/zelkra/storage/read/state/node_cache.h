// NodeCache: remembers the outcome of node lookups by key, the record or the fact that no such
// node exists, under a byte budget. Each snapshot owns one (level 1); the process may hold a
// shared one (level 2). A hit in level 2 is copied into level 1; an answer read from storage is
// stored in both.
//
// The key carries the identity of the open namespace (namespace_identity(), drawn once per
// writer session), so that a namespace opened again in this process, after another process
// wrote to it, never meets the answers cached for its earlier opening: its manifest versions
// and memtable generations may repeat with other contents.
//
// Eviction goes by (version, insertion sequence): entries cached under older manifest versions
// leave first, then the earliest inserted. A lookup does not refresh an entry's place.
//
// Entry weight (saturating): length of root + 2 x capacity of label + 384, then
//   Absent   + 32
//   Present  + 208 + per label (capacity + 96) + per property (name capacity + value + 96)
// Value estimate: scalars 32; Str/Bytes capacity + 32; Vec 4 x capacity + 32; VecI8 codes'
// capacity + 32; List 32 x capacity + elements + 32; Map per entry (key capacity + value + 96)
// + 32.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/record/node_record.h"

namespace zelkra::storage {

struct NodeCacheKey {
  std::shared_ptr<const std::string> root;  // the snapshot's root_path
  uint64_t namespace_identity = 0;          // the snapshot's namespace_identity
  uint64_t version = 0;                     // the snapshot's cache_version
  std::string label;                        // may be empty (any label)
  core::NodeId id;

  friend bool operator==(const NodeCacheKey& a, const NodeCacheKey& b) {
    return a.version == b.version && a.namespace_identity == b.namespace_identity && a.id == b.id &&
           a.label == b.label && (a.root == b.root || (a.root && b.root && *a.root == *b.root));
  }
};

// A cached answer: the record, or none for a node known not to exist (or to lack the label).
using NodeCacheEntry = std::optional<NodeRecord>;
// The same answer as the cache holds it: a record that is never changed, so that both levels
// and the reader that found it share one copy; null for a node known not to exist.
using SharedNodeEntry = std::shared_ptr<const NodeRecord>;

struct NodeCacheStats {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> insert_attempts{0};
  std::atomic<uint64_t> evictions{0};
};

// Every operation takes the cache's lock; a thread that fails while holding it leaves the cache
// unusable, and every later operation throws StorageError::Invariant.
class NodeCache {
 public:
  explicit NodeCache(uint64_t budget_bytes);

  // The process-wide cache, built on first use with the node_cache budget of
  // CacheBudgets::global(); null when that budget is 0.
  static const std::shared_ptr<NodeCache>& global();
  // A new identity of an opened namespace, unique within the process (never 0).
  static uint64_t next_namespace_identity();

  // A hit gives a copy of the entry; a miss gives nullopt. Counts the hit or the miss.
  std::optional<NodeCacheEntry> get(const NodeCacheKey& key);
  // get for every key under one hold of the lock; results in key order.
  std::vector<std::optional<NodeCacheEntry>> get_many(std::span<const NodeCacheKey> keys);
  // get_many handing out the held answers themselves, shared, instead of copies.
  std::vector<std::optional<SharedNodeEntry>> get_many_shared(std::span<const NodeCacheKey> keys);
  // Stores the entry, evicting as needed; an entry heavier than the budget is dropped.
  void insert(const NodeCacheKey& key, NodeCacheEntry entry);
  // insert keeping `entry` itself, shared with its other holders.
  void insert_shared(const NodeCacheKey& key, SharedNodeEntry entry);

  uint64_t budget_bytes() const noexcept { return budget_; }
  uint64_t used_bytes() const;
  size_t entry_count() const;
  // The hash table's slot count: it never shrinks while entries are only added, and a table
  // left sparse by evictions shrinks to fit.
  size_t table_slots() const;
  const std::shared_ptr<NodeCacheStats>& stats() const noexcept { return stats_; }

  static uint64_t entry_weight(const NodeCacheKey& key, const NodeCacheEntry& entry);

 private:
  struct KeyHash {
    uint64_t seed;
    size_t operator()(const NodeCacheKey& key) const noexcept;
  };
  struct Slot {
    SharedNodeEntry entry;
    uint64_t weight = 0;
    uint64_t sequence = 0;
  };
  using Table = std::unordered_map<NodeCacheKey, Slot, KeyHash>;

  class Lock;
  const Slot* find_locked(const NodeCacheKey& key) const;
  // Counts `hits` hits among `asked` lookups.
  void count_gets(uint64_t asked, uint64_t hits);
  void shrink_if_sparse_locked();

  const uint64_t budget_;
  std::shared_ptr<NodeCacheStats> stats_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  Table table_;
  // (version, sequence) -> the key stored under it; the first pair is the next to leave.
  std::map<std::pair<uint64_t, uint64_t>, NodeCacheKey> order_;
  uint64_t next_sequence_ = 0;
  uint64_t used_ = 0;
};

}  // namespace zelkra::storage
