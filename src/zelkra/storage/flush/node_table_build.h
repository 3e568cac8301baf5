// The node half of a flush build: every node row of the memtable, whatever its labels, goes
// into one level-0 node table (empty scope, no typed columns: every property in the overflow
// JSON column) with its side-cars:
//
//   {id}-nodes.parquet         the table (NodeSstWriter)
//   {id}-nodes-.bloom          bloom side-car, when the writer keeps a filter
//   {id}-nodes-{label}.idx_{property}.pidx / .bin   unique side-cars (unique_sidecar_build.h)
//   {id}-nodes-.eqidx_{property}.pidx / .bin        equality side-cars (equality_sidecar_build.h)
//   {id}-nodes-.eqtix_{tag}.pidx                    composite side-cars
//                                                   (composite_sidecar_build.h)
//   {id}-nodes.labelidx.pidx   label membership index, when a live row has a label
//   {id}-nodes.nloc2           node locator and exact node records
//   {id}-nodes.npp             node property pages
//
// Labels, properties and tags in these names are segments with '.' and '+' escaped
// (sidecar_object_names.h), so no two side-cars of one table share a name.
//
// The rows are walked once, in batches of kNodeFlushBatchRows: each live payload is parsed
// once per flush, and the parsed batch feeds the table writer, the label scratch records, the
// property pages, the property side-cars' scratch records and the per-label statistics before
// it is dropped (the table writer and the exact records on threads of their own); the exact
// records take the payload bytes as they are. Everything large (table,
// records, scratch runs, postings past 64 KiB, pages) is spooled to unnamed local files, so
// memory is bounded by one batch.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/flush/flush_build_output.h"
#include "zelkra/storage/flush/flush_rows.h"
#include "zelkra/storage/object_store/namespace_paths.h"

namespace zelkra::storage::flush {

inline constexpr size_t kNodeFlushBatchRows = 16384;

// Where a node table build spent its time (seconds) and how it batched its rows.
struct NodeTableBuildReport {
  std::vector<uint64_t> batch_rows;  // rows of each batch handed to the table writer
  double parse_seconds = 0;
  double table_seconds = 0;    // record batches, Parquet, bloom
  double indexes_seconds = 0;  // unique, equality and composite scratch records and side-cars
  double labels_seconds = 0;   // scratch records and the label index
  double locator_seconds = 0;  // exact records and the locator side-car
  double pages_seconds = 0;    // node property pages
  double stats_seconds = 0;    // per-label statistics
};

// The node table of `rows` (at least one, ascending ids). Throws StorageError: Json for a payload
// that is no node record, Invariant "node property pages are not bound to their Nodes SST" when
// the pages disagree with the table, or the error of the step that failed. Nothing reaches the
// store; every spool file is removed on failure. `builders_made`, when set, is called once every
// builder of the table is made (its settings read and checked), before the first row is fed.
FlushBuildOutput build_node_table_output(
    const NamespacePaths& paths, std::span<const FlushNodeRow> rows, const catalog::Schema& schema,
    const catalog::LabelDict& label_dict, const core::EnvLookup& env = core::process_env(),
    NodeTableBuildReport* report = nullptr, const std::function<void()>& builders_made = {});

}  // namespace zelkra::storage::flush
