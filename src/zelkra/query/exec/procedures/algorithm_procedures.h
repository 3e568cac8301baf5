// The algorithm procedures: an `algo` call (or a call without a namespace) takes its graph
// projection from the projection cache (projection_cache.h), built from the snapshot when the
// cache has none for the snapshot's state and shape, picks the algorithm by name, reads its
// options, runs it and orders its answer into a result table.
//
// Steps, always in this order: the name and the algorithm's options, projection options, node
// selection, edge selection, the algorithm, the table; a wrong call is refused before anything
// is read. Node selection with `labels` registers the
// nodes of each label's scan in turn; without it, every node whose newest version is live, by
// ascending id. Edge selection reads each edge type (all of the snapshot's, or `edge_types` in
// its own order, repeats read again), keeps with `labels` only edges whose both ends were
// selected, weighs an edge by its "weight" property when that is a Float or an Integer (1.0
// otherwise) and adds it per `direction`.
//
// The projection is held to a memory budget: before each read, the projection's estimated size
// together with the read's records, and while edges enter it, its size are checked against
// `memory_budget`, and a projection that would exceed it fails with "algo projection needs
// about {} MiB, more than its budget of {} MiB; narrow it with `labels` or `edge_types`".
//
// Rows: wcc, scc, label_propagation, louvain by component ascending; pagerank and betweenness
// by score descending (NaN last; betweenness halved over an undirected projection, which lists
// every edge both ways); degree by degree descending; triangle_count by triangles descending;
// shortest_path by distance ascending; fastRP by node id; every tie by node id ascending. Node
// values carry the id only until read_result_nodes fills them. FastRP's vectors are weighed
// against `memory_budget` too, before any is allocated.
//
// A passed deadline, during the reads or the algorithm, is ExecError::Timeout; a cancellation
// during the reads the storage error "query cancelled by administrator", during the algorithm
// ExecError::Timeout.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/graph/graph_projection.h"
#include "zelkra/query/exec/procedures/procedure_options.h"
#include "zelkra/query/exec/procedures/procedure_results.h"
#include "zelkra/query/exec/procedures/projection_cache.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec::procedures {

inline constexpr uint64_t kProjectionMemoryBudget = uint64_t{8} << 30;

// `nodes` decides the "node_id" column: Ids gives each row's node with its id alone, None leaves
// the column empty (the table keeps its name and row count), and Whole gives every row's node
// as the snapshot holds it (labels and properties): those the projection's cache entry kept
// from an earlier call are taken from it, the others read and kept (in one batched lookup, or
// one scan of every node when they are a quarter or more of a projection without `labels`); a
// projected node without a live version (an edge endpoint) keeps its id alone. A passed
// deadline is ExecError::Timeout, any other storage failure that StorageError.
ProcedureColumns call_algorithm_procedure(const std::string& name, const Arguments& arguments,
                                          const storage::Snapshot& snapshot, const Params& params,
                                          uint64_t memory_budget = kProjectionMemoryBudget,
                                          CallNodes nodes = CallNodes::Ids);

// Selected nodes read whole while a projection is built: (dense index, record).
using ScannedNodes = std::vector<std::pair<uint64_t, storage::NodeRecord>>;

// The projection of `options` over the snapshot (throws StorageError, ExecError). With
// `records`, the selected nodes' records, with their properties, are kept there too.
graph::GraphProjection build_projection(const ProjectionOptions& options,
                                        const storage::Snapshot& snapshot, uint64_t memory_budget,
                                        ProjectionWeights weights = ProjectionWeights::Read,
                                        ScannedNodes* records = nullptr);
// Skip for the algorithms named that ignore edge weights, Read for every other name.
ProjectionWeights weights_used_by(const std::string& name);

}  // namespace zelkra::query::exec::procedures
