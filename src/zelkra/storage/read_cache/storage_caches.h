// StorageCaches: the set of typed in-memory caches of fetched or decoded immutable objects
// (whole table objects, decoded row groups, table metadata, property side-cars, bloom
// side-cars, text and vector segments), with its counters and its cache path registry.
//
// Two kinds of set exist: the process-wide one (global(), sized by CacheBudgets, held by every
// writer session and swept after each manifest change), and one per Python Client, sized by
// its cache_bytes, which the client's reads use and cache_stats reports on; no sweep visits a
// client's set, so its registry only bounds how many keys its caches hold together.
//
// Every typed cache: capacity max(budget, 1), one shard, least recently used first, an
// admission filter refusing an entry heavier than the budget, and a listener that unregisters
// evicted or replaced entries. Weights (saturating; "path" is the object path's length):
//   object bytes       path + 192 + byte length
//   decoded row group  path + 200 + the memory of every array of every batch
//   table metadata     path + 192 + the metadata's size as Parquet reports it + the node_id
//                      bounds read from it + the stored Arrow schema kept with it
//   property side-car  path + 192 + per entry: equality 96 + key + 16 x list capacity,
//                                              unique 112 + key
//   bloom side-car     path + 192 + 32 x blocks + 40
//   search segment     path + 192 + the value weight the reader computed
//   edge stream        path + 240 + the decoded table's size; edge reader path + 192 + the
//                      reader's size
//
// Every insert goes through the registration protocol (insert_registered): the registry must
// accept the path and admit the key (giving up other keys for room) before the value is
// stored, and the outcome is checked again afterwards, since a sweep or another insert may
// have run in between. Lock order: the registry mutex, then a cache's internal lock; a cache
// calls its listener after releasing its own lock.
//
// Refusals are reported, never silent: each path the registry refuses counts in
// registry_refusals() (the first one of a set also writes one line to stderr), and the
// overflow that disables a set writes one line when it happens.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/cache/byte_buffer.h"
#include "zelkra/storage/cache/decoded_page_cache.h"
#include "zelkra/storage/cache/sharded_lru_cache.h"
#include "zelkra/storage/read_cache/cache_key.h"
#include "zelkra/storage/read_cache/cache_path_registry.h"
#include "zelkra/storage/read_cache/cached_values.h"

namespace zelkra::catalog {
struct Manifest;
}

namespace zelkra::storage {

struct NamespacePaths;

// The nine budgets of a set, in the order StorageCaches::create takes them.
struct StorageCacheBudgets {
  uint64_t object_bytes = 0;
  uint64_t decoded_row_groups = 0;
  uint64_t property_sidecars = 0;
  uint64_t registry = 0;
  uint64_t sst_metadata = 0;
  uint64_t edge_streams = 0;
  uint64_t edge_readers = 0;
  uint64_t bloom_filters = 0;
  uint64_t search_segments = 0;

  bool all_zero() const;
  // A Client's set: `cache_bytes` for the object-bytes cache, the other eight from their
  // ZELKRA_*_CACHE_BUDGET_MIB variables (unset or malformed: the default), unfitted.
  static StorageCacheBudgets for_client(const core::EnvLookup& env, uint64_t cache_bytes);
};

// The counters block: 48 counters, all only growing. Positions that no operation increments
// are kept so that the block's layout stays the one every reader of it knows; new counters go
// at the end.
struct StorageCacheCounters {
  static constexpr size_t kObjectBytesHits = 0;
  static constexpr size_t kObjectBytesMisses = 1;
  static constexpr size_t kObjectBytesInserts = 2;
  static constexpr size_t kSstMetadataHits = 3;
  static constexpr size_t kSstMetadataMisses = 4;
  static constexpr size_t kSstMetadataInserts = 5;
  static constexpr size_t kRowGroupHits = 12;
  static constexpr size_t kRowGroupMisses = 13;
  static constexpr size_t kRowGroupInserts = 14;
  static constexpr size_t kPropertySidecarHits = 39;
  static constexpr size_t kPropertySidecarMisses = 40;
  static constexpr size_t kPropertySidecarInserts = 41;
  static constexpr size_t kBloomHits = 42;
  static constexpr size_t kBloomMisses = 43;
  static constexpr size_t kBloomInserts = 44;
  static constexpr size_t kVectorRefusals = 45;
  static constexpr size_t kTextPostingsRefusals = 46;
  static constexpr size_t kSearchFallbacks = 47;
  static constexpr size_t kCount = 48;

  std::array<std::atomic<uint64_t>, kCount> values{};

  void bump(size_t position) { values[position].fetch_add(1, std::memory_order_relaxed); }
  uint64_t at(size_t position) const { return values[position].load(std::memory_order_relaxed); }
};

// The figures of edge-point side-car lookups, kept apart from the counters block whose layout
// is fixed: lookups, and the sums of the read figures of their paged index lookups. Each is
// only ever increased, by one atomic addition.
struct EdgePointSidecarCounters {
  std::atomic<uint64_t> lookups{0};
  std::atomic<uint64_t> pages_read{0};
  std::atomic<uint64_t> leaf_entries_decoded{0};
  std::atomic<uint64_t> bytes_read{0};
};

// The paged-index reads of the batch node lookups through a set: lookups, pages read, leaf
// entries decoded and bytes read. Every snapshot sharing the set adds to them (saturating).
struct PagedIndexCounters {
  std::atomic<uint64_t> lookups{0};
  std::atomic<uint64_t> pages_read{0};
  std::atomic<uint64_t> leaf_entries_decoded{0};
  std::atomic<uint64_t> bytes_read{0};

  static void add(std::atomic<uint64_t>& counter, uint64_t amount) {
    uint64_t seen = counter.load(std::memory_order_relaxed);
    uint64_t next;
    do {
      next = seen + amount < seen ? UINT64_MAX : seen + amount;
    } while (!counter.compare_exchange_weak(seen, next, std::memory_order_relaxed));
  }
};

// A vector segment too heavy for the search budget.
struct SegmentRefusal {
  uint64_t required_bytes = 0;
  uint64_t budget_bytes = 0;
};

class StorageCaches {
 public:
  static std::shared_ptr<StorageCaches> create(const StorageCacheBudgets& budgets);
  // The process-wide set, built on first use from CacheBudgets::global(); null when all nine
  // of its budgets are 0.
  static const std::shared_ptr<StorageCaches>& global();

  ~StorageCaches();
  StorageCaches(const StorageCaches&) = delete;
  StorageCaches& operator=(const StorageCaches&) = delete;

  // A number unique to this set in the process, never reused (a later set may take a freed
  // one's address): what memos kept outside the set are keyed by.
  uint64_t instance() const noexcept { return instance_; }

  // ---- gets: a shared handle on a hit, null on a miss ----

  Bytes get_object_bytes(const std::string& path);
  std::shared_ptr<const DecodedRowGroup> get_decoded_row_group(const std::string& path,
                                                               uint64_t row_group);
  std::shared_ptr<parquet::FileMetaData> get_sst_metadata(const std::string& path);
  // The metadata with the node_id bounds of its row groups; both null on a miss.
  CachedSstFooter get_sst_footer(const std::string& path);
  // Counts nothing: the side-car readers count their own hits and misses
  // (count_property_sidecar), since a hit depends on the kind they want.
  std::shared_ptr<const PropertySidecarMap> get_property_sidecar(const std::string& path);
  void count_property_sidecar(bool hit) {
    counters_->bump(hit ? StorageCacheCounters::kPropertySidecarHits
                        : StorageCacheCounters::kPropertySidecarMisses);
  }
  std::shared_ptr<const void> get_bloom(const std::string& path);
  // Counts nothing (the block keeps no edge-reader positions). The value is the opened paged
  // edge reader that insert_edge_reader stored.
  std::shared_ptr<const void> get_edge_reader(const std::string& path);
  // Counts nothing. The value is what a reader decoded of the whole edge table at `path` in one
  // pass (every key's live partners) and stored with insert_edge_stream.
  std::shared_ptr<const void> get_edge_stream(const std::string& path);
  // Counts nothing; a text segment under the path counts as absent.
  std::shared_ptr<const void> get_vector_segment(const std::string& path);
  // Counts nothing; a vector segment under the path counts as absent.
  std::shared_ptr<const void> get_text_segment(const std::string& path);
  // Counts nothing; only an opened Search-LSM text segment (insert_opened_text_segment) under
  // the path counts as present.
  std::shared_ptr<const void> get_opened_text_segment(const std::string& path);
  // One text index refused because it would not fit the search budget.
  void count_text_refusal() { counters_->bump(StorageCacheCounters::kTextPostingsRefusals); }
  // One vector segment refused because it would not fit the search budget.
  void count_vector_refusal() { counters_->bump(StorageCacheCounters::kVectorRefusals); }
  // One search that read the nodes because a search object was damaged or missing.
  void count_search_fallback() { counters_->bump(StorageCacheCounters::kSearchFallbacks); }

  // ---- inserts: a value heavier than its budget, or one the registry refuses, is dropped ----

  void insert_object_bytes(const std::string& path, Bytes bytes);
  void insert_decoded_row_group(const std::string& path, uint64_t row_group,
                                std::shared_ptr<const DecodedRowGroup> batches);
  void insert_sst_metadata(const std::string& path, CachedSstFooter footer);
  void insert_equality_sidecar(const std::string& path,
                               std::shared_ptr<const PropertySidecarMap> m);
  void insert_unique_sidecar(const std::string& path, std::shared_ptr<const PropertySidecarMap> m);
  void insert_bloom(const std::string& path, std::shared_ptr<const void> filter,
                    uint64_t block_count);
  // An opened paged edge reader of the table at `path`, weighing `reader_size` (what the reader
  // holds); read back by every later snapshot that shares the set.
  void insert_edge_reader(const std::string& path, std::shared_ptr<const void> reader,
                          uint64_t reader_size);
  // A decoded form of the whole edge table at `path`, weighing `value_size` (the memory it
  // holds); read back by every later snapshot that shares the set.
  void insert_edge_stream(const std::string& path, std::shared_ptr<const void> stream,
                          uint64_t value_size);
  void insert_text_segment(const std::string& path, std::shared_ptr<const void> segment,
                           uint64_t value_weight);
  // An opened Search-LSM text segment of the object at `path`, weighing `value_weight` (its
  // modeled metadata); one heavier than the search budget is dropped.
  void insert_opened_text_segment(const std::string& path, std::shared_ptr<const void> segment,
                                  uint64_t value_weight);
  // The weight a vector segment would have (max(144, 6 x object bytes, rows x (8 x dimension +
  // 512)) + path + 192), or the refusal when it exceeds the search budget (counted).
  std::variant<uint64_t, SegmentRefusal> vector_entry_weight(uint64_t path_length,
                                                             uint64_t object_bytes, uint64_t rows,
                                                             uint64_t dimension);
  // An opened vector base weighing `value_weight` (its footer model); one heavier than the
  // search budget is dropped.
  void insert_vector_base(const std::string& path, std::shared_ptr<const void> segment,
                          uint64_t value_weight);
  std::optional<SegmentRefusal> insert_vector_segment(const std::string& path,
                                                      std::shared_ptr<const void> segment,
                                                      uint64_t object_bytes, uint64_t rows,
                                                      uint64_t dimension);

  // ---- dispatch on a key (called with the registry lock held by the protocol and the sweep) --

  // Removes the entry from the cache the key's kind names; the cache reports it as a removal.
  void remove(const CacheKey& key);
  bool contains(const CacheKey& key) const;

  // ---- stale eviction ----

  // Registers `live` (full object paths) as the namespace's live set and removes every
  // registered entry under the namespace's root that is not in it. Never fails for want of
  // room: a live set that does not fit disables this set's caching (reported once).
  void evict_stale(std::string_view root_path, const LivePathSet& live);
  // The same with the live set of `manifest`: every table's path, its bloom, unique and
  // equality side-cars (and their paged forms), label index and node locator.
  void evict_stale(const NamespacePaths& paths, const catalog::Manifest& manifest);
  static LivePathSet live_paths(std::string_view root_path, const catalog::Manifest& manifest);

  // The verified and decoded pages of the edge tables read through this set's edge readers,
  // under the edge-stream budget; null when that budget is 0. It is not one of the eight
  // path-keyed caches: its pages are keyed by reader, it takes no registry room and no sweep
  // visits it (the pages of a table that left the manifest age out of it).
  const std::shared_ptr<DecodedPageCache>& edge_pages() const noexcept { return edge_pages_; }
  // The same for the paged side-car indexes read by point lookups (equality, unique, node
  // record and locator), under the property side-car budget; their objects are named by bound
  // ids (DecodedPageCache::bound_object_id), since every snapshot opens them afresh.
  const std::shared_ptr<DecodedPageCache>& index_pages() const noexcept { return index_pages_; }
  // The same for the pages of vector base segments read by vector queries (checked navigation
  // pages and decompressed exact blocks), under the search-segment budget; their objects are
  // named by the opened segment, which the search-segment cache shares between queries.
  const std::shared_ptr<DecodedPageCache>& vector_pages() const noexcept { return vector_pages_; }
  // The same for Search-LSM text segments read by full-text queries (decoded posting blocks,
  // document records and checked version pages), under the search-segment budget; their objects
  // are named by the opened segment, which the search-segment cache shares between queries.
  const std::shared_ptr<DecodedPageCache>& text_pages() const noexcept { return text_pages_; }

  // ---- figures ----

  const StorageCacheBudgets& budgets() const noexcept { return budgets_; }
  const StorageCacheCounters& counters() const noexcept { return *counters_; }
  EdgePointSidecarCounters& edge_point_counters() noexcept { return edge_point_counters_; }
  PagedIndexCounters& paged_index_counters() const noexcept { return paged_index_counters_; }
  uint64_t object_bytes_usage() const;
  // Entries held by the eight caches together.
  size_t entry_count() const;
  uint64_t registry_refusals() const;
  bool registry_overflowed() const;
  // The registry's key_bytes and key count, read under its lock.
  uint64_t registry_key_bytes() const;
  size_t registry_key_count() const;
  // Whether the registry holds the key (under its lock).
  bool registry_has(const CacheKey& key) const;

  struct Registry;  // the registry and its mutex (storage_caches.cc)

 private:
  struct Caches;
  explicit StorageCaches(const StorageCacheBudgets& budgets);

  template <class Store>
  void insert_registered(const CacheKey& key, Store&& store);
  void insert_text_segment_as(uint8_t kind, const std::string& path,
                              std::shared_ptr<const void> segment, uint64_t value_weight);

  StorageCacheBudgets budgets_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<StorageCacheCounters> counters_;
  const uint64_t instance_ = [] {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }();
  mutable PagedIndexCounters paged_index_counters_;
  std::unique_ptr<Caches> caches_;
  std::shared_ptr<DecodedPageCache> edge_pages_;
  std::shared_ptr<DecodedPageCache> index_pages_;
  std::shared_ptr<DecodedPageCache> vector_pages_;
  std::shared_ptr<DecodedPageCache> text_pages_;
  EdgePointSidecarCounters edge_point_counters_;
};

// A search that reads the nodes instead because the search object behind index `index_name`
// is damaged or missing (`cause` names the object and what is wrong with it): counted in
// `caches` (the client's statistics; null: not counted), and said in one line on stderr the
// first time the process meets that index and cause, so the damage does not show only as
// slower searches.
void report_search_fallback(StorageCaches* caches, std::string_view index_name,
                            std::string_view cause);

}  // namespace zelkra::storage
