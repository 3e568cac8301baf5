// The build of a compressed adjacency (csr_adjacency.h) from the edge tables of one manifest
// version, and its path through the process-wide AdjacencyCache: a hit, or a build outside
// the cache's lock followed by the budgeted insertion.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/read/adjacency/csr_adjacency.h"
#include "zelkra/storage/read_cache/adjacency_cache.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"

namespace zelkra::storage {

class SnapshotState;
class StorageCaches;

// What a build needs of a snapshot, held by counted reference: a build never points into the
// snapshot it was asked from.
struct AdjacencyBuildInputs {
  std::shared_ptr<const LoadedManifest> manifest;
  StoreHandle store;
  std::shared_ptr<const std::string> root;  // the namespace root of the object keys
  std::shared_ptr<StorageCaches> caches;    // null: every table is fetched

  static AdjacencyBuildInputs of(const SnapshotState& snapshot);
};

// The cache key of a snapshot's adjacency of `edge_type` in `direction`.
AdjacencyKey adjacency_key_of(const SnapshotState& snapshot, std::string_view edge_type,
                              EdgeDirection direction);

// Every (key node, partner) pair that an EdgesFwd (outgoing) or EdgesInv (incoming) table of
// the type holds, with its newest version (the greatest LSN; of equal LSNs the table listed
// first in the manifest). Each table is fetched whole through the object-bytes cache of the
// inputs and decoded, one after another. None when the pairs number more than `max_entries`
// (at most kCsrMaxEntries), which 32-bit offsets cannot address. Throws StorageError: the
// fetch's, the table open's and the decode's errors.
std::optional<Csr> build_adjacency(const AdjacencyBuildInputs& inputs, std::string_view edge_type,
                                   EdgeDirection direction, uint64_t max_entries = kCsrMaxEntries);
// The pairs build_adjacency lays out, ascending by (key node, partner), one version each; for a
// reader that walks them once and keeps no adjacency. Same limit, same errors.
std::optional<std::vector<sst::edges::EdgeSstEdge>> adjacency_entries(
    const AdjacencyBuildInputs& inputs, std::string_view edge_type, EdgeDirection direction,
    uint64_t max_entries = kCsrMaxEntries);

// The type's one table in `direction`, opened whole; none when the type has no table there or
// several (whose versions must then be merged). Throws StorageError as build_adjacency does.
std::optional<sst::edges::EdgeSstReader> single_edge_table(const AdjacencyBuildInputs& inputs,
                                                           std::string_view edge_type,
                                                           EdgeDirection direction);
// The full object path of that one table (what the inputs' caches key it by); none as above.
std::optional<std::string> single_edge_table_path(const AdjacencyBuildInputs& inputs,
                                                  std::string_view edge_type,
                                                  EdgeDirection direction);
// The edge table at the full object path `path`, opened whole through the inputs' object-bytes
// cache. Throws StorageError as build_adjacency does.
sst::edges::EdgeSstReader open_edge_table(const AdjacencyBuildInputs& inputs,
                                          const std::string& path);

// The cached adjacency of `key`, else a fresh build, counted in `builds` and offered to the
// cache (which may keep it, keep another task's, or not keep it when it outweighs the budget).
// Null when the adjacency is too large to build; the caller then reads the edge tables. A
// failed build caches nothing and is thrown.
std::shared_ptr<const Csr> adjacency_get_or_build(AdjacencyCache& cache, const AdjacencyKey& key,
                                                  const AdjacencyBuildInputs& inputs,
                                                  uint64_t max_entries = kCsrMaxEntries);

}  // namespace zelkra::storage
