// How the Search-LSM queries reach the objects of an index: the check of an index's persisted
// state object against the manifest, the opening of a segment object for ranged reads (one
// HEAD, then a pinned range source), and the version lookups of several segments run side by
// side with their answers taken in request order.
//
// Data that is missing or unusable answers as absent (false, or no source) so that a caller
// can fall back to another search path: StorageError Corrupted and Invariant, and object-store
// NotFound and Precondition failures. Every other error is passed on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/byte_buffer.h"
#include "zelkra/storage/object_store/namespace_paths.h"
#include "zelkra/storage/search/lsm/version_table_reader.h"

namespace zelkra::storage {
class ObjectStore;
class PinnedObjectRangeSource;
class ImmutableRangeCache;
struct QueryLimits;
}  // namespace zelkra::storage

namespace zelkra::storage::search {

struct SearchObjectContext {
  std::shared_ptr<ObjectStore> store;
  NamespacePaths paths;
  // The byte-range cache the sources read through; null: the process-wide one.
  std::shared_ptr<ImmutableRangeCache> range_cache;
  const QueryLimits* limits = nullptr;  // checked before any request
};

// Whether a failure means the data is missing or unusable (Corrupted, Invariant, a store's
// NotFound or Precondition) rather than that the read could not be made.
bool means_absent(const core::StorageError& e);

// The source of the object of `descriptor`, or none when the object is absent or differs in
// size from the descriptor.
std::shared_ptr<PinnedObjectRangeSource> fetch_search_object(
    const SearchObjectContext& context, const catalog::SstDescriptor& descriptor);

namespace search_lsm_read {

// Whether the state object `state_sst_id` of `entry` exists, has the size its descriptor
// records and decodes to a state equal to `entry`.
bool load_state(const SearchObjectContext& context, const catalog::Manifest& manifest,
                const catalog::SearchLsmState& entry, const core::Uuid& state_sst_id);

// The whole bytes of the object of a descriptor, read by the caller's own road (through its
// object-bytes cache, for one). Throws StorageError; an absent object is a failure that
// means_absent accepts.
using FetchWholeObject = std::function<Bytes(const catalog::SstDescriptor&)>;

// load_state with the state object's bytes read by `fetch`.
bool load_state(const catalog::Manifest& manifest, const catalog::SearchLsmState& entry,
                const core::Uuid& state_sst_id, const FetchWholeObject& fetch);

struct VersionLookup {
  const SearchVersionTable* table = nullptr;
  std::span<const core::NodeId> ids;
};

inline constexpr size_t kVersionLookupsInFlight = 16;

// Runs the lookups at most 16 at a time and hands each answer to `consume` in request order;
// the first error (in request order) ends the run and is rethrown.
void read_version_pages_ordered(
    std::span<const VersionLookup> lookups,
    const std::function<void(size_t, std::vector<std::optional<SearchVersionRecord>>)>& consume);

}  // namespace search_lsm_read
}  // namespace zelkra::storage::search
