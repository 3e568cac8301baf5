// The multiway (worst-case optimal) join of a cyclic pattern: node variables bound one at a
// time in the plan's order, the first from a label scan, every later one from the
// intersection of the sorted partner lists of the variables already bound (a leapfrog join
// with galloping seeks). Once every variable is bound each edge of the pattern is checked by
// point lookups and one factor-table row is emitted per binding, repeated once for each
// combination of matching edge types. Edges are checked and counted, never bound.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/query/exec/factor_table.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

// A position in one ascending list of node ids.
class LeapfrogCursor {
 public:
  explicit LeapfrogCursor(std::span<const core::NodeId> keys) : keys_(keys) {}
  bool at_end() const { return position_ == keys_.size(); }
  const core::NodeId& key() const { return keys_[position_]; }
  size_t position() const { return position_; }
  void next() { ++position_; }

  // Moves forward to the first key not below `target` (or the end), galloping from the current
  // position and then searching the bracketed range; never moves backwards.
  void seek(const core::NodeId& target);

 private:
  std::span<const core::NodeId> keys_;
  size_t position_ = 0;
};

namespace leapfrog {

// The ids present in every one of `lists` (each ascending, without repeats), ascending. One
// list gives all its ids; none gives nothing.
std::vector<core::NodeId> intersect(std::span<const std::span<const core::NodeId>> lists);
std::vector<core::NodeId> intersect(const std::vector<std::vector<core::NodeId>>& lists);

// The union of ascending lists, ascending, every id once.
std::vector<core::NodeId> merge_union(const std::vector<std::vector<core::NodeId>>& lists);

}  // namespace leapfrog

namespace walker {

// Runs the join over `reads`. A combination of edge types counts only when no pair of
// `distinct` (indices into `edges`) is one relationship. Throws ExecError: the plan-shape
// failures with their texts, storage failures converted (a storage timeout as Timeout).
FactorTable execute_multiway_join_factor(
    const std::vector<plan::MultiwayVar>& vars, const std::vector<size_t>& ordering,
    const std::vector<plan::MultiwayEdge>& edges, const GraphReads& reads,
    const std::vector<std::pair<size_t, size_t>>& distinct = {});

}  // namespace walker
}  // namespace zelkra::query::exec
