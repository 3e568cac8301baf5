/*
 * Keeps two accounts against one byte budget: the keys admitted to the caches and the live paths
 * of each registered root. accepts_path judges a path by the live sets, while admit looks only at
 * the room, so a key's liveness has to be asked separately. For a sweep, forget_root comes before
 * register_live_set, and stale_keys then finds the registered keys that the new set leaves out. A
 * live set that does not fit sets overflowed_, which nothing here clears; from then on
 * accepts_path and register_live_set return false.
 */
#include "zelkra/storage/read_cache/cache_path_registry.h"

#include <algorithm>
#include <limits>

#include "zelkra/core/runtime/saturating_arithmetic.h"

namespace zelkra::storage {
namespace {

using core::saturating_add;
using core::saturating_sub;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A hash table whose capacity exceeds 64 slots and that holds fewer entries than half of it is
// rebuilt at the smallest capacity that holds them; an empty one gives its table back.
template <class Table>
void shrink_if_sparse(Table& table) {
  if (table.empty()) {
    // The fresh table takes over the hash function, so the seed stays the same.
    if (table.bucket_count() > 1) Table(0, table.hash_function()).swap(table);
    return;
  }
  // With 200 buckets, 99 entries lead to a rebuild and 100 do not.
  if (table.bucket_count() > 64 && table.size() < table.bucket_count() / 2) table.rehash(0);
}

}  // namespace

std::string CachePathRegistry::root_prefix(std::string_view root_path) {
  std::string prefix(root_path);
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  return prefix;
}

uint64_t CachePathRegistry::key_charge(const CacheKey& key) {
  return saturating_add(key.path.size(), kKeyCharge);
}

uint64_t CachePathRegistry::room() const noexcept {
  return saturating_sub(budget_bytes_, saturating_add(key_bytes_, index_bytes_));
}

bool CachePathRegistry::accepts_path(std::string_view path) const {
  if (overflowed_) return false;
  auto judged_by = [&](const LivePathSet& live) {
    return !live.empty() && live.count(std::string(path)) != 0;
  };
  // The last "/sst/" gives the root directly: "ns/sst/level0/a" looks up "ns/", with its slash
  // kept. If that root is not registered, the prefix scan below decides.
  if (const size_t i = path.rfind("/sst/"); i != std::string_view::npos) {
    auto found = live_paths_by_root_.find(std::string(path.substr(0, i + 1)));
    if (found != live_paths_by_root_.end()) return judged_by(found->second);
  }
  const LivePathSet* longest = nullptr;
  size_t longest_length = 0;
  // Roots can nest, so the longest match wins: "ns/inner/y" belongs to "ns/inner/" even when "ns/"
  // is registered. The trailing slash keeps "ns/" from matching "nsx/a".
  for (const auto& [root, live] : live_paths_by_root_) {
    if (starts_with(path, root) && (!longest || root.size() > longest_length)) {
      longest = &live;
      longest_length = root.size();
    }
  }
  return !longest || judged_by(*longest);
}

bool CachePathRegistry::admit(const CacheKey& key) {
  // Tested before the room, so a full registry still says yes to a key it already holds.
  if (registered_keys_.count(key)) return true;
  const uint64_t need = key_charge(key);
  if (need > room()) return false;
  registered_keys_.insert(key);
  key_bytes_ = saturating_add(key_bytes_, need);
  return true;
}

void CachePathRegistry::remove(const CacheKey& key) {
  // Stopping here keeps a repeated removal from giving the same charge back twice.
  if (registered_keys_.erase(key) == 0) return;
  key_bytes_ = saturating_sub(key_bytes_, key_charge(key));
  shrink_keys_if_sparse();
}

void CachePathRegistry::forget_root(const std::string& root_prefix) {
  live_paths_by_root_.erase(root_prefix);
  std::erase(empty_roots_, root_prefix);
  shrink_roots_if_sparse();
  recount_index_bytes();
}

void CachePathRegistry::recount_index_bytes() {
  uint64_t total = 0;
  for (const auto& [root, live] : live_paths_by_root_) {
    total = saturating_add(total, saturating_add(root.size(), kRootCharge));
    for (const std::string& path : live) {
      total = saturating_add(total, saturating_add(path.size(), kLivePathCharge));
    }
  }
  for (const std::string& root : empty_roots_) {
    total = saturating_add(total, saturating_add(root.size(), kEmptyRootCharge));
  }
  index_bytes_ = total;
}

std::vector<CacheKey> CachePathRegistry::stale_keys(std::string_view root_prefix,
                                                    const LivePathSet& live) const {
  std::vector<CacheKey> stale;
  // Visits every registered key and returns copies, so the caller can remove keys while walking
  // the result.
  for (const CacheKey& key : registered_keys_) {
    if (starts_with(key.path, root_prefix) && live.count(key.path) == 0) stale.push_back(key);
  }
  return stale;
}

bool CachePathRegistry::register_live_set(const std::string& root_prefix, const LivePathSet& live) {
  if (overflowed_) return false;
  // At the limit the oldest empty root makes way, and its paths may be accepted again. Its live
  // set is dropped only if it is still empty, since the root may have gained paths after it was
  // queued.
  if (live.empty() && empty_roots_.size() >= kMaxEmptyRoots) {
    const std::string oldest = std::move(empty_roots_.front());
    empty_roots_.pop_front();
    auto found = live_paths_by_root_.find(oldest);
    if (found != live_paths_by_root_.end() && found->second.empty()) {
      live_paths_by_root_.erase(found);
    }
  }
  // room() reads index_bytes_, which the erase above may have left out of date.
  recount_index_bytes();
  uint64_t cost;
  if (live.empty()) {
    // An empty root is stored twice, in the map and in the queue, so "ns/" costs 3 + 3 + 200 + 88
    // = 294.
    cost = saturating_add(saturating_add(root_prefix.size(), root_prefix.size()),
                          kRootCharge + kEmptyRootCharge);
  } else {
    // The new set is priced in full while index_bytes_ still counts any older set of this root,
    // which is why forget_root has to run first.
    cost = saturating_add(root_prefix.size(), kRootCharge);
    for (const std::string& path : live)
      cost = saturating_add(cost, saturating_add(path.size(), kLivePathCharge));
  }
  // Decided before anything is inserted, so a refused set adds nothing to the index.
  if (cost > room()) {
    overflowed_ = true;
    return false;
  }
  if (live.empty()) empty_roots_.push_back(root_prefix);
  live_paths_by_root_.insert_or_assign(root_prefix, live);
  recount_index_bytes();
  if (saturating_add(key_bytes_, index_bytes_) > budget_bytes_) {
    forget_root(root_prefix);
    overflowed_ = true;
    return false;
  }
  return true;
}

const CacheKey* CachePathRegistry::first_key() const {
  // The pointer leads into the set and is valid only until that key is removed.
  return registered_keys_.empty() ? nullptr : &*registered_keys_.begin();
}

void CachePathRegistry::shrink_keys_if_sparse() { shrink_if_sparse(registered_keys_); }

void CachePathRegistry::shrink_roots_if_sparse() {
  shrink_if_sparse(live_paths_by_root_);
  empty_roots_.shrink_to_fit();
}

}  // namespace zelkra::storage
