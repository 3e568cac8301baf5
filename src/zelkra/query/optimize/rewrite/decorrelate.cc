/*
 * Replaces subplans that run once per outer row by hash joins whose inputs run once or twice in
 * total. decorrelate rewrites the tree from the inputs up and tries two shapes at each node:
 * try_decorrelate handles a SemiApply tied to the outer row by one labelled node, and
 * try_decorrelate_optional handles the Apply form of OPTIONAL MATCH. Both check their conditions
 * before moving anything out of the plan, so a refusal returns it intact. collect_node_labels
 * supplies the label that the first shape needs to turn an Argument into a scan.
 */
#include "zelkra/query/optimize/rewrite/decorrelate.h"

#include <utility>
#include <vector>

#include "zelkra/query/optimize/analysis/expression_variables.h"
#include "zelkra/query/optimize/analysis/plan_rebuild.h"
#include "zelkra/query/optimize/rewrite/normalize.h"

namespace zelkra::query::optimize {
namespace {

using LP = LogicalPlan;
using parser::Expr;
using plan::PlanKind;

// Stores an empty label as "bound, label unknown", so readers of the map need to test only for a
// missing value.
void set_label(NodeLabelMap& map, const std::string& variable, const std::string& label) {
  if (label.empty()) {
    map[variable] = std::nullopt;
  } else {
    map[variable] = label;
  }
}

// Derives the labels after a projection. An item that is a plain variable carries its label over,
// and any other item records its alias with no label.
NodeLabelMap project_labels(const NodeLabelMap& input, const std::vector<plan::ProjectItem>& items,
                            bool keep_input) {
  NodeLabelMap out = keep_input ? input : NodeLabelMap{};
  // Renames are gathered apart from out and looked up in input, so WITH a AS b, b AS a swaps the
  // two labels instead of overwriting one before it is read.
  NodeLabelMap renamed;
  for (const plan::ProjectItem& item : items) {
    const auto* v = item.expr.as<Expr::Variable>();
    auto it = v != nullptr ? input.find(v->name) : input.end();
    renamed[item.alias] = it != input.end() ? it->second : std::nullopt;
  }
  for (auto& [name, label] : renamed) out[name] = std::move(label);
  return out;
}

// A name bound by only one branch is dropped. A name bound by both with different labels, say A
// and B, stays in the map as unknown.
NodeLabelMap union_labels(const NodeLabelMap& a, const NodeLabelMap& b) {
  NodeLabelMap out;
  for (const auto& [name, label] : a) {
    auto it = b.find(name);
    if (it != b.end()) out[name] = it->second == label ? label : std::nullopt;
  }
  return out;
}

// ---- the subplan ----

bool supported_operator(PlanKind kind) {
  // An allow-list: an operator kind added later is refused until it is named here.
  switch (kind) {
    case PlanKind::NodeScan:
    case PlanKind::NodeById:
    case PlanKind::NodeByPropertyValue:
    case PlanKind::NodeByPropertyTuple:
    case PlanKind::Expand:
    case PlanKind::Filter:
    case PlanKind::Project:
    case PlanKind::Empty:
    case PlanKind::Argument:
      return true;
    default:
      return false;
  }
}

bool supports_subplan(const LogicalPlan& plan) {
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan* p = stack.back();
    stack.pop_back();
    if (!supported_operator(p->kind())) return false;
    for (const LogicalPlan* child : p->children()) stack.push_back(child);
  }
  return true;
}

// Adds one entry per Argument, not per name: a single Argument binding [a, b] gives one entry of
// two names. The caller tests both sizes.
void collect_argument_bindings(const LogicalPlan& plan,
                               std::vector<std::vector<std::string>>& out) {
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan* p = stack.back();
    stack.pop_back();
    if (const auto* a = p->as<LP::Argument>()) out.push_back(a->variables);
    const plan::PlanChildren children = p->children();
    // Children go on the stack in reverse so that they are popped from first to last, which keeps
    // the entries in plan order.
    for (size_t i = children.size(); i > 0; --i) stack.push_back(children[i - 1]);
  }
}

// The names one operator of a supported subplan reads from its input's rows.
plan::NameSet names_read(const LogicalPlan& plan) {
  plan::NameSet out;
  if (const auto* n = plan.as<LP::NodeById>()) expr_variables(n->id, out);
  if (const auto* n = plan.as<LP::NodeByPropertyValue>()) expr_variables(n->value, out);
  if (const auto* n = plan.as<LP::NodeByPropertyTuple>()) {
    for (const Expr& v : n->values) expr_variables(v, out);
  }
  if (const auto* e = plan.as<LP::Expand>()) {
    // An Expand's source has to come from its input. Its target is read only when already bound;
    // otherwise the hop itself binds it.
    out.insert(e->source);
    if (e->target_bound) out.insert(e->target);
  }
  if (const auto* f = plan.as<LP::Filter>()) expr_variables(f->predicate, out);
  if (const auto* p = plan.as<LP::Project>()) {
    for (const plan::ProjectItem& item : p->items) expr_variables(item.expr, out);
  }
  return out;
}

// Every operator reads only names its own input binds (a lookup's Empty input binds none).
bool self_contained(const LogicalPlan& plan) {
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan* p = stack.back();
    stack.pop_back();
    const plan::PlanChildren children = p->children();
    // An operator without exactly one input is given no bound names, so a leaf that reads any name
    // makes the whole subplan fail the test.
    const plan::NameSet bound =
        children.size() == 1 ? children[0]->bound_variables() : plan::NameSet{};
    for (const std::string& name : names_read(*p)) {
      if (bound.count(name) == 0) return false;
    }
    for (const LogicalPlan* child : children) stack.push_back(child);
  }
  return true;
}

// Swaps the Argument that binds the variable for a scan of the label under the same variable name,
// so the operators above it keep reading the name they already use. It follows first inputs only.
LogicalPlan replace_argument(LogicalPlan plan, const std::string& variable,
                             const std::string& label) {
  if (const auto* a = plan.as<LP::Argument>()) {
    for (const std::string& name : a->variables) {
      if (name == variable) return LogicalPlan{LP::NodeScan{label, variable, {}, std::nullopt}};
    }
    return plan;
  }
  rewrite_inputs(plan, InputScope::First, [&](LogicalPlan child) {
    return replace_argument(std::move(child), variable, label);
  });
  return plan;
}

// S._id, every span the empty one at 0.
Expr join_key(const std::string& variable) {
  // The key is built here and has no place in the query text, hence the empty span.
  const parser::Span none{0, 0};
  parser::ExprBox base = parser::box(parser::Identifier{variable, none, false}, none);
  return Expr{parser::PropertyAccess{std::move(base), {"_id", none, false}, none}, none};
}

// Runs the subplan once for all nodes of the label and lets a semi-join on _id pick the outer
// rows. If the outer rows hold p with ids 1, 2 and 3, and the subplan yields rows for 2, 2 and 3,
// the semi form keeps 2 and 3 and the anti form keeps 1.
[[gnu::noinline]] LogicalPlan try_decorrelate(LogicalPlan plan) {
  auto* s = plan.as<LP::SemiApply>();
  if (s == nullptr) return plan;
  std::vector<std::vector<std::string>> arguments;
  collect_argument_bindings(*s->right, arguments);
  // Two Arguments, or one with two names, would tie the subplan to more than a single node, which
  // one _id key cannot express.
  if (arguments.size() != 1 || arguments.front().size() != 1) return plan;
  const std::string variable = arguments.front().front();
  const NodeLabelMap labels = collect_node_labels(*s->left);
  auto it = labels.find(variable);
  // A missing entry means the outer input is not known to bind the name; an entry without a value
  // means its label is unknown. In both cases there is no label to scan.
  if (it == labels.end() || !it->second) return plan;
  if (!supports_subplan(*s->right)) return plan;
  // Works on a clone because the next check can still refuse, and the original subplan must then
  // be unchanged.
  LogicalPlan subplan = replace_argument(s->right->clone(), variable, *it->second);
  // Must follow the replacement: before it, the Argument still binds the name from the outer row.
  // A name that remains unbound now can only come from outside.
  if (!self_contained(subplan)) return plan;
  // Both key sides are the same expression: the first is evaluated on the outer row, the second on
  // the subplan's row.
  return LogicalPlan{LP::HashSemiJoin{std::move(s->left),
                                      PlanBox(std::move(subplan)),
                                      {plan::JoinKey{join_key(variable), join_key(variable)}},
                                      std::nullopt,
                                      s->anti}};
}

// ---- the OPTIONAL MATCH form ----

// The operators a join side may hold: they read only their own inputs' rows, never an outer row.
bool row_local(const LogicalPlan& plan) {
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan* p = stack.back();
    stack.pop_back();
    switch (p->kind()) {
      case PlanKind::NodeScan:
      case PlanKind::NodeById:
      case PlanKind::NodeByPropertyValue:
      case PlanKind::NodeByPropertyTuple:
      case PlanKind::Expand:
      case PlanKind::Filter:
      case PlanKind::Project:
      case PlanKind::Empty:
      case PlanKind::CrossProduct:
      case PlanKind::HashJoin:
      case PlanKind::Unwind:
        break;
      default:
        return false;
    }
    for (const LogicalPlan* child : p->children()) stack.push_back(child);
  }
  return true;
}

bool reads_any(const plan::NameSet& read, const plan::NameSet& names) {
  for (const std::string& n : read) {
    if (names.count(n) != 0) return true;
  }
  return false;
}

// `vars` is not empty and every name in it is one of `bound`.
bool reads_only(const plan::NameSet& vars, const plan::NameSet& bound) {
  // A constant operand reads no name and so cannot serve as one side of a key.
  if (vars.empty()) return false;
  for (const std::string& v : vars) {
    if (bound.count(v) == 0) return false;
  }
  return true;
}

// The matches of the subplan `sub` of an OPTIONAL MATCH, Filter(P, chain(CrossProduct(
// Argument, R))), with the Argument dropped: chain(R), and P split into equality keys between
// the outer names and chain(R)'s names and a residual. The chain is Expands and Filters that read
// no outer name.
struct OptionalMatches {
  LogicalPlan inner;  // chain(R)
  // In each key the left operand reads outer names and the right operand reads names of the inner
  // plan, matching the input order of the join built from them.
  std::vector<plan::JoinKey> keys;
  std::optional<Expr> residual;
};

// Rebuilds the chain with the first CrossProduct on the way down replaced by its right input.
// Products inside that right input are left alone. The caller has already checked that only
// Expands and Filters lie above the product.
LogicalPlan drop_argument_side(const LogicalPlan& chain) {
  if (const auto* cross = chain.as<LP::CrossProduct>()) return cross->right->clone();
  LogicalPlan out = chain.clone();
  rewrite_inputs(out, InputScope::First,
                 [](LogicalPlan child) { return drop_argument_side(child); });
  return out;
}

// Checks the subplan from the top Filter down to the Argument, then splits that Filter's
// predicate. It gives no value as soon as something needs the outer row in any place other than
// the top predicate.
std::optional<OptionalMatches> optional_matches(const LogicalPlan& sub,
                                                const plan::NameSet& outer) {
  const auto* f = sub.as<LP::Filter>();
  if (f == nullptr) return std::nullopt;
  const LogicalPlan* cur = f->input.get();
  for (;;) {
    if (const auto* e = cur->as<LP::Expand>()) {
      // A hop that starts from or ends at an outer name needs the Argument's row, which will no
      // longer be there. Hops that bind a path are refused as well.
      if (outer.count(e->source) != 0 || outer.count(e->target) != 0 ||
          (e->rel_variable && outer.count(*e->rel_variable) != 0) || e->path_variable) {
        return std::nullopt;
      }
      cur = e->input.get();
    } else if (const auto* g = cur->as<LP::Filter>()) {
      // Filters inside the chain move into the inner plan, where outer names are not bound.
      if (reads_any(expr_variables(g->predicate), outer)) return std::nullopt;
      cur = g->input.get();
    } else {
      break;
    }
  }
  const auto* cross = cur->as<LP::CrossProduct>();
  const auto* argument = cross != nullptr ? cross->left->as<LP::Argument>() : nullptr;
  if (argument == nullptr || !row_local(*cross->right)) return std::nullopt;
  // The outer rows take the Argument's place in the new joins, so both must bind exactly the same
  // names.
  if (plan::NameSet(argument->variables.begin(), argument->variables.end()) != outer) {
    return std::nullopt;
  }
  OptionalMatches out{drop_argument_side(*f->input), {}, std::nullopt};
  const plan::NameSet inner = out.inner.bound_variables();
  // With a name bound on both sides, it would be unclear which side an operand reads when the
  // predicate is split.
  if (reads_any(inner, outer)) return std::nullopt;
  std::vector<Expr> conjuncts;
  split_conjuncts(f->predicate, conjuncts);
  std::vector<Expr> residual;
  for (Expr& c : conjuncts) {
    auto* eq = c.as<Expr::Binary>();
    if (eq != nullptr && eq->op == parser::BinaryOp::Eq && eq->lhs && eq->rhs) {
      const plan::NameSet vl = expr_variables(*eq->lhs);
      const plan::NameSet vr = expr_variables(*eq->rhs);
      // With outer names {a} and inner names {b}, b.k = a.k fails this test and passes the next
      // one, which stores it turned round as (a.k, b.k).
      if (reads_only(vl, outer) && reads_only(vr, inner)) {
        out.keys.push_back({std::move(*eq->lhs), std::move(*eq->rhs)});
        continue;
      }
      if (reads_only(vl, inner) && reads_only(vr, outer)) {
        out.keys.push_back({std::move(*eq->rhs), std::move(*eq->lhs)});
        continue;
      }
    }
    // Reached by non-equalities and by equalities that do not split cleanly, such as a.x + b.y =
    // 3. They are still tested, as part of the join's residual.
    residual.push_back(std::move(c));
  }
  // With no equality there is nothing to hash on, so a condition such as a.x < b.y alone stays
  // correlated.
  if (out.keys.empty()) return std::nullopt;
  out.residual = join_conjuncts(std::move(residual));
  return out;
}

// A correlated OPTIONAL MATCH joined on an equality runs as two joins of the outer rows with the
// subplan's matches, which run once:
//
//   Apply                                       UnionAll
//    L                                           Filter (b.k = a.k)
//    UnionAll                                     CrossProduct   (a hash join next round)
//     Filter (b.k = a.k)                           L
//      CrossProduct                     =>         NodeScan b
//       Argument [a]                             Project [b=NULL] (keep)
//       NodeScan b                                AntiHashSemiJoin on=[(a.k, b.k)]
//     Project [b=NULL] (keep)                      L
//      AntiSemiApply                               NodeScan b
//       Argument [a]
//       (the same Filter)
//
// L runs twice instead of the subplan once per outer row. Only a read-only L whose names are
// exactly the Argument's qualifies; rows come matched ones first, then the padded ones.
[[gnu::noinline]] LogicalPlan try_decorrelate_optional(LogicalPlan plan) {
  auto* apply = plan.as<LP::Apply>();
  // The result holds the outer plan twice, so a write in it would be carried out twice.
  if (apply == nullptr || apply->left->contains_write()) return plan;
  auto* either = apply->right->as<LP::Union>();
  if (either == nullptr || !either->all) return plan;
  auto* padded = either->right->as<LP::Project>();
  auto* missing = padded != nullptr ? padded->input->as<LP::SemiApply>() : nullptr;
  // The padded branch must be the exact complement of the matched one: an anti apply of the same
  // subplan, over an Argument, under a projection that keeps its input's names and removes no
  // duplicates.
  if (missing == nullptr || !missing->anti || padded->distinct || padded->drop_input_bindings ||
      !(*missing->right == *either->left) || missing->left->as<LP::Argument>() == nullptr) {
    return plan;
  }
  const plan::NameSet outer = apply->left->bound_variables();
  std::optional<OptionalMatches> m = optional_matches(*either->left, outer);
  if (!m) return plan;
  // Every padded name is one the matches bind.
  const plan::NameSet inner = m->inner.bound_variables();
  // Since inner and outer names are disjoint, this also refuses a projection that would set an
  // outer name to NULL.
  for (const plan::ProjectItem& item : padded->items) {
    if (inner.count(item.alias) == 0) return plan;
  }
  const auto* filter = either->left->as<LP::Filter>();
  // Both inputs are cloned here because the anti join below takes the originals; this branch has
  // to be built first. The Filter keeps the whole predicate, keys and residual alike, so it is
  // correct even while the product has not yet become a hash join.
  LogicalPlan matched{LP::Filter{
      plan::box(LP::CrossProduct{PlanBox(apply->left->clone()), PlanBox(m->inner.clone())}),
      filter->predicate}};
  // The final true selects the anti form, which keeps the outer rows that found no match. The
  // residual goes along because a row whose keys agree but whose residual fails has no match
  // either.
  LogicalPlan unmatched{LP::HashSemiJoin{PlanBox(take(apply->left)), PlanBox(std::move(m->inner)),
                                         std::move(m->keys), std::move(m->residual), true}};
  // The existing projection is reused with only its input replaced, so the padded items stay as
  // they were.
  LP::Project pad = std::move(*padded);
  pad.input = PlanBox(std::move(unmatched));
  return LogicalPlan{
      LP::Union{PlanBox(std::move(matched)), PlanBox(LogicalPlan{std::move(pad)}), true}};
}

}  // namespace

// Recurses through the operators and applies what each one does to the labels of its input. A name
// absent from the map is not known to be bound, while a name without a value is bound with no
// known label.
NodeLabelMap collect_node_labels(const LogicalPlan& plan) {
  // Only the outer side of an Apply is followed, so names bound by its right side are absent and
  // count as not known.
  const LogicalPlan* p = &plan;
  while (const auto* apply = p->as<LP::Apply>()) p = apply->left.get();
  switch (p->kind()) {
    case PlanKind::NodeScan: {
      const auto& n = *p->as<LP::NodeScan>();
      NodeLabelMap out;
      set_label(out, n.variable, n.label.value_or(""));
      return out;
    }
    case PlanKind::NodeById: {
      const auto& n = *p->as<LP::NodeById>();
      NodeLabelMap out = collect_node_labels(*n.input);
      set_label(out, n.variable, n.label.value_or(""));
      return out;
    }
    case PlanKind::NodeByPropertyValue: {
      const auto& n = *p->as<LP::NodeByPropertyValue>();
      NodeLabelMap out = collect_node_labels(*n.input);
      set_label(out, n.variable, n.label);
      return out;
    }
    case PlanKind::NodeByPropertyTuple: {
      const auto& n = *p->as<LP::NodeByPropertyTuple>();
      NodeLabelMap out = collect_node_labels(*n.input);
      // No label is taken from this lookup, and an older entry under the same name is overwritten.
      out[n.variable] = std::nullopt;
      return out;
    }
    case PlanKind::Expand: {
      const auto& e = *p->as<LP::Expand>();
      NodeLabelMap out = collect_node_labels(*e.input);
      // An Expand without target labels sets its target to unknown, even if the input already had
      // a label for that name.
      if (e.target_labels.empty()) {
        out[e.target] = std::nullopt;
      } else {
        set_label(out, e.target, e.target_labels.front());
      }
      // Relationships and paths are entered without a label, so a node label recorded earlier
      // under the same name cannot survive.
      if (e.rel_variable) out[*e.rel_variable] = std::nullopt;
      if (e.path_variable) out[*e.path_variable] = std::nullopt;
      return out;
    }
    case PlanKind::Project: {
      const auto& n = *p->as<LP::Project>();
      return project_labels(collect_node_labels(*n.input), n.items, !n.drop_input_bindings);
    }
    case PlanKind::Aggregate: {
      const auto& n = *p->as<LP::Aggregate>();
      // Only group keys can carry a node through an Aggregate. The aliases of its aggregates are
      // left out of the map.
      return project_labels(collect_node_labels(*n.input), n.group_keys, false);
    }
    case PlanKind::Unwind: {
      const auto& n = *p->as<LP::Unwind>();
      NodeLabelMap out = collect_node_labels(*n.input);
      out[n.alias] = std::nullopt;
      return out;
    }
    case PlanKind::PatternList: {
      const auto& n = *p->as<LP::PatternList>();
      NodeLabelMap out = collect_node_labels(*n.input);
      out[n.alias] = std::nullopt;
      return out;
    }
    case PlanKind::Union: {
      const auto& u = *p->as<LP::Union>();
      return union_labels(collect_node_labels(*u.left), collect_node_labels(*u.right));
    }
    case PlanKind::CrossProduct:
    case PlanKind::HashJoin: {
      const plan::PlanChildren c = p->children();
      NodeLabelMap out = collect_node_labels(*c[0]);
      // If both inputs bind a name, the second input's entry wins.
      for (auto& [name, label] : collect_node_labels(*c[1])) out[name] = std::move(label);
      return out;
    }
    case PlanKind::Filter:
    case PlanKind::TopN:
    case PlanKind::Distinct:
    case PlanKind::DiscardResult:
    case PlanKind::SemiApply:
    case PlanKind::HashSemiJoin:
      // Rows of the first input pass, or not, unchanged.
      return collect_node_labels(*p->children()[0]);
    default:
      // Leaves without node labels, and the writes, which may change labels.
      return {};
  }
}

LogicalPlan decorrelate(LogicalPlan plan) {
  rewrite_inputs(plan, InputScope::AllButForeachBody,
                 [](LogicalPlan child) { return decorrelate(std::move(child)); });
  // The order is free, since a node is either a SemiApply or an Apply. The anti apply inside an
  // OPTIONAL MATCH is visited before its Apply but stays as it is, because its outer input is an
  // Argument, for which no labels are collected. The Apply therefore still finds the shape it
  // looks for.
  return try_decorrelate_optional(try_decorrelate(std::move(plan)));
}

}  // namespace zelkra::query::optimize
