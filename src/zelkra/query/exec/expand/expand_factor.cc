/*
 * Expands the leaves of a factor table into entries that hold just the bindings a hop adds and
 * point to their parent, so that walks with a common beginning share it. Each input leaf is walked
 * breadth first: one level fetches the edges of the frontier, resolves the nodes they reach
 * together, then appends an entry per accepted edge. Entries that complete a match become the new
 * leaves, while the others remain as parents for deeper hops. Names are looked up from a leaf
 * towards its root.
 */
#include "zelkra/query/exec/expand/expand_factor.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/exec/expand/expand_traversal.h"
#include "zelkra/query/exec/node_id_hash.h"
#include "zelkra/query/expr/query_limit_checks.h"

namespace zelkra::query::exec {
namespace {

using Expand = plan::LogicalPlan::Expand;

using EdgeGroup = ExpandTargetReader::Edges;

// A node to expand next, the entry that reached it and the edges of the walk so far.
struct FrontierElement {
  core::NodeId node;
  uint32_t entry = 0;
  std::vector<EdgeKey> keys;
};

// The binding of `name` nearest `leaf` on its chain, or none.
const RuntimeValue* chain_value(const std::vector<FactorEntry>& entries, uint32_t leaf,
                                const std::string& name) {
  // Going from the leaf upwards makes the latest binding win. Over a range, hops can bind the
  // target name again: if a second hop binds C and its parent B, the lookup from the second finds
  // C.
  for (std::optional<uint32_t> at = leaf; at; at = entries[*at].parent) {
    for (const auto& [value, bound] : entries[*at].bindings) {
      if (*bound == name) return &value;
    }
  }
  return nullptr;
}

// Holds the state of one execution. results_ and fetched_ are emptied for each input leaf, while
// table_ grows across them.
class ExpandFactorCall {
 public:
  ExpandFactorCall(const Expand& e, const ExpandOptions& o, const GraphReads& reads,
                   const core::EnvLookup& env)
      : e_(e), hops_(hop_bounds(o)), targets_(e, o, reads, env, hops_.max) {
    // Entries share one string through this pointer instead of each holding a copy of the name.
    target_name_ = std::make_shared<const std::string>(e.target);
    if (e.rel_variable && !o.range)
      rel_name_ = std::make_shared<const std::string>(*e.rel_variable);
  }

  FactorTable run(FactorTable table) {
    table_ = std::move(table);
    // The input leaves are taken out first because expand_leaf appends the output leaves to the
    // same list.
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
    const NodeValue source = source_node(leaf);
    bool viable = true;
    std::optional<core::NodeId> target_id;
    if (e_.target_bound) {
      target_id = bound_target(leaf);
      // Without a bound target to reach no walk starts, but the leaf still gets to the optional
      // branch below.
      viable = target_id.has_value();
    }
    results_.clear();
    fetched_.clear();
    // With a minimum of 0 hops the source is itself a match if it carries the target labels and,
    // for a bound target, is that node. `viable` is tested before target_id is dereferenced, so
    // the id is there.
    if (hops_.min == 0 && viable && carries_all(source, e_.target_labels) &&
        (!e_.target_bound || *target_id == source.id)) {
      FactorEntry entry{{}, leaf};
      if (!e_.target_bound) entry.bindings.emplace_back(RuntimeValue::node(source), target_name_);
      results_.push_back(table_.append(std::move(entry)));
    }
    std::vector<FrontierElement> frontier;
    // The leaf stands as the entry of the source, so the entries of the first hop have it as their
    // parent.
    if (viable) frontier.push_back(FrontierElement{source.id, leaf, {}});
    for (uint32_t depth = 1; depth <= hops_.max && !frontier.empty(); ++depth) {
      check_query_limits();
      check_cap_below(table_.leaves.size() + results_.size() + frontier.size());
      frontier = level(frontier, depth, target_id);
    }
    if (!results_.empty()) {
      table_.leaves.insert(table_.leaves.end(), results_.begin(), results_.end());
    } else if (e_.optional) {
      // An optional expand without a match keeps its row with nulls for the names it would have
      // bound; a target bound earlier keeps its value. Without `optional` the leaf adds no output
      // leaf.
      FactorEntry entry{{}, leaf};
      if (rel_name_) entry.bindings.emplace_back(RuntimeValue::null(), rel_name_);
      if (!e_.target_bound) entry.bindings.emplace_back(RuntimeValue::null(), target_name_);
      table_.leaves.push_back(table_.append(std::move(entry)));
    }
  }

  // A copy: appending entries may move the one the source is bound in.
  NodeValue source_node(uint32_t leaf) const {
    return expand_source_node(e_, chain_value(table_.entries, leaf, e_.source));
  }

  std::optional<core::NodeId> bound_target(uint32_t leaf) const {
    return expand_bound_target(e_, chain_value(table_.entries, leaf, e_.target));
  }

  core::NodeId partner_of(const RelValue& rel, core::NodeId node) const {
    return partner_across(rel, node, e_.direction);
  }

  std::vector<FrontierElement> level(const std::vector<FrontierElement>& frontier, uint32_t depth,
                                     const std::optional<core::NodeId>& target_id) {
    std::vector<EdgeGroup> groups;
    groups.reserve(frontier.size());
    std::vector<core::NodeId> partners;
    std::unordered_set<core::NodeId, NodeIdHash> seen;
    for (const FrontierElement& f : frontier) {
      // Over a single hop the bound target goes along with the request. Over a range an edge to
      // another node may still lead to the target, so the edges are asked for without it.
      groups.push_back(e_.target_bound && hops_.max == 1 ? edges(f.node, target_id)
                                                         : edges(f.node, {}));
      // The walks' edge keys point into the fetched edges: they live until the leaf is done.
      if (hops_.max >= 2) fetched_.push_back(groups.back());
      // A bound target needs no node to be resolved, so `partners` stays empty.
      if (e_.target_bound) continue;
      for (const RelValue& rel : *groups.back()) {
        const core::NodeId p = partner_of(rel, f.node);
        // Several edges may reach one node; it is listed once for the view.
        if (seen.insert(p).second) partners.push_back(p);
      }
    }
    const TargetView view = targets_.view(partners);
    std::vector<FrontierElement> next;
    uint64_t examined = 0;
    for (size_t g = 0; g < frontier.size(); ++g) {
      for (const RelValue& rel : *groups[g]) {
        // One level can cover very many edges, so limits and cap are also checked within it. The
        // count runs on across the groups, and the cap includes the frontier being built.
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
    // A walk may not use an edge twice, though it may return to a node. In an undirected walk from
    // A to B, the same edge does not lead back to A, but another edge between them does. A single
    // hop has nothing to repeat.
    if (hops_.max >= 2 &&
        std::find(element.keys.begin(), element.keys.end(), key) != element.keys.end()) {
      return;
    }
    bool match = true;
    std::optional<RuntimeValue> target;
    // A false answer drops the edge altogether, whereas `match` set to false only keeps it from
    // being a result: the walk may still go on through its node.
    if (!e_.target_bound && !targets_.resolve_unbound(partner, view, match, target)) return;
    FactorEntry entry{{}, element.entry};
    if (rel_name_) entry.bindings.emplace_back(RuntimeValue::rel(rel), rel_name_);
    if (target) entry.bindings.emplace_back(std::move(*target), target_name_);
    // The entry is appended even when it is no result, since the entries of deeper hops need it as
    // their parent.
    const uint32_t index = table_.append(std::move(entry));
    if (depth < hops_.max) {
      FrontierElement f{partner, index, {}};
      if (hops_.max >= 2) {
        // Each element gets its own copy of the keys, because walks that part at this node go on
        // with different edges.
        f.keys = element.keys;
        f.keys.push_back(key);
      }
      next.push_back(std::move(f));
    }
    // Zero hops were answered in expand_leaf, so results here start at depth 1. For 2 to 3 hops,
    // an entry at depth 1 only extends the walk, one at depth 2 may do both, and one at depth 3
    // can only be a result.
    if (depth >= std::max<uint32_t>(hops_.min, 1) && match &&
        (!e_.target_bound || partner == *target_id)) {
      results_.push_back(index);
    }
  }

  EdgeGroup edges(core::NodeId node, const std::optional<core::NodeId>& target) const {
    return targets_.edges(node, target);
  }

  const Expand& e_;
  // Declared before targets_, whose constructor reads hops_.max: members are initialised in the
  // order of declaration.
  const HopBounds hops_;
  ExpandTargetReader targets_;
  BindingName target_name_;
  BindingName rel_name_;  // none without a single-hop relationship variable

  FactorTable table_;
  std::vector<uint32_t> results_;   // of the input leaf being expanded
  std::vector<EdgeGroup> fetched_;  // of the input leaf being expanded, over a range
};

}  // namespace

bool expand_factorizes(const Expand& expand) {
  // Entries bind one relationship and a target per hop, never a path or a list of relationships,
  // so expands that ask for those are refused, as are shortest paths.
  return !expand.path_variable && expand.shortest_path == plan::ShortestPathKind::None &&
         !(expand.rel_variable && expand.var_length);
}

FactorTable execute_expand_factor(FactorTable table, const Expand& expand,
                                  const ExpandOptions& options, const GraphReads& reads,
                                  const core::EnvLookup& env) {
  const auto profile = core::ProfileScope::start_if_enabled("walker::execute_expand_factor");
  // The plan is not tested again here: a caller has to ask expand_factorizes first, or a path
  // variable would be left unbound.
  return ExpandFactorCall(expand, options, reads, env).run(std::move(table));
}

}  // namespace zelkra::query::exec
