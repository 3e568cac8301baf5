/*
 * Keeps fetched and decoded storage objects in eight weight-bounded LRU caches and ties their
 * entries to registrations in one shared path registry. An insert weighs its value, drops it when
 * it exceeds the budget, and otherwise goes through insert_registered, which registers the key
 * under the registry mutex, stores the value with the mutex released, then locks again to settle
 * what happened in between. Gets ask a cache directly, without the registry lock. Entries leave in
 * two ways: a cache's own eviction or replacement reaches the registry through the listener, while
 * the walks in insert_registered and evict_stale call remove and unregister the key themselves.
 */
#include "zelkra/storage/read_cache/storage_caches.h"

#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/util/byte_size.h>
#include <fmt/format.h>
#include <parquet/metadata.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/storage/cache/cache_budgets.h"
#include "zelkra/storage/object_store/namespace_paths.h"

namespace zelkra::storage {
namespace {

using core::saturating_add;
using core::saturating_mul;

// A cached value with the weight computed once, before the insert.
template <class V>
struct Weighted {
  V value;
  // The weigher hands this number back unchanged, so the budget check before an insert and the
  // cache's own accounting work from the same figure.
  uint64_t weight = 0;
};

using RowGroupKey = std::pair<std::string, uint64_t>;
struct RowGroupKeyHash {
  size_t operator()(const RowGroupKey& key) const noexcept {
    return std::hash<std::string>{}(key.first) ^ (std::hash<uint64_t>{}(key.second) * 31);
  }
};

template <class V>
using PathCache = ShardedLruCache<std::string, Weighted<V>>;
using RowGroupCache =
    ShardedLruCache<RowGroupKey, Weighted<std::shared_ptr<const DecodedRowGroup>>, RowGroupKeyHash>;

// Uses capacity rather than size, so memory that a string or list has allocated but not filled is
// charged too. An equality entry with a key capacity of 20 and room for 4 holders weighs 96 + 20 +
// 16 x 4 = 180; a unique entry with the same key weighs 112 + 20 = 132.
uint64_t sidecar_weight(const PropertySidecarMap& sidecar) {
  return std::visit(
      [](const auto& map) {
        using Map = std::decay_t<decltype(map)>;
        uint64_t total = 0;
        for (const auto& [key, holders] : map) {
          // The form is picked at compile time per map type; whatever is not the equality map
          // takes the unique formula, so a third form added to the variant would silently be
          // weighed as unique.
          if constexpr (std::is_same_v<Map, PropertySidecarMap::Equality>) {
            total = saturating_add(total, saturating_add(saturating_add(96, key.capacity()),
                                                         saturating_mul(16, holders.capacity())));
          } else {
            total = saturating_add(total, saturating_add(112, key.capacity()));
          }
        }
        return total;
      },
      sidecar.map);
}

// Sums the buffers batch by batch, so a buffer that two batches share counts once for each of
// them. Null batches add nothing, and an empty row group weighs 0 before the path and fixed
// overhead are added.
uint64_t row_group_weight(const DecodedRowGroup& batches) {
  uint64_t total = 0;
  for (const auto& batch : batches) {
    if (batch)
      total = saturating_add(total, static_cast<uint64_t>(arrow::util::TotalBufferSize(*batch)));
  }
  return total;
}

}  // namespace

// The registry behind its mutex. A thread that fails while holding the lock leaves the
// registry unusable: every later insert or sweep fails with an internal error, and listeners
// leave it alone.
struct StorageCaches::Registry {
  explicit Registry(uint64_t budget) : registry(budget) {}

  std::mutex mutex;
  // Read and written only with the mutex held. Nothing sets it back to false, so the state lasts
  // as long as the registry.
  bool poisoned = false;
  CachePathRegistry registry;
  // Atomic, unlike the flags below, so that registry_refusals can read it without the mutex, even
  // once the registry is poisoned.
  std::atomic<uint64_t> refusals{0};
  bool refusal_reported = false;
  bool overflow_reported = false;

  // Holds the mutex; marks the registry unusable when an exception leaves the scope.
  class Lock {
   public:
    // Locks first, then looks at the flag, because the flag is guarded by the mutex. When this
    // throws, the already built lock_ member releases the mutex, and the destructor body does not
    // run because construction never finished.
    explicit Lock(Registry& r) : r_(r), lock_(r.mutex), exceptions_(std::uncaught_exceptions()) {
      if (r_.poisoned) {
        throw core::StorageError::invariant(
            "cache path registry unusable: a thread failed while holding its lock");
      }
    }
    ~Lock() {
      // Compares against the count taken at construction instead of testing for zero, so a Lock
      // used while another exception is already unwinding does not poison the registry by itself.
      // The body runs before lock_ is destroyed, so the flag is still written under the mutex.
      if (std::uncaught_exceptions() > exceptions_) r_.poisoned = true;
    }
    CachePathRegistry* operator->() { return &r_.registry; }

   private:
    Registry& r_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

  // Called with the lock held.
  void refuse(std::string_view path) {
    refusals.fetch_add(1, std::memory_order_relaxed);
    if (refusal_reported) return;
    refusal_reported = true;
    fmt::print(stderr,
               "zelkra: cache path registry refused {} (not live in its namespace's manifest or "
               "no room); further refusals are only counted\n",
               path);
  }
  // Needs the lock held, like refuse, since overflow_reported is a plain bool. The flag is never
  // reset, so one set prints this line at most once, whichever root caused it.
  void report_overflow(std::string_view root_prefix) {
    if (overflow_reported) return;
    overflow_reported = true;
    fmt::print(stderr,
               "zelkra: cache path registry overflowed ({} bytes) registering the live set of {}; "
               "this cache set caches nothing from now on\n",
               registry.budget_bytes(), root_prefix);
  }
};

struct StorageCaches::Caches {
  std::unique_ptr<PathCache<Bytes>> object_bytes;
  std::unique_ptr<RowGroupCache> decoded_row_groups;
  std::unique_ptr<PathCache<CachedSstFooter>> sst_metadata;
  std::unique_ptr<PathCache<ReaderValue>> edge_streams;
  std::unique_ptr<PathCache<ReaderValue>> edge_readers;
  std::unique_ptr<PathCache<std::shared_ptr<const PropertySidecarMap>>> property_sidecars;
  std::unique_ptr<PathCache<ReaderValue>> bloom_filters;
  std::unique_ptr<PathCache<SearchSegment>> search_segments;

  // Builds one typed cache wired to the registry. to_key turns a cache's own key and entry into
  // the registry key, which is how one listener body serves caches with different key types. A
  // registry key built here must equal the one the matching insert function passes to
  // insert_registered, or evicted entries would stay registered.
  template <class Cache, class ToKey>
  static std::unique_ptr<Cache> make(uint64_t budget, const std::shared_ptr<Registry>& registry,
                                     ToKey to_key) {
    using Options = typename Cache::Options;
    // The listener has to look into the cache that owns it, but the options are built before that
    // cache exists. The shared box breaks the circle: it starts null and receives the address once
    // the cache is constructed. It holds a plain pointer, so it owns nothing.
    auto cache_box = std::make_shared<Cache*>(nullptr);
    Options options;
    // With a budget of 0 the capacity is 1 but the admission filter below still compares against
    // 0, so an entry of any positive weight is refused.
    options.capacity = std::max<uint64_t>(budget, 1);
    options.shards = 1;
    options.weigher = [](const auto&, const auto& entry) { return entry.weight; };
    options.admission = [budget](const auto&, const auto&, uint64_t weight) {
      return weight <= budget;
    };
    // Unregisters an entry that the cache evicted or replaced. Removals come from the
    // registry's own walks, which hold the lock and unregister the key themselves.
    options.listener = [weak = std::weak_ptr<Registry>(registry), to_key, cache_box](
                           CacheLeaveReason reason, const auto& key, const auto& value) {
      // This return must come before the lock. Walks call remove with the registry mutex held, and
      // std::mutex is not recursive, so locking here for a removal would make the thread lock it
      // twice.
      if (reason != CacheLeaveReason::Evict && reason != CacheLeaveReason::Replace) return;
      // A weak pointer lets the listener do nothing when the registry is already gone, and keeps
      // the caches from extending its life.
      std::shared_ptr<Registry> r = weak.lock();
      if (!r) return;
      // A plain guard rather than Registry::Lock, whose constructor throws on a poisoned registry;
      // a listener runs inside somebody else's insert and should just return.
      std::lock_guard lock(r->mutex);
      if (r->poisoned) return;
      // A replacement, or an insert of the same key that ran after the eviction, put an entry
      // with the same registry key back: the registration belongs to that entry now.
      const CacheKey leaving = to_key(key, value);
      // Compares full registry keys, not only paths. If a vector segment replaces a text segment
      // under one path, the entry now present maps to VectorSegment while the leaving one maps to
      // TextSegment, so the text registration is removed. If a text segment replaces a text
      // segment, the keys match and the registration stays.
      if (*cache_box) {
        if (auto current = (*cache_box)->peek(key); current && to_key(key, *current) == leaving) {
          return;
        }
      }
      r->registry.remove(leaving);
    };
    auto cache = std::make_unique<Cache>(std::move(options));
    *cache_box = cache.get();
    return cache;
  }
};

// Builds the eight caches and up to four page caches. A page cache gets the whole budget figure on
// top of the path-keyed cache that uses the same figure: search_segments = 100 gives the segment
// cache, vector_pages_ and text_pages_ 100 each. A budget of 0 leaves the page cache pointer null,
// so callers must test it, whereas the path-keyed caches exist even then.
StorageCaches::StorageCaches(const StorageCacheBudgets& budgets)
    : budgets_(budgets),
      registry_(std::make_shared<Registry>(budgets.registry)),
      counters_(std::make_shared<StorageCacheCounters>()),
      caches_(std::make_unique<Caches>()),
      edge_pages_(budgets.edge_streams == 0
                      ? nullptr
                      : std::make_shared<DecodedPageCache>(budgets.edge_streams)),
      index_pages_(budgets.property_sidecars == 0
                       ? nullptr
                       : std::make_shared<DecodedPageCache>(budgets.property_sidecars)),
      vector_pages_(budgets.search_segments == 0
                        ? nullptr
                        : std::make_shared<DecodedPageCache>(budgets.search_segments)),
      text_pages_(budgets.search_segments == 0
                      ? nullptr
                      : std::make_shared<DecodedPageCache>(budgets.search_segments)) {
  // For caches holding one entry per path, the row group part of the key is fixed at 0; the insert
  // functions use the same 0.
  auto by_path = [](CacheKind kind) {
    return [kind](const std::string& path, const auto&) { return CacheKey{kind, path, 0}; };
  };
  Caches& c = *caches_;
  c.object_bytes = Caches::make<PathCache<Bytes>>(budgets.object_bytes, registry_,
                                                  by_path(CacheKind::ObjectBytes));
  c.decoded_row_groups = Caches::make<RowGroupCache>(
      budgets.decoded_row_groups, registry_, [](const RowGroupKey& key, const auto&) {
        return CacheKey{CacheKind::DecodedRowGroup, key.first, key.second};
      });
  c.sst_metadata = Caches::make<PathCache<CachedSstFooter>>(budgets.sst_metadata, registry_,
                                                            by_path(CacheKind::SstMetadata));
  c.edge_streams = Caches::make<PathCache<ReaderValue>>(budgets.edge_streams, registry_,
                                                        by_path(CacheKind::EdgeStream));
  c.edge_readers = Caches::make<PathCache<ReaderValue>>(budgets.edge_readers, registry_,
                                                        by_path(CacheKind::EdgeReader));
  c.property_sidecars = Caches::make<PathCache<std::shared_ptr<const PropertySidecarMap>>>(
      budgets.property_sidecars, registry_, by_path(CacheKind::PropertySidecar));
  c.bloom_filters = Caches::make<PathCache<ReaderValue>>(budgets.bloom_filters, registry_,
                                                         by_path(CacheKind::BloomFilter));
  c.search_segments = Caches::make<PathCache<SearchSegment>>(
      budgets.search_segments, registry_,
      [](const std::string& path, const Weighted<SearchSegment>& entry) {
        // The path alone cannot tell the two kinds apart, so the kind is read from the entry.
        // Everything other than kVector, which covers both text forms, registers as TextSegment.
        return CacheKey{entry.value.kind == SearchSegment::kVector ? CacheKind::VectorSegment
                                                                   : CacheKind::TextSegment,
                        path, 0};
      });
}

// Defined here because destroying the unique_ptr to Caches needs the complete type, which the
// header only declares.
StorageCaches::~StorageCaches() = default;

std::shared_ptr<StorageCaches> StorageCaches::create(const StorageCacheBudgets& budgets) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<StorageCaches>(new StorageCaches(budgets));
}

const std::shared_ptr<StorageCaches>& StorageCaches::global() {
  // Initialization of a function-local static is thread-safe and happens once, so the budgets are
  // read on first use and later changes to them have no effect. A null result is kept as well.
  static const std::shared_ptr<StorageCaches> set = [] {
    const CacheBudgets& b = CacheBudgets::global();
    // Filled by position, and all nine fields are uint64_t, so a swapped pair would still compile.
    // The order must follow the declaration of StorageCacheBudgets: b.sst becomes object_bytes and
    // b.search_index becomes search_segments.
    const StorageCacheBudgets budgets{
        b.sst,         b.decoded_node_rg, b.property_sidecar, b.cache_path_registry, b.sst_metadata,
        b.edge_stream, b.edge_reader,     b.bloom_filter,     b.search_index};
    return budgets.all_zero() ? nullptr : create(budgets);
  }();
  return set;
}

bool StorageCacheBudgets::all_zero() const {
  return object_bytes == 0 && decoded_row_groups == 0 && property_sidecars == 0 && registry == 0 &&
         sst_metadata == 0 && edge_streams == 0 && edge_readers == 0 && bloom_filters == 0 &&
         search_segments == 0;
}

StorageCacheBudgets StorageCacheBudgets::for_client(const core::EnvLookup& env,
                                                    uint64_t cache_bytes) {
  auto mib = [&](const char* name, uint64_t default_mib) {
    return cache::budget_mib_from_env(env, name, default_mib);
  };
  StorageCacheBudgets b;
  b.object_bytes = cache_bytes;
  b.decoded_row_groups = mib("ZELKRA_DECODED_NODE_RG_CACHE_BUDGET_MIB", 256);
  b.property_sidecars = mib("ZELKRA_PROPERTY_SIDECAR_CACHE_BUDGET_MIB", 512);
  b.registry = mib("ZELKRA_CACHE_PATH_REGISTRY_BUDGET_MIB", 32);
  b.sst_metadata = mib("ZELKRA_SST_METADATA_CACHE_BUDGET_MIB", 64);
  b.edge_streams = mib("ZELKRA_EDGE_STREAM_CACHE_BUDGET_MIB", 256);
  b.edge_readers = mib("ZELKRA_EDGE_READER_CACHE_BUDGET_MIB", 256);
  b.bloom_filters = mib("ZELKRA_BLOOM_FILTER_CACHE_BUDGET_MIB", 64);
  // Text and vector segments live in one cache, so their two settings are added into one budget:
  // the defaults give 512 + 512 = 1024 MiB, and either kind may use all of it.
  b.search_segments = saturating_add(mib("ZELKRA_TEXT_INDEX_CACHE_BUDGET_MIB", 512),
                                     mib("ZELKRA_VECTOR_INDEX_CACHE_BUDGET_MIB", 512));
  return b;
}

// ---- the registration protocol ----

template <class Store>
void StorageCaches::insert_registered(const CacheKey& key, Store&& store) {
  // Runs in three steps: register under the lock, store without it, then lock again and make
  // registry and cache agree. The caller must not hold the registry mutex. A refusal returns
  // normally without running store, so the caller is not told that the value was dropped.
  const uint64_t charge = CachePathRegistry::key_charge(key);
  {
    Registry::Lock reg(*registry_);
    // Room left once the index is counted, clamped to 0 so the unsigned subtraction cannot wrap.
    // Checking the charge against it first avoids pointless eviction: with a budget of 1000, an
    // index of 950 and a charge of 80, only 50 is left, and the loop below would give up key after
    // key without making the new one fit.
    const uint64_t index_room =
        reg->budget_bytes() > reg->index_bytes() ? reg->budget_bytes() - reg->index_bytes() : 0;
    if (!reg->accepts_path(key.path) || index_room < charge) {
      registry_->refuse(key.path);
      return;
    }
    // Gives up one registered key per round until the new one is admitted. Both removals are
    // needed, because the listener ignores removals made by a walk; leaving out the second would
    // keep offering the same first key.
    while (!reg->admit(key)) {
      const CacheKey* first = reg->first_key();
      if (!first) {
        registry_->refuse(key.path);
        return;
      }
      // Copied because the pointer comes from the registry, which is about to drop that very key.
      const CacheKey victim = *first;
      remove(victim);
      reg->remove(victim);
    }
  }
  try {
    // The mutex must be free here: storing can evict or replace entries, and the listener then
    // locks the same mutex on this thread.
    std::forward<Store>(store)();
  } catch (...) {
    // The key was charged for an entry that never arrived.
    {
      Registry::Lock reg(*registry_);
      // Another thread may have stored the same key meanwhile, or an older entry may still be
      // there; the registration is then still in use and stays.
      if (!contains(key)) reg->remove(key);
    }
    throw;
  }
  Registry::Lock reg(*registry_);
  // The entry can be missing already, for example because a concurrent insert pushed it out or a
  // sweep removed it. Dropping the registration again does no harm then and keeps no charge for an
  // absent entry.
  if (!contains(key)) {
    reg->remove(key);
  } else if (!reg->accepts_path(key.path)) {
    // A sweep made the object stale while the lock was released.
    reg->remove(key);
    // Both sides are cleared by hand here and in the next branch, for the same reason as in the
    // loop above.
    remove(key);
  } else if (!reg->admit(key)) {
    reg->remove(key);
    remove(key);
  }
}

// ---- gets ----

namespace {

// Looks up once and counts exactly one hit or miss. On a miss it returns a value-initialized V,
// which is a null handle for the shared pointers and an empty struct for CachedSstFooter and
// ReaderValue.
template <class Cache, class Key>
auto get_counted(Cache& cache, const Key& key, StorageCacheCounters* counters, size_t hit,
                 size_t miss) {
  auto found = cache.get(key);
  if (counters) counters->bump(found ? hit : miss);
  return found ? std::move(found->value) : decltype(found->value){};
}

}  // namespace

Bytes StorageCaches::get_object_bytes(const std::string& path) {
  return get_counted(*caches_->object_bytes, path, counters_.get(),
                     StorageCacheCounters::kObjectBytesHits,
                     StorageCacheCounters::kObjectBytesMisses);
}

std::shared_ptr<const DecodedRowGroup> StorageCaches::get_decoded_row_group(const std::string& path,
                                                                            uint64_t row_group) {
  return get_counted(*caches_->decoded_row_groups, RowGroupKey{path, row_group}, counters_.get(),
                     StorageCacheCounters::kRowGroupHits, StorageCacheCounters::kRowGroupMisses);
}

std::shared_ptr<parquet::FileMetaData> StorageCaches::get_sst_metadata(const std::string& path) {
  // Goes through the footer lookup, so it moves the same hit and miss counters; calling both for
  // one read counts twice.
  return get_sst_footer(path).metadata;
}

CachedSstFooter StorageCaches::get_sst_footer(const std::string& path) {
  return get_counted(*caches_->sst_metadata, path, counters_.get(),
                     StorageCacheCounters::kSstMetadataHits,
                     StorageCacheCounters::kSstMetadataMisses);
}

std::shared_ptr<const PropertySidecarMap> StorageCaches::get_property_sidecar(
    const std::string& path) {
  auto found = caches_->property_sidecars->get(path);
  return found ? found->value : nullptr;
}

std::shared_ptr<const void> StorageCaches::get_bloom(const std::string& path) {
  ReaderValue found =
      get_counted(*caches_->bloom_filters, path, counters_.get(), StorageCacheCounters::kBloomHits,
                  StorageCacheCounters::kBloomMisses);
  return found.value;
}

std::shared_ptr<const void> StorageCaches::get_edge_reader(const std::string& path) {
  auto found = caches_->edge_readers->get(path);
  return found ? found->value.value : nullptr;
}

std::shared_ptr<const void> StorageCaches::get_edge_stream(const std::string& path) {
  auto found = caches_->edge_streams->get(path);
  return found ? found->value.value : nullptr;
}

std::shared_ptr<const void> StorageCaches::get_vector_segment(const std::string& path) {
  auto found = caches_->search_segments->get(path);
  // A segment of another kind counts as absent, which matters because the value is a
  // shared_ptr<const void>: the caller casts it back, and only the kind tag says to what.
  if (!found || found->value.kind != SearchSegment::kVector) return nullptr;
  return found->value.value;
}

std::shared_ptr<const void> StorageCaches::get_text_segment(const std::string& path) {
  auto found = caches_->search_segments->get(path);
  if (!found || found->value.kind != SearchSegment::kTextTerms) return nullptr;
  return found->value.value;
}

std::shared_ptr<const void> StorageCaches::get_opened_text_segment(const std::string& path) {
  auto found = caches_->search_segments->get(path);
  if (!found || found->value.kind != SearchSegment::kOpenedText) return nullptr;
  return found->value.value;
}

// ---- inserts ----

void StorageCaches::insert_object_bytes(const std::string& path, Bytes bytes) {
  // Counted before the budget check, here and in the other counting inserts, so the figure is
  // attempts and includes values that are then dropped.
  counters_->bump(StorageCacheCounters::kObjectBytesInserts);
  const uint64_t size = bytes ? static_cast<uint64_t>(bytes->size()) : 0;
  const uint64_t weight = saturating_add(saturating_add(path.size(), 192), size);
  // Returning before the protocol starts keeps a hopeless value from evicting registered keys.
  // Since the weight is at least 192, a budget of 0 stores nothing. For a 40-character path and
  // 1000 bytes the weight is 40 + 192 + 1000 = 1232.
  if (weight > budgets_.object_bytes) return;
  insert_registered(CacheKey{CacheKind::ObjectBytes, path, 0}, [&] {
    // Capturing by reference is fine because store runs, if at all, before insert_registered
    // returns. The value is moved only at that point, after its weight was taken.
    caches_->object_bytes->insert(path, Weighted<Bytes>{std::move(bytes), weight});
  });
}

void StorageCaches::insert_decoded_row_group(const std::string& path, uint64_t row_group,
                                             std::shared_ptr<const DecodedRowGroup> batches) {
  counters_->bump(StorageCacheCounters::kRowGroupInserts);
  const uint64_t weight =
      saturating_add(saturating_add(path.size(), 200), batches ? row_group_weight(*batches) : 0);
  if (weight > budgets_.decoded_row_groups) return;
  insert_registered(CacheKey{CacheKind::DecodedRowGroup, path, row_group}, [&] {
    caches_->decoded_row_groups->insert(
        RowGroupKey{path, row_group},
        Weighted<std::shared_ptr<const DecodedRowGroup>>{std::move(batches), weight});
  });
}

void StorageCaches::insert_sst_metadata(const std::string& path, CachedSstFooter footer) {
  counters_->bump(StorageCacheCounters::kSstMetadataInserts);
  const uint64_t weight =
      saturating_add(saturating_add(saturating_add(path.size(), 192),
                                    footer.metadata ? footer.metadata->size() : 0),
                     saturating_add(footer.node_id_bounds_bytes, footer.stored_schema_bytes));
  if (weight > budgets_.sst_metadata) return;
  insert_registered(CacheKey{CacheKind::SstMetadata, path, 0}, [&] {
    caches_->sst_metadata->insert(path, Weighted<CachedSstFooter>{std::move(footer), weight});
  });
}

void StorageCaches::insert_equality_sidecar(const std::string& path,
                                            std::shared_ptr<const PropertySidecarMap> map) {
  counters_->bump(StorageCacheCounters::kPropertySidecarInserts);
  const uint64_t weight =
      saturating_add(saturating_add(path.size(), 192), map ? sidecar_weight(*map) : 0);
  if (weight > budgets_.property_sidecars) return;
  insert_registered(CacheKey{CacheKind::PropertySidecar, path, 0}, [&] {
    caches_->property_sidecars->insert(
        path, Weighted<std::shared_ptr<const PropertySidecarMap>>{std::move(map), weight});
  });
}

void StorageCaches::insert_unique_sidecar(const std::string& path,
                                          std::shared_ptr<const PropertySidecarMap> map) {
  // One cache holds both forms; the map's own tag tells them apart.
  insert_equality_sidecar(path, std::move(map));
}

void StorageCaches::insert_bloom(const std::string& path, std::shared_ptr<const void> filter,
                                 uint64_t block_count) {
  counters_->bump(StorageCacheCounters::kBloomInserts);
  // For a 40-character path and 1000 blocks: 40 + 192 + 32 x 1000 + 40 = 32272. The block count
  // itself, not the byte size, is kept beside the filter in the ReaderValue.
  const uint64_t weight = saturating_add(
      saturating_add(saturating_add(path.size(), 192), saturating_mul(32, block_count)), 40);
  if (weight > budgets_.bloom_filters) return;
  insert_registered(CacheKey{CacheKind::BloomFilter, path, 0}, [&] {
    caches_->bloom_filters->insert(
        path, Weighted<ReaderValue>{ReaderValue{std::move(filter), block_count}, weight});
  });
}

void StorageCaches::insert_edge_reader(const std::string& path, std::shared_ptr<const void> reader,
                                       uint64_t reader_size) {
  const uint64_t weight = saturating_add(saturating_add(path.size(), 192), reader_size);
  if (weight > budgets_.edge_readers) return;
  insert_registered(CacheKey{CacheKind::EdgeReader, path, 0}, [&] {
    caches_->edge_readers->insert(
        path, Weighted<ReaderValue>{ReaderValue{std::move(reader), reader_size}, weight});
  });
}

void StorageCaches::insert_edge_stream(const std::string& path, std::shared_ptr<const void> stream,
                                       uint64_t value_size) {
  const uint64_t weight = saturating_add(saturating_add(path.size(), 240), value_size);
  if (weight > budgets_.edge_streams) return;
  insert_registered(CacheKey{CacheKind::EdgeStream, path, 0}, [&] {
    caches_->edge_streams->insert(
        path, Weighted<ReaderValue>{ReaderValue{std::move(stream), value_size}, weight});
  });
}

void StorageCaches::insert_text_segment(const std::string& path,
                                        std::shared_ptr<const void> segment,
                                        uint64_t value_weight) {
  insert_text_segment_as(SearchSegment::kTextTerms, path, std::move(segment), value_weight);
}

void StorageCaches::insert_opened_text_segment(const std::string& path,
                                               std::shared_ptr<const void> segment,
                                               uint64_t value_weight) {
  insert_text_segment_as(SearchSegment::kOpenedText, path, std::move(segment), value_weight);
}

// Both forms of a text segment share the key kind: one path holds one of them at a time.
void StorageCaches::insert_text_segment_as(uint8_t kind, const std::string& path,
                                           std::shared_ptr<const void> segment,
                                           uint64_t value_weight) {
  const uint64_t weight = saturating_add(saturating_add(path.size(), 192), value_weight);
  if (weight > budgets_.search_segments) return;
  insert_registered(CacheKey{CacheKind::TextSegment, path, 0}, [&] {
    caches_->search_segments->insert(
        path,
        Weighted<SearchSegment>{SearchSegment{kind, std::move(segment), value_weight}, weight});
  });
}

void StorageCaches::insert_vector_base(const std::string& path, std::shared_ptr<const void> segment,
                                       uint64_t value_weight) {
  const uint64_t weight = saturating_add(saturating_add(path.size(), 192), value_weight);
  if (weight > budgets_.search_segments) return;
  insert_registered(CacheKey{CacheKind::VectorSegment, path, 0}, [&] {
    caches_->search_segments->insert(
        path, Weighted<SearchSegment>{
                  SearchSegment{SearchSegment::kVector, std::move(segment), value_weight}, weight});
  });
}

std::variant<uint64_t, SegmentRefusal> StorageCaches::vector_entry_weight(uint64_t path_length,
                                                                          uint64_t object_bytes,
                                                                          uint64_t rows,
                                                                          uint64_t dimension) {
  // The largest of three estimates wins. An object of 1,000,000 bytes with 1000 rows of dimension
  // 128 gives 6,000,000 against 1000 x (1024 + 512) = 1,536,000, so 6,000,000; with 10,000 rows
  // the row term, 15,360,000, wins. Saturation turns an overflowing product into a huge weight
  // that fails the budget check instead of a small one that passes it.
  const uint64_t value =
      std::max({uint64_t{144}, saturating_mul(6, object_bytes),
                saturating_mul(rows, saturating_add(saturating_mul(8, dimension), 512))});
  const uint64_t weight = saturating_add(saturating_add(path_length, 192), value);
  if (weight > budgets_.search_segments) {
    counters_->bump(StorageCacheCounters::kVectorRefusals);
    return SegmentRefusal{weight, budgets_.search_segments};
  }
  return weight;
}

std::optional<SegmentRefusal> StorageCaches::insert_vector_segment(
    const std::string& path, std::shared_ptr<const void> segment, uint64_t object_bytes,
    uint64_t rows, uint64_t dimension) {
  const auto weighed = vector_entry_weight(path.size(), object_bytes, rows, dimension);
  if (const SegmentRefusal* refusal = std::get_if<SegmentRefusal>(&weighed)) return *refusal;
  const uint64_t weight = std::get<uint64_t>(weighed);
  // Takes the path share off again to store the value's part alone. It cannot wrap, since the
  // weight was formed by adding to that same sum.
  const uint64_t value_weight = weight - saturating_add(path.size(), 192);
  insert_registered(CacheKey{CacheKind::VectorSegment, path, 0}, [&] {
    caches_->search_segments->insert(
        path, Weighted<SearchSegment>{
                  SearchSegment{SearchSegment::kVector, std::move(segment), value_weight}, weight});
  });
  // An empty result means the weight fitted the budget, not that the segment is cached: the
  // registry may still have refused the path.
  return std::nullopt;
}

// ---- dispatch ----

void StorageCaches::remove(const CacheKey& key) {
  Caches& c = *caches_;
  switch (key.kind) {
    case CacheKind::ObjectBytes:
      c.object_bytes->remove(key.path);
      return;
    case CacheKind::DecodedRowGroup:
      c.decoded_row_groups->remove(RowGroupKey{key.path, key.row_group});
      return;
    case CacheKind::SstMetadata:
      c.sst_metadata->remove(key.path);
      return;
    case CacheKind::EdgeStream:
      c.edge_streams->remove(key.path);
      return;
    case CacheKind::EdgeReader:
      c.edge_readers->remove(key.path);
      return;
    case CacheKind::PropertySidecar:
      c.property_sidecars->remove(key.path);
      return;
    case CacheKind::BloomFilter:
      c.bloom_filters->remove(key.path);
      return;
    // Both kinds reach the same cache by path alone, so a key of either kind removes whatever
    // segment is stored there.
    case CacheKind::TextSegment:
    case CacheKind::VectorSegment:
      c.search_segments->remove(key.path);
      return;
  }
}

bool StorageCaches::contains(const CacheKey& key) const {
  const Caches& c = *caches_;
  switch (key.kind) {
    case CacheKind::ObjectBytes:
      return c.object_bytes->contains(key.path);
    case CacheKind::DecodedRowGroup:
      return c.decoded_row_groups->contains(RowGroupKey{key.path, key.row_group});
    case CacheKind::SstMetadata:
      return c.sst_metadata->contains(key.path);
    case CacheKind::EdgeStream:
      return c.edge_streams->contains(key.path);
    case CacheKind::EdgeReader:
      return c.edge_readers->contains(key.path);
    case CacheKind::PropertySidecar:
      return c.property_sidecars->contains(key.path);
    case CacheKind::BloomFilter:
      return c.bloom_filters->contains(key.path);
    case CacheKind::TextSegment:
    case CacheKind::VectorSegment:
      return c.search_segments->contains(key.path);
  }
  return false;
}

// ---- stale eviction ----

void StorageCaches::evict_stale(std::string_view root_path, const LivePathSet& live) {
  const std::string prefix = CachePathRegistry::root_prefix(root_path);
  Registry::Lock reg(*registry_);
  // Clears what the registry holds for this root before the new live set goes in. The lock is kept
  // for the whole sweep, so an insert is settled either before it or after it, and the second
  // check in insert_registered catches one caught in the middle.
  reg->forget_root(prefix);
  if (!reg->overflowed() && !reg->register_live_set(prefix, live)) {
    registry_->report_overflow(prefix);
  }
  // Runs even after an overflow, so stale entries leave the caches although no live set could be
  // registered.
  for (const CacheKey& key : reg->stale_keys(prefix, live)) {
    remove(key);
    reg->remove(key);
  }
}

LivePathSet StorageCaches::live_paths(std::string_view root_path,
                                      const catalog::Manifest& manifest) {
  LivePathSet live;
  // Builds full object paths to match the paths used as cache keys: root "data/ns" and path
  // "sst/1" give "data/ns/sst/1". A path missing from this set is treated as stale, so a new kind
  // of cached side-car must be added below or its entries are swept.
  auto add = [&](const std::string& path) { live.insert(fmt::format("{}/{}", root_path, path)); };
  for (const catalog::SstDescriptor& sst : manifest.ssts) {
    add(sst.path);
    if (sst.bloom) add(sst.bloom->path);
    for (const auto& index : sst.unique_property_indices) {
      add(index.path);
      if (index.paged) add(index.paged->path);
    }
    for (const auto& index : sst.equality_property_indices) {
      add(index.path);
      if (index.paged) add(index.paged->path);
    }
    if (sst.label_index) add(sst.label_index->path);
    if (sst.node_locator) add(sst.node_locator->path);
  }
  return live;
}

void StorageCaches::evict_stale(const NamespacePaths& paths, const catalog::Manifest& manifest) {
  // The same text serves as the sweep's root and as the start of the live paths; if the two
  // differed, live entries would look stale.
  const std::string root = paths.join().text();
  evict_stale(root, live_paths(root, manifest));
}

// ---- figures ----

uint64_t StorageCaches::object_bytes_usage() const { return caches_->object_bytes->usage(); }

size_t StorageCaches::entry_count() const {
  const Caches& c = *caches_;
  // The sizes are read one after another without the registry lock, so under concurrent inserts
  // the sum need not match any single moment.
  return c.object_bytes->size() + c.decoded_row_groups->size() + c.sst_metadata->size() +
         c.edge_streams->size() + c.edge_readers->size() + c.property_sidecars->size() +
         c.bloom_filters->size() + c.search_segments->size();
}

uint64_t StorageCaches::registry_refusals() const {
  return registry_->refusals.load(std::memory_order_relaxed);
}

bool StorageCaches::registry_overflowed() const {
  // Throws on a poisoned registry, as do the other figures below that take this lock.
  Registry::Lock reg(*registry_);
  return reg->overflowed();
}

uint64_t StorageCaches::registry_key_bytes() const {
  Registry::Lock reg(*registry_);
  return reg->key_bytes();
}

size_t StorageCaches::registry_key_count() const {
  Registry::Lock reg(*registry_);
  return reg->key_count();
}

bool StorageCaches::registry_has(const CacheKey& key) const {
  Registry::Lock reg(*registry_);
  return reg->is_registered(key);
}

void report_search_fallback(StorageCaches* caches, std::string_view index_name,
                            std::string_view cause) {
  // Counted on each call, before the duplicate check, so the counter keeps growing when the
  // printed line is suppressed.
  if (caches != nullptr) caches->count_search_fallback();
  static std::mutex mutex;
  // Allocated once and not freed, so it has no destructor to run at process exit while other
  // threads may still report. The whole line is the key: the same index with a different cause is
  // printed again.
  static auto* reported = new std::set<std::string>();
  std::string line = fmt::format(
      "zelkra: search index '{}' read the nodes instead of its damaged or missing object: {}",
      index_name, cause);
  {
    const std::lock_guard lock(mutex);
    if (!reported->insert(line).second) return;
  }
  fmt::print(stderr, "{}\n", line);
}

}  // namespace zelkra::storage
