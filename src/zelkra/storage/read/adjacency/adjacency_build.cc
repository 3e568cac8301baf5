/*
 * Builds the in-memory adjacency (a Csr) of one edge type in one direction from the edge tables a
 * manifest lists. adjacency_get_or_build asks the cache first; on a miss build_adjacency has
 * adjacency_entries open each table, reduce it to one version per key and partner pair, and merge
 * it into the result so far. Tables are taken in manifest order, and every step keeps the entries
 * sorted by pair, which both the merge and the Csr construction depend on. Table bytes pass
 * through the object-bytes cache when there is one. A separate path serves callers that want the
 * reader of a type's sole table without building anything.
 */
#include "zelkra/storage/read/adjacency/adjacency_build.h"

#include <arrow/buffer.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"

namespace zelkra::storage {
namespace {

using sst::edges::EdgeSstEdge;

// The LSN is left out on purpose: versions of one pair compare equal, and the callers choose
// between them. same_pair must agree with this order.
bool entry_less(const EdgeSstEdge& a, const EdgeSstEdge& b) {
  return a.key != b.key ? a.key < b.key : a.partner < b.partner;
}
bool same_pair(const EdgeSstEdge& a, const EdgeSstEdge& b) {
  return a.key == b.key && a.partner == b.partner;
}

// The whole table through the inputs' object-bytes cache, as SnapshotState::fetch_object reads it,
// opened over the cached bytes.
sst::edges::EdgeSstReader open_table(const AdjacencyBuildInputs& inputs, const std::string& path) {
  Bytes bytes;
  if (inputs.caches) bytes = inputs.caches->get_object_bytes(path);
  // True both on a cache miss and when there are no caches at all.
  if (!bytes) {
    std::string body = get_object_bytes(*inputs.store.store, ObjectPath::from_text(path));
    // With no cache to share the bytes with, the reader takes the string itself.
    if (!inputs.caches) return sst::edges::EdgeSstReader::open(std::move(body));
    bytes = arrow::Buffer::FromString(std::move(body));
    inputs.caches->insert_object_bytes(path, bytes);
  }
  const std::string_view image(reinterpret_cast<const char*>(bytes->data()),
                               static_cast<size_t>(bytes->size()));
  // The view owns nothing, so the buffer is passed beside it.
  return sst::edges::EdgeSstReader::open_view(bytes, image);
}

// One table's versions, ascending by pair with one version per pair: the greatest LSN, the
// first met of equal ones. Decoded edges are used in place: at 10M edges a copy costs 0.5 GB.
std::vector<EdgeSstEdge> table_entries(const sst::edges::EdgeSstReader& reader) {
  std::vector<EdgeSstEdge> entries = reader.decode_edges();
  if (!std::is_sorted(entries.begin(), entries.end(), entry_less)) {
    // The sort must be stable: versions of a pair have to stay in table order for the first of
    // equal LSNs to win.
    std::stable_sort(entries.begin(), entries.end(), entry_less);
  }
  // Compacts in place: `out` never passes i, so no unread entry is overwritten. Versions of one
  // pair with LSNs 5, 7, 7 leave the first 7, since only a strictly greater LSN replaces the one
  // kept.
  size_t out = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (out > 0 && same_pair(entries[out - 1], entries[i])) {
      if (entries[i].lsn > entries[out - 1].lsn) entries[out - 1] = entries[i];
      continue;
    }
    entries[out++] = entries[i];
  }
  entries.resize(out);
  return entries;
}

// Merges a later table's entries into those of the earlier ones; an earlier version wins a tie.
std::vector<EdgeSstEdge> merge_entries(std::vector<EdgeSstEdge> held,
                                       std::vector<EdgeSstEdge> later) {
  // The first table merged is handed on without copying its entries.
  if (held.empty()) return later;
  if (later.empty()) return held;
  std::vector<EdgeSstEdge> merged;
  merged.reserve(held.size() + later.size());
  size_t i = 0, j = 0;
  while (i < held.size() || j < later.size()) {
    // When `later` is used up, the loop condition guarantees that held[i] exists; the size tests
    // come first so that neither index is read past its end.
    if (j == later.size() || (i < held.size() && entry_less(held[i], later[j]))) {
      merged.push_back(held[i++]);
    } else if (i == held.size() || entry_less(later[j], held[i])) {
      merged.push_back(later[j++]);
    } else {
      // Neither side is smaller, so this is the same pair. Both indexes advance and one version
      // remains: held 9 against later 9 keeps held, against later 10 takes later.
      merged.push_back(later[j].lsn > held[i].lsn ? later[j] : held[i]);
      ++i, ++j;
    }
  }
  return merged;
}

// The positions in the manifest of the type's tables in `direction`, in manifest order (which
// decides between equal LSNs).
std::vector<size_t> edge_table_positions(const AdjacencyBuildInputs& inputs,
                                         std::string_view edge_type, EdgeDirection direction) {
  // Any direction other than Incoming reads the forward tables; adjacency_key_of makes the same
  // split, so a key and its tables agree.
  const catalog::SstKind kind = direction == EdgeDirection::Incoming ? catalog::SstKind::EdgesInv
                                                                     : catalog::SstKind::EdgesFwd;
  std::vector<size_t> positions;
  if (const SstGroup* group = inputs.manifest->sst_index->lookup(kind, edge_type)) {
    positions = group->positions;
  }
  // Sorts a copy, leaving the manifest's index untouched.
  std::sort(positions.begin(), positions.end());
  return positions;
}

}  // namespace

// Gathers what a build reads, so the functions below work without the snapshot object. The caches
// may be null, in which case open_table goes straight to the store.
AdjacencyBuildInputs AdjacencyBuildInputs::of(const SnapshotState& snapshot) {
  return AdjacencyBuildInputs{snapshot.shared_manifest(), snapshot.store(), snapshot.root_path(),
                              snapshot.storage_caches()};
}

AdjacencyKey adjacency_key_of(const SnapshotState& snapshot, std::string_view edge_type,
                              EdgeDirection direction) {
  // With the manifest version in the key, adjacencies built from two versions of the same root get
  // different keys.
  return AdjacencyKey{std::string(edge_type), snapshot.root_path(), snapshot.manifest().version,
                      direction == EdgeDirection::Incoming ? AdjacencyDirection::Incoming
                                                           : AdjacencyDirection::Outgoing};
}

std::optional<std::string> single_edge_table_path(const AdjacencyBuildInputs& inputs,
                                                  std::string_view edge_type,
                                                  EdgeDirection direction) {
  const std::vector<size_t> positions = edge_table_positions(inputs, edge_type, direction);
  // No table and several tables both give nullopt; only one table can stand for the type without a
  // merge.
  if (positions.size() != 1) return std::nullopt;
  const catalog::Manifest& manifest = inputs.manifest->manifest;
  // Checked before indexing, since a position from the index past the manifest's tables would read
  // out of bounds.
  if (positions.front() >= manifest.ssts.size()) {
    throw core::StorageError::invariant("SST index is beyond the manifest's tables");
  }
  return *inputs.root + "/" + manifest.ssts[positions.front()].path;
}

sst::edges::EdgeSstReader open_edge_table(const AdjacencyBuildInputs& inputs,
                                          const std::string& path) {
  return open_table(inputs, path);
}

// Hands back the reader as opened: repeated versions of a pair are not reduced here, as
// table_entries would do.
std::optional<sst::edges::EdgeSstReader> single_edge_table(const AdjacencyBuildInputs& inputs,
                                                           std::string_view edge_type,
                                                           EdgeDirection direction) {
  const std::optional<std::string> path = single_edge_table_path(inputs, edge_type, direction);
  if (!path) return std::nullopt;
  return open_table(inputs, *path);
}

// nullopt means too many entries, whereas a type with no tables gives an empty vector. The
// caller's limit can lower kCsrMaxEntries but not raise it.
std::optional<std::vector<EdgeSstEdge>> adjacency_entries(const AdjacencyBuildInputs& inputs,
                                                          std::string_view edge_type,
                                                          EdgeDirection direction,
                                                          uint64_t max_entries) {
  const catalog::Manifest& manifest = inputs.manifest->manifest;
  const std::vector<size_t> positions = edge_table_positions(inputs, edge_type, direction);
  max_entries = std::min(max_entries, kCsrMaxEntries);
  std::vector<EdgeSstEdge> entries;
  for (const size_t position : positions) {
    if (position >= manifest.ssts.size()) {
      throw core::StorageError::invariant("SST index is beyond the manifest's tables");
    }
    std::vector<EdgeSstEdge> table;
    {
      // The block ends the reader's life before the merge, so its decoding state is not held while
      // the merged vector is allocated.
      const sst::edges::EdgeSstReader reader =
          open_table(inputs, *inputs.root + "/" + manifest.ssts[position].path);
      table = table_entries(reader);
    }
    // The accumulated entries must be the first argument, because merge_entries lets that side win
    // equal LSNs.
    entries = merge_entries(std::move(entries), std::move(table));
    // Stopping early is sound because a merge never loses a pair, so the count cannot fall again.
    // With a limit of 100, tables of 80 and 50 pairs sharing 20 give 110 and stop; exactly 100
    // passes.
    if (entries.size() > max_entries) return std::nullopt;
  }
  return entries;
}

std::optional<Csr> build_adjacency(const AdjacencyBuildInputs& inputs, std::string_view edge_type,
                                   EdgeDirection direction, uint64_t max_entries) {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("adjacency::build_adjacency");
  std::optional<std::vector<EdgeSstEdge>> entries =
      adjacency_entries(inputs, edge_type, direction, max_entries);
  if (!entries) return std::nullopt;
  // Relies on the entries being sorted with a single version per pair, as adjacency_entries leaves
  // them.
  return Csr::from_sorted_entries<EdgeSstEdge>(
      std::string(edge_type), inputs.manifest->manifest.version, direction, *entries);
}

// The inputs must come from the snapshot the key was made from; nothing here compares them, and a
// mismatch would file one version's adjacency under another's key. A null result means the entry
// limit was exceeded; that outcome is not cached, so the next call reads the tables again.
std::shared_ptr<const Csr> adjacency_get_or_build(AdjacencyCache& cache, const AdjacencyKey& key,
                                                  const AdjacencyBuildInputs& inputs,
                                                  uint64_t max_entries) {
  if (std::shared_ptr<const Csr> hit = cache.get(key)) return hit;
  const EdgeDirection direction = key.direction == AdjacencyDirection::Incoming
                                      ? EdgeDirection::Incoming
                                      : EdgeDirection::Outgoing;
  std::optional<Csr> built = build_adjacency(inputs, key.edge_type, direction, max_entries);
  if (!built) return nullptr;
  // Counts finished builds only; hits and builds over the limit do not reach it.
  cache.stats()->builds.fetch_add(1, std::memory_order_relaxed);
  auto csr = std::make_shared<const Csr>(std::move(*built));
  // Computed before the insert, which moves csr away. The key's own strings are counted in the
  // weight, and a null root counts as 0.
  const uint64_t weight =
      csr->estimated_bytes(key.edge_type.size(), key.root ? key.root->size() : 0);
  return cache.insert(key, std::move(csr), weight);
}

}  // namespace zelkra::storage
