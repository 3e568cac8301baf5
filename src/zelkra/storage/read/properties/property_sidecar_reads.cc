/*
 * Reads one side-car object of a property, equality or unique, and answers which entries it holds
 * for a set of keys. A probe first tries the separate paged object, if the descriptor has one,
 * then the main object, by pages in the PagedV1 format and otherwise fetched and decoded whole.
 * Only whole decoded maps go through the property side-car cache; paged reads use a page cache
 * instead. The two kinds share this path through templates, while the visiting form follows the
 * same order for equality alone and hands postings to a callback instead of building a map.
 */
#include "zelkra/storage/read/properties/property_sidecar_reads.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/index/property/equality_index_reader.h"
#include "zelkra/storage/index/property/unique_index_reader.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read/tables/node_lookup_tables.h"
#include "zelkra/storage/read_cache/storage_caches.h"

namespace zelkra::storage {
namespace {

using core::StorageError;

// The two side-car kinds differ only in their maps, readers, counts and messages.
struct EqualityKind {
  using Map = LegacyEqualityMap;
  using Descriptor = catalog::EqualityIndexDescriptor;
  static constexpr const char* kMismatch =
      "paged equality entry count mismatch: manifest {}, header {}";
  // The count that a paged header must repeat: distinct_values for equality, entry_count for
  // unique side-cars.
  static uint64_t manifest_count(const Descriptor& d) { return d.distinct_values; }
  static std::pair<Map, uint64_t> read_paged(RangeSource& source, const std::string& path,
                                             std::span<const std::string> keys,
                                             const PagedIndexPageCache* cache) {
    EqualityPostings found =
        EqualityIndexReader::lookup(source, path, keys, std::nullopt, nullptr, cache);
    return {std::move(found.postings), found.entry_count};
  }
  static Map decode(std::string_view bytes) { return decode_legacy_equality_sidecar(bytes); }
  static void insert(StorageCaches& caches, const std::string& path,
                     std::shared_ptr<const PropertySidecarMap> map) {
    caches.insert_equality_sidecar(path, std::move(map));
  }
};

// Offers the same members as EqualityKind, because fetch_legacy and probe call them by name; a
// member newly used there must be added to both structs.
struct UniqueKind {
  using Map = LegacyUniqueMap;
  using Descriptor = catalog::UniquePropertyIndexDescriptor;
  static constexpr const char* kMismatch =
      "paged unique entry count mismatch: manifest {}, header {}";
  static uint64_t manifest_count(const Descriptor& d) { return d.entry_count; }
  static std::pair<Map, uint64_t> read_paged(RangeSource& source, const std::string& path,
                                             std::span<const std::string> keys,
                                             const PagedIndexPageCache* cache) {
    UniquePostings found = UniqueIndexReader::lookup(source, path, keys, cache);
    return {std::move(found.ids), found.entry_count};
  }
  static Map decode(std::string_view bytes) { return decode_legacy_unique_sidecar(bytes); }
  static void insert(StorageCaches& caches, const std::string& path,
                     std::shared_ptr<const PropertySidecarMap> map) {
    caches.insert_unique_sidecar(path, std::move(map));
  }
};

// Returns the whole decoded map, from the caches when they hold it. Without caches, every call
// fetches and decodes the object again.
template <class Kind>
std::shared_ptr<const typename Kind::Map> fetch_legacy(const SnapshotState& snapshot,
                                                       const std::string& path) {
  using Map = typename Kind::Map;
  StorageCaches* caches = snapshot.storage_caches().get();
  if (caches != nullptr) {
    std::shared_ptr<const PropertySidecarMap> hit = caches->get_property_sidecar(path);
    // A cached entry of the other map kind yields null here, so it counts as a miss and the object
    // is decoded again as this kind.
    const Map* map = hit ? std::get_if<Map>(&hit->map) : nullptr;
    caches->count_property_sidecar(map != nullptr);
    // The pointer aims at the map inside the variant but shares ownership of the whole cached
    // entry, so the map outlives an eviction while a caller holds it.
    if (map != nullptr) return std::shared_ptr<const Map>(hit, map);
  }
  const Bytes bytes = snapshot.fetch_object(path);
  auto decoded =
      std::make_shared<const PropertySidecarMap>(PropertySidecarMap{Kind::decode(std::string_view(
          reinterpret_cast<const char*>(bytes->data()), static_cast<size_t>(bytes->size())))});
  // Inserted only after fetch and decode have succeeded, so an object that throws leaves no entry
  // behind.
  if (caches != nullptr) Kind::insert(*caches, path, decoded);
  return std::shared_ptr<const Map>(decoded, &std::get<Map>(decoded->map));
}

// The paged object's answer when its header agrees with the manifest's count; none when it
// disagrees.
template <class Kind>
std::optional<typename Kind::Map> read_paged_object(const SnapshotState& snapshot,
                                                    const typename Kind::Descriptor& sidecar,
                                                    const std::string& path, uint64_t size,
                                                    std::span<const std::string> keys) {
  const auto source = snapshot.fetch_object_range(path, size);
  const auto cache = paged_index_page_cache(snapshot, *source);
  // The reader gets a pointer into the local optional, so `cache` must live until the read
  // returns.
  auto [map, entry_count] = Kind::read_paged(*source, path, keys, cache ? &*cache : nullptr);
  // With 500 in the manifest and 480 in the header, the map just read is dropped and the caller
  // turns to the main object.
  if (entry_count != Kind::manifest_count(sidecar)) return std::nullopt;
  // A structured binding is not moved implicitly on return; without the move the map would be
  // copied.
  return std::move(map);
}

// The result is never null: keys that are not found are simply absent from it, and failures are
// thrown.
template <class Kind>
std::shared_ptr<const typename Kind::Map> probe(const SnapshotState& snapshot,
                                                const typename Kind::Descriptor& sidecar,
                                                const std::string& path,
                                                std::span<const std::string> keys) {
  using Map = typename Kind::Map;
  if (sidecar.paged) {
    try {
      std::optional<Map> answer =
          read_paged_object<Kind>(snapshot, sidecar, snapshot.object_key(sidecar.paged->path),
                                  sidecar.paged->size_bytes, keys);
      // Tests for a count mismatch, not for found keys: an empty map is a full answer and ends the
      // probe here.
      if (answer) return std::make_shared<const Map>(std::move(*answer));
    } catch (const StorageError& e) {
      // Errors outside the shortcut fallbacks go to the caller unchanged and do not lead to the
      // main object.
      if (!is_shortcut_fallback(e)) throw;
      // The separate paged object is unusable; the main object answers.
    }
  }
  if (sidecar.format == catalog::SidecarFormat::PagedV1) {
    const auto source = snapshot.fetch_object_range(path, sidecar.size_bytes);
    const auto cache = paged_index_page_cache(snapshot, *source);
    auto [map, entry_count] = Kind::read_paged(*source, path, keys, cache ? &*cache : nullptr);
    // The main object is the last source, so a mismatch that was a mere fallback above is an error
    // here.
    if (entry_count != Kind::manifest_count(sidecar)) {
      throw StorageError::invariant(
          fmt::format(fmt::runtime(Kind::kMismatch), Kind::manifest_count(sidecar), entry_count));
    }
    return std::make_shared<const Map>(std::move(map));
  }
  const std::shared_ptr<const Map> whole = fetch_legacy<Kind>(snapshot, path);
  Map answer;
  // Copies just the requested entries out of the shared map. For a map of a, b and c, the keys b,
  // b, z give an answer with b alone.
  for (const std::string& key : keys) {
    const auto it = whole->find(key);
    if (it != whole->end()) answer.emplace(key, it->second);
  }
  return std::make_shared<const Map>(std::move(answer));
}

}  // namespace

std::shared_ptr<const LegacyEqualityMap> property_sidecar(
    const SnapshotState& snapshot, const catalog::EqualityIndexDescriptor& sidecar,
    const std::string& path, std::span<const std::string> keys) {
  return probe<EqualityKind>(snapshot, sidecar, path, keys);
}

void visit_property_sidecar(const SnapshotState& snapshot,
                            const catalog::EqualityIndexDescriptor& sidecar,
                            const std::string& path, std::span<const std::string> keys,
                            const EqualityPostingVisitor& visit) {
  // Handed to the reader and also compared with the count it returns; only equality ends the visit
  // at a paged object.
  const uint64_t expected = EqualityKind::manifest_count(sidecar);
  if (sidecar.paged) {
    try {
      const std::string paged = snapshot.object_key(sidecar.paged->path);
      const auto source = snapshot.fetch_object_range(paged, sidecar.paged->size_bytes);
      const auto cache = paged_index_page_cache(snapshot, *source);
      if (EqualityIndexReader::visit(*source, paged, keys, expected, visit,
                                     cache ? &*cache : nullptr) == expected) {
        return;
      }
    } catch (const StorageError& e) {
      if (!is_shortcut_fallback(e)) throw;
      // The separate paged object is unusable; the main object answers.
    }
  }
  if (sidecar.format == catalog::SidecarFormat::PagedV1) {
    const auto source = snapshot.fetch_object_range(path, sidecar.size_bytes);
    const auto cache = paged_index_page_cache(snapshot, *source);
    const uint64_t entry_count =
        EqualityIndexReader::visit(*source, path, keys, expected, visit, cache ? &*cache : nullptr);
    if (entry_count != expected) {
      throw StorageError::invariant(
          fmt::format(fmt::runtime(EqualityKind::kMismatch), expected, entry_count));
    }
    return;
  }
  const std::shared_ptr<const LegacyEqualityMap> whole = fetch_legacy<EqualityKind>(snapshot, path);
  // The views point into `keys`, which the caller keeps alive for the call.
  std::vector<std::string_view> wanted(keys.begin(), keys.end());
  std::sort(wanted.begin(), wanted.end());
  // unique drops only adjacent repeats, hence the sort before it: b, a, b becomes a, b, and each
  // key is visited at most once, in ascending order.
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  for (const std::string_view key : wanted) {
    const auto it = whole->find(std::string(key));
    // A key without an entry gets no call. The postings passed belong to `whole`, which is held
    // until the loop ends.
    if (it != whole->end()) visit(key, it->second);
  }
}

std::shared_ptr<const LegacyUniqueMap> unique_property_sidecar(
    const SnapshotState& snapshot, const catalog::UniquePropertyIndexDescriptor& sidecar,
    const std::string& path, std::span<const std::string> keys) {
  return probe<UniqueKind>(snapshot, sidecar, path, keys);
}

// Despite the name, reads no single pages: it returns the complete equality map, decoded from the
// whole object at `path` or taken from the caches, with no manifest count checked.
std::shared_ptr<const LegacyEqualityMap> fetch_paged_index_pages(const SnapshotState& snapshot,
                                                                 const std::string& path) {
  return fetch_legacy<EqualityKind>(snapshot, path);
}

// The unique counterpart: the complete map, which callers share with the caches and so receive as
// const.
std::shared_ptr<const LegacyUniqueMap> fetch_unique_sidecar(const SnapshotState& snapshot,
                                                            const std::string& path) {
  return fetch_legacy<UniqueKind>(snapshot, path);
}

}  // namespace zelkra::storage
