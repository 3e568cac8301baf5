// The seam through which the search indexes join a flush. The flush driver knows nothing of
// search segments: after the table build it hands its node rows and the new node table to the
// hook the session installed, uploads the objects of the outcome with its own, and applies the
// catalog changes to the successor manifest with Manifest::remove_ssts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/flush/flush_build_output.h"
#include "zelkra/storage/flush/flush_rows.h"
#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/object_store/upload/output_object.h"

namespace zelkra::storage::flush {

struct SearchFlushInput {
  const std::vector<FlushNodeRow>& nodes;  // ascending NodeId, at least one
  const FlushBuildOutput& node_table;      // the new Nodes table built from `nodes`
  const LoadedManifest& manifest;          // the current manifest
  const catalog::Schema& schema;           // captured for the flush
  const StoreHandle& store;
  const core::EnvLookup& env;
};

struct SearchFlushOutcome {
  std::vector<catalog::SstDescriptor> descriptors;  // appended to the manifest's tables
  std::vector<catalog::SearchLsmState> states;      // each replaces its kind and name
  catalog::SstIdSet retired;                        // removed from the manifest's tables
  std::vector<FlushObject> objects;                 // uploaded with the tables
  // One line per index the flush could not bring up to date, with the cause; such an index
  // is left building (its reads take the exact road) and the tables flush regardless.
  std::vector<std::string> notes;
};

// Throws StorageError; a throw fails the whole flush.
using SearchFlushHook = std::function<SearchFlushOutcome(const SearchFlushInput&)>;

}  // namespace zelkra::storage::flush
