/*
 * Joins a cyclic pattern by depth-first search, binding one variable per recursion level and
 * writing a table entry whenever all are bound. Each level after the first turns the edges to
 * already bound variables into sorted partner lists, intersects them, and tries every surviving
 * id. The lists only propose candidates: the leaf step looks up the edges again, and that is where
 * repeated edge types and distinctness between edges are counted. The current binding is shared by
 * all levels, so each level must clear its own variable before returning. The cursor, intersection
 * and union at the top rely on ascending lists.
 */
#include "zelkra/query/exec/read/leapfrog.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <queue>
#include <string>
#include <utility>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {

using plan::ExecError;

void LeapfrogCursor::seek(const core::NodeId& target) {
  const size_t n = keys_.size();
  size_t i = position_;
  // A target at or behind the current key leaves the cursor where it is.
  if (i == n || !(keys_[i] < target)) return;
  // Gallop: probe i+1, i+2, i+4, ... until a key not below the target or the end.
  size_t lower = i;
  size_t upper = n;
  // For keys 1, 3, 5, 7, 9, 11 from position 0 and target 8, the probes hit 3, 5 and 9. That
  // brackets positions 2 to 4, and the binary search there finds both 5 and 7 too small and lands
  // on 4.
  for (size_t step = 1;; step *= 2) {
    // Comparing with the distance left keeps `i + step` from overflowing.
    const size_t probe = step > n - i ? n : i + step;
    if (probe >= n) break;
    if (!(keys_[probe] < target)) {
      upper = probe;
      break;
    }
    lower = probe;
    if (step > std::numeric_limits<size_t>::max() / 2) break;
  }
  const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(lower);
  const auto last = keys_.begin() + static_cast<std::ptrdiff_t>(upper);
  // If every key in the bracket is below the target, the search returns its end, which is `upper`:
  // the first probe not below the target, or the end of the list.
  position_ = static_cast<size_t>(std::lower_bound(first, last, target) - keys_.begin());
}

namespace leapfrog {

std::vector<core::NodeId> intersect(const std::vector<std::vector<core::NodeId>>& lists) {
  const std::vector<std::span<const core::NodeId>> spans(lists.begin(), lists.end());
  return intersect(spans);
}

std::vector<core::NodeId> intersect(std::span<const std::span<const core::NodeId>> lists) {
  std::vector<core::NodeId> out;
  if (lists.empty()) return out;
  if (lists.size() == 1) return {lists.front().begin(), lists.front().end()};
  std::vector<LeapfrogCursor> cursors;
  cursors.reserve(lists.size());
  for (const auto& list : lists) {
    // Leaving here is also what allows the sort below to call `key()` on every cursor.
    if (list.empty()) return out;
    cursors.emplace_back(list);
  }
  // Sorting by first key sets up the loop's invariant: going round from `p`, the keys ascend, so
  // cursor `p` has the smallest and the one before it the largest.
  std::stable_sort(
      cursors.begin(), cursors.end(),
      [](const LeapfrogCursor& a, const LeapfrogCursor& b) { return a.key() < b.key(); });
  const size_t n = cursors.size();
  size_t p = 0;
  for (;;) {
    LeapfrogCursor& cursor = cursors[p];
    const LeapfrogCursor& previous = cursors[(p + n - 1) % n];
    if (cursor.at_end() || previous.at_end()) return out;
    // The smallest key equals the largest, so all cursors agree. For lists {1,3,5}, {2,3} and
    // {3,5}, the first two cursors seek to 3, the third finds itself equal and 3 is output; it
    // then moves to 5, and the list {2,3} runs out looking for 5.
    if (cursor.key() == previous.key()) {
      out.push_back(cursor.key());
      cursor.next();
      if (cursor.at_end()) return out;
    } else {
      cursor.seek(previous.key());
      if (cursor.at_end()) return out;
    }
    // The cursor just moved now holds the largest key, so stepping to the next one restores the
    // invariant.
    p = (p + 1) % n;
  }
}

std::vector<core::NodeId> merge_union(const std::vector<std::vector<core::NodeId>>& lists) {
  using Head = std::pair<core::NodeId, size_t>;  // (id, list number)
  // Holds at most one head per list, smallest id first.
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap;
  std::vector<size_t> next(lists.size(), 0);
  for (size_t l = 0; l < lists.size(); ++l) {
    if (!lists[l].empty()) heap.emplace(lists[l][0], l);
  }
  std::vector<core::NodeId> out;
  while (!heap.empty()) {
    const auto [id, l] = heap.top();
    heap.pop();
    // Equal ids leave the heap one after another, so comparing with the last output is enough.
    // Lists {1,4} and {1,2} pop 1, 1, 2, 4 and give 1, 2, 4.
    if (out.empty() || out.back() != id) out.push_back(id);
    if (++next[l] < lists[l].size()) heap.emplace(lists[l][next[l]], l);
  }
  return out;
}

}  // namespace leapfrog

namespace {

// One wanted partner list: the partners of a bound node, arriving (`incoming`) or leaving.
struct PartnerConstraint {
  bool incoming = false;
  core::NodeId node;
  // Points into the plan's edge and is not owned.
  const std::vector<std::string>* edge_types = nullptr;
};

// Holds the state of one run: the current binding, indexed by variable rather than by level, and
// the table being filled. `run` moves the table out, so an object serves for a single run.
class MultiwayJoin {
 public:
  MultiwayJoin(const std::vector<plan::MultiwayVar>& vars, const std::vector<size_t>& ordering,
               const std::vector<plan::MultiwayEdge>& edges,
               const std::vector<std::pair<size_t, size_t>>& distinct_edges,
               const GraphReads& reads)
      : vars_(vars),
        ordering_(ordering),
        edges_(edges),
        distinct_edges_(distinct_edges),
        reads_(reads),
        bound_(vars.size()),
        nodes_(vars.size()) {
    // The root entry, index 0, which every emitted entry names as its parent.
    table_.entries.emplace_back();
  }

  FactorTable run() {
    level(0);
    return std::move(table_);
  }

 private:
  void level(size_t k) {
    if (k == ordering_.size()) return emit_leaf();
    const size_t v = ordering_[k];
    const plan::MultiwayVar& var = vars_[v];
    const std::vector<PartnerConstraint> constraints = constraints_of(v);
    if (constraints.empty()) {
      // Only the first variable may start from a scan; a later one without a bound neighbour would
      // need a cross product.
      if (k > 0) {
        throw ExecError::runtime("MultiwayJoin: variable `" + var.name + "` at level " +
                                 std::to_string(k) +
                                 " has no edge to a prior variable; planner emitted an "
                                 "unconnected ordering");
      }
      if (!var.label) {
        throw ExecError::runtime("MultiwayJoin v0: outer variable `" + var.name +
                                 "` requires a label");
      }
      for (NodeValue& node : reads_.scan_nodes(var.label, var.predicates)) {
        bind(v, std::move(node));
        level(k + 1);
      }
    } else {
      // The lists are held here while the levels below run: a reader may drop its own copy.
      std::vector<PartnerList> held;
      std::vector<std::span<const core::NodeId>> lists;
      held.reserve(constraints.size());
      lists.reserve(constraints.size());
      for (const PartnerConstraint& c : constraints) {
        held.push_back(partners(c));
        lists.emplace_back(*held.back());
      }
      // One list is walked as it is; several are intersected.
      std::vector<core::NodeId> joined;
      std::span<const core::NodeId> candidates = lists.front();
      if (lists.size() > 1) {
        joined = leapfrog::intersect(lists);
        candidates = joined;
      }
      for (const core::NodeId& candidate : candidates) {
        // Partner lists carry ids alone, so the label and predicates can be tested only on the
        // looked-up node.
        std::optional<NodeValue> node = reads_.lookup_node(var.label, candidate);
        if (!node || !scan_predicates_hold(var.predicates, *node)) continue;
        bind(v, std::move(*node));
        level(k + 1);
      }
    }
    // Without this, `constraints_of` would see a stale binding when an outer level moves to its
    // next candidate. In order a, b, c, choosing b for the second a must not be constrained by the
    // last c.
    bound_[v].reset();
    nodes_[v].reset();
  }

  void bind(size_t v, NodeValue node) {
    bound_[v] = node.id;
    nodes_[v] = std::move(node);
  }

  // Collects one constraint per edge whose other end is already bound. A self-loop gives none,
  // since its only variable is still unbound here; it is checked at the leaf.
  std::vector<PartnerConstraint> constraints_of(size_t v) const {
    std::vector<PartnerConstraint> out;
    for (const plan::MultiwayEdge& edge : edges_) {
      std::optional<size_t> other;
      bool flag = false;
      if (edge.from_idx == v && bound_[edge.to_idx]) {
        other = edge.to_idx;
      } else if (edge.to_idx == v && bound_[edge.from_idx]) {
        other = edge.from_idx;
        flag = true;
      }
      if (!other) continue;
      if (edge.direction == parser::Direction::Undirected) {
        throw ExecError::runtime(
            "MultiwayJoin v0: undirected edges (`-[]-`) are not supported; cycle detection pass "
            "should canonicalise to Right or Left");
      }
      // `incoming` is seen from the bound node. For a Right edge a to b with a bound, the flag
      // starts true and flips to false, asking for partners leaving a; solving a from b gives
      // true.
      if (edge.direction == parser::Direction::Right) flag = !flag;
      out.push_back({flag, *bound_[*other], &edge.edge_types});
    }
    return out;
  }

  PartnerList partners(const PartnerConstraint& c) const {
    const std::vector<std::string>& types = *c.edge_types;
    if (types.size() == 1) return reads_.sorted_partners(c.node, types[0], c.incoming);
    std::vector<std::vector<core::NodeId>> per_type;
    per_type.reserve(types.size());
    for (const std::string& type : types) {
      per_type.push_back(*reads_.sorted_partners(c.node, type, c.incoming));
    }
    // Merging drops ids reachable by several types, which `intersect` requires and which keeps a
    // candidate from being tried twice; the leaf step counts the types instead. An edge with no
    // types yields an empty list.
    return std::make_shared<const std::vector<core::NodeId>>(leapfrog::merge_union(per_type));
  }

  // The stored ends of edge `i` under the current binding.
  std::pair<core::NodeId, core::NodeId> ends(size_t i) const {
    const plan::MultiwayEdge& edge = edges_[i];
    const bool right = edge.direction == parser::Direction::Right;
    return {*bound_[right ? edge.from_idx : edge.to_idx],
            *bound_[right ? edge.to_idx : edge.from_idx]};
  }

  // The combinations of matching edge types in which no distinct pair of edges is one
  // relationship: two edges are one relationship only with the same stored ends and type.
  uint64_t distinct_combinations() {
    const size_t n = edges_.size();
    std::vector<std::vector<const std::string*>> types(n);
    for (size_t i = 0; i < n; ++i) {
      const auto [src, dst] = ends(i);
      for (const std::string& type : edges_[i].edge_types) {
        if (reads_.edge_exists(type, src, dst)) types[i].push_back(&type);
      }
      if (types[i].empty()) return 0;
    }
    std::vector<const std::string*> chosen(n, nullptr);
    uint64_t total = 0;
    // Picks a type for each edge in turn and counts the complete picks. If two edges that must
    // differ share their ends and each matches K and L, the four picks lose K,K and L,L, leaving
    // 2.
    const auto walk = [&](auto& self, size_t i) -> void {
      if (i == n) {
        total = total == std::numeric_limits<uint64_t>::max() ? total : total + 1;
        return;
      }
      for (const std::string* type : types[i]) {
        bool clash = false;
        for (const auto& [x, y] : distinct_edges_) {
          // A pair is tested when its second edge is picked, reading the first edge's choice, so
          // pairs must put the lower edge index first.
          if (y != i) continue;
          clash = clash || (*chosen[x] == *type && ends(x) == ends(i));
        }
        if (clash) continue;
        chosen[i] = type;
        self(self, i + 1);
      }
    };
    walk(walk, 0);
    return total;
  }

  // Whether two edges that must differ have the same stored ends under the current binding
  // (the rare case: a self-loop or a pair walked both ways).
  bool ends_meet() const {
    for (const auto& [x, y] : distinct_edges_) {
      if (ends(x) == ends(y)) return true;
    }
    return false;
  }

  void emit_leaf() {
    // The bound check must come first, as `ends` dereferences both nodes; an unbound end falls
    // through to the loop below, which throws. When no distinct pair shares its ends, no clash is
    // possible and the plain product is right.
    if (!distinct_edges_.empty() && all_ends_bound() && ends_meet()) {
      const uint64_t combinations = distinct_combinations();
      if (combinations != 0) emit_entry(combinations);
      return;
    }
    uint64_t multiplicity = 1;
    for (const plan::MultiwayEdge& edge : edges_) {
      if (!bound_[edge.from_idx])
        throw ExecError::runtime("MultiwayJoin: from_idx not bound at leaf level");
      if (!bound_[edge.to_idx])
        throw ExecError::runtime("MultiwayJoin: to_idx not bound at leaf level");
      uint64_t count = 0;
      for (const std::string& type : edge.edge_types) {
        if (edge.direction == parser::Direction::Undirected) {
          throw ExecError::runtime("MultiwayJoin v0: undirected edges not supported");
        }
        const bool right = edge.direction == parser::Direction::Right;
        const core::NodeId& src = *bound_[right ? edge.from_idx : edge.to_idx];
        const core::NodeId& dst = *bound_[right ? edge.to_idx : edge.from_idx];
        if (reads_.edge_exists(type, src, dst)) ++count;
      }
      // The multiplicity is the product of the matching types per edge: two edges matching one
      // type and a third matching two give 1 * 1 * 2 = 2. Overflow sticks at the maximum, yet a
      // later edge with no match still brings it to 0.
      if (__builtin_mul_overflow(multiplicity, count, &multiplicity)) {
        multiplicity = std::numeric_limits<uint64_t>::max();
      }
      if (multiplicity == 0) return;
    }
    emit_entry(multiplicity);
  }

  bool all_ends_bound() const {
    for (const plan::MultiwayEdge& edge : edges_) {
      if (!bound_[edge.from_idx] || !bound_[edge.to_idx]) return false;
    }
    return true;
  }

  void emit_entry(uint64_t multiplicity) {
    FactorEntry entry;
    entry.parent = 0;
    // Bindings follow the order of `vars`, not the join order, so entries look alike under any
    // ordering.
    for (size_t i = 0; i < vars_.size(); ++i) {
      if (!nodes_[i]) {
        throw ExecError::runtime("MultiwayJoin: variable `" + vars_[i].name +
                                 "` not materialised at leaf level");
      }
      // The node is not moved out, because an outer level's node goes into many entries.
      entry.bindings.emplace_back(RuntimeValue::node(*nodes_[i]), name_of(i));
    }
    const uint32_t index = table_.append(std::move(entry));
    // Repeated leaf indexes carry the multiplicity; a count no list can hold is the query
    // running out of memory.
    if (multiplicity > table_.leaves.max_size() - table_.leaves.size()) throw out_of_memory_error();
    run_query_step([&] { table_.leaves.insert(table_.leaves.end(), multiplicity, index); });
  }

  // The variable's shared binding name, made once per run.
  const BindingName& name_of(size_t i) {
    if (names_.empty()) {
      for (const plan::MultiwayVar& var : vars_) {
        names_.push_back(std::make_shared<const std::string>(var.name));
      }
    }
    return names_[i];
  }

  const std::vector<plan::MultiwayVar>& vars_;
  const std::vector<size_t>& ordering_;
  const std::vector<plan::MultiwayEdge>& edges_;
  const std::vector<std::pair<size_t, size_t>>& distinct_edges_;
  const GraphReads& reads_;
  std::vector<std::optional<core::NodeId>> bound_;
  std::vector<std::optional<NodeValue>> nodes_;
  std::vector<BindingName> names_;
  FactorTable table_;
};

}  // namespace

namespace walker {

FactorTable execute_multiway_join_factor(const std::vector<plan::MultiwayVar>& vars,
                                         const std::vector<size_t>& ordering,
                                         const std::vector<plan::MultiwayEdge>& edges,
                                         const GraphReads& reads,
                                         const std::vector<std::pair<size_t, size_t>>& distinct) {
  const auto profile = core::ProfileScope::start_if_enabled("walker::execute_multiway_join_factor");
  // Comes before the length check, so with no variables the ordering is ignored.
  if (vars.empty()) return FactorTable::unit();
  if (ordering.size() != vars.size()) {
    throw ExecError::runtime("MultiwayJoin: ordering length " + std::to_string(ordering.size()) +
                             " does not match vars length " + std::to_string(vars.size()));
  }
  return run_query_step([&] { return MultiwayJoin(vars, ordering, edges, distinct, reads).run(); });
}

}  // namespace walker
}  // namespace zelkra::query::exec
