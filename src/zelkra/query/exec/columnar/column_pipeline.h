// The columnar pipeline: an Aggregate, a DISTINCT projection or a TopN over a node scan (with its
// pushed predicates), up to three single-hop Expands and Filters, run over batches of node ids
// instead of rows of values.
//
//   Aggregate [b.k, count(*), sum(c.x)]          per batch of 2048 scanned nodes: the partners
//    Filter __rels_distinct(r1, r2)              of each hop as id columns with parent indexes,
//     Expand b -[r2:T]-> c                 =>    targets screened by label once per node, far
//      Filter a.x > 1                            properties read once per node in one batch,
//       Expand a -[r1]- b:L                      uniqueness compared on (type, ends), and the
//        NodeScan a:L                            aggregation fed narrow rows in match order
//
// Matches come in the row road's order (scan order, then each hop's partners per type, leaving
// edges before arriving ones, a self-loop once), so float sums and the first-of-equals rules of
// min and max agree. The aggregates go to a group kernel (group_kernels.h), which reads each
// key and argument where it lives in a read node; where it cannot hold them (stdev, the
// percentiles) or gives up (where RowAggregation raises), RowAggregation takes the matches as
// narrow rows. When every aggregate is a count, equal matches are tallied first, in first-seen
// order; a DISTINCT projection projects each distinct tuple of the nodes it reads once.
// The scan start (one label or every label) comes as ids and the read properties' cells
// (scan_cells.h), read in place by the group kernel and the TopN; a scanned node becomes a node
// value only where an expression needs it whole. Far nodes come as gathered columns. The whole
// node of a grouping key is read only for the output rows.
//
// The last hop may be an OPTIONAL MATCH of one hop (an optional Expand, or the outer join of a
// hop and its WHERE): each source keeps the matches that pass the hop's target screen and the
// WHERE, or, where none does, one match whose target (and relationship) is null, so that
// count(c) skips it, count(*) counts it and c.k reads Null. An OPTIONAL MATCH of several hops
// gives the last steps: its hops, its uniqueness test and its WHERE run over each source's
// matches, and a source left without one keeps one match whose optional nodes are all null.
// ZELKRA_COLUMNAR_OPTIONAL=0 declines such a shape (profile event "Columnar.optional_hop" when
// one hop runs, "Columnar.optional_steps" when several do).
//
// Setting ZELKRA_COLUMNAR: 0 turns the pipeline off, 1 (default) on, `force` makes a shape it
// declines fail (for tests). Profile events: "Columnar.answer", "Columnar.declined.<reason>",
// "Columnar.rel_mask" (a filter tests relationship properties on their cells; exactly `0` in
// ZELKRA_COLUMNAR_REL_MASKS tests them on relationship values instead).
#pragma once

#include <optional>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/aggregation_top_n.h"
#include "zelkra/query/exec/columnar/later_screen.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/exec/group_having.h"
#include "zelkra/query/exec/plan_variables.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::columnar {

enum class Mode : uint8_t { Off, On, Force };

// ZELKRA_COLUMNAR: `0`, `off`, `no`, `false` turn it off, `force` forces it; anything else is on.
Mode columnar_mode(const core::EnvLookup& env);

// The rows of `aggregate` from the pipeline, or none when it declines the shape (or is off).
// Throws ExecError as the row road would, and when forced and declined. With `top` (the TopN
// right above), possibly only the rows of the groups it keeps, in its order; with `having` (the
// condition of the Filter right above), possibly only the rows of the groups it keeps; with
// `later` (later_screen.h), possibly without rows binding its variable to a node it does not
// keep.
std::optional<std::vector<Row>> aggregate_answer(
    const plan::LogicalPlan::Aggregate& aggregate, const GraphReads& reads, const Params& params,
    const PlanVariables& variables, const core::EnvLookup& env, const GroupTopN* top = nullptr,
    const GroupHaving* having = nullptr, const LaterScreen* later = nullptr);

// Whether aggregate_answer runs `aggregate` from a scan with its last hop counted, each source's
// edges through it counted once instead of bound one match each (ZELKRA_COLUMNAR_COUNTED_HOP;
// counted_hop.h): the row road's counted expansion is then not faster, over one hop either
// (100k + 100k nodes, 500k edges, warm: `(a:P)-[:L]-(b) RETURN count(*)` 451 ms there against
// 106 here, a filtered scan's hop 347 against 63, a count per group 589 against 160).
bool counts_last_hop(const plan::LogicalPlan::Aggregate& aggregate, const GraphReads& reads,
                     const Params& params, const PlanVariables& variables,
                     const core::EnvLookup& env);

// The plan whose rows feed the pipeline under `aggregate` when its chain does not start at a
// scan: the input of its lowest Expand (a WITH's DISTINCT or grouping, a lookup, any plan), whose
// rows bind that Expand's source; the chain above runs over their sources as one batch of ids, a
// source carried by many rows expanded as often. Null when that shape does not apply (or it is
// off: ZELKRA_COLUMNAR=0, or ZELKRA_COLUMNAR_ROWS=0). aggregate_answer declines such a shape
// without failing, also when forced.
const plan::LogicalPlan* aggregate_rows_input(const plan::LogicalPlan::Aggregate& aggregate,
                                              const GraphReads& reads, const Params& params,
                                              const PlanVariables& variables,
                                              const core::EnvLookup& env);

// Whether the pipeline fed by rows under `aggregate` (aggregate_rows_input) counts its last hop,
// each source's edges through it counted once (counted_hop.h): the row road's counted expansion
// over the same rows is then not faster (46k sources from a WITH's grouping, 500k edges, warm:
// `MATCH (b)<-[:FOLLOWS]-(d:User) RETURN count(*)` 1.8 s there against 0.9 here). False with
// ZELKRA_COLUMNAR_ROWS_COUNTED set to exactly 0.
bool rows_count_last_hop(const plan::LogicalPlan::Aggregate& aggregate, const GraphReads& reads,
                         const Params& params, const PlanVariables& variables,
                         const core::EnvLookup& env);

// The rows of `aggregate` from the pipeline fed by `rows`, the rows of aggregate_rows_input's
// plan. Throws as aggregate_answer, and as the row Expand for a source that is not a node.
std::vector<Row> aggregate_rows_answer(const plan::LogicalPlan::Aggregate& aggregate,
                                       std::vector<Row> rows, const GraphReads& reads,
                                       const Params& params, const PlanVariables& variables,
                                       const core::EnvLookup& env,
                                       const GroupHaving* having = nullptr);

// The rows of a DISTINCT `project` that keeps no input binding, over the same inputs, in the row
// road's first-seen order; none when it declines. Throws as aggregate_answer. With `later` as
// for aggregate_answer.
std::optional<std::vector<Row>> distinct_answer(const plan::LogicalPlan::Project& project,
                                                const GraphReads& reads, const Params& params,
                                                const PlanVariables& variables,
                                                const core::EnvLookup& env,
                                                const LaterScreen* later = nullptr);

// The plan whose rows feed the pipeline under a DISTINCT `project` when its chain does not start
// at a scan (as aggregate_rows_input: a WITH's DISTINCT or grouping, a lookup): the chain runs
// over the rows' sources as one batch of ids and each distinct tuple of the nodes the items read
// is projected once, instead of the row Expand building a row per match. Null when that shape
// does not apply or is off (ZELKRA_COLUMNAR=0, ZELKRA_COLUMNAR_ROWS=0 or
// ZELKRA_COLUMNAR_ROWS_DISTINCT=0).
const plan::LogicalPlan* distinct_rows_input(const plan::LogicalPlan::Project& project,
                                             const GraphReads& reads, const Params& params,
                                             const PlanVariables& variables,
                                             const core::EnvLookup& env);

// The rows of a DISTINCT `project` from the pipeline fed by `rows`, the rows of
// distinct_rows_input's plan, in the row road's first-seen order. Throws as aggregate_rows_answer.
// Profile event: "Columnar.rows_distinct".
std::vector<Row> distinct_rows_answer(const plan::LogicalPlan::Project& project,
                                      std::vector<Row> rows, const GraphReads& reads,
                                      const Params& params, const PlanVariables& variables,
                                      const core::EnvLookup& env);

// The rows under `top` (a TopN with sort items) that its first `n` rows (SKIP + LIMIT) come
// from, in its final order, when its input is a chain the pipeline runs: each match's sort
// values are read where they live and offered to the row TopN's bounded heap in the row road's
// order, and a row is built only for a match that enters it, so the kept rows and their order
// are the row TopN's, ties and values without a mutual order included. None when it declines
// (never failing, also when forced) or is off (ZELKRA_COLUMNAR=0, or ZELKRA_COLUMNAR_TOP_N set
// to exactly 0). Throws as the row road would. A sort item of a far node kept whole (far_nodes.h)
// is read in the kept cells, with no node value built per match (ZELKRA_COLUMNAR_TOP_FAR_CELLS=0
// builds one). Profile events: "Columnar.top_n",
// "Columnar.top_n_far_cells" (once per sort item read so).
std::optional<std::vector<Row>> top_n_answer(const plan::LogicalPlan::TopN& top, uint64_t n,
                                             const GraphReads& reads, const Params& params,
                                             const PlanVariables& variables,
                                             const core::EnvLookup& env);

// The plan whose rows feed the pipeline under `top` (as top_n_answer, over a chain whose lowest
// Expand starts from the rows of a WITH's DISTINCT or grouping, or of a lookup), or null when
// it does not run so (as distinct_rows_input; also with ZELKRA_COLUMNAR_ROWS_TOP_N set to
// exactly 0).
const plan::LogicalPlan* top_n_rows_input(const plan::LogicalPlan::TopN& top, uint64_t n,
                                          const GraphReads& reads, const Params& params,
                                          const PlanVariables& variables,
                                          const core::EnvLookup& env);

// The first `n` rows of `top` in its final order, from the pipeline fed by `rows`, the rows of
// top_n_rows_input's plan, as top_n_answer gives them. Profile event "Columnar.rows_top_n".
// Throws as aggregate_rows_answer.
std::vector<Row> top_n_rows_answer(const plan::LogicalPlan::TopN& top, uint64_t n,
                                   std::vector<Row> rows, const GraphReads& reads,
                                   const Params& params, const PlanVariables& variables,
                                   const core::EnvLookup& env);

}  // namespace zelkra::query::exec::columnar
