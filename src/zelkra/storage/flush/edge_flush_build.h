// The edge half of a flush build: for every edge type in the memtable, a forward table (keyed
// by source, kind EdgesFwd, "edges-fwd") and an inverse table (keyed by target, EdgesInv,
// "edges-inv"), each with its bloom side-car when the writer keeps one, the forward one with
// its edge-point side-car (".epidx").
//
//   {id}-{direction}-{type}.ep.csr   table with an edge-point side-car
//   {id}-{direction}-{type}.csr      table without one
//   {id}-{direction}-{type}.epidx    edge-point side-car
//   {id}-{direction}-{type}.bloom    bloom side-car
//
// Declared properties of the edge type (schema order) go to their columns as tagged JSON; every
// other property to the overflow JSON object. An edge type the schema does not know is still
// flushed: no declared columns, labels "_" and "_".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/flush/flush_build_output.h"
#include "zelkra/storage/flush/flush_rows.h"
#include "zelkra/storage/object_store/namespace_paths.h"
#include "zelkra/storage/sst/edges/writer/edge_sst_writer.h"

namespace zelkra::storage::flush {

// Memory the inverse table's order may hold at once (inverse_edge_order.h); past it the rows
// are ordered in groups, each a walk of the rows.
inline constexpr uint64_t kEdgeFlushSortBudgetBytes = 128ull << 20;

// The tables of every edge type, in type name order, forward before inverse. The forward table
// takes the rows of a type as they come, the inverse table in (target, source) order, which
// holds about `sort_budget_bytes` of sort entries at a time (see inverse_edge_order.h); the
// two are written side by side. Each payload is parsed once, on the CPU pool, and its columns
// are held in memory for both tables until the type's tables are finished. Nothing reaches the
// store. Throws StorageError: Json for a payload
// that is no edge record, Invariant for a property that cannot be written as JSON, or the
// table writer's error.
std::vector<FlushBuildOutput> build_edge_tables(
    const NamespacePaths& paths, const std::map<std::string, std::vector<FlushEdgeRow>>& edges,
    const catalog::Schema& schema, const core::EnvLookup& env = core::process_env(),
    uint64_t sort_budget_bytes = kEdgeFlushSortBudgetBytes);

// Edge payloads the builds of this process have parsed (a row whose payload block an earlier
// row of its slice parsed copies that row's columns instead, unless ZELKRA_FLUSH_SHARED_PAYLOADS
// is exactly "0"). For tests.
uint64_t edge_payloads_parsed();

// The sink that spools a forward table's edge-point side-car as a paged index; the table's
// description (describe_edge_table) takes its finished body for upload.
std::unique_ptr<sst::edges::EdgePointSink> spooled_edge_point_sink(const core::EnvLookup& env);

// Names and describes a finished edge table at `level`: "{id}-edges-fwd|inv-{type}" with
// ".ep.csr" (and an ".epidx" side object) when the edge-point side-car is whole, else ".csr";
// a ".bloom" side-car when the writer kept a filter. The table's edge-point sink, if any, must
// come from spooled_edge_point_sink.
FlushBuildOutput describe_edge_table(const NamespacePaths& paths, uint32_t level,
                                     const std::string& edge_type,
                                     sst::edges::EdgeSstSummary summary);

}  // namespace zelkra::storage::flush
