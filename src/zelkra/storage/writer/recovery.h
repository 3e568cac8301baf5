// Recovery at open: turns a namespace in the store into the initial state of its WriterSession
// (WriterSession::open builds the session from it and does step 8).
//
//   1 load the newest manifest; a namespace without any pointer and without the hint is new
//   2 existing: claim the writer role (epoch + 1, new writer id; manifest_claim.h)
//   3 new: bootstrap version 0
//   4 read "memtable_snapshot.bin"; use it only when its WAL binding equals the manifest's
//     WAL segment list and it covers exactly their largest last LSN
//   5 replay every listed segment whose last LSN is above what the snapshot covers: the
//     segments are fetched and sorted in parallel (a bounded number at a time), then merged
//     by key ranges on several threads into the memtable's bulk build (memtable_build.h)
//   6 next LSN: one above the highest LSN seen and every table's max LSN (saturating)
//   7 next WAL segment number: one above the highest listed under "wal" (saturating), else 1
//   8 attach the process-wide caches (the adjacency cache too); with an empty memtable, seed
//     the node counts from the tables' statistics; drop cached objects of tables the manifest
//     no longer lists
//
// Recovery itself writes nothing; the claim or the bootstrap does. A missing or unusable
// snapshot is never an error (it only saves replay work). A namespace whose pointer or hint
// exists but whose manifest cannot be read fails to open: it is never bootstrapped afresh.
#pragma once

#include <cstdint>

#include "zelkra/catalog/manifest.h"
#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/memtable/memtable_map.h"
#include "zelkra/storage/memtable/memtable_snapshot.h"
#include "zelkra/storage/object_store/store_handle.h"

namespace zelkra::storage::recovery {

// Everything recovery establishes: the initial values of an opened session.
struct Recovered {
  StoreHandle store;
  LoadedManifest manifest;
  WriterIdentity identity;
  MemtableMap memtable;
  uint64_t next_lsn = 1;
  uint64_t next_wal_seq = 1;
  uint64_t snapshot_every = 0;
};

// Steps 1 to 7. The decoded segments and the scratch of the memtable's build are freed before
// it returns; the caller hands their pages back (core::release_free_heap_pages) once the
// session is ready.
Recovered recover(const StoreHandle& store);

// Whether a decoded snapshot may stand in for the WAL of `manifest`: its binding equals the
// manifest's segment list, it is version 2, it covers exactly the largest listed last LSN,
// holds no entry above that nor any at or below the largest LSN of the manifest's tables (the
// flushed state), and holds nothing when no segment is listed.
bool snapshot_fits(const MemtableSnapshot& snapshot, const catalog::Manifest& manifest);

// Whether the namespace has no manifest at all: no pointer object and no hint.
bool namespace_is_new(const StoreHandle& store);

}  // namespace zelkra::storage::recovery
