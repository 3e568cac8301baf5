/*
 * Records which properties of each variable the operators read, then narrows the operators that
 * load nodes to those. Collector handles one operator at a time and adds to a map from variable
 * name to need, which is either a set of property names or `all`; once set, `all` stays.
 * collect_property_projections runs it over the plan and then carries needs across Expands that
 * may match zero hops. apply_property_projections needs the finished map, because a property
 * recorded too late would already have been cut from a projection.
 */
#include "zelkra/query/optimize/rewrite/property_projections.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/query/optimize/analysis/expression_walk.h"
#include "zelkra/query/optimize/analysis/plan_rebuild.h"

namespace zelkra::query::optimize {

namespace {

using LP = LogicalPlan;

// The variable of elementId(v) or id(v), which read a node's identity and no property.
const Expr::Variable* identity_argument(const Expr& e) {
  const auto* call = e.as<Expr::FunctionCall>();
  if (call == nullptr || call->name.size() != 1 || call->args.size() != 1 || call->distinct) {
    return nullptr;
  }
  std::string name = call->name.front().name;
  // Function names are matched without regard to ASCII case, so ID(a) and elementId(a) both count.
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (name != "elementid" && name != "id") return nullptr;
  // Null when the argument is not a bare variable; expr() then walks into the call as into any
  // other function.
  return call->args.front()->as<Expr::Variable>();
}

// Keeps a reference to the caller's map, which has to outlive it. Uses of the same variable name
// in different operators meet in one entry, so the order in which operators are visited does not
// matter.
class Collector {
 public:
  explicit Collector(PropertyProjection& needs) : needs_(needs) {}

  void property(const std::string& v, const std::string& p) {
    PropertyNeed& need = needs_[v];
    // A need for everything keeps its set empty, so equal needs also compare equal in the
    // fixed-point loop.
    if (!need.all) need.properties.insert(p);
  }
  void all(const std::string& v) {
    PropertyNeed& need = needs_[v];
    need.all = true;
    need.properties.clear();
  }

  void expr(const Expr& root) {
    std::vector<std::string> names;
    walk_expr(root, [&](const Expr& e) {
      if (const auto* v = e.as<Expr::Variable>()) {
        // A variable standing alone may be used as a whole, so everything is kept. For `a.x > 1
        // AND b` the result is x for a and `all` for b.
        all(v->name);
      } else if (const Expr::Variable* node = identity_argument(e)) {
        property(node->name, "id");  // the identity alone, as an Expand's source
        return false;
      } else if (const auto* p = e.as<Expr::Property>()) {
        if (const auto* base = p->base ? p->base->as<Expr::Variable>() : nullptr) {
          property(base->name, p->key.name);
          // Returning false keeps the walk away from the base variable, whose visit would widen
          // the need to `all`. For `a.b.c` the outer base is itself a property, so the walk goes
          // on and records b for a.
          return false;
        }
      } else if (const auto* pp = e.as<Expr::PatternPredicate>()) {
        pattern_names(pp->pattern, names);
      } else if (const auto* ex = e.as<Expr::ExistsSubquery>()) {
        for (const parser::PathPattern& path : ex->body.patterns) {
          pattern_names(path.element, names);
        }
      } else if (const auto* pc = e.as<Expr::PatternComprehension>()) {
        pattern_names(pc->pattern, names);
      }
      return true;
    });
    // Names met in patterns count as read whole. They are gathered during the walk and applied
    // after it.
    for (const std::string& name : names) all(name);
  }

  void set_item(const plan::SetItem& item) {
    std::visit(
        [&](const auto& i) {
          // The changed variable is needed whole, whichever form the item has; only some forms
          // carry a value to read.
          all(i.variable);
          if constexpr (requires { i.value; }) expr(i.value);
        },
        item.item);
  }

  void parts(const std::vector<plan::CreatePatternPart>& parts) {
    for (const plan::CreatePatternPart& part : parts) {
      std::visit(
          [&](const auto& p) {
            // Only a part with two ends has `left` and `right`, and both of those variables are
            // then needed whole.
            if constexpr (requires { p.left; }) {
              all(p.left);
              all(p.right);
            }
            for (const plan::PropertyEntry& entry : p.properties.entries) expr(entry.value);
          },
          part.part);
    }
  }

  void aggregate(const plan::AggregateCall& call) {
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, plan::AggregateCall::Count>) {
            // A count without an argument reads no variable.
            if (c.argument) expr(*c.argument);
          } else {
            expr(c.argument);
            if constexpr (std::is_same_v<C, plan::AggregateCall::Percentile>) expr(c.percentile);
          }
        },
        call.call);
  }

  // The needs of one operator, not of its inputs.
  void node(const LogicalPlan& plan) {
    std::visit([&](const auto& n) { op(n); }, plan.node);
  }

 private:
  void op(const LP::NodeScan& n) {
    std::vector<std::string> names;
    for (const plan::PropertyPredicate& p : n.predicates) p.add_properties(names);
    for (const std::string& name : names) property(n.variable, name);
  }
  void op(const LP::NodeById& n) { expr(n.id); }
  void op(const LP::NodeByPropertyValue& n) {
    property(n.variable, n.property);
    expr(n.value);
  }
  void op(const LP::NodeByPropertyTuple& n) {
    for (const std::string& p : n.properties) property(n.variable, p);
    for (const Expr& v : n.values) expr(v);
  }
  void op(const LP::Expand& n) {
    // Following a hop takes the source's identity alone, but a bound path contains the source
    // node, so then all of it is needed.
    property(n.source, "id");
    if (n.path_variable) all(n.source);
  }
  void op(const LP::Filter& n) { expr(n.predicate); }
  void op(const LP::Project& n) {
    for (const plan::ProjectItem& item : n.items) expr(item.expr);
  }
  void op(const LP::Aggregate& n) {
    for (const plan::GroupKey& key : n.group_keys) expr(key.expr);
    for (const plan::AggregateItem& item : n.aggregates) aggregate(item.call);
  }
  void op(const LP::TopN& n) {
    for (const plan::SortKey& key : n.keys) expr(key.expr);
  }
  void op(const LP::Unwind& n) { expr(n.list); }
  void op(const LP::HashJoin& n) { join(n.keys, n.residual); }
  void op(const LP::HashSemiJoin& n) { join(n.keys, n.residual); }
  void op(const LP::PatternList& n) { expr(n.projection); }
  void op(const LP::Foreach& n) { expr(n.list); }
  void op(const LP::Create& n) { parts(n.parts); }
  void op(const LP::Merge& n) {
    parts(n.parts);
    for (const plan::SetItem& item : n.on_create) set_item(item);
    for (const plan::SetItem& item : n.on_match) set_item(item);
  }
  void op(const LP::Set& n) {
    for (const plan::SetItem& item : n.items) set_item(item);
  }
  void op(const LP::Remove& n) {
    for (const plan::RemoveItem& item : n.items) {
      std::visit([&](const auto& i) { all(i.variable); }, item.item);
    }
  }
  void op(const LP::Delete& n) {
    for (const Expr& e : n.expressions) expr(e);
  }
  void op(const LP::MultiwayJoin& n) {
    for (const plan::MultiwayVar& v : n.vars) {
      // Takes the identity of each variable in the join, and in addition whatever its predicates
      // test.
      property(v.name, "id");
      std::vector<std::string> names;
      for (const plan::PropertyPredicate& p : v.predicates) p.add_properties(names);
      for (const std::string& name : names) property(v.name, name);
    }
  }
  template <typename Other>
  void op(const Other&) {}  // nothing of its own: inputs only, or a leaf

  void join(const std::vector<plan::JoinKey>& keys, const std::optional<Expr>& residual) {
    for (const plan::JoinKey& key : keys) {
      expr(key.left);
      expr(key.right);
    }
    if (residual) expr(*residual);
  }

  PropertyProjection& needs_;
};

// Narrows the projection of the operator binding `variable` to what the plan reads of it: the
// names stay ascending, each once.
void apply_to(const std::string& variable, std::optional<std::vector<std::string>>& projection,
              const PropertyProjection& needs) {
  auto found = needs.find(variable);
  // A variable without an entry keeps its projection as it is, just like one that is read whole;
  // it is not narrowed to nothing.
  if (found == needs.end() || found->second.all) return;
  std::vector<std::string> wanted(found->second.properties.begin(), found->second.properties.end());
  if (!projection) {
    projection = std::move(wanted);
    return;
  }
  std::vector<std::string> both;
  // Keeps the names found in both lists: wanted {age, name} against an existing {name, x} leaves
  // {name}. The outer loop runs over the wanted names, which gives the result their order, and the
  // break stops a repeated entry from being added twice.
  for (const std::string& p : wanted) {
    for (const std::string& q : *projection) {
      if (p == q) {
        both.push_back(p);
        break;
      }
    }
  }
  projection = std::move(both);
}

// The procedures whose node column is read by hit (search.bm25, search.vector and
// db.index.vector.queryNodes): they can read only what the plan reads of the node.
bool reads_search_hits(const LP::CallProcedure& call) {
  if (!call.namespace_name) return false;
  if (*call.namespace_name == "search") return call.name == "bm25" || call.name == "vector";
  return *call.namespace_name == "db.index.vector" && call.name == "queryNodes";
}

}  // namespace

void collect_property_projections(const LogicalPlan& plan, PropertyProjection& needs) {
  Collector collector(needs);
  // (source, target) of every Expand that may match zero hops: its target is then the source
  // node itself, so whatever binds the source reads what the target's uses read.
  std::vector<std::pair<std::string, std::string>> zero_hop;
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan* p = stack.back();
    stack.pop_back();
    collector.node(*p);
    if (const auto* e = p->as<LP::Expand>()) {
      // A minimum given by a parameter is not known at planning time, so it is treated as possibly
      // zero.
      if (e->var_length && (e->var_length->min == 0 || e->var_length->min_parameter)) {
        zero_hop.emplace_back(e->source, e->target);
      }
    }
    for (const LogicalPlan* child : p->children()) stack.push_back(child);
  }
  // To a fixed point, for chains of such hops; each round only widens a need.
  for (bool changed = !zero_hop.empty(); changed;) {
    changed = false;
    // With the pairs (a, b) and (b, c) in this order and c.x read, the first round gives x to b,
    // the second gives it to a, and the third changes nothing and ends the loop.
    for (const auto& [source, target] : zero_hop) {
      auto found = needs.find(target);
      if (found == needs.end()) continue;
      // Copied because needs[source] may insert an entry, after which `found` need not be valid.
      const PropertyNeed wanted = found->second;
      PropertyNeed& need = needs[source];
      const PropertyNeed before = need;
      if (wanted.all) {
        need.all = true;
        need.properties.clear();
      } else if (!need.all) {
        need.properties.insert(wanted.properties.begin(), wanted.properties.end());
      }
      changed = changed || !(need == before);
    }
  }
}

LogicalPlan apply_property_projections(LogicalPlan plan, const PropertyProjection& needs) {
  if (auto* scan = plan.as<LP::NodeScan>()) {
    apply_to(scan->variable, scan->projection, needs);
    // A scan has no input to go into, while the lookup below goes on to the rewrite of its inputs.
    return plan;
  }
  if (auto* lookup = plan.as<LP::NodeByPropertyValue>()) {
    apply_to(lookup->variable, lookup->projection, needs);
  }
  if (auto* call = plan.as<LP::CallProcedure>(); call != nullptr && reads_search_hits(*call)) {
    // A node column bound twice (YIELD node AS a, node AS b) reads what both variables read.
    bool bound = false;
    for (const plan::YieldColumn& y : call->yields) {
      if (y.column != "node") continue;
      std::optional<std::vector<std::string>> wanted;
      apply_to(y.alias, wanted, needs);
      // One node variable that is read whole, or has no entry in the map, means the node is loaded
      // whole. The break keeps a later column from narrowing it again.
      if (!wanted) {
        bound = false;
        call->node_projection.reset();
        break;
      }
      if (!bound) {
        call->node_projection = std::move(wanted);
        bound = true;
      } else {
        std::vector<std::string> both;
        // Both lists must be ascending, which apply_to ensures. If a reads {id, name} and b reads
        // {age, id}, the column loads {age, id, name}.
        std::set_union(call->node_projection->begin(), call->node_projection->end(),
                       wanted->begin(), wanted->end(), std::back_inserter(both));
        call->node_projection = std::move(both);
      }
    }
  }
  // The same map goes down unchanged to every level, because it was collected over the plan and
  // not per operator.
  rewrite_inputs(plan, InputScope::AllButForeachBody, [&](LogicalPlan child) {
    return apply_property_projections(std::move(child), needs);
  });
  return plan;
}

}  // namespace zelkra::query::optimize
