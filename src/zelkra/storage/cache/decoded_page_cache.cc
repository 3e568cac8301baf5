#include "zelkra/storage/cache/decoded_page_cache.h"

#include <atomic>

#include "zelkra/core/runtime/env_settings.h"
#include "zelkra/core/runtime/profile_registry.h"

namespace zelkra::storage {
namespace {

// Enough shards that concurrent readers seldom meet on one lock, yet each shard large enough
// to hold a few of the largest pages (1 MiB) that the readers keep.
constexpr size_t kMaxShards = 16;
constexpr uint64_t kMinShardBytes = 16ull << 20;

size_t shard_count(uint64_t budget_bytes) {
  const uint64_t shards = budget_bytes / kMinShardBytes;
  return shards < 1 ? 1 : (shards > kMaxShards ? kMaxShards : static_cast<size_t>(shards));
}

}  // namespace

size_t DecodedPageKeyHash::operator()(const DecodedPageKey& key) const noexcept {
  // A multiplicative mix: object ids are small counters and offsets multiples of page sizes,
  // so the low bits alone would crowd into few shards.
  uint64_t h = key.object * 0x9E3779B97F4A7C15ull;
  h ^= (key.offset + key.form) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 29;
  h *= 0x165667B19E3779F9ull;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

DecodedPageCache::DecodedPageCache(uint64_t budget_bytes)
    : DecodedPageCache(budget_bytes, core::env_cache_switch("ZELKRA_PAGE_CACHE_SECOND_CHANCE")) {}

DecodedPageCache::DecodedPageCache(uint64_t budget_bytes, bool second_chance)
    : lru_({.capacity = budget_bytes,
            .shards = shard_count(budget_bytes),
            .weigher = [](const DecodedPageKey&, const Entry& entry) { return entry.weight; },
            .second_chance = second_chance}) {}

uint64_t DecodedPageCache::next_object_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

uint64_t DecodedPageCache::bound_object_id(std::string_view path, std::string_view pin) {
  std::string name;
  name.reserve(path.size() + 1 + pin.size());
  name.append(path).push_back('\0');
  name.append(pin);
  std::lock_guard lock(bound_mutex_);
  if (const auto it = bound_.find(name); it != bound_.end()) return it->second;
  if (bound_.size() >= kMaxBoundObjects) bound_.clear();
  const uint64_t id = next_object_id();
  bound_.emplace(std::move(name), id);
  return id;
}

std::shared_ptr<const void> DecodedPageCache::get(const DecodedPageKey& key) {
  std::optional<Entry> hit = lru_.get(key);
  return hit ? std::move(hit->value) : nullptr;
}

bool DecodedPageCache::insert(const DecodedPageKey& key, std::shared_ptr<const void> value,
                              uint64_t value_bytes) {
  const uint64_t weight =
      value_bytes > UINT64_MAX - kEntryOverhead ? UINT64_MAX : value_bytes + kEntryOverhead;
  size_t spared = 0;
  const bool stored = lru_.insert(key, Entry{std::move(value), weight}, &spared);
  if (spared > 0) core::profile::record("DecodedPageCache.second_chance", 0);
  return stored;
}

}  // namespace zelkra::storage
