// The edge-point side-car of a forward edge table: one paged index lookup answers the pending
// keys of the table without opening it. The side-car is a shortcut that must never answer
// wrongly: a missing object, an integrity failure, an entry count that does not match the table
// or any malformed value makes it unusable for the call, and the table itself is read.
//
// A probe keeps the side-car's header and the pages it verified and decoded in the client's
// index page cache (the property side-car budget) and reads the pages the cache lacks as exact
// ranges: a cold probe of a few thousand scattered keys then reads a few MB of 4 KiB pages
// rather than the byte-range cache's 256 KiB pages around each of them (over 100 MB for a
// probe into a 5M-edge side-car). ZELKRA_EDGE_POINT_PAGE_CACHE=0 reads through the byte-range
// cache as before. Counted by the profile event "EdgePointSidecar.page_cache" (one per probe
// through the index page cache).
#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/json_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/storage/cache/decoded_page_cache.h"
#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/index/paged_index_reader.h"
#include "zelkra/storage/object_store/shortcut_fallback.h"
#include "zelkra/storage/read/edges/edge_point_sidecar.h"
#include "zelkra/storage/read/edges/edge_reader.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/sst/edges/edge_point_entry.h"

namespace zelkra::storage {
namespace {

using core::StorageError;
using sst::edges::EdgePointEntry;

constexpr std::string_view kTableSuffix = ".ep.csr";
constexpr std::string_view kSidecarSuffix = ".epidx";
constexpr std::string_view kEdgePointPageCacheEvent = "EdgePointSidecar.page_cache";

// Whether probes go through the index page cache: unless ZELKRA_EDGE_POINT_PAGE_CACHE is
// exactly "0". Read at each probe.
bool edge_point_page_cache_road() {
  const char* text = core::env_value("ZELKRA_EDGE_POINT_PAGE_CACHE");
  return text == nullptr || std::string_view(text) != "0";
}

// Where a probe through `source` keeps its pages: none without a cache set, an index page
// budget or the switch.
std::optional<PagedIndexPageCache> edge_point_page_cache(const SnapshotState& state,
                                                         const PinnedObjectRangeSource& source) {
  if (!edge_point_page_cache_road()) return std::nullopt;
  StorageCaches* caches = state.storage_caches().get();
  DecodedPageCache* pages = caches != nullptr ? caches->index_pages().get() : nullptr;
  if (pages == nullptr) return std::nullopt;
  return PagedIndexPageCache{pages,
                             pages->bound_object_id(source.location(), source.generation_pin())};
}

std::string key_bytes(const EdgePointKey& key) {
  const std::array<uint8_t, 32> bytes = key.bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

EdgePointKey key_of(std::string_view bytes) {
  EdgePointKey key;
  std::memcpy(key.src.bytes.data(), bytes.data(), 16);
  std::memcpy(key.dst.bytes.data(), bytes.data() + 16, 16);
  return key;
}

// One value record as a version; every malformation is StorageError::Invariant.
EdgePointVersion decode_version(std::string_view value, bool with_properties) {
  EdgePointEntry entry = EdgePointEntry::decode(value);
  if (entry.tombstone) return {entry.lsn, EdgePointTombstone{}};
  if (!with_properties) return {entry.lsn, core::PropertyMap{}};
  try {
    return {entry.lsn, sst::edges::edge_point_properties_from_json(entry.payload)};
  } catch (const core::JsonError& e) {
    throw sst::edges::edge_point_properties_error(e);
  }
}

}  // namespace

bool admits_edge_point_sidecar(const catalog::SstDescriptor& sst) {
  return sst.kind == catalog::SstKind::EdgesFwd && sst.path.size() >= kTableSuffix.size() &&
         std::string_view(sst.path).ends_with(kTableSuffix);
}

std::string edge_point_sidecar_path(std::string_view table_path) {
  std::string path(table_path.substr(0, table_path.size() - kTableSuffix.size()));
  path.append(kSidecarSuffix);
  return path;
}

SidecarProbe EdgeReader::probe_point_sidecar(const catalog::SstDescriptor& sst,
                                             std::span<const EdgePointKey> keys,
                                             bool with_properties) const {
  const std::string path = state_.object_key(edge_point_sidecar_path(sst.path));
  std::vector<std::string> wanted;
  wanted.reserve(keys.size());
  for (const EdgePointKey& key : keys) wanted.push_back(key_bytes(key));
  PagedIndexLookup found;
  try {
    std::shared_ptr<PinnedObjectRangeSource> source = state_.fetch_object_range(path, std::nullopt);
    const std::optional<PagedIndexPageCache> cache = edge_point_page_cache(state_, *source);
    if (cache) core::profile::record(kEdgePointPageCacheEvent, 0);
    found = PagedIndexReader::lookup_many(
        *source, wanted,
        PagedIndexTarget{path, 0, PagedIndexKind::EdgePoint, cache ? &*cache : nullptr});
  } catch (const StorageError& e) {
    if (!is_shortcut_fallback(e)) throw;
    return SidecarProbe::unusable();
  }
  for (const auto& [key, value] : found.entries) {
    if (key.size() != 32) return SidecarProbe::unusable();  // "key is not 32 bytes"
  }
  // A side-car of another entry count does not describe this table.
  if (found.entry_count != sst.row_count) return SidecarProbe::unusable();
  if (StorageCaches* caches = state_.storage_caches().get()) {
    EdgePointSidecarCounters& counters = caches->edge_point_counters();
    counters.lookups.fetch_add(1, std::memory_order_relaxed);
    counters.pages_read.fetch_add(found.stats.pages_read, std::memory_order_relaxed);
    counters.leaf_entries_decoded.fetch_add(found.stats.leaf_entries_decoded,
                                            std::memory_order_relaxed);
    counters.bytes_read.fetch_add(found.stats.bytes_read, std::memory_order_relaxed);
  }
  SidecarProbe probe;
  probe.usable = true;
  probe.versions.reserve(found.entries.size());
  try {
    for (const auto& [key, value] : found.entries) {
      probe.versions.emplace_back(key_of(key), decode_version(value, with_properties));
    }
  } catch (const StorageError& e) {
    // Every value failure is StorageError::Invariant: one bad record discards the side-car's
    // every answer for this call.
    if (!is_shortcut_fallback(e)) throw;
    return SidecarProbe::unusable();
  }
  return probe;
}

}  // namespace zelkra::storage
