/*
 * Holds the steps an expansion repeats for each row and edge: check the source and a bound target,
 * fetch the edges at a node, cross to the partner and turn it into a target value. A caller of
 * ExpandTargetReader fetches edges first, collects their distinct partners, builds a view of them
 * and passes that same view to resolve_unbound for each edge. Edges come from the graph reads, or
 * from partner tables once read_partner_tables has been called; the tables are cached in the
 * reader across calls.
 */
#include "zelkra/query/exec/expand/expand_traversal.h"

#include <fmt/format.h>

#include <utility>

#include "zelkra/query/exec/executor_rules.h"
#include "zelkra/query/exec/expand/expand_target_view.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {

using plan::ExecError;
using Expand = plan::LogicalPlan::Expand;

// No range gives 1..1. A range from 2 without an upper end gives 2..kUnboundedExpandHops, while an
// explicit maximum is taken as it stands.
HopBounds hop_bounds(const ExpandOptions& options) {
  HopBounds hops;
  if (options.range) {
    hops.min = options.range->min;
    hops.max = options.range->max == plan::VarLength::kUnbounded ? kUnboundedExpandHops
                                                                 : options.range->max;
  }
  return hops;
}

// True for an empty list, so an Expand without target labels accepts any node.
bool carries_all(const NodeValue& node, const std::vector<std::string>& labels) {
  for (const std::string& l : labels) {
    if (node.labels.count(l) == 0) return false;
  }
  return true;
}

// Reaching the cap is allowed: with a cap of 100, 100 rows pass without a call and 101 go to
// check_row_count. Without an installed cap nothing is checked.
void check_cap_below(uint64_t produced) {
  if (const std::optional<uint64_t> cap = installed_row_cap(); cap && *cap < produced) {
    check_row_count(produced);
  }
}

core::NodeId partner_across(const RelValue& rel, core::NodeId from, parser::Direction d) {
  switch (d) {
    case parser::Direction::Right:
      return rel.dst;
    case parser::Direction::Left:
      return rel.src;
    default:
      // Either end may be `from` when the direction is open, so the other one is taken; for a
      // self-loop both are equal and the walk stays on `from`.
      return rel.src == from ? rel.dst : rel.src;
  }
}

// The pointer leads into `row` and lasts as long as that entry. nullptr means no binding, which
// differs from a binding that holds Null: expand_bound_target fails on the first and finds no
// match on the second.
const RuntimeValue* row_binding(const Row& row, const std::string& name) {
  const auto it = row.find(name);
  return it == row.end() ? nullptr : &it->second;
}

const NodeValue& expand_source_node(const Expand& e, const RuntimeValue* value) {
  if (value == nullptr) throw ExecError::runtime(expand_source_unbound_message(e.source));
  const NodeValue* node = value->as_node();
  if (node == nullptr) throw ExecError::runtime(expand_source_not_node_message(e.source));
  return *node;
}

std::optional<core::NodeId> expand_bound_target(const Expand& e, const RuntimeValue* value) {
  // Must precede the node check, which would otherwise report Null as an error instead of no
  // match.
  if (value != nullptr && value->is_null()) return std::nullopt;
  const NodeValue* node = value == nullptr ? nullptr : value->as_node();
  if (node == nullptr) {
    throw ExecError::runtime(fmt::format("Expand back-reference target `{}` is not a Node (got {})",
                                         e.target, RuntimeValue::optional_debug(value)));
  }
  if (!carries_all(*node, e.target_labels)) return std::nullopt;
  return node->id;
}

// Keeps references to the plan node, options, reads and environment, so they must outlive the
// reader. The followed types are settled here once; without a list in the plan they are all the
// type names of the graph.
ExpandTargetReader::ExpandTargetReader(const Expand& e, const ExpandOptions& o,
                                       const GraphReads& reads, const core::EnvLookup& env,
                                       uint32_t max_hops)
    : e_(e), o_(o), reads_(reads), env_(env), max_(max_hops) {
  types_ = e.edge_types ? *e.edge_types : reads.edge_type_names();
}

ExpandTargetReader::Edges ExpandTargetReader::edges(
    core::NodeId node, const std::optional<core::NodeId>& target) const {
  auto out = std::make_shared<std::vector<RelValue>>();
  run_query_step([&] {
    for (const std::string& type : types_) {
      // Tables serve open targets only; a bound target is probed. When table_edges declines, just
      // this type falls back to expand_edges, so one result can mix both sources.
      if (tables_on_ && !target && table_edges(type, node, *out)) continue;
      std::vector<RelValue> some =
          target ? reads_.probe_edges(node, *target, type, e_.direction, o_.rel_fetch)
                 : reads_.expand_edges(node, type, e_.direction, o_.rel_fetch);
      for (RelValue& r : some) out->push_back(std::move(r));
    }
  });
  return out;
}

std::optional<std::span<const core::NodeId>> ExpandTargetReader::table_partners(
    const std::string& type, bool incoming, core::NodeId node) const {
  // The entry is made before the table is requested, so a type without a table is remembered as
  // null and not requested again. The returned span points into the table, which `tables_` keeps
  // alive.
  auto [it, fresh] = tables_.try_emplace({type, incoming});
  if (fresh) it->second = reads_.partner_table(type, incoming, false);
  if (!it->second) return std::nullopt;
  return it->second->of(node);
}

bool ExpandTargetReader::table_edges(const std::string& type, core::NodeId node,
                                     std::vector<RelValue>& out) const {
  const parser::Direction d = e_.direction;
  std::optional<std::span<const core::NodeId>> outgoing;
  std::optional<std::span<const core::NodeId>> incoming;
  // Both tables are obtained before anything is appended. Otherwise a missing incoming table would
  // leave the outgoing edges in `out`, and the fallback in edges() would add them a second time.
  if (d != parser::Direction::Left && !(outgoing = table_partners(type, false, node))) return false;
  if (d != parser::Direction::Right && !(incoming = table_partners(type, true, node))) return false;
  // As expand_edges gives them: leaving edges first, then arriving ones, a self-loop once.
  if (outgoing) {
    for (const core::NodeId& p : *outgoing) out.push_back(RelValue{type, node, p, {}});
  }
  if (incoming) {
    for (const core::NodeId& p : *incoming) {
      // A loop 7->7 lists 7 as a partner in both tables, so the arriving copy is dropped. When
      // walking Left the outgoing table is not read and the loop is kept here.
      if (outgoing && p == node) continue;
      out.push_back(RelValue{type, p, node, {}});
    }
  }
  return true;
}

TargetView ExpandTargetReader::view(const std::vector<core::NodeId>& candidates) const {
  return run_query_step([&] {
    return expand_target_view(reads_, e_.target_labels, candidates, o_.stub_target, true, env_,
                              o_.target_projection ? &*o_.target_projection : nullptr, max_ == 1);
  });
}

bool ExpandTargetReader::resolve_unbound(core::NodeId partner, const TargetView& view, bool& match,
                                         std::optional<RuntimeValue>& target) const {
  if (o_.stub_target) {
    if (view.form != TargetView::Form::Screened) return false;
    const auto it = view.passes.find(partner);
    // A partner absent from the map is skipped like a failing one, so the view has to be built
    // from the same window's partners.
    if (it == view.passes.end() || !it->second) return false;
    NodeValue stub;
    stub.id = partner;
    // The stub gets the labels of the pattern, which the screening has confirmed, and not the
    // node's full label set.
    stub.labels.insert(e_.target_labels.begin(), e_.target_labels.end());
    target = RuntimeValue::node(std::move(stub));
    return true;
  }
  std::optional<NodeValue> node;
  if (view.form == TargetView::Form::Hydrated) {
    const auto it = view.nodes.find(partner);
    if (it != view.nodes.end()) {
      // Copied, not moved: several edges of the window may reach the same partner.
      node = it->second;
    } else if (!view.complete) {
      node = lookup(std::nullopt, partner);
    }
  } else if (!e_.target_labels.empty() && max_ == 1) {
    // A single hop can let the first label narrow the read. A range cannot, since the walk has to
    // continue through nodes that lack the labels.
    node = lookup(e_.target_labels.front(), partner);
  } else {
    node = lookup(std::nullopt, partner);
  }
  if (!node) return false;
  if (!carries_all(*node, e_.target_labels)) {
    if (max_ == 1) return false;
    // `match` is only ever cleared here, so the caller sets it to true before each call.
    match = false;
  }
  target = RuntimeValue::node(std::move(*node));
  return true;
}

std::optional<NodeValue> ExpandTargetReader::lookup(const std::optional<std::string>& label,
                                                    core::NodeId id) const {
  return run_query_step([&] { return reads_.lookup_node(label, id); });
}

}  // namespace zelkra::query::exec
