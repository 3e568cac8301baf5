// The column road of label scans in the row executor: an Aggregate or a TopN right over a label
// scan (plan/column_scan_shape.h) answered from GraphReads::scan_label_columns, the scan's
// predicates, the grouping keys, the aggregates and the sort keys read cell by cell from typed
// column batches instead of one node value and one row per node.
//
// Each answer equals the row road's. The scan comes in parts that follow each other in its order
// (ascending id), possibly read side by side; each part aggregates on its own and the parts are
// merged in scan order: integer sums exactly (an overflow of any running total is seen from
// each part's lowest and highest running sum), float sums by adding each part's values in turn
// as the row road adds them, a group keeps its first row's key values and min / max settle
// equal values as the row aggregation does; groups come out in the order of their encoded keys.
// The TopN answer is the rows of the best SKIP + LIMIT nodes by the sort keys (ties by scan
// order), in scan order, each carrying the scan's projection: the TopN then orders them as it
// would order every row (each part keeps its best, and the best of those are taken). Where the
// row road would fail or the order across kinds is not total (a sum over a non-number or past
// 64 bits, a sort key holding NaN, values of two kinds or kinds without a typed order), or
// where a float sum would meet integers of a later part, the road declines and the row road
// answers, errors included.
// An Aggregate, a TopN or a DISTINCT projection over a scan of every node reads each label's scan
// in turn (a node of several labels in the least of them, the road declining when some node has
// no label); where the answer would depend on the order of rows across labels (float sums,
// integer sums that could overflow in some order, min / max or group values equal in order but
// not the same) it declines as well. TopN ties and DISTINCT first nodes are settled by node id,
// the order of a scan of every node. An Aggregate over a filtered scan of every node reads one
// scan of every node in id order first (ZELKRA_EVERY_NODE_AGGREGATES, profile event
// "LabelColumnScan.every_node"), the cells tested before ids are read; it declines to each
// label's scan where many nodes pass.
// A scan that returns more rows than the row cap fails as the scan would.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelkra/query/exec/aggregation_top_n.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

// The profile event counted once per query step answered by the column road.
inline constexpr std::string_view kColumnScanAnswerEvent = "LabelColumnScan.answer";

// The rows of `aggregate`, or none when the plan has no column scan shape or the road declines.
// With `top` (the TopN right above), possibly only the rows of the groups it keeps, in its
// order (profile event "LabelColumnScan.group_top_n"). When every sort item of `top` reads a
// grouping key, each part of the scan keeps only the groups that can still be among the TopN's,
// dropping the rows of the others as they come (event "LabelColumnScan.bound_groups";
// ZELKRA_BOUND_GROUP_TOP_N=0 holds every group). Throws ExecError.
std::optional<std::vector<Row>> column_aggregate_answer(
    const plan::LogicalPlan::Aggregate& aggregate, const GraphReads& reads, const Params& params,
    const GroupTopN* top = nullptr);

// The profile event counted once per DISTINCT projection answered over a scan's columns.
inline constexpr std::string_view kColumnScanDistinctEvent = "LabelColumnScan.distinct";

// The rows of a DISTINCT projection right over a scan (of one label or of every node) whose items
// each read a property of the scanned node, in the order of their first nodes; none when the
// shape differs or the road declines (a cell of a kind other than a scalar or a text). Off when
// ZELKRA_COLUMN_SCAN_DISTINCT is exactly "0"; a scan of every node follows
// ZELKRA_EVERY_LABEL_GROUPING. Throws ExecError, the row cap's error included.
std::optional<std::vector<Row>> column_distinct_rows(const plan::LogicalPlan::Project& project,
                                                     const GraphReads& reads);

// The profile event counted once per DISTINCT projection under a TopN answered over a scan's
// columns with the TopN's best rows only.
inline constexpr std::string_view kColumnScanDistinctTopNEvent = "LabelColumnScan.distinct_top_n";

// The rows of the DISTINCT projection under `top_n` (as column_distinct_rows reads it) that the
// TopN's first `n` (> 0) rows come from, in the order of their first nodes, when every sort item
// names an alias of the projection; none as column_distinct_rows declines, or where the sort
// values have no total order (mixed kinds, NaN). Off when ZELKRA_DISTINCT_TOP_N is exactly "0".
// Throws ExecError, the row cap's error included.
std::optional<std::vector<Row>> column_distinct_top_n_rows(const plan::LogicalPlan::TopN& top_n,
                                                           uint64_t n, const GraphReads& reads);

// The profile event counted once per TopN over a scan answered with its first sort key held to
// the bound of the rows kept so far (top_n_bound.h).
inline constexpr std::string_view kColumnScanTopNBoundEvent = "LabelColumnScan.top_n_bound";
// Recorded with it: the rows the bound left out, as the entry's amount.
inline constexpr std::string_view kColumnScanTopNDroppedEvent = "LabelColumnScan.top_n_dropped";
// Recorded with it where the bound read a column in a loop of its kind (unless
// ZELKRA_TYPED_TOP_N_BOUND is exactly "0").
inline constexpr std::string_view kColumnScanTypedTopNBoundEvent =
    "LabelColumnScan.typed_top_n_bound";
// Recorded with it where the bound left out rows of a later part that tie every sort key (unless
// ZELKRA_TOP_N_BOUND_TIES is exactly "0").
inline constexpr std::string_view kColumnScanTopNTiesEvent = "LabelColumnScan.top_n_ties";
// Recorded with it where the bound left out a row that tied its first sort key by a later one
// (unless ZELKRA_TOP_N_BOUND_KEYS is exactly "0").
inline constexpr std::string_view kColumnScanTopNLaterKeysEvent =
    "LabelColumnScan.top_n_later_keys";
// Recorded with it where the later sort keys stopped being tested, having left out too few of
// the rows tying the first key (unless ZELKRA_TOP_N_BOUND_KEYS_TRIAL is exactly "0"); the rows
// tested on them as the entry's amount.
inline constexpr std::string_view kColumnScanTopNLaterKeysStoppedEvent =
    "LabelColumnScan.top_n_later_keys_stopped";
// Recorded with it where a batch's rows were taken in steps, each tightening the bound for the
// next (unless ZELKRA_TOP_N_BOUND_STEPS is exactly "0"); the steps after each batch's first as
// the entry's amount.
inline constexpr std::string_view kColumnScanTopNStepsEvent = "LabelColumnScan.top_n_steps";

// The rows of the scan under `top_n` that its first `n` (> 0) rows come from, or none as above.
// A scan of every node is read so unless ZELKRA_EVERY_LABEL_TOP_N is exactly "0". Where no row
// cap is in force, rows whose first sort key cannot beat the n-th best kept so far are left out
// before their ids are read, a scan of every node then read in one scan whatever the labels
// (off when ZELKRA_TOP_N_BOUND is exactly "0"). Throws ExecError.
std::optional<std::vector<Row>> column_top_n_rows(const plan::LogicalPlan::TopN& top_n, uint64_t n,
                                                  const GraphReads& reads);

}  // namespace zelkra::query::exec
