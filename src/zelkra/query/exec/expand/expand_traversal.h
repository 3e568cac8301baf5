// What every expansion of an Expand shares: the row Expand (expand_operator.h), the factorised
// Expand (expand_factor.h) and the shortest-path search (shortest_paths.h) read their source and
// bound target with the same checks and messages, step across an edge the same way and hold the
// same hop bounds. `ExpandTargetReader` reads the edges at a node of every followed type and
// resolves an unbound target through a window's `TargetView`, for the row and factorised Expand.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/expand/expansion.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

// An edge of a walk, so that no path uses one relationship twice. `type` points into the fetched
// edges, which the walk keeps alive.
struct EdgeKey {
  const std::string* type;
  core::NodeId src;
  core::NodeId dst;
  bool operator==(const EdgeKey& o) const {
    return src == o.src && dst == o.dst && *type == *o.type;
  }
};

// The hops an Expand walks: one without a range, an unbounded range capped at
// `kUnboundedExpandHops`.
struct HopBounds {
  uint32_t min = 1;
  uint32_t max = 1;
};
HopBounds hop_bounds(const ExpandOptions& options);

// Checks the row cap only once `produced` is past it, so that the common case costs one compare.
void check_cap_below(uint64_t produced);

// The node across `rel` from `from` when walking in direction `d`.
core::NodeId partner_across(const RelValue& rel, core::NodeId from, parser::Direction d);

// The binding of `name` in `row`, or none.
const RuntimeValue* row_binding(const Row& row, const std::string& name);

// The Expand's source from its binding (`value` none when unbound); throws the source messages
// of executor_rules.h.
const NodeValue& expand_source_node(const plan::LogicalPlan::Expand& e, const RuntimeValue* value);

// The bound target's id from its binding; none when it is Null or lacks a target label (no
// match). Anything but a Node or Null, or no binding, is an error.
std::optional<core::NodeId> expand_bound_target(const plan::LogicalPlan::Expand& e,
                                                const RuntimeValue* value);

class ExpandTargetReader {
 public:
  using Edges = std::shared_ptr<const std::vector<RelValue>>;

  ExpandTargetReader(const plan::LogicalPlan::Expand& e, const ExpandOptions& o,
                     const GraphReads& reads, const core::EnvLookup& env, uint32_t max_hops);

  // The edges at `node` of every followed type; with `target`, only those reaching it.
  Edges edges(core::NodeId node, const std::optional<core::NodeId>& target) const;

  // The targets of one window of edges: `candidates` are the distinct partner ids.
  TargetView view(const std::vector<core::NodeId>& candidates) const;

  // An unbound target's value into `target`. False when the edge is skipped (no node, or a
  // single hop to a node without the labels); over a range, a node without the labels is kept
  // for the walk with `match` set false.
  bool resolve_unbound(core::NodeId partner, const TargetView& view, bool& match,
                       std::optional<RuntimeValue>& target) const;

  std::optional<NodeValue> lookup(const std::optional<std::string>& label, core::NodeId id) const;

  // From now on edges(node, none) builds the edges of a node from the partner tables of the
  // followed types, each read once (GraphReads::partner_table), without relationship properties;
  // a type without a table is read node by node. For an Expand that reads no relationship.
  void read_partner_tables() { tables_on_ = true; }
  bool reads_partner_tables() const { return tables_on_; }

 private:
  // Appends the edges of `node` through `type` built from the partner tables; false (nothing
  // appended) when a table is missing.
  bool table_edges(const std::string& type, core::NodeId node, std::vector<RelValue>& out) const;
  // The partners of `node` through `type` from its table, or none without a table.
  std::optional<std::span<const core::NodeId>> table_partners(const std::string& type,
                                                              bool incoming,
                                                              core::NodeId node) const;

  const plan::LogicalPlan::Expand& e_;
  const ExpandOptions& o_;
  const GraphReads& reads_;
  const core::EnvLookup& env_;
  uint32_t max_;
  std::vector<std::string> types_;
  bool tables_on_ = false;
  mutable std::map<std::pair<std::string, bool>, std::shared_ptr<const PartnerTable>> tables_;
};

}  // namespace zelkra::query::exec
