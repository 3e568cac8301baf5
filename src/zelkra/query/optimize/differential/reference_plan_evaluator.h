// A reference evaluator of logical plans over a small in-memory graph, the oracle of the
// optimiser's differential tests: it runs each operator as its definition reads, with no index
// and no cleverness, expressions through the query evaluator. It knows the operators that
// lowering and the read rewrites produce for one-hop and variable-length patterns (every trail
// enumerated depth first: keep the ranges short; no shortest-path expansion, no writes, no
// procedures), UNWIND and aggregation; any other throws std::logic_error.
// Test-only.
#pragma once

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/query/exec/aggregation.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize::testing {

using exec::NodeValue;
using exec::Params;
using exec::RelValue;
using exec::Row;
using exec::RuntimeValue;
using plan::LogicalPlan;
using Rows = std::vector<Row>;

struct SmallGraph {
  std::vector<NodeValue> nodes;
  std::vector<RelValue> edges;
};

// The canonical text of a row: its bindings in name order with their values' key texts.
inline std::string row_key(const Row& row) {
  std::string out;
  for (const auto& [name, value] : row) {
    out += std::to_string(name.size()) + ":" + name + "=";
    RuntimeValue::group_key(out, value);
    out += ';';
  }
  return out;
}

// The rows as a sorted list of their texts: rows compared as a multiset.
inline std::vector<std::string> row_bag(const Rows& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(row_key(r));
  std::sort(out.begin(), out.end());
  return out;
}

class ReferencePlanEvaluator {
 public:
  ReferencePlanEvaluator(const SmallGraph& graph, Params params)
      : graph_(graph), params_(std::move(params)) {}

  Rows run(const LogicalPlan& plan, const Row& outer = {}) const {
    using LP = LogicalPlan;
    if (const auto* n = plan.as<LP::NodeScan>()) return scan(*n);
    if (plan.as<LP::Empty>() != nullptr) return {Row{}};
    // The whole outer row: lowering lists only the pattern's own start in `variables`, and a
    // subplan may read other outer names (a target bound outside).
    if (plan.as<LP::Argument>() != nullptr) return {outer};
    if (const auto* n = plan.as<LP::NodeByPropertyValue>()) {
      return per_row(*n->input, outer, [&](const Row& row, Rows& out) {
        const RuntimeValue value = eval(n->value, row);
        for (const NodeValue& node : graph_.nodes) {
          if (!n->label.empty() && node.labels.count(n->label) == 0) continue;
          if (!RuntimeValue::equals(property(node, n->property), value)) continue;
          out.push_back(with(row, n->variable, RuntimeValue::node(node)));
        }
      });
    }
    if (const auto* n = plan.as<LP::NodeByPropertyTuple>()) {
      return per_row(*n->input, outer, [&](const Row& row, Rows& out) {
        for (const NodeValue& node : graph_.nodes) {
          if (!n->label.empty() && node.labels.count(n->label) == 0) continue;
          bool all = true;
          for (size_t i = 0; i < n->properties.size(); ++i) {
            all = all &&
                  RuntimeValue::equals(property(node, n->properties[i]), eval(n->values[i], row));
          }
          if (all) out.push_back(with(row, n->variable, RuntimeValue::node(node)));
        }
      });
    }
    if (const auto* e = plan.as<LP::Expand>()) return expand(*e, outer);
    if (const auto* f = plan.as<LP::Filter>()) {
      return per_row(*f->input, outer, [&](const Row& row, Rows& out) {
        if (holds(f->predicate, row)) out.push_back(row);
      });
    }
    if (const auto* p = plan.as<LP::Project>()) {
      Rows out = per_row(*p->input, outer, [&](const Row& row, Rows& rows) {
        Row next = p->drop_input_bindings ? Row{} : row;
        for (const plan::ProjectItem& item : p->items) next[item.alias] = eval(item.expr, row);
        rows.push_back(std::move(next));
      });
      return p->distinct ? distinct(std::move(out)) : out;
    }
    if (const auto* d = plan.as<LP::Distinct>()) return distinct(run(*d->input, outer));
    // The aggregate functions themselves are the executor's; the reference hands them the
    // input's whole rows.
    if (const auto* a = plan.as<LP::Aggregate>()) {
      return exec::aggregate_rows(run(*a->input, outer), a->group_keys, a->aggregates, params_);
    }
    if (const auto* u = plan.as<LP::Unwind>()) {
      return per_row(*u->input, outer, [&](const Row& row, Rows& out) {
        const RuntimeValue list = eval(u->list, row);
        if (const auto* items = list.get_if<RuntimeValue::List>()) {
          for (const RuntimeValue& item : *items) out.push_back(with(row, u->alias, item));
        }
      });
    }
    if (const auto* t = plan.as<LP::TopN>()) return top_n(*t, outer);
    if (const auto* u = plan.as<LP::Union>()) {
      Rows out = run(*u->left, outer);
      for (Row& r : run(*u->right, outer)) out.push_back(std::move(r));
      return out;
    }
    if (const auto* c = plan.as<LP::CrossProduct>()) {
      return joined(run(*c->left, outer), run(*c->right, outer), {}, nullptr);
    }
    if (const auto* j = plan.as<LP::HashJoin>()) {
      return joined(run(*j->left, outer), run(*j->right, outer), j->keys,
                    j->residual ? &*j->residual : nullptr);
    }
    if (const auto* j = plan.as<LP::HashSemiJoin>()) {
      const Rows right = run(*j->right, outer);
      Rows out;
      for (Row& l : run(*j->left, outer)) {
        const bool found =
            !joined({l}, right, j->keys, j->residual ? &*j->residual : nullptr).empty();
        if (found != j->anti) out.push_back(std::move(l));
      }
      return out;
    }
    if (const auto* s = plan.as<LP::SemiApply>()) {
      Rows out;
      for (Row& l : run(*s->left, outer)) {
        if (run(*s->right, merged(outer, l)).empty() == s->anti) out.push_back(std::move(l));
      }
      return out;
    }
    if (const auto* a = plan.as<LP::Apply>()) {
      Rows out;
      for (const Row& l : run(*a->left, outer)) {
        for (const Row& r : run(*a->right, merged(outer, l))) out.push_back(merged(l, r));
      }
      return out;
    }
    if (const auto* v = plan.as<LP::VectorSearch>()) return vector_search(*v);
    if (const auto* m = plan.as<LP::MultiwayJoin>()) return multiway(*m);
    throw std::logic_error("reference evaluator: operator " + std::string(plan.name()));
  }

 private:
  template <typename Each>
  Rows per_row(const LogicalPlan& input, const Row& outer, Each&& each) const {
    Rows out;
    for (const Row& row : run(input, outer)) each(row, out);
    return out;
  }

  RuntimeValue eval(const parser::Expr& e, const Row& row) const {
    return exec::evaluate(e, row, params_);
  }
  bool holds(const parser::Expr& e, const Row& row) const {
    const RuntimeValue v = eval(e, row);
    const bool* b = v.get_if<bool>();
    return b != nullptr && *b;
  }

  static Row with(Row row, const std::string& name, RuntimeValue value) {
    row[name] = std::move(value);
    return row;
  }
  static Row merged(Row a, const Row& b) {
    for (const auto& [name, value] : b) a[name] = value;
    return a;
  }
  static RuntimeValue property(const NodeValue& node, const std::string& key) {
    auto it = node.properties.find(key);
    return it == node.properties.end() ? RuntimeValue::null() : it->second;
  }
  static Rows distinct(Rows rows) {
    std::vector<std::string> seen;
    Rows out;
    for (Row& r : rows) {
      const std::string key = row_key(r);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
      out.push_back(std::move(r));
    }
    return out;
  }

  static RuntimeValue scalar(const catalog::StatScalar& s) {
    using T = catalog::StatScalar::Type;
    switch (s.type()) {
      case T::Bool:
        return RuntimeValue::boolean(std::get<0>(s.value));
      case T::Int64:
        return RuntimeValue::integer(std::get<2>(s.value));
      case T::Float64:
        return RuntimeValue::floating(std::get<4>(s.value));
      case T::Utf8:
        return RuntimeValue::string(std::get<5>(s.value));
      default:
        throw std::logic_error("reference evaluator: scan predicate value type");
    }
  }

  // The predicates with their parameters' values.
  std::vector<plan::PropertyPredicate> resolved(
      const std::vector<plan::PropertyPredicate>& predicates) const {
    std::optional<std::vector<plan::PropertyPredicate>> out =
        exec::resolve_scan_predicates(predicates, params_);
    if (!out) throw std::logic_error("reference evaluator: a parameter with no scan form");
    return std::move(*out);
  }

  // Three-valued: true, false, or none for Null, as the expression evaluator gives it.
  static std::optional<bool> predicate_value(const plan::PropertyPredicate& p,
                                             const NodeValue& node) {
    using Op = plan::PropertyPredicate::Op;
    if (p.op == Op::Not) {
      const std::optional<bool> v = predicate_value(p.terms.at(0), node);
      return v ? std::optional<bool>(!*v) : std::nullopt;
    }
    if (p.op == Op::And || p.op == Op::Or || p.op == Op::Xor) {
      std::vector<std::optional<bool>> vs;
      for (const plan::PropertyPredicate& t : p.terms) vs.push_back(predicate_value(t, node));
      const auto has = [&](std::optional<bool> x) {
        return std::find(vs.begin(), vs.end(), x) != vs.end();
      };
      if (p.op == Op::And && has(false)) return false;
      if (p.op == Op::Or && has(true)) return true;
      if (has(std::nullopt)) return std::nullopt;
      if (p.op != Op::Xor) return p.op == Op::And;
      return std::count(vs.begin(), vs.end(), std::optional<bool>(true)) % 2 == 1;
    }
    const RuntimeValue v = property(node, p.property);
    switch (p.op) {
      case Op::IsNull:
      case Op::IsNotNull:
        return predicate_holds(p, v);
      case Op::In: {
        if (p.values.empty() && !p.has_null) return false;
        if (v.is_null()) return std::nullopt;
        if (predicate_holds(p, v)) return true;
        return p.has_null ? std::nullopt : std::optional<bool>(false);
      }
      case Op::StartsWith:
      case Op::EndsWith:
      case Op::Contains:
        if (!v.get_if<std::string>() || p.values.empty() ||
            !scalar(p.values.front()).get_if<std::string>()) {
          return std::nullopt;
        }
        return predicate_holds(p, v);
      default:
        break;
    }
    if (v.is_null() || p.values.empty()) return std::nullopt;
    if (p.op != Op::Eq && !RuntimeValue::cmp_order(v, scalar(p.values.front()))) {
      return std::nullopt;
    }
    return predicate_holds(p, v);
  }

  static bool predicate_holds(const plan::PropertyPredicate& p, const RuntimeValue& v) {
    using Op = plan::PropertyPredicate::Op;
    switch (p.op) {
      case Op::IsNull:
        return v.is_null();
      case Op::IsNotNull:
        return !v.is_null();
      case Op::In:
        for (const catalog::StatScalar& s : p.values) {
          if (RuntimeValue::equals(v, scalar(s))) return true;
        }
        return false;
      case Op::Eq:
        return RuntimeValue::equals(v, scalar(p.values.front()));
      case Op::StartsWith:
      case Op::EndsWith:
      case Op::Contains: {
        const std::string* text = v.get_if<std::string>();
        const RuntimeValue operand = scalar(p.values.front());
        const std::string* pattern = operand.get_if<std::string>();
        if (text == nullptr || pattern == nullptr) return false;
        if (p.op == Op::StartsWith) return text->starts_with(*pattern);
        if (p.op == Op::EndsWith) return text->ends_with(*pattern);
        return text->find(*pattern) != std::string::npos;
      }
      default:
        break;
    }
    const auto order = RuntimeValue::cmp_order(v, scalar(p.values.front()));
    if (!order) return false;
    switch (p.op) {
      case Op::Lt:
        return *order < 0;
      case Op::Le:
        return *order <= 0;
      case Op::Gt:
        return *order > 0;
      default:
        return *order >= 0;
    }
  }

  Rows scan(const LogicalPlan::NodeScan& n) const {
    Rows out;
    for (const NodeValue& node : graph_.nodes) {
      if (n.label && node.labels.count(*n.label) == 0) continue;
      bool all = true;
      for (const plan::PropertyPredicate& p : resolved(n.predicates)) {
        all = all && predicate_value(p, node) == true;
      }
      if (all) out.push_back(Row{{n.variable, RuntimeValue::node(node)}});
    }
    return out;
  }

  const NodeValue* node_by_id(const core::NodeId& id) const {
    for (const NodeValue& n : graph_.nodes) {
      if (n.id == id) return &n;
    }
    return nullptr;
  }

  // The partner of `rel` seen from `node` in direction `d`, none when it does not touch it so.
  static std::optional<core::NodeId> partner(const RelValue& rel, const core::NodeId& node,
                                             parser::Direction d) {
    const bool out_edge = rel.src == node;
    const bool in_edge = rel.dst == node;
    if (d == parser::Direction::Right && out_edge) return rel.dst;
    if (d == parser::Direction::Left && in_edge) return rel.src;
    if (d == parser::Direction::Undirected && out_edge) return rel.dst;
    if (d == parser::Direction::Undirected && in_edge) return rel.src;
    return std::nullopt;
  }

  // Every trail from `at` whose length is within the range, depth first.
  void trails(const LogicalPlan::Expand& e, const Row& row, const core::NodeId& at,
              std::vector<const RelValue*>& used, std::vector<const NodeValue*>& nodes,
              Rows& out) const {
    const plan::VarLength& range = *e.var_length;
    const uint32_t max = std::min<uint32_t>(range.max, 64);
    const NodeValue* end = nodes.back();
    bool labelled = true;
    for (const std::string& l : e.target_labels) labelled = labelled && end->labels.count(l) != 0;
    const bool bound_ok = !e.target_bound || row.at(e.target).as_node()->id == end->id;
    if (used.size() >= range.min && labelled && bound_ok) {
      Row next = e.target_bound ? row : with(row, e.target, RuntimeValue::node(*end));
      RuntimeValue::List rels;
      RuntimeValue::List path{RuntimeValue::node(*nodes.front())};
      for (size_t i = 0; i < used.size(); ++i) {
        rels.push_back(RuntimeValue::rel(*used[i]));
        path.push_back(RuntimeValue::rel(*used[i]));
        path.push_back(RuntimeValue::node(*nodes[i + 1]));
      }
      if (e.rel_variable) next[*e.rel_variable] = RuntimeValue::list(std::move(rels));
      if (e.path_variable) next[*e.path_variable] = RuntimeValue::path(std::move(path));
      out.push_back(std::move(next));
    }
    if (used.size() >= max) return;
    for (const RelValue& rel : graph_.edges) {
      if (e.edge_types && std::find(e.edge_types->begin(), e.edge_types->end(), rel.edge_type) ==
                              e.edge_types->end()) {
        continue;
      }
      const std::optional<core::NodeId> other = partner(rel, at, e.direction);
      if (!other || std::find(used.begin(), used.end(), &rel) != used.end()) continue;
      used.push_back(&rel);
      nodes.push_back(node_by_id(*other));
      trails(e, row, *other, used, nodes, out);
      used.pop_back();
      nodes.pop_back();
    }
  }

  Rows expand(const LogicalPlan::Expand& e, const Row& outer) const {
    if (e.shortest_path != plan::ShortestPathKind::None) {
      throw std::logic_error("reference evaluator: shortest-path expansion");
    }
    if (e.var_length) {
      return per_row(*e.input, outer, [&](const Row& row, Rows& out) {
        const NodeValue* source = row.at(e.source).as_node();
        const size_t before = out.size();
        const bool viable = !e.target_bound || row.at(e.target).as_node() != nullptr;
        if (source != nullptr && viable) {
          std::vector<const RelValue*> used;
          std::vector<const NodeValue*> nodes{node_by_id(source->id)};
          trails(e, row, source->id, used, nodes, out);
        }
        if (out.size() == before && e.optional) {
          Row next = row;
          if (!e.target_bound) next[e.target] = RuntimeValue::null();
          if (e.rel_variable) next[*e.rel_variable] = RuntimeValue::null();
          if (e.path_variable) next[*e.path_variable] = RuntimeValue::null();
          out.push_back(std::move(next));
        }
      });
    }
    return per_row(*e.input, outer, [&](const Row& row, Rows& out) {
      const NodeValue* source = row.at(e.source).as_node();
      size_t found = 0;
      for (const RelValue& rel : source == nullptr ? std::vector<RelValue>{} : graph_.edges) {
        if (e.edge_types && std::find(e.edge_types->begin(), e.edge_types->end(), rel.edge_type) ==
                                e.edge_types->end()) {
          continue;
        }
        std::optional<core::NodeId> other;
        const bool out_edge = rel.src == source->id;
        const bool in_edge = rel.dst == source->id;
        if (e.direction == parser::Direction::Right && out_edge) other = rel.dst;
        if (e.direction == parser::Direction::Left && in_edge) other = rel.src;
        if (e.direction == parser::Direction::Undirected) {
          if (out_edge) {
            other = rel.dst;
          } else if (in_edge) {
            other = rel.src;
          }
        }
        if (!other) continue;
        const NodeValue* target = node_by_id(*other);
        bool labelled = true;
        for (const std::string& l : e.target_labels)
          labelled = labelled && target->labels.count(l) != 0;
        if (!labelled) continue;
        if (e.target_bound) {
          const NodeValue* bound = row.at(e.target).as_node();
          if (bound == nullptr || bound->id != target->id) continue;
        }
        Row next = with(row, e.target, RuntimeValue::node(*target));
        if (e.rel_variable) next[*e.rel_variable] = RuntimeValue::rel(rel);
        out.push_back(std::move(next));
        ++found;
      }
      if (found == 0 && e.optional) {
        Row next = row;
        if (!e.target_bound) next[e.target] = RuntimeValue::null();
        if (e.rel_variable) next[*e.rel_variable] = RuntimeValue::null();
        out.push_back(std::move(next));
      }
    });
  }

  uint64_t count_of(const plan::CountValue& c) const {
    if (const uint64_t* n = c.as_literal()) return *n;
    const int64_t* n = params_.at(*c.as_parameter()).get_if<int64_t>();
    if (n == nullptr || *n < 0) throw std::logic_error("reference evaluator: count parameter");
    return static_cast<uint64_t>(*n);
  }

  // Nulls and values without an order sort last.
  static bool sorts_before(const RuntimeValue& a, const RuntimeValue& b, bool descending) {
    const auto order = RuntimeValue::cmp_order(a, b);
    if (order) return descending ? *order > 0 : *order < 0;
    const bool a_last = !RuntimeValue::cmp_order(a, a);
    const bool b_last = !RuntimeValue::cmp_order(b, b);
    return !a_last && b_last;
  }

  Rows top_n(const LogicalPlan::TopN& t, const Row& outer) const {
    std::vector<std::pair<std::vector<RuntimeValue>, Row>> keyed;
    for (Row& row : run(*t.input, outer)) {
      std::vector<RuntimeValue> keys;
      for (const plan::SortKey& k : t.keys) keys.push_back(eval(k.expr, row));
      keyed.emplace_back(std::move(keys), std::move(row));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      for (size_t i = 0; i < t.keys.size(); ++i) {
        if (sorts_before(a.first[i], b.first[i], t.keys[i].descending)) return true;
        if (sorts_before(b.first[i], a.first[i], t.keys[i].descending)) return false;
      }
      return false;
    });
    const uint64_t skip = count_of(t.skip);
    const uint64_t limit = count_of(t.limit);
    Rows out;
    for (size_t i = 0; i < keyed.size(); ++i) {
      if (i < skip || out.size() >= limit) continue;
      out.push_back(std::move(keyed[i].second));
    }
    return out;
  }

  Rows joined(const Rows& left, const Rows& right, const std::vector<plan::JoinKey>& keys,
              const parser::Expr* residual) const {
    Rows out;
    for (const Row& l : left) {
      for (const Row& r : right) {
        bool match = true;
        for (const plan::JoinKey& k : keys) {
          match = match && RuntimeValue::equals(eval(k.left, l), eval(k.right, r));
        }
        Row both = merged(l, r);
        if (match && (residual == nullptr || holds(*residual, both)))
          out.push_back(std::move(both));
      }
    }
    return out;
  }

  Rows vector_search(const LogicalPlan::VectorSearch& v) const {
    static constexpr const char* kFunctions[] = {"cosine_similarity", "dot_product",
                                                 "euclidean_distance"};
    parser::Expr::FunctionCall call;
    call.name.push_back(parser::Identifier{kFunctions[static_cast<size_t>(v.metric)], {}, false});
    call.args.push_back(
        parser::box(parser::PropertyAccess{parser::box(parser::Identifier{v.alias, {}, false}, {}),
                                           parser::Identifier{v.property, {}, false},
                                           {}},
                    {}));
    call.args.push_back(parser::ExprBox(v.query));
    const parser::Expr score{parser::Expr::Node(std::move(call)), {}};
    Rows candidates;
    for (const NodeValue& node : graph_.nodes) {
      if (v.label && node.labels.count(*v.label) == 0) continue;
      Row row{{v.alias, RuntimeValue::node(node)}};
      if (v.filter && !holds(*v.filter, row)) continue;
      row[v.score_alias] = eval(score, row);
      candidates.push_back(std::move(row));
    }
    const bool descending = v.metric != plan::VectorMetric::Euclidean;
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Row& a, const Row& b) {
      return sorts_before(a.at(v.score_alias), b.at(v.score_alias), descending);
    });
    const uint64_t k = count_of(v.k);
    if (candidates.size() > k) candidates.resize(k);
    return candidates;
  }

  bool has_edge(const plan::MultiwayEdge& e, const NodeValue& from, const NodeValue& to) const {
    const bool right = e.direction == parser::Direction::Right;
    for (const RelValue& rel : graph_.edges) {
      if (std::find(e.edge_types.begin(), e.edge_types.end(), rel.edge_type) ==
          e.edge_types.end()) {
        continue;
      }
      if (right ? (rel.src == from.id && rel.dst == to.id)
                : (rel.src == to.id && rel.dst == from.id)) {
        return true;
      }
    }
    return false;
  }

  // Binds the variables level by level in the join's order, as the factorised executor does,
  // refusing an ordering in which a variable has no edge to an earlier one.
  Rows multiway(const LogicalPlan::MultiwayJoin& m) const {
    if (m.ordering.size() != m.vars.size()) throw std::logic_error("multiway: ordering length");
    std::vector<const NodeValue*> bound(m.vars.size(), nullptr);
    Rows out;
    multiway_level(m, 0, bound, out);
    return out;
  }

  void multiway_level(const LogicalPlan::MultiwayJoin& m, size_t level,
                      std::vector<const NodeValue*>& bound, Rows& out) const {
    if (level == m.ordering.size()) {
      // One row per choice of a stored relationship for every edge, no pair of
      // `distinct_edges` choosing the same one.
      std::vector<std::vector<const RelValue*>> choices(m.edges.size());
      for (size_t i = 0; i < m.edges.size(); ++i) {
        const plan::MultiwayEdge& e = m.edges[i];
        const bool right = e.direction == parser::Direction::Right;
        const core::NodeId& src = bound[right ? e.from_idx : e.to_idx]->id;
        const core::NodeId& dst = bound[right ? e.to_idx : e.from_idx]->id;
        for (const RelValue& rel : graph_.edges) {
          if (rel.src == src && rel.dst == dst &&
              std::find(e.edge_types.begin(), e.edge_types.end(), rel.edge_type) !=
                  e.edge_types.end()) {
            choices[i].push_back(&rel);
          }
        }
      }
      std::vector<const RelValue*> chosen(m.edges.size(), nullptr);
      size_t combinations = 0;
      const auto choose = [&](auto& self, size_t i) -> void {
        if (i == m.edges.size()) {
          ++combinations;
          return;
        }
        for (const RelValue* rel : choices[i]) {
          bool repeated = false;
          for (const auto& [x, y] : m.distinct_edges) {
            repeated = repeated || (y == i && chosen[x] == rel) || (x == i && chosen[y] == rel);
          }
          if (repeated) continue;
          chosen[i] = rel;
          self(self, i + 1);
          chosen[i] = nullptr;
        }
      };
      choose(choose, 0);
      Row row;
      for (size_t i = 0; i < m.vars.size(); ++i)
        row[m.vars[i].name] = RuntimeValue::node(*bound[i]);
      for (size_t k = 0; k < combinations; ++k) out.push_back(row);
      return;
    }
    const size_t v = m.ordering[level];
    bool linked = level == 0;
    for (const plan::MultiwayEdge& e : m.edges) {
      const size_t other = e.from_idx == v ? e.to_idx : e.to_idx == v ? e.from_idx : v;
      linked = linked || (other != v && bound[other] != nullptr);
    }
    if (!linked) throw std::logic_error("multiway: unconnected ordering");
    for (const NodeValue& node : graph_.nodes) {
      if (!m.vars[v].label || node.labels.count(*m.vars[v].label) == 0) continue;
      bool all = true;
      for (const plan::PropertyPredicate& p : resolved(m.vars[v].predicates)) {
        all = all && predicate_value(p, node) == true;
      }
      bound[v] = &node;
      for (const plan::MultiwayEdge& e : m.edges) {
        if (bound[e.from_idx] != nullptr && bound[e.to_idx] != nullptr) {
          all = all && has_edge(e, *bound[e.from_idx], *bound[e.to_idx]);
        }
      }
      if (all) multiway_level(m, level + 1, bound, out);
      bound[v] = nullptr;
    }
  }

  const SmallGraph& graph_;
  Params params_;
};

}  // namespace zelkra::query::optimize::testing
