// AdjacencyCache: the process-wide cache of compressed adjacencies (CSR), one per edge type,
// snapshot identity and direction, shared by every Client of the process. This file holds the
// process-wide instance and the cache's state; the compressed adjacency itself, its build and
// the cache's lookups belong to the edge reads that use them.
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

#include "zelkra/core/keyed_hash.h"

namespace zelkra::storage {

// The compressed adjacency of one edge type in one direction (defined with the edge reads).
class CompressedAdjacency;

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

  const std::shared_ptr<AdjacencyCacheStats>& stats() const { return stats_; }
  uint64_t budget_bytes() const { return budget_bytes_; }
  uint64_t bytes_in_use() const;
  size_t entry_count() const;

 private:
  std::shared_ptr<AdjacencyCacheStats> stats_ = std::make_shared<AdjacencyCacheStats>();
  mutable std::mutex mu_;  // held briefly, never across a build or a store request
  // Its hasher draws a SipHash key of its own, so no two maps share a seed.
  std::unordered_map<AdjacencyKey, std::shared_ptr<const CompressedAdjacency>, core::KeyedHash>
      map_;
  uint64_t bytes_in_use_ = 0;
  const uint64_t budget_bytes_;
};

}  // namespace zelkra::storage
