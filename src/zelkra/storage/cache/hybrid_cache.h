// HybridCache: a memory tier (ShardedLruCache) over an optional disk tier (DiskBlockEngine),
// keyed by text and holding byte buffers, with a get-or-fetch that runs one fetch per missing
// key however many callers ask at the same time.
//
// get_or_fetch(key, fetch):
// - a memory hit is returned at once (source Memory);
// - otherwise one caller becomes the key's leader and every concurrent caller of the same key
//   waits for its result. The leader looks the key up on disk (source Disk: the entry is also
//   put into memory), else runs `fetch` (source Fetched: the entry goes into memory and is
//   queued for the disk);
// - a fetch that throws fails the leader and every waiter with HybridCacheError External,
//   whose source is the fetch's exception; a disk read error fails them with Io. Nothing is
//   cached then.
// Entries the memory tier refuses (admission) are still returned; they are simply not kept.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "zelkra/storage/cache/byte_buffer.h"
#include "zelkra/storage/cache/disk_block_engine.h"
#include "zelkra/storage/cache/hybrid_cache_error.h"
#include "zelkra/storage/cache/sharded_lru_cache.h"

namespace zelkra::storage {

class HybridCache {
 public:
  using MemoryTier = ShardedLruCache<std::string, Bytes>;
  enum class EntrySource : uint8_t { Memory, Disk, Fetched };
  struct Entry {
    Bytes bytes;
    EntrySource source;
  };
  using Fetch = std::function<Bytes()>;

  struct Options {
    std::string name = kHybridCacheName;
    MemoryTier::Options memory;
    std::unique_ptr<DiskBlockEngine> disk;  // absent: memory only
  };

  explicit HybridCache(Options options);
  ~HybridCache();

  const std::string& name() const noexcept { return name_; }

  // Throws HybridCacheError (see above).
  Entry get_or_fetch(const std::string& key, const Fetch& fetch);
  // Memory, then disk (a disk hit is promoted into memory). Throws HybridCacheError Io.
  std::optional<Bytes> get(const std::string& key);
  void insert(const std::string& key, const Bytes& value);
  // Removes the key from both tiers.
  void remove(const std::string& key);
  bool contains(const std::string& key) const;

  MemoryTier& memory() noexcept { return memory_; }
  DiskBlockEngine* disk() noexcept { return disk_.get(); }

 private:
  struct Flight;
  std::optional<Bytes> disk_lookup(const std::string& key);
  Entry lead(const std::string& key, const Fetch& fetch);

  std::string name_;
  MemoryTier memory_;
  std::unique_ptr<DiskBlockEngine> disk_;
  std::mutex flights_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace zelkra::storage
