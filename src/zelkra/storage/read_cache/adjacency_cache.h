// AdjacencyCache: the process-wide cache of compressed adjacencies (CSR), one per edge type,
// snapshot identity and direction, shared by every Client of the process. This file holds the
// process-wide instance, the map and its byte budget; the compressed adjacency itself and its
// build belong to the edge reads that use them (storage/read/adjacency/csr_adjacency.h,
// adjacency_build.h).
//
// Every published manifest is a new key, so an entry never goes stale: entries leave only to
// make room, the oldest manifest versions first.
//
// The instance exists only when, at its creation (the first open of a namespace in the
// process), ZELKRA_ADJACENCY is on ("1", "on", "yes" or "true", case ignored) and the adjacency
// budget of CacheBudgets::global() (ZELKRA_ADJACENCY_BUDGET_MIB, fitted with the other budgets)
// is not 0. The decision is never revisited: later changes of the variables take effect in the
// next process. Without an instance edge reads go to the edge tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "zelkra/core/ids/keyed_hash.h"

namespace zelkra::storage {

// The compressed adjacency of one edge type in one direction (defined with the edge reads).
class Csr;

enum class AdjacencyDirection : uint8_t { Outgoing, Incoming };

struct AdjacencyKey {
  std::string edge_type;
  // The snapshot's identity: the namespace root text (shared) and the manifest version.
  std::shared_ptr<const std::string> root;
  uint64_t version = 0;
  AdjacencyDirection direction = AdjacencyDirection::Outgoing;

  friend bool operator==(const AdjacencyKey& a, const AdjacencyKey& b) {
    return a.edge_type == b.edge_type && a.version == b.version && a.direction == b.direction &&
           (a.root == b.root || (a.root && b.root && *a.root == *b.root));
  }
};

inline void hash_append(core::SipHasher& h, const AdjacencyKey& key) {
  core::hash_append(h, key.edge_type);
  core::hash_append(h, key.root ? std::string_view(*key.root) : std::string_view());
  core::hash_append(h, key.version);
  core::hash_append(h, static_cast<uint64_t>(key.direction));
}

// Counted atomically by the cache's operations; shared apart from the cache.
struct AdjacencyCacheStats {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> builds{0};
  std::atomic<uint64_t> evictions{0};
};

class AdjacencyCache {
 public:
  // The process-wide instance, created on the first call; null when the switch is off or the
  // budget is 0. Concurrent first calls create one instance.
  static const std::shared_ptr<AdjacencyCache>& shared();
  // The instance these settings give: null when `enabled` is false or `budget_bytes` is 0.
  static std::shared_ptr<AdjacencyCache> for_settings(bool enabled, uint64_t budget_bytes);

  explicit AdjacencyCache(uint64_t budget_bytes);
  AdjacencyCache(const AdjacencyCache&) = delete;
  AdjacencyCache& operator=(const AdjacencyCache&) = delete;

  // The cached adjacency of `key`, or null; counts a hit or a miss. Never builds.
  std::shared_ptr<const Csr> get(const AdjacencyKey& key) const;
  // Offers a freshly built adjacency of weight `weight` and returns the one to use: the entry
  // another task inserted for `key` meanwhile, else `csr` itself. A `csr` heavier than the
  // whole budget is returned uncached; otherwise entries are evicted until it fits, the
  // smallest manifest version first, then the smallest edge type name.
  std::shared_ptr<const Csr> insert(const AdjacencyKey& key, std::shared_ptr<const Csr> csr,
                                    uint64_t weight);

  const std::shared_ptr<AdjacencyCacheStats>& stats() const { return stats_; }
  uint64_t budget_bytes() const { return budget_bytes_; }
  uint64_t bytes_in_use() const;
  size_t entry_count() const;

 private:
  std::shared_ptr<AdjacencyCacheStats> stats_ = std::make_shared<AdjacencyCacheStats>();
  mutable std::mutex mu_;  // held briefly, never across a build or a store request
  // Its hasher draws a SipHash key of its own, so no two maps share a seed.
  struct Entry {
    std::shared_ptr<const Csr> csr;
    uint64_t weight = 0;
  };
  void evict_one();  // with mu_ held and map_ not empty
  std::unordered_map<AdjacencyKey, Entry, core::KeyedHash> map_;
  uint64_t bytes_in_use_ = 0;
  const uint64_t budget_bytes_;
};

}  // namespace zelkra::storage
