// PinnedObjectRangeSource: one immutable stored object bound to the identity it was opened
// under (its version, its ETag, or for content-addressed and local objects its path), read in
// ranges through the process-wide ImmutableRangeCache.
//
// A read is cut into pages aligned to the cache's page size. Each page is looked up in the
// cache and, on a miss, fetched with one conditional ranged GET (if-match on the ETag, or the
// version), so a page can never be filled from another version of the object; concurrent
// misses of one page share one GET. Every response is checked against the pinned location,
// size, range and identity before its bytes are used. Without a cache, or when the cache
// machinery itself fails (disk tier, wrong cached length), the range is read directly.
//
// Cache entries are keyed by the path and a generation pin: the identity text, then "@" and
// the store's scope. A local-file store's scope is its canonical root ("file:" + root), so
// pages a process left in the disk tier serve a later process that opens the same root; any
// other store's scope is its instance number in this process followed by a random process
// nonce ("st{hex}.{nonce}"), so its entries are never served to another store, in this process
// or a later one, unless whoever opened the store declared a durable scope for it.
//
// Mapped reads: on a store that maps objects (a local-file store), a range of at least
// ZELKRA_LOCAL_MAPPED_READ_BYTES (16 KiB) of an object pinned by its immutable path is served
// from the store's mapping of the file, past the range cache: the buffer handed out points into
// the mapping and holds it, and only the pages a reader touches are read from the file. Any
// range the store cannot serve so (a file found shorter, a refused mapping) is read as before.
// ZELKRA_LOCAL_MAPPED_READS=0 reads every range as before.
//
// Limits: a source and its clones send at most 16 GETs at a time (one shared semaphore); one
// read keeps at most 16 page reads pending.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <vector>

#include "zelkra/storage/cache/immutable_range_cache.h"
#include "zelkra/storage/cache/object_identity.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/object_store/batched_range_reads.h"

namespace zelkra::storage {

inline constexpr size_t kMaxStoreRequestsPerSource = 16;
inline constexpr size_t kMaxPendingPageReads = 16;

struct PinnedRangeCounters {
  std::atomic<uint64_t> read_calls{0};
  std::atomic<uint64_t> bytes_returned{0};
  std::atomic<uint64_t> store_requests{0};
  std::atomic<uint64_t> store_bytes{0};
};

class PinnedObjectRangeSource : public RangeSource {
 public:
  // Binds the object described by `meta` (taken from a HEAD; no request is sent here) and uses
  // the process-wide range cache. Throws StorageError.
  static std::shared_ptr<PinnedObjectRangeSource> open(std::shared_ptr<ObjectStore> store,
                                                       ObjectMeta meta);
  // The same with an explicit cache (nullptr: read without a cache).
  static std::shared_ptr<PinnedObjectRangeSource> open_with_cache(
      std::shared_ptr<ObjectStore> store, ObjectMeta meta,
      std::shared_ptr<ImmutableRangeCache> cache);
  // Assembles a source. Throws StorageError::Precondition for an empty location or an
  // identity without a usable text.
  static std::shared_ptr<PinnedObjectRangeSource> create(
      std::shared_ptr<ObjectStore> store, ObjectMeta meta, ObjectIdentity identity,
      std::shared_ptr<ImmutableRangeCache> cache);

  // A source sharing this one's store, cache, semaphore and counters.
  std::shared_ptr<PinnedObjectRangeSource> clone() const;

  Bytes read_range(uint64_t start, uint64_t end) override;
  // Ranges whose pages all sit in the cache's memory tier are served on the calling thread;
  // only the others go to the I/O pool.
  std::vector<Bytes> read_ranges(std::span<const ByteRange> ranges) override;
  // Ranges whose pages sit in the memory tier are served from it; every other range is read
  // directly, exactly (read_direct), and nothing is offered to the cache: a point probe that
  // keeps its own pages then never pulls a whole cache page from the store for one small page.
  // On a store that reads ranges in batches (BatchedRangeReads), the ranges read directly go
  // in one request, so the object is looked up and checked once per call.
  std::vector<Bytes> read_exact_ranges(std::span<const ByteRange> ranges) override;
  // One conditional ranged GET of exactly [start, end), past the cache, counted as a read call.
  // Throws StorageError like read_range.
  Bytes read_direct(uint64_t start, uint64_t end);
  // The bytes of [start, end) when every page of it is in the memory tier (counted as memory
  // hits), else none. Never fetches, never throws, never waits on a pool.
  std::optional<Bytes> read_resident(uint64_t start, uint64_t end);

  // The bytes of [start, end) from the store's mapping of the object (see above), counted as a
  // read call; none when the range is not read so. Never throws.
  std::optional<Bytes> read_mapped(uint64_t start, uint64_t end);

  // StorageError::Corrupted unless start <= end <= size.
  void check_range(uint64_t start, uint64_t end) const;

  const ObjectIdentity& identity() const noexcept { return identity_; }
  // The identity text and the store's scope ("{identity}@{scope}"): the same for every source
  // opened over the same stored object version, fixed for the source's life.
  const std::string& generation_pin() const;
  const ObjectMeta& meta() const noexcept { return meta_; }
  const std::string& location() const noexcept { return meta_.location.text(); }
  uint64_t size() const noexcept { return meta_.size; }
  bool has_cache() const noexcept { return cache_ != nullptr; }
  const PinnedRangeCounters& counters() const noexcept { return shared_->counters; }

 private:
  struct Shared {
    std::counting_semaphore<kMaxStoreRequestsPerSource> permits{kMaxStoreRequestsPerSource};
    PinnedRangeCounters counters;
    std::once_flag pin_once;
    std::string pin;
    // The hashed location and pin of every entry key of the object's ranges (with a cache).
    std::once_flag key_prefix_once;
    std::optional<RangeCacheKeyPrefix> key_prefix;
    // The pages a read through the range cache has asked it for, one bit per page number
    // modulo the bitmap's size: a page whose bit is clear cannot be resident by this source's
    // doing, so a resident read skips its probe (an entry key is a hash per page). A shared bit
    // only costs a probe that misses.
    static constexpr uint64_t kAskedPageWords = 64;
    std::array<std::atomic<uint64_t>, kAskedPageWords> asked_pages{};
    void note_page_asked(uint64_t page_number) {
      const uint64_t bit = page_number % (kAskedPageWords * 64);
      asked_pages[bit / 64].fetch_or(uint64_t{1} << (bit % 64), std::memory_order_relaxed);
    }
    bool page_asked(uint64_t page_number) const {
      const uint64_t bit = page_number % (kAskedPageWords * 64);
      return (asked_pages[bit / 64].load(std::memory_order_relaxed) >> (bit % 64)) & 1;
    }
  };
  PinnedObjectRangeSource(std::shared_ptr<ObjectStore> store, ObjectMeta meta,
                          ObjectIdentity identity, std::shared_ptr<ImmutableRangeCache> cache,
                          std::shared_ptr<Shared> shared);

  // The cache's entry key of the object's range [start, end) (requires a cache).
  std::string entry_key(uint64_t start, uint64_t end) const;
  Bytes read_page(const RangeCacheKey& key);
  Bytes fetch_page(uint64_t start, uint64_t end);
  Bytes fetch_authoritative(uint64_t start, uint64_t end);
  // fetch_authoritative of every range in one request to `batched_`, checked the same way.
  std::vector<Bytes> fetch_authoritative_batch(std::span<const ByteRange> ranges);
  // Whether the reads of `ranges` go into uninitialised buffers (get_ranges_into of `batched_`).
  bool reads_into(std::span<const ByteRange> ranges) const;
  GetResult read_into(std::span<const ByteRange> ranges, std::span<Bytes> out,
                      RangesReadInto* all = nullptr);
  std::vector<Bytes> fetch_authoritative_batch_into(std::span<const ByteRange> ranges);
  Bytes read_cached(uint64_t start, uint64_t end);
  // read_direct of each range, through one batched request (requires batched_).
  std::vector<Bytes> read_direct_batch(std::span<const ByteRange> ranges);

  std::shared_ptr<ObjectStore> store_;
  BatchedRangeReads* batched_;  // the store's batched reads, when it has them
  ObjectMeta meta_;
  ObjectIdentity identity_;
  std::shared_ptr<ImmutableRangeCache> cache_;
  std::shared_ptr<Shared> shared_;
};

// The scope of `store` in generation pins (see above).
std::string store_cache_scope(const std::shared_ptr<ObjectStore>& store);
// Declares a durable scope for a store (before sources over it are opened) that is not a
// LocalFileObjectStore: a text that names the same stored objects in every process (a cloud store's
// endpoint and bucket, for example). Entries of such a store are then shared with later processes
// through the disk tier.
void set_store_cache_scope(const std::shared_ptr<ObjectStore>& store, std::string scope);

}  // namespace zelkra::storage
