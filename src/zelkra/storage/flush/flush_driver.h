// flush_memtable: turns a captured memtable into level-0 tables and publishes the successor
// manifest. The writer session calls it under the writer mutex (WriterSession::flush).
//
//   1 fencing: a manifest of a newer epoch than the claim's fails with Fenced
//   2 an empty memtable returns the manifest unchanged: no gate, build, upload or publish
//   3 one ordered walk of the memtable gives the rows (flush_rows.h)
//   4 the table build behind the process-wide SstBuildGate (flush_build.h); the edge tables,
//     built beside the node table, are uploaded on their thread as soon as they are built and
//     the node table is under way (as in 5), while the node table may still be building
//   4b the search indexes' deltas (search_flush_hook.h), when the build wrote a node table
//   5 the other uploads, at most 4 objects in flight, in build order: each table, its bloom
//     side-car, its side objects
//   6 the successor: version + 1, the claim's writer id, the captured schema, the new tables
//     appended in build order, no WAL segment (everything they held is in tables now)
//   7 its publication (flush_publish.h): body create-only, then the pointer, the commit point
//
// A failure before the commit point leaves the namespace as it was, and the objects the flush
// uploaded are removed again (those that cannot be are handed back in FlushLeftovers for a
// later flush), except where the publication cannot rule out that a manifest names them. After
// the first failed upload no further one starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/flush/search_flush_hook.h"
#include "zelkra/storage/manifest/current_hint_writer.h"
#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/memtable/memtable_map.h"
#include "zelkra/storage/object_store/store_handle.h"

namespace zelkra::storage::flush {

inline constexpr size_t kFlushUploadsInFlight = 4;

struct FlushContext {
  const catalog::Schema& schema;  // captured by the caller; the successor carries it
  const WriterIdentity& claim;
  const LoadedManifest& manifest;  // the current manifest
  const MemtableMap& memtable;
  const StoreHandle& store;
  manifest::CurrentHintWriter* hints = nullptr;
  core::EnvLookup env = core::process_env();
  // Brings the search indexes up to date with the node rows; none: the flush writes tables only.
  SearchFlushHook search;
};

// One table a flush wrote.
struct FlushedTable {
  std::string path;
  catalog::SstKind kind = catalog::SstKind::Nodes;
  std::string scope;
  uint64_t row_count = 0;
  uint64_t edge_point_skipped = 0;
  std::optional<std::string> edge_point_note;
  std::vector<std::string> sidecar_notes;  // property side-cars left out, with the reason
};

struct FlushResult {
  LoadedManifest manifest;  // now current (unchanged for an empty memtable)
  std::vector<FlushedTable> tables;
  std::vector<std::string> search_notes;  // search indexes left building, with the cause
};

// What a failed flush leaves for the session to settle.
struct FlushLeftovers {
  std::vector<ObjectPath> objects;  // uploads whose removal failed; a later flush retries
  std::optional<uint64_t> body;     // our unpublished manifest body still stored
  bool poison = false;              // the publication's outcome could not be settled
};

// Throws StorageError; `leftovers` receives what a failure leaves behind.
FlushResult flush_memtable(const FlushContext& context, FlushLeftovers& leftovers);

// Deletes `objects` (a missing one counts as deleted); returns those whose deletion failed.
std::vector<ObjectPath> remove_objects(const StoreHandle& store, std::vector<ObjectPath> objects);

}  // namespace zelkra::storage::flush
