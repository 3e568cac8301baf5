/*
 * Resolves an index in the manifest and decides whether one of its tables can serve the legacy
 * path, giving that table's position among the SST descriptors. A table without a state needs a
 * freshness check and a descriptor; a base bound to a state also needs its barrier object fetched
 * and checked against that state. The helpers turn failures that mean absence into none or false
 * and throw the others.
 */
#include "zelkra/storage/search/lsm/search_lsm_barrier.h"

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/object_store.h"
#include "zelkra/storage/object_store/object_store_error.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/search/lsm/catalog_validation.h"
#include "zelkra/storage/search/lsm/state_object.h"

namespace zelkra::storage::search {

using core::StorageError;

namespace {

bool barrier_store_absent(const ObjectStoreError& e) {
  return e.kind() == ObjectStoreError::Kind::NotFound ||
         e.kind() == ObjectStoreError::Kind::Precondition;
}

// The position holds only for this manifest's list in its present order.
std::optional<size_t> descriptor_position(const catalog::Manifest& manifest, const core::Uuid& id) {
  for (size_t i = 0; i < manifest.ssts.size(); ++i) {
    if (manifest.ssts[i].id == id) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> fetch_object_optional(const FetchObject& fetch,
                                                 const catalog::SstDescriptor& descriptor) {
  try {
    return fetch(descriptor);
  } catch (const StorageError& e) {
    if (e.kind() == StorageError::Kind::Corrupted || e.kind() == StorageError::Kind::Invariant) {
      return std::nullopt;
    }
    if (e.kind() == StorageError::Kind::ObjectStore) {
      // A store failure counts as absence only when its recorded cause says so; one without such a
      // cause is rethrown.
      const auto* cause = e.cause_as<ObjectStoreError>();
      if (cause && barrier_store_absent(*cause)) return std::nullopt;
    }
    throw;
  }
}

std::optional<SearchLsmBarrier> search_lsm_barrier(const catalog::Manifest& manifest,
                                                   const std::string& index_name,
                                                   catalog::SearchIndexKind kind,
                                                   const FetchObject& fetch,
                                                   const LegacyIndexIsStale& is_stale) {
  const SearchIndexResolution resolution = resolve_search_index(manifest, kind, index_name);
  // Relies on table kinds being numbered 3 above their index kinds; renumbering either enum breaks
  // the cast.
  const auto table_kind = static_cast<catalog::SstKind>(static_cast<uint8_t>(kind) + 3);
  if (const auto* legacy = std::get_if<SearchIndexResolution::LegacySst>(&resolution.variant)) {
    if (is_stale(index_name, table_kind)) return std::nullopt;
    const auto at = descriptor_position(manifest, legacy->sst_id);
    if (!at) return std::nullopt;
    return SearchLsmBarrier{SearchLsmBarrier::Legacy{*at}};
  }
  const auto* bound = std::get_if<SearchIndexResolution::LegacyBase>(&resolution.variant);
  if (!bound) return std::nullopt;  // native segments, or no usable index
  const auto barrier_at = descriptor_position(manifest, bound->barrier_sst_id);
  if (!barrier_at) return std::nullopt;
  const catalog::SstDescriptor& barrier = manifest.ssts[*barrier_at];
  const std::optional<std::string> object = fetch_object_optional(fetch, barrier);
  // Comparing sizes first refuses an object of the wrong length before its content is checked.
  if (!object || object->size() != barrier.size_bytes) return std::nullopt;
  // A result that tests true here is a failed check, not a pass.
  if (check_state_object(bound->state, *object)) return std::nullopt;
  const auto base_at = descriptor_position(manifest, bound->base_sst_id);
  if (!base_at) return std::nullopt;
  // The base must also be listed in the state, whose segment entry goes into the result.
  for (const catalog::SearchSegmentRef& segment : bound->state.segments) {
    if (segment.sst_id == bound->base_sst_id) {
      return SearchLsmBarrier{SearchLsmBarrier::Bound{segment, *base_at}};
    }
  }
  return std::nullopt;
}

bool object_exists(ObjectStore& store, const std::string& path, const QueryLimits* limits) {
  // Stays outside the try, so an exceeded limit is not taken for an answer about the object.
  check_query_limits(limits);
  try {
    store.head(ObjectPath::from_text(path));
    return true;
  } catch (const ObjectStoreError& e) {
    if (barrier_store_absent(e)) return false;
    throw StorageError::object_store(e);
  }
}

}  // namespace zelkra::storage::search
