// The Search-LSM side of installing a pass, run under the writer mutex on copies of the catalog.
// A generation's coverage binds its index events to Nodes tables by id, so when a pass replaces
// Nodes tables the coverage of its inputs has to move onto the output, and it has to be done on
// the catalog of install time: flushes may have appended segments and coverage to the same
// generations while the pass was prepared. Every state install puts into the catalog then gets a
// fresh compatibility barrier: a new id and a new state object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/storage/object_store/namespace_paths.h"
#include "zelkra/storage/search/compaction/search_pass_records.h"

namespace zelkra::storage::compaction {

// Every source of every rewrite is a distinct Nodes table listed once, unchanged, in `current`,
// and every output is a Nodes table. Throws StorageError: Invariant for a rewrite without
// sources, a repeated or non-Nodes source, a table listed twice or a non-Nodes output;
// Precondition "abandoning prepared compaction (basis v{}): Nodes input {} is no longer in
// manifest v{} ..." or "... changed between prepare and install ..." when the basis moved.
void validate_prepared_nodes_rewrite(const catalog::Manifest& current,
                                     const std::vector<NodesRewrite>& rewrites,
                                     uint64_t basis_version);

// Throws Precondition "abandoning prepared compaction: Search-LSM generation '{}' did not
// advance append-only from the captured prefix" unless `current` is `captured` with segments,
// proven-empty ranges and coverage only appended and the event counter not lowered (the
// compatibility barrier is not compared).
void check_state_extends_captured(const catalog::SearchLsmState& captured,
                                  const catalog::SearchLsmState& current);

// The current states that the rewrites touch, each with the coverage of the rewritten inputs
// replaced by one logical-rewrite entry for the output (none for an empty output), in the order
// of `captured`. `captured` and `current` are the catalogs of prepare and install time without
// the generations the pass replaces physically. Throws the Precondition texts
// "abandoning prepared compaction: ..." when the catalog moved in a way the rewrite cannot
// absorb, and Invariant when the captured coverage contradicts itself.
std::vector<catalog::SearchLsmState> commit_prepared_compaction(
    const std::vector<catalog::SearchLsmState>& captured,
    const std::vector<catalog::SearchLsmState>& current, const std::vector<NodesRewrite>& rewrites);

// A state under a new compatibility barrier: its state object ready to upload.
struct RebasedBarrier {
  catalog::SearchLsmState state;
  catalog::SstDescriptor descriptor;  // level 0, "sst/level0/{id}-{kind}-{index}.slb"
  ObjectPath path;
  std::string bytes;
  core::Uuid old_barrier_id;
};

// None for a building state without barrier. Throws Invariant "active Search-LSM rewrite has no
// compatibility barrier", "rebased barrier encode failed: {}" or "rebased barrier self-check
// failed: {}".
std::optional<RebasedBarrier> rebase_compat_barrier(const NamespacePaths& paths,
                                                    const catalog::SearchLsmState& state);

}  // namespace zelkra::storage::compaction
