#include "zelkra/query/optimize/rewrite/decorrelate.h"

#include <utility>
#include <vector>

#include "zelkra/query/optimize/analysis/expression_variables.h"
#include "zelkra/query/optimize/analysis/plan_rebuild.h"

namespace zelkra::query::optimize {
namespace {

using LP = LogicalPlan;
using parser::Expr;
using plan::PlanKind;

void set_label(NodeLabelMap& map, const std::string& variable, const std::string& label) {
  if (label.empty()) {
    map[variable] = std::nullopt;
  } else {
    map[variable] = label;
  }
}

NodeLabelMap project_labels(const NodeLabelMap& input, const std::vector<plan::ProjectItem>& items,
                            bool keep_input) {
  NodeLabelMap out = keep_input ? input : NodeLabelMap{};
  NodeLabelMap renamed;
  for (const plan::ProjectItem& item : items) {
    const auto* v = item.expr.as<Expr::Variable>();
    auto it = v != nullptr ? input.find(v->name) : input.end();
    renamed[item.alias] = it != input.end() ? it->second : std::nullopt;
  }
  for (auto& [name, label] : renamed) out[name] = std::move(label);
  return out;
}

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

void collect_argument_bindings(const LogicalPlan& plan,
                               std::vector<std::vector<std::string>>& out) {
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan* p = stack.back();
    stack.pop_back();
    if (const auto* a = p->as<LP::Argument>()) out.push_back(a->variables);
    const plan::PlanChildren children = p->children();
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
    const plan::NameSet bound =
        children.size() == 1 ? children[0]->bound_variables() : plan::NameSet{};
    for (const std::string& name : names_read(*p)) {
      if (bound.count(name) == 0) return false;
    }
    for (const LogicalPlan* child : children) stack.push_back(child);
  }
  return true;
}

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
  const parser::Span none{0, 0};
  parser::ExprBox base = parser::box(parser::Identifier{variable, none, false}, none);
  return Expr{parser::PropertyAccess{std::move(base), {"_id", none, false}, none}, none};
}

[[gnu::noinline]] LogicalPlan try_decorrelate(LogicalPlan plan) {
  auto* s = plan.as<LP::SemiApply>();
  if (s == nullptr) return plan;
  std::vector<std::vector<std::string>> arguments;
  collect_argument_bindings(*s->right, arguments);
  if (arguments.size() != 1 || arguments.front().size() != 1) return plan;
  const std::string variable = arguments.front().front();
  const NodeLabelMap labels = collect_node_labels(*s->left);
  auto it = labels.find(variable);
  if (it == labels.end() || !it->second) return plan;
  if (!supports_subplan(*s->right)) return plan;
  LogicalPlan subplan = replace_argument(s->right->clone(), variable, *it->second);
  if (!self_contained(subplan)) return plan;
  return LogicalPlan{LP::HashSemiJoin{std::move(s->left),
                                      PlanBox(std::move(subplan)),
                                      {plan::JoinKey{join_key(variable), join_key(variable)}},
                                      std::nullopt,
                                      s->anti}};
}

}  // namespace

NodeLabelMap collect_node_labels(const LogicalPlan& plan) {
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
      out[n.variable] = std::nullopt;
      return out;
    }
    case PlanKind::Expand: {
      const auto& e = *p->as<LP::Expand>();
      NodeLabelMap out = collect_node_labels(*e.input);
      if (e.target_labels.empty()) {
        out[e.target] = std::nullopt;
      } else {
        set_label(out, e.target, e.target_labels.front());
      }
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
  return try_decorrelate(std::move(plan));
}

}  // namespace zelkra::query::optimize
