/*
 * Answers node lookups from a keyed hash table and keeps the entries within a byte budget. Reads
 * go through find_locked under a Lock and add to the counters once the lock is released; insert
 * turns its record into a shared one and leaves the rest to insert_shared, where weighing,
 * replacement and eviction happen. table_ finds an entry by key while order_ lists the same
 * entries in the order they leave, so a change to one must be matched in the other and in used_,
 * all under one hold of the lock.
 */
#include "zelkra/storage/read/state/node_cache.h"

#include <exception>
#include <random>
#include <string_view>
#include <type_traits>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/cache_budgets.h"

namespace zelkra::storage {
namespace {

// Clamps at the maximum instead of wrapping, so that an enormous entry cannot come out as a small
// weight and slip under the budget.
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Recurses into lists and maps. A list of capacity 2 holding two integers gives 32 * 2 for its
// slots, 32 + 32 for the elements and 32 for itself, 160 in all.
uint64_t value_estimate(const core::Value& value) {
  return std::visit(
      [](const auto& v) -> uint64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<uint8_t>>) {
          return sat_add(v.capacity(), 32);
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          return sat_add(sat_mul(4, v.capacity()), 32);
        } else if constexpr (std::is_same_v<T, core::VecI8>) {
          return sat_add(v.codes.capacity(), 32);
        } else if constexpr (std::is_same_v<T, core::Value::List>) {
          uint64_t total = sat_mul(32, v.capacity());
          for (const core::Value& item : v) total = sat_add(total, value_estimate(item));
          return sat_add(total, 32);
        } else if constexpr (std::is_same_v<T, core::Value::Map>) {
          uint64_t total = 0;
          for (const auto& [name, item] : v) {
            total = sat_add(total, sat_add(sat_add(name.capacity(), value_estimate(item)), 96));
          }
          return sat_add(total, 32);
        } else {
          return 32;
        }
      },
      value.data());
}

// Each table is keyed at random, but the entropy is drawn once per process: a random_device
// costs tens of microseconds, and every snapshot builds a cache. Later seeds step a counter
// from the process seed through the SplitMix64 finaliser.
uint64_t random_seed() {
  static const uint64_t process_seed = [] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }();
  static std::atomic<uint64_t> counter{0};
  // The finaliser maps distinct inputs to distinct outputs, so two caches of one process get
  // different seeds until the counter wraps.
  uint64_t z =
      process_seed + 0x9e3779b97f4a7c15ULL * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

}  // namespace

// Holds the cache's lock; marks the cache unusable when an exception leaves the scope.
class NodeCache::Lock {
 public:
  // The count of exceptions already in flight is the baseline for the destructor: a Lock taken
  // during unwinding must not mistake that older exception for a failure in its own scope.
  explicit Lock(const NodeCache& cache)
      : cache_(const_cast<NodeCache&>(cache)),
        lock_(cache.mutex_),
        exceptions_(std::uncaught_exceptions()) {
    // Throwing here skips ~Lock, but lock_ is already constructed and is destroyed, so the mutex
    // is released.
    if (cache_.poisoned_) {
      throw core::StorageError::invariant(
          "node cache unusable: a thread failed while holding its lock");
    }
  }
  // The body runs before lock_ is destroyed, so poisoned_ is written with the mutex still held.
  ~Lock() {
    if (std::uncaught_exceptions() > exceptions_) cache_.poisoned_ = true;
  }

 private:
  NodeCache& cache_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

const std::shared_ptr<NodeCache>& NodeCache::global() {
  static const std::shared_ptr<NodeCache> cache = [] {
    const uint64_t budget = CacheBudgets::global().node_cache;
    return budget == 0 ? nullptr : std::make_shared<NodeCache>(budget);
  }();
  return cache;
}

uint64_t NodeCache::next_namespace_identity() {
  // Starts at 1, which leaves 0 to keys whose identity was never set. Relaxed order is enough, as
  // only uniqueness matters.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

size_t NodeCache::KeyHash::operator()(const NodeCacheKey& key) const noexcept {
  uint64_t h = seed;
  // Hashes the root's text, not its pointer: operator== treats two roots with equal text as equal,
  // so their hashes must agree.
  h = mix(h, key.root ? std::hash<std::string_view>{}(*key.root) : 0);
  h = mix(h, key.namespace_identity);
  h = mix(h, key.version);
  h = mix(h, std::hash<std::string_view>{}(key.label));
  h = mix(h, std::hash<std::string_view>{}(std::string_view(
                 reinterpret_cast<const char*>(key.id.bytes.data()), key.id.bytes.size())));
  return h;
}

NodeCache::NodeCache(uint64_t budget_bytes)
    : budget_(budget_bytes),
      stats_(std::make_shared<NodeCacheStats>()),
      table_(0, KeyHash{random_seed()}) {}

namespace {

// The label counts twice because table_ and order_ each store a copy of the key. With a root of 2
// bytes and a label capacity of 15, a known absence weighs 2 + 30 + 384 + 32 = 448.
uint64_t weight_of(const NodeCacheKey& key, const NodeRecord* record) {
  uint64_t w =
      sat_add(sat_add(key.root ? key.root->size() : 0, sat_mul(2, key.label.capacity())), 384);
  if (record == nullptr) return sat_add(w, 32);
  w = sat_add(w, 208);
  for (const std::string& label : record->labels) w = sat_add(w, sat_add(label.capacity(), 96));
  for (const auto& [name, value] : record->properties) {
    w = sat_add(w, sat_add(sat_add(name.capacity(), value_estimate(value)), 96));
  }
  return w;
}

}  // namespace

uint64_t NodeCache::entry_weight(const NodeCacheKey& key, const NodeCacheEntry& entry) {
  return weight_of(key, entry ? &*entry : nullptr);
}

// The caller must hold the Lock, and may use the returned pointer only until it lets go.
const NodeCache::Slot* NodeCache::find_locked(const NodeCacheKey& key) const {
  // A snapshot's own cache is often asked before it holds anything: no key is hashed then.
  if (table_.empty()) return nullptr;
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : &it->second;
}

void NodeCache::count_gets(uint64_t asked, uint64_t hits) {
  if (hits) stats_->hits.fetch_add(hits, std::memory_order_relaxed);
  if (asked > hits) stats_->misses.fetch_add(asked - hits, std::memory_order_relaxed);
}

std::optional<NodeCacheEntry> NodeCache::get(const NodeCacheKey& key) {
  std::optional<NodeCacheEntry> found;
  {
    Lock lock(*this);
    if (const Slot* slot = find_locked(key)) {
      // An outer value with an empty inner one means "known not to exist"; an empty outer one
      // means a miss.
      found.emplace(slot->entry ? NodeCacheEntry(*slot->entry) : std::nullopt);
    }
  }
  count_gets(1, found ? 1 : 0);
  return found;
}

std::vector<std::optional<NodeCacheEntry>> NodeCache::get_many(std::span<const NodeCacheKey> keys) {
  // Copied outside the lock: a held record never changes.
  std::vector<std::optional<NodeCacheEntry>> results;
  results.reserve(keys.size());
  for (const std::optional<SharedNodeEntry>& shared : get_many_shared(keys)) {
    std::optional<NodeCacheEntry>& result = results.emplace_back();
    if (shared) result.emplace(*shared ? NodeCacheEntry(**shared) : std::nullopt);
  }
  return results;
}

std::vector<std::optional<SharedNodeEntry>> NodeCache::get_many_shared(
    std::span<const NodeCacheKey> keys) {
  std::vector<std::optional<SharedNodeEntry>> results;
  results.reserve(keys.size());
  uint64_t hits = 0;
  {
    Lock lock(*this);
    for (const NodeCacheKey& key : keys) {
      std::optional<SharedNodeEntry>& result = results.emplace_back();
      if (const Slot* slot = find_locked(key)) {
        // A null entry is still emplaced and counted as a hit, since a known absence is an answer.
        // Only the pointer is copied under the lock.
        result.emplace(slot->entry);
        ++hits;
      }
    }
  }
  count_gets(keys.size(), hits);
  return results;
}

void NodeCache::insert(const NodeCacheKey& key, NodeCacheEntry entry) {
  insert_shared(key, entry ? std::make_shared<const NodeRecord>(std::move(*entry)) : nullptr);
}

void NodeCache::insert_shared(const NodeCacheKey& key, SharedNodeEntry entry) {
  const uint64_t weight = weight_of(key, entry.get());
  stats_->insert_attempts.fetch_add(1, std::memory_order_relaxed);
  // Every weight is at least 416, so a budget of 0 keeps nothing. Returning here leaves an entry
  // already held under the key in place.
  if (weight > budget_) return;
  Lock lock(*this);
  // The old entry goes first, so its weight does not push out others, and the new one takes a
  // fresh place in the order.
  if (auto it = table_.find(key); it != table_.end()) {
    used_ = used_ > it->second.weight ? used_ - it->second.weight : 0;
    order_.erase({key.version, it->second.sequence});
    table_.erase(it);
  }
  // With a budget of 100, 90 used and a weight of 30, entries leave until at most 70 is used. The
  // new entry is not in order_ yet, so it cannot be its own victim.
  while (sat_add(used_, weight) > budget_ && !order_.empty()) {
    auto first = order_.begin();
    auto victim = table_.find(first->second);
    if (victim != table_.end()) {
      used_ = used_ > victim->second.weight ? used_ - victim->second.weight : 0;
      table_.erase(victim);
    }
    order_.erase(first);
    stats_->evictions.fetch_add(1, std::memory_order_relaxed);
  }
  shrink_if_sparse_locked();
  const uint64_t sequence = next_sequence_++;
  order_.emplace(std::pair{key.version, sequence}, key);
  table_.insert_or_assign(key, Slot{std::move(entry), weight, sequence});
  used_ = sat_add(used_, weight);
}

// A table of more than 64 slots that is less than an eighth full is rebuilt to fit its entries.
// A growing table is about half full right after it grows, so a higher mark would rebuild it
// back and forth, a pass over every entry on each insert.
void NodeCache::shrink_if_sparse_locked() {
  // At 4096 slots the rebuild happens below 512 entries; rehash(0) lets the table pick the
  // smallest size its load factor allows.
  if (table_.bucket_count() > 64 && table_.size() < table_.bucket_count() / 8) table_.rehash(0);
}

size_t NodeCache::table_slots() const {
  Lock lock(*this);
  return table_.bucket_count();
}

// A sum of estimated weights, not measured heap use.
uint64_t NodeCache::used_bytes() const {
  Lock lock(*this);
  return used_;
}

// Known absences count as entries too.
size_t NodeCache::entry_count() const {
  Lock lock(*this);
  return table_.size();
}

}  // namespace zelkra::storage
