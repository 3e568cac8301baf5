/*
 * Runs an Expand over a factor table by walking breadth-first from the source node of each input
 * leaf. Each accepted edge appends one entry under the entry it extends, so walks with a common
 * beginning share it. expand_leaf settles the source and any bound target, level fetches the edges
 * and far nodes of a whole frontier, and one_edge turns an edge into an entry, a next frontier
 * element and possibly a result. Indexes of matching entries gather in results_ and become the new
 * leaves; a leaf without results disappears or, under OPTIONAL, gets a Null entry.
 */
#include "zelkra/query/exec/expand_factor.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelkra/core/profile_registry.h"
#include "zelkra/query/exec/exec_error_conversion.h"
#include "zelkra/query/exec/executor_rules.h"
#include "zelkra/query/exec/expand_target_view.h"
#include "zelkra/query/exec/node_id_hash.h"
#include "zelkra/query/exec/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

using plan::ExecError;
using Expand = plan::LogicalPlan::Expand;

// Identifies a relationship within one walk. `type` is borrowed from a fetched RelValue, so that
// edge must outlive the key; it is compared by text because separate fetches hold separate
// strings.
struct EdgeKey {
  const std::string* type;
  core::NodeId src;
  core::NodeId dst;
  bool operator==(const EdgeKey& o) const {
    return src == o.src && dst == o.dst && *type == *o.type;
  }
};

using EdgeGroup = std::shared_ptr<const std::vector<RelValue>>;

// A node to expand next, the entry that reached it and the edges of the walk so far.
struct FrontierElement {
  core::NodeId node;
  // Index in table_.entries under which the next hop is appended; at depth 1 it is the input leaf
  // itself.
  uint32_t entry = 0;
  // Filled only when max_ is at least 2; a single hop cannot repeat a relationship.
  std::vector<EdgeKey> keys;
};

// An empty label list is carried by every node.
bool carries_all(const NodeValue& node, const std::vector<std::string>& labels) {
  for (const std::string& l : labels) {
    if (node.labels.count(l) == 0) return false;
  }
  return true;
}

// The binding of `name` nearest `leaf` on its chain, or none.
const RuntimeValue* chain_value(const std::vector<FactorEntry>& entries, uint32_t leaf,
                                const std::string& name) {
  for (std::optional<uint32_t> at = leaf; at; at = entries[*at].parent) {
    for (const auto& [value, bound] : entries[*at].bindings) {
      if (*bound == name) return &value;
    }
  }
  return nullptr;
}

void check_cap_below(uint64_t produced) {
  // The comparison is strict: with a cap of 100, a count of 100 goes on and 101 reaches the full
  // check.
  if (const std::optional<uint64_t> cap = installed_row_cap(); cap && *cap < produced) {
    check_row_count(produced);
  }
}

class ExpandFactorCall {
 public:
  ExpandFactorCall(const Expand& e, const ExpandOptions& o, const GraphReads& reads,
                   const core::EnvLookup& env)
      : e_(e), o_(o), reads_(reads), env_(env) {
    if (o.range) {
      min_ = o.range->min;
      // An open range gets a finite hop limit here, so the depth loop in expand_leaf ends even on
      // a cyclic graph. Without a range both bounds keep their default of 1.
      max_ = o.range->max == plan::VarLength::kUnbounded ? kUnboundedExpandHops : o.range->max;
    }
    types_ = e.edge_types ? *e.edge_types : reads.edge_type_names();
    target_name_ = std::make_shared<const std::string>(e.target);
    if (e.rel_variable && !o.range)
      rel_name_ = std::make_shared<const std::string>(*e.rel_variable);
  }

  FactorTable run(FactorTable table) {
    table_ = std::move(table);
    // The old leaves are taken out first because the same table collects the new ones. Entries
    // stay where they are, so the indexes in `input` remain valid while the table grows.
    const std::vector<uint32_t> input = std::move(table_.leaves);
    table_.leaves.clear();
    for (const uint32_t leaf : input) {
      check_query_limits();
      check_row_count(table_.leaves.size());
      expand_leaf(leaf);
    }
    return std::move(table_);
  }

 private:
  void expand_leaf(uint32_t leaf) {
    // A copy, not a reference: append can reallocate table_.entries, and source.id is still read
    // after the zero-hop entry is appended.
    const NodeValue source = source_node(leaf);
    bool viable = true;
    std::optional<core::NodeId> target_id;
    if (e_.target_bound) {
      target_id = bound_target(leaf);
      // A bound target that cannot match stops the walk but not the method, so OPTIONAL still gets
      // its row below.
      viable = target_id.has_value();
    }
    results_.clear();
    // Releases the previous leaf's edges; the frontiers whose keys pointed into them are gone by
    // now.
    fetched_.clear();
    // The zero-hop case: for *0..2 the source is its own target and must pass the same tests.
    // `viable` comes before the dereference of target_id, which is empty when a bound target
    // cannot match.
    if (min_ == 0 && viable && carries_all(source, e_.target_labels) &&
        (!e_.target_bound || *target_id == source.id)) {
      FactorEntry entry{{}, leaf};
      if (!e_.target_bound) entry.bindings.emplace_back(RuntimeValue::node(source), target_name_);
      results_.push_back(table_.append(std::move(entry)));
    }
    std::vector<FrontierElement> frontier;
    if (viable) frontier.push_back(FrontierElement{source.id, leaf, {}});
    for (uint32_t depth = 1; depth <= max_ && !frontier.empty(); ++depth) {
      check_query_limits();
      check_cap_below(table_.leaves.size() + results_.size() + frontier.size());
      frontier = level(frontier, depth, target_id);
    }
    if (!results_.empty()) {
      // Results were added level by level, so a leaf's shorter walks come before its longer ones.
      table_.leaves.insert(table_.leaves.end(), results_.begin(), results_.end());
    } else if (e_.optional) {
      FactorEntry entry{{}, leaf};
      if (rel_name_) entry.bindings.emplace_back(RuntimeValue::null(), rel_name_);
      // A bound target is not rebound, so its value further up the chain stays visible in the
      // OPTIONAL row.
      if (!e_.target_bound) entry.bindings.emplace_back(RuntimeValue::null(), target_name_);
      table_.leaves.push_back(table_.append(std::move(entry)));
    }
  }

  NodeValue source_node(uint32_t leaf) const {
    const RuntimeValue* value = chain_value(table_.entries, leaf, e_.source);
    if (value == nullptr) throw ExecError::runtime(expand_source_unbound_message(e_.source));
    const NodeValue* node = value->as_node();
    if (node == nullptr) throw ExecError::runtime(expand_source_not_node_message(e_.source));
    return *node;
  }

  // The bound target's id; none when it is Null or lacks a target label (no match).
  std::optional<core::NodeId> bound_target(uint32_t leaf) const {
    const RuntimeValue* value = chain_value(table_.entries, leaf, e_.target);
    if (value != nullptr && value->is_null()) return std::nullopt;
    const NodeValue* node = value == nullptr ? nullptr : value->as_node();
    if (node == nullptr) {
      throw ExecError::runtime(
          fmt::format("Expand back-reference target `{}` is not a Node (got {})", e_.target,
                      RuntimeValue::optional_debug(value)));
    }
    if (!carries_all(*node, e_.target_labels)) return std::nullopt;
    return node->id;
  }

  core::NodeId partner_of(const RelValue& rel, core::NodeId node) const {
    switch (e_.direction) {
      case parser::Direction::Right:
        return rel.dst;
      case parser::Direction::Left:
        return rel.src;
      default:
        // Without a fixed direction the far end is whichever one is not `node`. A self-loop at
        // node 5 has both ends 5 and gives 5 again.
        return rel.src == node ? rel.dst : rel.src;
    }
  }

  // Expands one depth in two passes. The first fetches the edges of every frontier element and
  // collects the distinct far nodes, so one target view serves the whole depth; the second visits
  // the edges in frontier order and builds the next frontier.
  std::vector<FrontierElement> level(const std::vector<FrontierElement>& frontier, uint32_t depth,
                                     const std::optional<core::NodeId>& target_id) {
    std::vector<EdgeGroup> groups;
    groups.reserve(frontier.size());
    std::vector<core::NodeId> partners;
    std::unordered_set<core::NodeId, NodeIdHash> seen;
    for (const FrontierElement& f : frontier) {
      // Only a single hop may ask just for edges that reach the bound target. Over a range, edges
      // to other nodes are needed as steps on the way.
      groups.push_back(e_.target_bound && max_ == 1 ? edges(f.node, target_id) : edges(f.node, {}));
      // The walks' edge keys point into the fetched edges: they live until the leaf is done.
      if (max_ >= 2) fetched_.push_back(groups.back());
      // A bound target had its labels tested in bound_target, and the nodes passed on the way are
      // not bound, so no far node needs loading.
      if (e_.target_bound) continue;
      for (const RelValue& rel : *groups.back()) {
        const core::NodeId p = partner_of(rel, f.node);
        if (seen.insert(p).second) partners.push_back(p);
      }
    }
    const TargetView view = run_query_step([&] {
      return expand_target_view(reads_, e_.target_labels, partners, o_.stub_target, true, env_);
    });
    std::vector<FrontierElement> next;
    uint64_t examined = 0;
    for (size_t g = 0; g < frontier.size(); ++g) {
      for (const RelValue& rel : *groups[g]) {
        // `examined` runs across all elements of the level, so many small edge groups reach the
        // check as surely as one large group.
        if (++examined % 4096 == 0) {
          check_query_limits();
          check_cap_below(table_.leaves.size() + results_.size() + next.size());
        }
        one_edge(frontier[g], rel, depth, target_id, view, next);
      }
    }
    return next;
  }

  void one_edge(const FrontierElement& element, const RelValue& rel, uint32_t depth,
                const std::optional<core::NodeId>& target_id, const TargetView& view,
                std::vector<FrontierElement>& next) {
    const core::NodeId partner = partner_of(rel, element.node);
    const EdgeKey key{&rel.edge_type, rel.src, rel.dst};
    // A walk may revisit a node but not a relationship. Going undirected from 1 over the edge 1-2,
    // node 2 offers that same edge again; its key is already in the list, so the walk does not
    // turn back over it.
    if (max_ >= 2 &&
        std::find(element.keys.begin(), element.keys.end(), key) != element.keys.end()) {
      return;
    }
    bool match = true;
    std::optional<RuntimeValue> target;
    if (!e_.target_bound && !resolve_target(partner, view, match, target)) return;
    // The entry is appended even if this hop is no result, because deeper hops need it as their
    // parent.
    FactorEntry entry{{}, element.entry};
    if (rel_name_) entry.bindings.emplace_back(RuntimeValue::rel(rel), rel_name_);
    // Over a range every hop binds the target name again. Lookups take the binding nearest the
    // leaf, so a row sees only the last node of its walk.
    if (target) entry.bindings.emplace_back(std::move(*target), target_name_);
    const uint32_t index = table_.append(std::move(entry));
    if (depth < max_) {
      FrontierElement f{partner, index, {}};
      if (max_ >= 2) {
        // Each branch gets its own copy, since walks leaving the same element must not see each
        // other's relationships.
        f.keys = element.keys;
        f.keys.push_back(key);
      }
      next.push_back(std::move(f));
    }
    // For *2..3, depth 1 only feeds the frontier, depth 2 gives results and goes on, and depth 3
    // gives results only. A minimum of 0 counts as 1 here because expand_leaf has already handled
    // the zero-hop row.
    if (depth >= std::max<uint32_t>(min_, 1) && match &&
        (!e_.target_bound || partner == *target_id)) {
      results_.push_back(index);
    }
  }

  // False when the edge is skipped (no node, or a single hop to a node without the labels).
  bool resolve_target(core::NodeId partner, const TargetView& view, bool& match,
                      std::optional<RuntimeValue>& target) const {
    if (o_.stub_target) {
      // A stub is built without loading the node, so it needs a screened view that lists the
      // partner as passing. Only its id and the pattern's labels are filled in.
      if (view.form != TargetView::Form::Screened) return false;
      const auto it = view.passes.find(partner);
      if (it == view.passes.end() || !it->second) return false;
      NodeValue stub;
      stub.id = partner;
      stub.labels.insert(e_.target_labels.begin(), e_.target_labels.end());
      target = RuntimeValue::node(std::move(stub));
      return true;
    }
    std::optional<NodeValue> node;
    if (view.form == TargetView::Form::Hydrated) {
      const auto it = view.nodes.find(partner);
      // A partner absent from the hydrated nodes is looked up singly before the edge is given up.
      node = it != view.nodes.end() ? std::optional(it->second) : lookup(std::nullopt, partner);
    } else if (!e_.target_labels.empty() && max_ == 1) {
      node = lookup(e_.target_labels.front(), partner);
    } else {
      node = lookup(std::nullopt, partner);
    }
    if (!node) return false;
    if (!carries_all(*node, e_.target_labels)) {
      if (max_ == 1) return false;
      // The walk continues through a node lacking the labels; clearing `match` only keeps this hop
      // out of the results.
      match = false;
    }
    target = RuntimeValue::node(std::move(*node));
    return true;
  }

  std::optional<NodeValue> lookup(const std::optional<std::string>& label, core::NodeId id) const {
    return run_query_step([&] { return reads_.lookup_node(label, id); });
  }

  // The edges at `node` of every followed type; with `target`, only those reaching it.
  EdgeGroup edges(core::NodeId node, const std::optional<core::NodeId>& target) const {
    auto out = std::make_shared<std::vector<RelValue>>();
    run_query_step([&] {
      for (const std::string& type : types_) {
        std::vector<RelValue> some =
            target ? reads_.probe_edges(node, *target, type, e_.direction, o_.rel_fetch)
                   : reads_.expand_edges(node, type, e_.direction, o_.rel_fetch);
        for (RelValue& r : some) out->push_back(std::move(r));
      }
    });
    return out;
  }

  const Expand& e_;
  const ExpandOptions& o_;
  const GraphReads& reads_;
  const core::EnvLookup& env_;
  uint32_t min_ = 1;
  uint32_t max_ = 1;
  std::vector<std::string> types_;
  BindingName target_name_;
  BindingName rel_name_;  // none without a single-hop relationship variable

  // Indexes into its entries survive an append; references and pointers to them may not.
  FactorTable table_;
  std::vector<uint32_t> results_;   // of the input leaf being expanded
  std::vector<EdgeGroup> fetched_;  // of the input leaf being expanded, over a range
};

}  // namespace

bool expand_factorizes(const Expand& expand) {
  // Entries here hold single nodes and relationships, not the path or relationship list of a walk,
  // so an Expand that has to bind one of those is refused. A relationship variable on a single hop
  // is accepted.
  return !expand.path_variable && expand.shortest_path == plan::ShortestPathKind::None &&
         !(expand.rel_variable && expand.var_length);
}

FactorTable execute_expand_factor(FactorTable table, const Expand& expand,
                                  const ExpandOptions& options, const GraphReads& reads,
                                  const core::EnvLookup& env) {
  const auto profile = core::ProfileScope::start_if_enabled("walker::execute_expand_factor");
  return ExpandFactorCall(expand, options, reads, env).run(std::move(table));
}

}  // namespace zelkra::query::exec
