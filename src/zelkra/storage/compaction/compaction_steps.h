// The steps of a compaction pass over a store: prepare builds every new table and side-car from
// the basis alone and uploads them under fresh names; install checks the prepared change against
// the session's current manifest and publishes it as one manifest version, or refuses.
//
// Prepare visits the Nodes groups, then the EdgesFwd and EdgesInv groups, each kind in byte
// order of the scope, one group at a time. A Nodes group is authoritative when the namespace has
// at most one Nodes scope and its plan takes every table of the group: its merge drops
// tombstones and may leave no table at all. A group planned for one table whose node access
// side-cars alone are stale is not merged: the table keeps its object and id and gets a new node
// locator and property pages. The search index steps of a pass do nothing yet;
// Nodes groups of a namespace whose manifest holds Search-LSM generations are left alone, since
// their coverage names the Nodes tables.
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

namespace zelkra::storage::compaction {

// One compacted Nodes group: its inputs and the table that replaces them (none when an
// authoritative merge kept no row).
struct NodesRewrite {
  std::vector<catalog::SstDescriptor> sources;
  std::optional<catalog::SstDescriptor> output;
};

class PreparedTables final : public PreparedCompaction {
 public:
  std::vector<catalog::SstDescriptor> new_ssts;  // in the order they were produced
  std::vector<core::Uuid> removed_sst_ids;       // every input, in plan order
  catalog::Schema basis_schema;
  std::vector<catalog::VectorIndexDescriptor> basis_vector_indexes;
  std::vector<catalog::TextIndexDescriptor> basis_text_indexes;
  std::vector<catalog::SearchLsmState> basis_search_lsm;
  std::vector<NodesRewrite> nodes_rewrites;
  uint64_t bloom_sidecars_written = 0;
  uint64_t basis_version = 0;
};

// Throws StorageError: Fenced when the basis carries a higher epoch than the writer's; the errors
// of fetching, merging and uploading. Objects already uploaded stay unreferenced.
std::unique_ptr<PreparedTables> prepare_compaction(const PrepareRequest& request);

// The next manifest of `current` with the prepared change applied, or the refusal: Fenced;
// Precondition "abandoning prepared compaction (basis v{}): {} changed in manifest v{}; ..."
// when the schema or index definitions moved, "... input SST {} is no longer referenced by
// manifest v{}; ..." when an input is gone. Returns none when there is nothing to install.
// Pure: touches neither the store nor a session.
std::optional<catalog::Manifest> apply_prepared_compaction(const PreparedTables& prepared,
                                                           const catalog::Manifest& current,
                                                           const WriterIdentity& identity);

// Runs with the writer mutex held: applies, publishes and adopts the next manifest.
InstallOutcome install_prepared_compaction(const PreparedTables& prepared, WriterSession& session);

class StoreCompactionSteps final : public CompactionSteps {
 public:
  std::unique_ptr<PreparedCompaction> prepare(const PrepareRequest& request) override;
  InstallOutcome install(std::unique_ptr<PreparedCompaction> prepared,
                         WriterSession& session) override;
};

}  // namespace zelkra::storage::compaction
