/*
 * Replaces a cyclic chain of Expands over a labelled scan with one MultiwayJoin. The walk tries
 * each Expand or Filter it meets as the top of a chain: the hops are collected downwards, their
 * variables are then bound upwards from the scan, and the join is built if the edges close a
 * cycle. Hop numbers run from the top of the chain and variable numbers from the scan, and the
 * edges, distinct pairs and ordering all refer to one or the other. A failed attempt changes
 * nothing, since the chain is only read and copied.
 */
#include "zelkra/query/optimize/rewrite/multiway_join.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/query/optimize/analysis/plan_rebuild.h"
#include "zelkra/query/plan/rels_distinct.h"

namespace zelkra::query::optimize {
namespace {

using LP = LogicalPlan;
using parser::Direction;

// One hop of the chain, copied out of its Expand so that the plan stays intact if the attempt
// fails later.
struct ChainRecord {
  std::string source;
  std::string target;
  std::vector<std::string> edge_types;
  std::optional<std::string> target_label;
  Direction direction = Direction::Right;
};

// The name lowering gives an unnamed relationship that only its MATCH's uniqueness test reads.
bool uniqueness_name(const std::string& name) { return name.rfind("__anonrel", 0) == 0; }

// The relationship names of a Filter that only keeps relationships of one MATCH apart
// (__rels_distinct terms over such names); none for any other predicate.
std::optional<std::vector<std::vector<std::string>>> uniqueness_groups(const parser::Expr& e) {
  std::optional<std::vector<std::vector<std::string>>> groups = plan::rels_distinct_groups(e);
  if (!groups) return std::nullopt;
  // One name without the prefix rejects the whole Filter, since the join carries no relationship
  // names for other readers.
  for (const std::vector<std::string>& group : *groups) {
    if (!std::all_of(group.begin(), group.end(), uniqueness_name)) return std::nullopt;
  }
  return groups;
}

// A join edge holds types, two ends and a direction, so a hop that needs more is refused.
// target_bound is not checked here, because a hop to a bound target is what closes a cycle.
bool qualifying_hop(const LP::Expand& e) {
  return !e.var_length && e.edge_types && (!e.rel_variable || uniqueness_name(*e.rel_variable)) &&
         !e.optional && e.shortest_path == plan::ShortestPathKind::None && !e.path_variable &&
         e.direction != Direction::Undirected && e.target_labels.size() <= 1;
}

// The variables in binding order with their labels.
class Bindings {
 public:
  // False means the variable already has a different label. After bind(a, A), binding a without a
  // label succeeds and keeps A, while binding it with B fails. A label that comes later fills in a
  // missing one, and the variable keeps its first position.
  bool bind(const std::string& name, const std::optional<std::string>& label) {
    auto it = index_.find(name);
    if (it != index_.end()) {
      std::optional<std::string>& have = labels_[it->second];
      if (!label) return true;
      if (have && *have != *label) return false;
      have = label;
      return true;
    }
    index_.emplace(name, names_.size());
    names_.push_back(name);
    labels_.push_back(label);
    return true;
  }
  std::optional<size_t> index_of(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? std::nullopt : std::optional<size_t>(it->second);
  }
  // Null means the variable is not bound, and a pointer to an empty optional means it is bound
  // without a label. The pointer goes into labels_, so it must not be kept across a bind that adds
  // a name.
  const std::optional<std::string>* label_of(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &labels_[it->second];
  }
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<std::optional<std::string>>& labels() const { return labels_; }

 private:
  // Maps a name to its position, which is the same in names_ and labels_; bind grows all three
  // together.
  std::map<std::string, size_t> index_;
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> labels_;
};

// Finds the representative of x's set, then points the nodes on the way straight at it. With
// parent links 0 to 1 to 2, looking up 0 returns 2 and leaves 0 linked directly to 2.
size_t find_root(std::vector<size_t>& parent, size_t x) {
  size_t root = x;
  while (parent[root] != root) root = parent[root];
  while (parent[x] != root) {
    const size_t next = parent[x];
    parent[x] = root;
    x = next;
  }
  return root;
}

// Directions are ignored, and a self-loop or a second edge between the same two variables counts
// as a cycle. For edges (2,0), (1,2), (0,1) the first two put all three variables in one set, so
// the third finds both its ends there and the answer is true.
bool has_cycle(const std::vector<plan::MultiwayEdge>& edges, size_t vars) {
  std::vector<size_t> parent(vars);
  for (size_t i = 0; i < vars; ++i) parent[i] = i;
  std::set<std::pair<size_t, size_t>> seen;
  for (const plan::MultiwayEdge& e : edges) {
    const auto pair = std::minmax(e.from_idx, e.to_idx);
    if (!seen.insert(pair).second) return true;
    const size_t a = find_root(parent, e.from_idx);
    const size_t b = find_root(parent, e.to_idx);
    if (a == b) return true;
    parent[a] = b;
  }
  return false;
}

// The head, then the others by degree (highest first) and name; where that would place a
// variable before all of its neighbours, the first later one that has a placed neighbour comes
// first. None when the pattern is not connected.
std::optional<std::vector<size_t>> connected_ordering(const std::vector<plan::MultiwayEdge>& edges,
                                                      const std::vector<std::string>& names) {
  const size_t n = names.size();
  std::vector<size_t> degree(n, 0);
  std::vector<std::set<size_t>> neighbours(n);
  for (const plan::MultiwayEdge& e : edges) {
    ++degree[e.from_idx];
    ++degree[e.to_idx];
    // A self-loop adds two to the variable's degree but no neighbour, as it ties the variable to
    // no other. Parallel edges each raise the degree, while the set keeps the neighbour once.
    if (e.from_idx != e.to_idx) {
      neighbours[e.from_idx].insert(e.to_idx);
      neighbours[e.to_idx].insert(e.from_idx);
    }
  }
  std::vector<size_t> preferred;
  for (size_t i = 1; i < n; ++i) preferred.push_back(i);
  std::stable_sort(preferred.begin(), preferred.end(), [&](size_t a, size_t b) {
    if (degree[a] != degree[b]) return degree[a] > degree[b];
    // Names are distinct here, so equal degrees still give one fixed order.
    return names[a] < names[b];
  });
  std::vector<size_t> ordering{0};
  std::vector<bool> placed(n, false);
  placed[0] = true;
  while (ordering.size() < n) {
    bool progressed = false;
    // The search restarts from the most preferred variable after each placement, so one that was
    // passed over gets its place as soon as it is linked. With edges h-a, a-b, b-c, c-d, d-b and
    // head h, the preference is b, a, c, d; b has no placed neighbour at first, so a goes in, then
    // b, c and d.
    for (size_t candidate : preferred) {
      if (placed[candidate]) continue;
      bool linked = false;
      for (size_t other : neighbours[candidate]) linked = linked || placed[other];
      if (!linked) continue;
      ordering.push_back(candidate);
      placed[candidate] = true;
      progressed = true;
      break;
    }
    if (!progressed) return std::nullopt;
  }
  return ordering;
}

// The chain of hops from `top` (an Expand, or a uniqueness Filter over one) down to a label
// scan. The uniqueness tests inside it become the join's distinct edge pairs; a hop named for
// such a test that none in the chain reads declines the join, as would any other Filter.
std::optional<LogicalPlan> try_multiway_join(const LogicalPlan& top) {
  // Hop 0 is the one nearest `top`. rel_names is filled in step with `records`, so one index
  // serves both.
  std::vector<ChainRecord> records;
  std::vector<std::optional<std::string>> rel_names;
  std::vector<std::vector<std::string>> groups;
  const LogicalPlan* cur = &top;
  while (true) {
    if (const auto* f = cur->as<LP::Filter>()) {
      std::optional<std::vector<std::vector<std::string>>> found = uniqueness_groups(f->predicate);
      if (!found) return std::nullopt;
      for (std::vector<std::string>& g : *found) groups.push_back(std::move(g));
      cur = f->input.get();
      continue;
    }
    const auto* e = cur->as<LP::Expand>();
    // The first node that is neither a Filter nor an Expand ends the chain; whether it is a
    // labelled scan is checked further down.
    if (e == nullptr) break;
    if (!qualifying_hop(*e)) return std::nullopt;
    std::optional<std::string> label;
    if (!e->target_labels.empty()) label = e->target_labels.front();
    records.push_back({e->source, e->target, *e->edge_types, std::move(label), e->direction});
    rel_names.push_back(e->rel_variable);
    cur = e->input.get();
  }
  if (records.empty()) return std::nullopt;
  std::vector<std::pair<size_t, size_t>> distinct_edges;
  std::set<std::string> tested;
  for (const std::vector<std::string>& group : groups) {
    std::vector<size_t> members;
    for (const std::string& name : group) {
      size_t i = 0;
      while (i < rel_names.size() && rel_names[i] != name) ++i;
      if (i == rel_names.size()) return std::nullopt;  // a hop below the chain
      members.push_back(i);
      tested.insert(name);
    }
    // Each group becomes all its pairs of hops, smaller number first: hops 0, 1 and 2 give (0,1),
    // (0,2) and (1,2).
    for (size_t x = 0; x < members.size(); ++x) {
      for (size_t y = x + 1; y < members.size(); ++y) {
        distinct_edges.emplace_back(std::min(members[x], members[y]),
                                    std::max(members[x], members[y]));
      }
    }
  }
  for (const std::optional<std::string>& name : rel_names) {
    // The join binds no relationship names, so a test above `top` that reads this one would be
    // left without it.
    if (name && tested.count(*name) == 0) return std::nullopt;
  }
  const auto* scan = cur->as<LP::NodeScan>();
  if (scan == nullptr || !scan->label) return std::nullopt;

  Bindings bindings;
  // The scan's variable is bound first and gets index 0, which connected_ordering takes as the
  // head.
  bindings.bind(scan->variable, scan->label);
  // Records run from the top down, so they are read backwards to bind variables in the order the
  // plan does, from the scan up. A source must already be bound at its hop.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (!bindings.index_of(it->source)) return std::nullopt;
    if (!it->target_label) {
      const std::optional<std::string>* have = bindings.label_of(it->target);
      // A target without a label passes only if an earlier hop or the scan gave it one, so each
      // variable of the join ends up with a label.
      if (have == nullptr || !*have) return std::nullopt;
    }
    if (!bindings.bind(it->target, it->target_label)) return std::nullopt;
  }

  LP::MultiwayJoin join;
  // Edges keep the order of `records`, because distinct_edges refers to them by hop number.
  // Building them from the scan up would make those pairs name the wrong hops.
  for (const ChainRecord& r : records) {
    join.edges.push_back(
        {r.edge_types, *bindings.index_of(r.source), *bindings.index_of(r.target), r.direction});
  }
  // A chain without a cycle stays as Expands.
  if (!has_cycle(join.edges, bindings.names().size())) return std::nullopt;
  // The join's variables test literal predicates only.
  for (const plan::PropertyPredicate& p : scan->predicates) {
    if (p.has_parameter()) return std::nullopt;
  }
  std::optional<std::vector<size_t>> ordering = connected_ordering(join.edges, bindings.names());
  if (!ordering) return std::nullopt;
  for (size_t i = 0; i < bindings.names().size(); ++i) {
    const std::string& name = bindings.names()[i];
    // Only the scan's variable has predicates to carry over; the others get an empty list.
    join.vars.push_back(
        {name, bindings.labels()[i],
         name == scan->variable ? scan->predicates : std::vector<plan::PropertyPredicate>{}});
  }
  join.ordering = std::move(*ordering);
  join.factorize_required = true;
  join.distinct_edges = std::move(distinct_edges);
  return LogicalPlan{std::move(join)};
}

}  // namespace

bool ordering_connected(const LP::MultiwayJoin& join) {
  const size_t n = join.vars.size();
  // This size check, with the range and repeat checks below, makes the ordering name each variable
  // exactly once.
  if (join.ordering.size() != n) return false;
  std::vector<bool> placed(n, false);
  for (size_t level = 0; level < join.ordering.size(); ++level) {
    const size_t v = join.ordering[level];
    if (v >= n || placed[v]) return false;
    if (level > 0) {
      bool linked = false;
      for (const plan::MultiwayEdge& e : join.edges) {
        // An edge's other end is range-checked before it is used as an index. A self-loop does not
        // link v, because v is marked as placed only after this loop.
        linked = linked || (e.from_idx == v && e.to_idx < n && placed[e.to_idx]) ||
                 (e.to_idx == v && e.from_idx < n && placed[e.from_idx]);
      }
      if (!linked) return false;
    }
    placed[v] = true;
  }
  return true;
}

LogicalPlan multiway_join(LogicalPlan plan) {
  // Trying from the top first lets the join cover the longest chain. If that fails, the walk goes
  // one node down and tries again, so a shorter cyclic chain below a hop that does not qualify can
  // still be replaced.
  if (plan.as<LP::Expand>() != nullptr || plan.as<LP::Filter>() != nullptr) {
    if (auto join = try_multiway_join(plan)) return std::move(*join);
  }
  rewrite_inputs(plan, InputScope::First,
                 [](LogicalPlan child) { return multiway_join(std::move(child)); });
  return plan;
}

}  // namespace zelkra::query::optimize
