// The best nodes of a label by the number of their matches through one hop, answered from
// per-node counts instead of rows: a TopN over an Aggregate that groups a counted hop
// (counted_expansion.h) from a label scan by the scanned node's elementId and counts its rows.
//
//   TopN [d DESC, id] LIMIT 10                    per node of the label, in one dense array
//    Aggregate [id = elementId(p), d = count(*)]  indexed by its place in the scan: the live
//     Expand p <-[:KNOWS]- anon               =>  partners that pass the far end's labels, from
//      NodeScan p:Person                          each followed type's partner table; the best
//                                                 SKIP + LIMIT nodes kept in a heap, a row built
//                                                 for each of them only
//
// The group key may also be the scanned node itself (WITH p, count(*) AS d); the kept rows then
// carry the whole node, read for them only.
//
// The answer is the row road's: a node without matches forms no group; nodes tie as the row
// road's groups tie, in the order of their encoded keys, which for an elementId or a node is
// the id order; a sort item on the node itself ties every group (nodes have no mutual order).
// The label's ids are scanned while the partner tables are read on the CPU pool. Partners are
// placed in the scan through a NodeOrdinalIndex and screened once each: a partner that is itself a
// scanned node exists and carries the scan's label; the others are asked of the label side-cars (or
// looked up) in one batch. The scan's rows and the hop's rows are held to the row cap as the row
// road holds them.
//
// The road declines (the row road answers) when the shape differs, when a followed type has no
// partner table, or when the scan is too small for whole tables to pay (the counted hop then
// reads partners node by node).
//
// Counted in the profile registry as "CountedExpansion.top_n", once per answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

inline constexpr std::string_view kCountedTopNEvent = "CountedExpansion.top_n";

// The rows of the Aggregate under `top_n` that its first `n` (> 0) rows come from, in the
// TopN's order, or none when the road declines. Throws ExecError.
std::optional<std::vector<Row>> counted_top_n_rows(const plan::LogicalPlan::TopN& top_n, uint64_t n,
                                                   const GraphReads& reads);

}  // namespace zelkra::query::exec
