// Probing the property side-cars of one node table (the choice of side-car is
// storage/index/property/property_sidecar_selection.h). A side-car exists in two generations: a
// legacy object read whole ("bincode_v0", storage/index/property/legacy_property_sidecar.h) and a
// paged index
// ("paged_v1"); a legacy side-car may carry a separate paged object beside it.
//
// A probe tries the separate paged object first. When it cannot be opened or read for a reason
// that makes a shortcut unusable (is_shortcut_fallback: Corrupted, Invariant, a store's
// not-found or failed precondition), or when its header's entry count differs from the
// descriptor's, the main object answers instead and nothing is reported. On the main object
// those errors are thrown: the callers decide (a scan, or no answer).
//
// Answers hold only the probed keys that the side-car contains, each with its postings as
// stored; they are shared and immutable. Legacy objects are decoded whole once and kept in the
// property side-car cache of the snapshot's cache set.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "zelkra/catalog/tables/sidecar_descriptors.h"
#include "zelkra/storage/index/property/equality_index_reader.h"
#include "zelkra/storage/index/property/legacy_property_sidecar.h"

namespace zelkra::storage {

class SnapshotState;

// `path` is the main object's full key (the namespace root, "/", the descriptor's path). Throws
// StorageError: Invariant "paged equality entry count mismatch: manifest {}, header {}" for a
// "paged_v1" main object whose header disagrees, the readers' and the store's errors.
std::shared_ptr<const LegacyEqualityMap> property_sidecar(
    const SnapshotState& snapshot, const catalog::EqualityIndexDescriptor& sidecar,
    const std::string& path, std::span<const std::string> keys);
// property_sidecar handing each found key's posting to `visit` (ascending keys, each once; the
// views last only for the call) instead of building a shared map, with the same choice of
// object and the same errors. A failed read visits nothing.
void visit_property_sidecar(const SnapshotState& snapshot,
                            const catalog::EqualityIndexDescriptor& sidecar,
                            const std::string& path, std::span<const std::string> keys,
                            const EqualityPostingVisitor& visit);
// The same for a unique side-car ("paged unique entry count mismatch: manifest {}, header {}").
std::shared_ptr<const LegacyUniqueMap> unique_property_sidecar(
    const SnapshotState& snapshot, const catalog::UniquePropertyIndexDescriptor& sidecar,
    const std::string& path, std::span<const std::string> keys);

// The whole decoded legacy object at `path`, through the property side-car cache (a hit counts
// only for an entry of the same kind). Throws the fetch's errors and the decoder's Invariant.
std::shared_ptr<const LegacyEqualityMap> fetch_paged_index_pages(const SnapshotState& snapshot,
                                                                 const std::string& path);
std::shared_ptr<const LegacyUniqueMap> fetch_unique_sidecar(const SnapshotState& snapshot,
                                                            const std::string& path);

}  // namespace zelkra::storage
