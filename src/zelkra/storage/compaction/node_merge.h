// The node merge: several node tables of one scope become one new node table that keeps, for
// every node, exactly its newest version, together with everything a node table carries beside
// it (the exact node records and locator, the node property pages, the per-label statistics and
// the scratch records of the unique, equality, composite and label side-cars, which the caller
// builds into objects).
//
// Winner rule: for every NodeId the version with the greatest Lsn; between equal Lsns the one of
// the input listed first. Older versions are skipped on their key alone, never materialised. An
// input takes part only once the merge reaches its manifest min_key (so inputs over disjoint key
// ranges are read one after another); its first row must be that key. With `authoritative` set
// (the merge sees every version below it) a tombstone winner vanishes with all its older
// versions; otherwise it is written as a tombstone row.
//
// The body runs on the calling thread (the table writer and the exact records of each batch of
// winners on two threads of their own, as in a flush), owns what it makes and touches neither
// the store nor the manifest. Memory is bounded by one batch of winners and one record batch
// per input. Rows are written in ascending NodeId order; row ordinal r of the property pages and
// of the locator is row r of the table.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/schema/schema.h"
#include "zelkra/catalog/tables/table_statistics.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/compaction/node_merge_cursor.h"
#include "zelkra/storage/index/external_pair_sorter.h"
#include "zelkra/storage/index/node_locator_sidecar.h"
#include "zelkra/storage/index/property/index_scratch_plans.h"
#include "zelkra/storage/sst/nodes/write/node_sst_writer.h"
#include "zelkra/storage/sst/pages/node_property_pages_writer.h"

namespace zelkra::storage::compaction {

// Receives every live winner the merge writes, in ascending NodeId order, before the table does.
class NodeWinnerSink {
 public:
  virtual void winner(const core::NodeId& id, uint64_t lsn,
                      const core::NodeWriteRecord& record) = 0;

 protected:
  ~NodeWinnerSink() = default;
};

struct NodeMergeRequest {
  std::vector<NodeMergeSource> sources;  // input number = position
  catalog::LabelDef label;        // the scope's name and declared properties: the output's columns
  const catalog::Schema& schema;  // index definitions of the side-cars
  const catalog::LabelDict& label_dict;
  core::Uuid table_id;  // binds the property pages
  bool authoritative = false;
  core::EnvLookup env = core::process_env();
  NodeWinnerSink* winners = nullptr;  // optional; must not throw for one winner
};

struct NodeMergeOutput {
  sst::nodes::NodeSstSummary table;
  NodeLocatorSidecar locator;  // node locator and exact node records
  sst::pages::NodePropertyPagesOutput pages;
  std::vector<catalog::PerLabelPropertyStat> label_stats;
  UniqueSidecarPlan unique;
  EqualitySidecarPlan equality;
  CompositeSidecarPlan composite;
  ExternalPairSorter labels;
  uint64_t inputs_activated = 0;  // inputs the merge reached
};

// Throws StorageError: an input's open and read errors (NodeMergeCursor), Invariant "manifest
// references an empty node compaction input", Corrupted at "<compaction-input>" "node SST first
// key disagrees with manifest min_key", "node property ordinal exceeds u64", "compacted node
// property pages row count differs from Nodes SST", or the error of a writer or builder.
NodeMergeOutput merge_node_inputs(NodeMergeRequest request);

// The node access of one table whose rows stay as they are: its property pages (bound to
// `table_id`) and its node locator with the exact node records, row for row in table order,
// tombstones included; nothing is skipped or checked against min_key.
struct NodeAccessBundle {
  NodeLocatorSidecar locator;
  sst::pages::NodePropertyPagesOutput pages;
};

// Throws the cursor's open and read errors, "node property ordinal exceeds u64", or the error of
// a writer.
NodeAccessBundle rebuild_node_access_bundle(Bytes table,
                                            std::span<const catalog::PropertyDef> declared,
                                            const core::Uuid& table_id,
                                            const core::EnvLookup& env = core::process_env());

}  // namespace zelkra::storage::compaction
