// CachePathRegistry: the keys admitted into the typed caches of one StorageCaches set, charged
// against a byte budget of their own, and, for every namespace a sweep has visited, the object
// paths its current manifest references (its live set). Objects outside a registered live set
// may not enter the caches; StorageCaches::evict_stale removes the ones that are already in.
//
// Charges (additions saturate, subtractions stop at 0):
//   registered key               path length + 192 (a row-group number is not charged)
//   root in live_paths_by_root   root prefix length + 200
//   path in a live set           path length + 152
//   entry of empty_roots         root prefix length + 88
// key_bytes changes with every admission and removal; index_bytes is recounted from the whole
// index after every change of the roots. The room is budget - (key_bytes + index_bytes).
//
// The root prefix of a namespace is its root path with one "/" appended (none when it already
// ends in "/"; "/" for an empty root). Paths are compared as exact byte strings.
//
// Not thread-safe: StorageCaches holds it behind its registry mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zelkra/core/ids/keyed_hash.h"
#include "zelkra/storage/read_cache/cache_key.h"

namespace zelkra::storage {

using LivePathSet = std::unordered_set<std::string, core::KeyedHash>;

class CachePathRegistry {
 public:
  static constexpr uint64_t kKeyCharge = 192;
  static constexpr uint64_t kRootCharge = 200;
  static constexpr uint64_t kLivePathCharge = 152;
  static constexpr uint64_t kEmptyRootCharge = 88;
  static constexpr size_t kMaxEmptyRoots = 4096;

  explicit CachePathRegistry(uint64_t budget_bytes) : budget_bytes_(budget_bytes) {}

  static std::string root_prefix(std::string_view root_path);
  static uint64_t key_charge(const CacheKey& key);

  // Whether an object at `path` may enter a typed cache now.
  bool accepts_path(std::string_view path) const;
  // True when the key is registered afterwards (already registered: nothing is charged).
  bool admit(const CacheKey& key);
  void remove(const CacheKey& key);
  // Withdraws a namespace's live set and its empty_roots entries.
  void forget_root(const std::string& root_prefix);
  void recount_index_bytes();
  // Registered keys under `root_prefix` whose path is not live, in the key set's order.
  std::vector<CacheKey> stale_keys(std::string_view root_prefix, const LivePathSet& live) const;

  // Registers `live` as the live set of `root_prefix` (after forget_root), steps 1 to 5 of the
  // sweep's registration; sets overflowed when the set does not fit. True when registered.
  bool register_live_set(const std::string& root_prefix, const LivePathSet& live);

  // Any registered key, the victim a full registry gives up first; null when none.
  const CacheKey* first_key() const;

  uint64_t budget_bytes() const noexcept { return budget_bytes_; }
  uint64_t key_bytes() const noexcept { return key_bytes_; }
  uint64_t index_bytes() const noexcept { return index_bytes_; }
  uint64_t room() const noexcept;
  bool overflowed() const noexcept { return overflowed_; }
  size_t key_count() const noexcept { return registered_keys_.size(); }
  bool is_registered(const CacheKey& key) const { return registered_keys_.count(key) != 0; }
  bool has_root(const std::string& root_prefix) const {
    return live_paths_by_root_.count(root_prefix) != 0;
  }
  size_t empty_root_count() const noexcept { return empty_roots_.size(); }

 private:
  void shrink_keys_if_sparse();
  void shrink_roots_if_sparse();

  std::unordered_set<CacheKey, core::KeyedHash> registered_keys_;
  std::unordered_map<std::string, LivePathSet, core::KeyedHash> live_paths_by_root_;
  std::deque<std::string> empty_roots_;
  uint64_t key_bytes_ = 0;
  uint64_t index_bytes_ = 0;
  const uint64_t budget_bytes_;
  bool overflowed_ = false;
};

}  // namespace zelkra::storage
