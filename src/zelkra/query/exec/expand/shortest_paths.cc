/*
 * Finds the shortest paths from a row's source to its already bound target and writes them into
 * the row as a relationship list, a path or both. Consecutive rows with one source share a search:
 * run cuts the groups, search_group collects their targets and fills results_, and emit turns that
 * map into rows in input order. A single target under the single-path kind is searched from both
 * ends by chains when the bounds allow; other groups go level by level through forward. results_
 * lives for one group, while out_ grows until run moves it out, so an object serves one run.
 */
#include "zelkra/query/exec/expand/shortest_paths.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "zelkra/query/exec/expand/expand_traversal.h"
#include "zelkra/query/exec/node_id_hash.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

using plan::ShortestPathKind;
using Expand = plan::LogicalPlan::Expand;
using IdSet = std::unordered_set<core::NodeId, NodeIdHash>;

struct PathMatch {
  RuntimeValue::List items;  // only with a path variable
  RuntimeValue::List rels;
};

struct PathPrefix {
  core::NodeId end;
  RuntimeValue::List items;
  RuntimeValue::List rels;
  std::vector<const RelValue*> keys;  // edges used, only when max >= 2
};

// Which partners a level of the forward search may extend to. With a minimum of at most one hop, a
// later arrival at a reached node cannot be part of a shortest path: FirstDiscovery keeps one
// prefix per node, ShortestLevel each prefix arriving at the node's first level. With a larger
// minimum a node may have to be met again deeper, so OnePerDepth keeps one prefix per node and
// level, and Unrestricted keeps them all.
enum class Admission { FirstDiscovery, ShortestLevel, OnePerDepth, Unrestricted };

// Endpoints and type identify an edge, so two edges of one type between the same nodes in the same
// direction count as one here.
bool same_edge(const RelValue& a, const RelValue& b) {
  return a.src == b.src && a.dst == b.dst && a.edge_type == b.edge_type;
}

class ShortestSearch {
 public:
  ShortestSearch(const Expand& e, const ExpandOptions& o, const GraphReads& reads)
      : e_(e), reads_(reads), kind_(e.shortest_path) {
    const HopBounds hops = hop_bounds(o);
    min_ = hops.min;
    max_ = hops.max;
    rel_fetch_ = o.rel_fetch;
    types_ = e.edge_types ? *e.edge_types : reads.edge_type_names();
  }

  std::vector<Row> run(std::vector<Row> rows) {
    size_t at = 0;
    while (at < rows.size()) {
      check_query_limits();
      check_row_count(out_.size());
      const NodeValue& source = source_node(rows[at]);
      // Only neighbouring rows are grouped: sources A, A, B, A make three searches, the last
      // repeating the first group's source.
      size_t end = at + 1;
      while (end < rows.size()) {
        const auto it = rows[end].find(e_.source);
        const NodeValue* n = it == rows[end].end() ? nullptr : it->second.as_node();
        if (n == nullptr || n->id != source.id) break;
        ++end;
      }
      search_group(rows, at, end, source);
      at = end;
    }
    return std::move(out_);
  }

 private:
  const NodeValue& source_node(const Row& row) const {
    return expand_source_node(e_, row_binding(row, e_.source));
  }

  std::optional<core::NodeId> target_of(const Row& row) const {
    return expand_bound_target(e_, row_binding(row, e_.target));
  }

  void search_group(const std::vector<Row>& rows, size_t begin, size_t end,
                    const NodeValue& source) {
    std::vector<std::optional<core::NodeId>> targets;
    IdSet wanted;
    for (size_t i = begin; i < end; ++i) {
      targets.push_back(target_of(rows[i]));
      if (targets.back()) wanted.insert(*targets.back());
    }
    results_.clear();
    // A minimum of zero lets the source be its own target by a path without edges; erasing it from
    // wanted keeps longer paths back to it out of the results.
    if (min_ == 0 && wanted.erase(source.id) != 0) {
      PathMatch zero;
      if (e_.path_variable) zero.items.push_back(RuntimeValue::node(source));
      results_[source.id].push_back(std::move(zero));
    }
    // The two-sided search keeps one depth per node and so yields one path without repeated nodes.
    // That fits only the single-path kind with a minimum of at most one, since a minimum of 2
    // could need a walk that revisits a node. With a maximum of one hop, a single level from the
    // source already answers.
    if (kind_ == ShortestPathKind::Shortest && min_ <= 1 && max_ >= 2 && wanted.size() == 1 &&
        *wanted.begin() != source.id) {
      const core::NodeId target = *wanted.begin();
      const RuntimeValue* target_value = nullptr;
      for (size_t i = begin; i < end && target_value == nullptr; ++i) {
        const auto it = rows[i].find(e_.target);
        const NodeValue* n = it->second.as_node();
        if (n != nullptr && n->id == target) target_value = &it->second;
      }
      if (std::optional<PathMatch> found = chains(source, target, target_value)) {
        results_[target].push_back(std::move(*found));
      }
    } else if (!wanted.empty()) {
      forward(source, wanted);
    }
    for (size_t i = begin; i < end; ++i) emit(rows[i], targets[i - begin]);
  }

  // Gives one row per path found, so rows that share a target each get the full set. A row without
  // a target or a path is dropped, unless the expand is optional, when it passes once with nulls.
  void emit(const Row& row, const std::optional<core::NodeId>& target) {
    const auto it = target ? results_.find(*target) : results_.end();
    if (it != results_.end() && !it->second.empty()) {
      for (const PathMatch& m : it->second) {
        Row r = row;
        if (e_.rel_variable) r.insert_or_assign(*e_.rel_variable, RuntimeValue::list(m.rels));
        if (e_.path_variable) r.insert_or_assign(*e_.path_variable, RuntimeValue::path(m.items));
        out_.push_back(std::move(r));
      }
    } else if (e_.optional) {
      Row r = row;
      if (e_.rel_variable) r.insert_or_assign(*e_.rel_variable, RuntimeValue::null());
      if (e_.path_variable) r.insert_or_assign(*e_.path_variable, RuntimeValue::null());
      out_.push_back(std::move(r));
    }
  }

  std::vector<RelValue> fetch(core::NodeId node, parser::Direction direction) const {
    return run_query_step([&] {
      std::vector<RelValue> out;
      for (const std::string& type : types_) {
        for (RelValue& r : reads_.expand_edges(node, type, direction, rel_fetch_)) {
          out.push_back(std::move(r));
        }
      }
      return out;
    });
  }

  RuntimeValue node_value(core::NodeId id) const {
    std::optional<NodeValue> node =
        run_query_step([&] { return reads_.lookup_node(std::nullopt, id); });
    return node ? RuntimeValue::node(std::move(*node)) : RuntimeValue::null();
  }

  Admission admission() const {
    const bool low = min_ <= 1;
    if (kind_ == ShortestPathKind::Shortest) {
      return low ? Admission::FirstDiscovery : Admission::OnePerDepth;
    }
    return low ? Admission::ShortestLevel : Admission::Unrestricted;
  }

  // ---- forward search ----

  void forward(const NodeValue& source, IdSet& wanted) {
    const Admission rule = admission();
    std::vector<PathPrefix> frontier(1);
    frontier[0].end = source.id;
    if (e_.path_variable) frontier[0].items.push_back(RuntimeValue::node(source));
    // The source counts as reached from the start, so under FirstDiscovery and ShortestLevel no
    // path returns to it.
    IdSet reached{source.id};
    // Edges stay alive for the whole search: prefixes point at the edges they used.
    std::vector<std::unique_ptr<std::vector<RelValue>>> kept;
    for (uint32_t level = 1; level <= max_ && !wanted.empty() && !frontier.empty(); ++level) {
      check_query_limits();
      check_cap_below(out_.size() + frontier.size());
      std::vector<const std::vector<RelValue>*> fetched;
      for (const PathPrefix& p : frontier) {
        check_query_limits();
        // fetched points at the vectors themselves, so each sits behind a unique_ptr and stays put
        // when kept grows.
        kept.push_back(std::make_unique<std::vector<RelValue>>(fetch(p.end, e_.direction)));
        fetched.push_back(kept.back().get());
      }
      IdSet admitted;
      IdSet found_here;
      std::vector<PathPrefix> next;
      uint64_t examined = 0;
      for (size_t i = 0; i < frontier.size(); ++i) {
        const PathPrefix& prefix = frontier[i];
        for (const RelValue& rel : *fetched[i]) {
          if (++examined % 4096 == 0) {
            check_query_limits();
            check_cap_below(out_.size() + next.size());
          }
          const core::NodeId v = partner_across(rel, prefix.end, e_.direction);
          // Must come before admit, which can mark the node as taken: a prefix that reuses an edge
          // would otherwise block a later valid prefix to the same node.
          if (max_ >= 2 && std::any_of(prefix.keys.begin(), prefix.keys.end(),
                                       [&](const RelValue* k) { return same_edge(*k, rel); })) {
            continue;
          }
          if (!admit(rule, v, reached, admitted)) continue;
          PathPrefix extended;
          extended.end = v;
          RuntimeValue rel_value = RuntimeValue::rel(rel);
          if (e_.path_variable) {
            extended.items = prefix.items;
            extended.items.push_back(rel_value);
            extended.items.push_back(node_value(v));
          }
          if (e_.rel_variable) {
            extended.rels = prefix.rels;
            extended.rels.push_back(std::move(rel_value));
          }
          if (max_ >= 2) {
            extended.keys = prefix.keys;
            extended.keys.push_back(&rel);
          }
          // With a minimum of 3, a target met at level 2 is extended but not recorded, and stays
          // wanted until it is met at level 3 or deeper.
          if (level >= std::max<uint32_t>(min_, 1) && wanted.count(v) != 0) {
            results_[v].push_back(PathMatch{extended.items, extended.rels});
            found_here.insert(v);
            if (kind_ == ShortestPathKind::Shortest) wanted.erase(v);
          }
          next.push_back(std::move(extended));
        }
      }
      // Targets leave wanted only after the level, so equal paths are all collected: for s-a-t and
      // s-b-t, t is recorded twice at level 2, where the single-path kind stops at the first.
      if (kind_ == ShortestPathKind::AllShortest) {
        for (const core::NodeId& id : found_here) wanted.erase(id);
      }
      // Filled after the level, since marking t during it would make ShortestLevel refuse the
      // second of those two paths.
      if (rule == Admission::FirstDiscovery || rule == Admission::ShortestLevel) {
        for (const PathPrefix& p : next) reached.insert(p.end);
      }
      frontier = std::move(next);
    }
  }

  static bool admit(Admission rule, core::NodeId v, const IdSet& reached, IdSet& admitted) {
    switch (rule) {
      case Admission::FirstDiscovery:
        return reached.count(v) == 0 && admitted.insert(v).second;
      case Admission::ShortestLevel:
        return reached.count(v) == 0;
      case Admission::OnePerDepth:
        return admitted.insert(v).second;
      case Admission::Unrestricted:
        return true;
    }
    return true;
  }

  // ---- bidirectional search ----

  struct Parent {
    core::NodeId previous;
    RelValue edge;
  };
  // One end of the two-sided search. Between expansions, visited holds the nodes found within
  // depth hops of the start, and each of them but the start has a parent one hop nearer to it.
  struct SearchSide {
    std::vector<core::NodeId> frontier;
    uint32_t depth = 0;
    std::unordered_map<core::NodeId, uint32_t, NodeIdHash> visited;
    std::unordered_map<core::NodeId, Parent, NodeIdHash> parents;
    parser::Direction direction = parser::Direction::Right;
  };
  struct Meeting {
    bool found = false;
    uint64_t length = 0;
    core::NodeId node;
  };

  void expand_side(SearchSide& side, const SearchSide& other, Meeting& best) {
    const uint32_t depth = side.depth + 1;
    std::vector<core::NodeId> next;
    for (const core::NodeId& u : side.frontier) {
      check_query_limits();
      for (RelValue& rel : fetch(u, side.direction)) {
        const core::NodeId v = partner_across(rel, u, side.direction);
        if (side.visited.count(v) != 0) continue;
        side.visited.emplace(v, depth);
        // The edge is moved in by value because the fetched vector ends with this loop.
        side.parents.emplace(v, Parent{u, std::move(rel)});
        if (const auto it = other.visited.find(v); it != other.visited.end()) {
          const uint64_t length = uint64_t{depth} + it->second;
          if (!best.found || length < best.length) best = Meeting{true, length, v};
        }
        next.push_back(v);
      }
    }
    side.frontier = std::move(next);
    side.depth = depth;
  }

  // Returns one shortest path, or none within the maximum. No test for reused edges is needed, as
  // a shortest path between two different nodes meets no node twice.
  std::optional<PathMatch> chains(const NodeValue& source, core::NodeId target,
                                  const RuntimeValue* target_value) {
    SearchSide from;
    from.frontier = {source.id};
    from.visited.emplace(source.id, 0);
    from.direction = e_.direction;
    SearchSide to;
    to.frontier = {target};
    to.visited.emplace(target, 0);
    to.direction = reversed(e_.direction);
    Meeting best;
    for (;;) {
      const uint64_t sum = uint64_t{from.depth} + to.depth;
      // With depths 2 and 1, any path of 3 edges or fewer has already met, so a meeting of length
      // 3 cannot be beaten.
      if (best.found && sum >= best.length) break;
      if (sum >= max_ || from.frontier.empty() || to.frontier.empty()) break;
      if (from.frontier.size() <= to.frontier.size()) {
        expand_side(from, to, best);
      } else {
        expand_side(to, from, best);
      }
    }
    if (!best.found || best.length > max_) return std::nullopt;
    std::vector<core::NodeId> nodes{best.node};
    std::vector<const RelValue*> edges;
    // Parents lead from the meeting node back to the source, so this half is collected backwards
    // and then reversed; the other half already runs towards the target. For s-a-m-b-t met at m,
    // nodes holds m, a, s, turns to s, a, m and gains b, t. The two starts have no parent entry,
    // so each loop must end there.
    for (core::NodeId at = best.node; at != source.id;) {
      const Parent& p = from.parents.at(at);
      edges.push_back(&p.edge);
      nodes.push_back(p.previous);
      at = p.previous;
    }
    std::reverse(nodes.begin(), nodes.end());
    std::reverse(edges.begin(), edges.end());
    for (core::NodeId at = best.node; at != target;) {
      const Parent& p = to.parents.at(at);
      edges.push_back(&p.edge);
      nodes.push_back(p.previous);
      at = p.previous;
    }
    PathMatch match;
    for (const RelValue* rel : edges) match.rels.push_back(RuntimeValue::rel(*rel));
    if (e_.path_variable) {
      for (size_t i = 0; i < nodes.size(); ++i) {
        // Edge i - 1 leads into node i: nodes s, a, t with edges r0, r1 give s, r0, a, r1, t.
        if (i > 0) match.items.push_back(match.rels[i - 1]);
        if (nodes[i] == source.id) {
          match.items.push_back(RuntimeValue::node(source));
        } else if (nodes[i] == target) {
          match.items.push_back(target_value ? *target_value : RuntimeValue::null());
        } else {
          match.items.push_back(node_value(nodes[i]));
        }
      }
    }
    return match;
  }

  const Expand& e_;
  const GraphReads& reads_;
  ShortestPathKind kind_;
  uint32_t min_ = 1;
  uint32_t max_ = 1;
  uint8_t rel_fetch_ = 1;
  std::vector<std::string> types_;
  std::unordered_map<core::NodeId, std::vector<PathMatch>, NodeIdHash> results_;
  std::vector<Row> out_;
};

}  // namespace

std::vector<Row> execute_expand_shortest_grouped(std::vector<Row> rows, const Expand& expand,
                                                 const ExpandOptions& options,
                                                 const GraphReads& reads) {
  return ShortestSearch(expand, options, reads).run(std::move(rows));
}

}  // namespace zelkra::query::exec
