// The blocking table build of a flush: the node table step, then the edge tables
// (edge_flush_build.h). It runs behind the SstBuildGate and never touches the object store:
// every object it makes is handed back for upload.
#pragma once

#include <functional>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/flush/flush_build_output.h"
#include "zelkra/storage/flush/flush_rows.h"
#include "zelkra/storage/object_store/namespace_paths.h"

namespace zelkra::storage::flush {

struct FlushBuildRequest {
  const NamespacePaths& paths;
  const FlushRows& rows;
  const catalog::Schema& schema;
  const catalog::LabelDict& label_dict;
  core::EnvLookup env = core::process_env();
};

// Called on the edge thread with the edge tables as soon as they are built, while the node
// table may still be building; it must not throw.
using EdgeTablesBuilt = std::function<void(std::vector<FlushBuildOutput>&)>;

// The node table (when there are node rows) first, then the forward and inverse table of each
// edge type in name order; the two halves are built side by side on two threads, and
// `edges_built` (when set) is given the edge tables before they join the node table, unless the
// node table failed before its builders were made. Throws
// StorageError (the node table's error when both halves fail).
std::vector<FlushBuildOutput> flush_build_ssts(const FlushBuildRequest& request,
                                               const EdgeTablesBuilt& edges_built = {});

// The node table step (node_table_build.h): appends the one node table of the node rows;
// `builders_made` as build_node_table_output takes it.
void build_node_table(const FlushBuildRequest& request, std::vector<FlushBuildOutput>& outputs,
                      const std::function<void()>& builders_made = {});

}  // namespace zelkra::storage::flush
