// A grouping of a scan alone under ORDER BY ... LIMIT, keyed by properties one of which every
// scanned node holds as an integer of its own: each match is then its own group, so each
// aggregate's value is that of one match, and the TopN's groups are chosen over the matches' values
// in one pass, without a group table, aggregate states or a key text per group.
//
//   MATCH (a) RETURN a.id AS k, avg(a.x) AS v ORDER BY v, k LIMIT 50
//   1M scanned nodes: 1M groups, 3M states    ->  1M sort values, one heap of 50, 50 rows
//
// Whether the keys are distinct is read from the cells at each query (one open-addressing pass
// over the integers), never assumed. It answers as GroupKernel::finish under the same TopN: a
// group of one match gives count 1 (0 for a null argument), sum and avg of its number (a sum of a
// null is 0, an avg Null), min and max its value, collect a list of it; equal sort values keep the
// group key texts' order. It declines (the caller runs the group kernel) where no key is an
// integer on every node that no two nodes share, a sum or avg reads a value that is no number (the
// kernel gives way to RowAggregation, which raises), a collect reads a list, a map or a path, a
// sort item reads a collect or is no output name, or the sort values are not totally ordered.
//
// On 1M nodes (every node, 5 properties, warm) a grouping by `a.id` sorted on aggregates took
// 2.8 s in the column scan's grouping (a key text and states per group) against 0.42 s here, and
// one with a collect 0.81 s in the group kernel against 0.26 s: past the 2x a road of one shape
// must pay.
// ZELKRA_UNIQUE_GROUPS=0 turns it off. Profile event: "Columnar.unique_groups".
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/aggregation_top_n.h"
#include "zelkra/query/exec/columnar/scan_cells.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::columnar {

// Whether the road is on (ZELKRA_UNIQUE_GROUPS, on unless exactly `0`).
bool unique_groups_on(const core::EnvLookup& env);

// Whether the grouping `aggregate` under `top` should go to the columnar pipeline (which holds
// this road) before the column scan's grouping: a scan alone grouped by its properties, where the
// first batch of one of their columns holds distinct integers. A look at the cells of one batch
// only, live rows or not (the scan reads no ids, labels or liveness for it): it picks the order
// of the roads, and the pipeline checks every key itself (it groups through its kernel where
// they repeat). Throws what the reads throw.
bool unique_groups_first(const plan::LogicalPlan::Aggregate& aggregate, const GraphReads& reads,
                         const core::EnvLookup& env, const GroupTopN* top);

// Whether every cell of `column` among `cells` is an integer and no two are equal.
bool distinct_integer_cells(const ScanCells& cells, size_t column);

// The rows of the first `top.n` groups of `cells` (every scanned node one match) grouped by
// `keys` with `aggregates`, in the TopN's order; `columns` holds the column of each key, then of
// each aggregate's argument (count(*) has none) among the cells. With `collect_top` a collect
// of values that hold no container may be among the aggregates. None where the road declines.
std::optional<std::vector<Row>> unique_group_top_n(
    const ScanCells& cells, std::span<const size_t> columns,
    const std::vector<plan::GroupKey>& keys, const std::vector<plan::AggregateItem>& aggregates,
    const GroupTopN& top, bool collect_top);

}  // namespace zelkra::query::exec::columnar
