// The sources a later part can still match from, found before the plan that binds them runs:
// where a plain one-hop Expand reads the rows of a plan (a WITH's projection, its DISTINCT or
// grouping) and the Filters right above it hold a condition that few far nodes or no edge pass,
// the sources that may still match are those with an edge of the hop's types to a far node that
// passes it. The far nodes are those of an equality or IN a list on the far node's property (with
// its first label); the relationship's conditions are tested on the distinct values its types'
// edges hold (GraphReads::edge_property_values). No source: the plan below
// yields nothing the hop can expand, so it does not run; a few: its rows binding another source
// are dropped before the hop reads them, and the columnar pipeline that answers the plan (its
// DISTINCT or grouping) drops the matches binding another source at the plain hop that binds it,
// before the hops after it expand them.
//
//   Filter (d.title = 'x')                 the Posts titled 'x' (a lookup), the Users with a
//    Expand b -[:LIKES]-> d:Post     =>    LIKES to one of them (their partners): the only b
//     ProjectDistinct [b, c]               the DISTINCT below may keep
//      ...
//
// The far nodes come from an index where one answers; from a scan of the far label's column, and
// the relationship's values from the edge tables, only where the plan below costs more than
// that: it expands two hops or more from a scan without an equality or IN list, or scans a whole
// label (else values kept from an earlier query are tested). The plan below is only left unrun
// where nothing in it can raise an error (comparisons, Null tests, IN lists and aggregates that
// never fail, over the nodes and relationships it binds), so that no error is hidden; the Filters'
// terms never fail either. A later OPTIONAL MATCH is never taken (its sources keep a row of nulls).
// On 1M nodes / 5M edges, `(a)-->(b:User)<--(c:User) WHERE <12k a> WITH DISTINCT b, c MATCH
// (b)-[:LIKES]->(d:Post) WHERE d.title = ...`, warm: 2.1 s -> 7 ms where no Post holds the title
// (cold 3.2 -> 0.06 s), 2.1 s -> 40 ms where about 140 do. One hop from 600 users with the
// far condition `c.age IN [...]` held by 25k users: the scans of the age column would take the
// query from 0.1 to 0.18 s, so such rows take no scan.
//
// ZELKRA_LATER_SCREEN set to exactly `0` turns it off. Profile events: "Columnar.later_empty"
// (the plan below did not run), "Columnar.later_screen" (its sources were screened).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::columnar {

inline constexpr const char* kLaterEmptyEvent = "Columnar.later_empty";
inline constexpr const char* kLaterScreenEvent = "Columnar.later_screen";
// Far nodes passing the condition, at most: more are not a selective condition, and their
// partner lists would cost more than the hop they spare.
inline constexpr size_t kLaterFarMost = 4096;

// ZELKRA_LATER_SCREEN: on unless exactly `0`.
bool later_screen_on(const core::EnvLookup& env);

// The plan node right above each node of a plan (none for its root).
using PlanParents = std::unordered_map<const plan::LogicalPlan*, const plan::LogicalPlan*>;
PlanParents plan_parents(const plan::LogicalPlan& root);

struct LaterScreen {
  std::string variable;           // the name the plan binds and the hop expands from
  std::string bound;              // the name that binds it below the plan's projections
  std::vector<core::NodeId> ids;  // ascending: the sources that may match; empty: none
  bool unrun = false;             // ids empty and the plan below may be left unrun
  // Whether `id` may still match.
  bool keeps(const core::NodeId& id) const;
};

// The screen of the rows of `input`, whose parent in `parents` is a plain one-hop Expand, when
// a road finds it; none otherwise (also when off).
std::optional<LaterScreen> later_screen(const plan::LogicalPlan& input, const PlanParents& parents,
                                        const GraphReads& reads, const Params& params,
                                        const core::EnvLookup& env);

// Drops the rows of `rows` whose screened variable holds a node the screen does not keep.
void drop_screened_rows(const LaterScreen& screen, std::vector<Row>& rows);

}  // namespace zelkra::query::exec::columnar
