// Which legacy index table a legacy read path may serve an index from: the table of a legacy
// index (no Search-LSM state), or the legacy-format base of a Search-LSM state bound by its
// compatibility barrier object. Native Search-LSM states, unresolvable indexes and every
// inconsistency of the catalog or of the barrier object give no barrier, which sends the caller
// to its exact path.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "zelkra/catalog/manifest.h"

namespace zelkra::storage {
class ObjectStore;
struct QueryLimits;
}  // namespace zelkra::storage

namespace zelkra::storage::search {

struct SearchLsmBarrier {
  struct Legacy {
    size_t descriptor;  // position in the manifest's SST descriptors
    bool operator==(const Legacy&) const = default;
  };
  struct Bound {
    catalog::SearchSegmentRef segment;
    size_t descriptor;
    bool operator==(const Bound&) const = default;
  };
  std::variant<Legacy, Bound> variant;
  bool operator==(const SearchLsmBarrier&) const = default;
};

// The whole object of a descriptor; throws StorageError.
using FetchObject = std::function<std::string(const catalog::SstDescriptor&)>;
// Whether a legacy index's table is older than the nodes of its label.
using LegacyIndexIsStale =
    std::function<bool(const std::string& index_name, catalog::SstKind table_kind)>;

// The object, or none when the fetch fails with Corrupted, Invariant, or an object-store
// NotFound or Precondition; other failures (deadline, cancellation, I/O) are thrown.
std::optional<std::string> fetch_object_optional(const FetchObject& fetch,
                                                 const catalog::SstDescriptor& descriptor);

// At most one object fetch: the barrier object of a barrier-bound base.
std::optional<SearchLsmBarrier> search_lsm_barrier(const catalog::Manifest& manifest,
                                                   const std::string& index_name,
                                                   catalog::SearchIndexKind kind,
                                                   const FetchObject& fetch,
                                                   const LegacyIndexIsStale& is_stale);

// Whether the object at `path` exists (one HEAD); the query's limits are checked first.
bool object_exists(ObjectStore& store, const std::string& path, const QueryLimits* limits);

}  // namespace zelkra::storage::search
