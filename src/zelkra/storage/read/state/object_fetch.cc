// Object fetch of a snapshot: range sources bound once per snapshot (one HEAD per side object),
// whole objects through the shared byte cache, and bloom screening through the shared bloom
// cache.
#include <arrow/buffer.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/sst/nodes/sketch/bloom_filter.h"

namespace zelkra::storage {

namespace {

using core::saturating_add;

core::StorageError size_differs(const std::string& path, uint64_t actual, uint64_t expected) {
  return core::StorageError::corrupted(
      path, fmt::format("sidecar object size {} differs from manifest size {}", actual, expected));
}

// ZELKRA_BLOOM_VIEW=0: a table's bloom filter is parsed into blocks of its own, a copy of the
// side-car's bytes, instead of probing those bytes in place.
bool bloom_view_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_BLOOM_VIEW");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

// ZELKRA_BLOOM_MEMO=0: every probe of a table's bloom filter builds the side-car's object key and
// looks it up in the client's bloom cache, instead of finding the filter its table-read caches
// opened by the side-car's relative path.
bool bloom_memo_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_BLOOM_MEMO");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

}  // namespace

std::string SnapshotState::object_key(std::string_view relative_path) const {
  // Built by hand: every object read names its key, and formatting costs more than appending.
  std::string key;
  key.reserve(root_path_->size() + 1 + relative_path.size());
  key.append(*root_path_).push_back('/');
  key.append(relative_path);
  return key;
}

std::shared_ptr<PinnedObjectRangeSource> SnapshotState::fetch_object_range(
    const std::string& path, std::optional<uint64_t> expected_size) const {
  if (std::shared_ptr<const PinnedObjectRangeSource> hit = pinned_sources().get(path)) {
    if (expected_size && *expected_size != hit->size()) {
      throw size_differs(path, hit->size(), *expected_size);
    }
    return hit->clone();
  }
  // The lock is not held across the request: two racing misses both bind, the later insert
  // replaces the earlier, and both describe the same immutable object.
  const ObjectPath location = ObjectPath::from_text(path);
  core::profile::record("Snapshot::fetch_object_range.head", 0);
  ObjectMeta meta = store_call([&] { return store_.store->head(location); });
  if (!(meta.location == location)) {
    throw core::StorageError::corrupted(
        path,
        fmt::format("sidecar HEAD returned metadata for unexpected path {}", meta.location.text()));
  }
  if (expected_size && *expected_size != meta.size) {
    throw size_differs(path, meta.size, *expected_size);
  }
  std::shared_ptr<PinnedObjectRangeSource> source =
      PinnedObjectRangeSource::open(store_.store, std::move(meta));
  pinned_sources().insert(path, source->clone(), saturating_add(path.size(), 256));
  return source;
}

Bytes SnapshotState::fetch_object(const std::string& path) const {
  StorageCaches* caches = storage_caches_.get();
  if (caches != nullptr) {
    if (Bytes hit = caches->get_object_bytes(path)) return hit;
  }
  std::string body = get_object_bytes(*store_.store, ObjectPath::from_text(path));
  Bytes bytes = arrow::Buffer::FromString(std::move(body));
  if (caches != nullptr) caches->insert_object_bytes(path, bytes);
  return bytes;
}

Bytes SnapshotState::fetch_object_checked(const catalog::SstDescriptor& sst) const {
  if (const QueryLimits* limits = installed_query_limits()) limits->check_cancel_and_deadline();
  return fetch_object(object_key(sst.path));
}

bool SnapshotState::bloom_may_contain(const catalog::SstDescriptor& sst,
                                      const core::NodeId& key) const {
  const std::shared_ptr<const sst::nodes::BloomFilter> filter = bloom_filter(sst);
  return filter == nullptr || filter->may_contain(key);
}

std::shared_ptr<const sst::nodes::BloomFilter> SnapshotState::bloom_filter(
    const catalog::SstDescriptor& sst) const {
  using sst::nodes::BloomFilter;
  if (!sst.bloom) return nullptr;
  // A snapshot without table-read caches (rare: a view's set is attached) screens through the
  // bloom cache alone rather than make a set for this.
  SnapshotReaderCaches* reader_caches = bloom_memo_enabled() ? reader_caches_if_made() : nullptr;
  BloomFilterMemo* memo = reader_caches != nullptr ? &reader_caches->bloom_filters : nullptr;
  if (memo != nullptr) {
    if (std::shared_ptr<const BloomFilter> found = memo->find(sst.bloom->path)) return found;
    core::profile::record("SnapshotState.bloom_memo_missed", 0);
  }
  const std::string path = object_key(sst.bloom->path);
  StorageCaches* caches = storage_caches_.get();
  if (caches != nullptr) {
    if (std::shared_ptr<const void> hit = caches->get_bloom(path)) {
      auto filter = std::static_pointer_cast<const BloomFilter>(hit);
      if (memo != nullptr) memo->insert(sst.bloom->path, filter);
      return filter;
    }
  }
  const Bytes bytes = fetch_object(path);
  const std::string_view body(reinterpret_cast<const char*>(bytes->data()),
                              static_cast<size_t>(bytes->size()));
  // The filter probes the fetched bytes in place (the object-bytes cache shares them).
  auto filter = std::make_shared<const BloomFilter>(
      bloom_view_enabled() ? BloomFilter::view(path, bytes, body) : BloomFilter::parse(path, body));
  if (bloom_view_enabled()) core::profile::record("SnapshotState.bloom_viewed", 0);
  if (caches != nullptr) caches->insert_bloom(path, filter, filter->block_count());
  if (memo != nullptr) memo->insert(sst.bloom->path, filter);
  return filter;
}

}  // namespace zelkra::storage
