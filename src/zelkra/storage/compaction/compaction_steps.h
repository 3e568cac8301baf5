// The steps of a compaction pass over a store: prepare builds every new table and side-car from
// the basis alone and uploads them under fresh names; install checks the prepared change against
// the session's current manifest and publishes it as one manifest version, or refuses.
//
// Prepare visits the Nodes groups, then the EdgesFwd and EdgesInv groups, each kind in byte
// order of the scope, one group at a time. A Nodes group is authoritative when the namespace has
// at most one Nodes scope and its plan takes every table of the group: its merge drops
// tombstones and may leave no table at all. A group planned for one table whose node access
// side-cars alone are stale is not merged: the table keeps its object and id and gets a new node
// locator and property pages. An authoritative group merged while some text or vector index
// lacks a current artefact also rebuilds each such index's legacy artefact from its winners
// (legacy_index_artifacts.h); a build that fails is reported and leaves its index alone. The
// pass then runs its Search-LSM plan: the base rebuilds in one merge of every Nodes table
// (base_rebuild.h), then the DeltaRuns, and uploads their segments; a plan that fails is
// reported the same way. Install moves the Search-LSM coverage of the Nodes tables a pass
// replaced onto their outputs, then puts each new base or DeltaRun segment (or a base's empty
// proof) in place of the segments it replaces, and writes the build records of the bases.
// Near its end prepare decides which Search-LSM state every declared index carries after the
// pass (an adopted stored state, or a new generation on its legacy artefact).
//
// Install, once it has begun to publish, runs to its end: nothing cancels it half way. Objects of
// an abandoned or failed pass stay in the store unreferenced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/storage/compaction/compaction_driver.h"
#include "zelkra/storage/compaction/prepared_tables.h"
#include "zelkra/storage/search/compaction/search_rewrite_install.h"

namespace zelkra::storage::compaction {

// Throws StorageError: Fenced when the basis carries a higher epoch than the writer's; the errors
// of fetching, merging and uploading. Objects already uploaded stay unreferenced.
std::unique_ptr<PreparedTables> prepare_compaction(const PrepareRequest& request);

// The manifest an install publishes, with its counters and the state objects of the rebased
// compatibility barriers, which are stored before the manifest names them.
struct AppliedCompaction {
  catalog::Manifest next;
  uint64_t source_ssts_removed = 0;  // removed ids, plus one per rebased barrier
  uint64_t new_ssts_written = 0;     // new tables, added state objects, rebased barriers
  uint64_t changes = 0;              // replacement states taken
  uint64_t dropped_records = 0;      // build records of unusable legacy artefacts removed
  std::vector<RebasedBarrier> state_objects;
};

// The next manifest of `current` with the prepared change applied: the tables swapped, the
// Search-LSM coverage of rewritten Nodes tables moved onto their outputs under fresh barriers,
// build records and replacement states applied. None when there is nothing to install or
// nothing changes. Throws the refusals: Fenced; Precondition "abandoning prepared compaction
// (basis v{}): {} changed in manifest v{}; ..." when the schema or index definitions moved,
// "... input SST {} is no longer referenced by manifest v{}; ..." when an input is gone, and the
// Search-LSM texts when the catalog moved in a way the pass cannot absorb. Pure: touches neither
// the store nor a session.
std::optional<AppliedCompaction> apply_prepared_compaction(const PreparedTables& prepared,
                                                           const catalog::Manifest& current,
                                                           const WriterIdentity& identity,
                                                           const NamespacePaths& paths);

// Runs with the writer mutex held: applies, publishes and adopts the next manifest.
InstallOutcome install_prepared_compaction(const PreparedTables& prepared, WriterSession& session);

class StoreCompactionSteps final : public CompactionSteps {
 public:
  std::unique_ptr<PreparedCompaction> prepare(const PrepareRequest& request) override;
  InstallOutcome install(std::unique_ptr<PreparedCompaction> prepared,
                         WriterSession& session) override;
};

}  // namespace zelkra::storage::compaction
