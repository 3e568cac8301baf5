// The tree operations every pass, the cost model and EXPLAIN share: names, inputs, bound names
// and the write test. Bound names and the write test walk the tree from an explicit stack, so a
// plan as deep as a long query stays off the call stack.
#include "zelkra/query/plan/logical_plan.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace zelkra::query::plan {
namespace {

using LP = LogicalPlan;

// The inputs whose bound names reach this node's rows, in children order.
PlanChildren binding_inputs(const LP& plan) {
  // Stays empty for a node whose rows start afresh, so own_bindings then sees only the names the
  // node adds itself.
  PlanChildren out;
  switch (plan.kind()) {
    case PlanKind::Project:
      if (!plan.as<LP::Project>()->drop_input_bindings) out = plan.children();
      break;
    case PlanKind::Aggregate:
    case PlanKind::DiscardResult:
      break;
    // The right side of a semi join only decides whether a left row passes, so its names never
    // reach the rows above.
    case PlanKind::SemiApply:
      out.push(plan.as<LP::SemiApply>()->left.get());
      break;
    case PlanKind::HashSemiJoin:
      out.push(plan.as<LP::HashSemiJoin>()->left.get());
      break;
    // The subplan's names stay inside it; only the list built from its rows comes out, under the
    // alias.
    case PlanKind::PatternList:
      out.push(plan.as<LP::PatternList>()->input.get());
      break;
    case PlanKind::Foreach:
      out.push(plan.as<LP::Foreach>()->input.get());
      break;
    default:
      out = plan.children();
  }
  return out;
}

// Adds the variables that the parts name. A relationship without a variable adds nothing, and its
// two endpoint names are not added from it.
void add_create_parts(const std::vector<CreatePatternPart>& parts, NameSet& out) {
  for (const CreatePatternPart& p : parts) {
    if (const auto* node = std::get_if<CreatePatternPart::Node>(&p.part)) {
      out.insert(node->variable);
    } else if (const auto& rel = std::get<CreatePatternPart::Relationship>(p.part); rel.variable) {
      out.insert(*rel.variable);
    }
  }
}

// The names of one node's rows, given the sets of its binding inputs in order.
NameSet own_bindings(const LP& plan, std::vector<NameSet> inputs) {
  // Starts from the first input's set and folds the others into it. Leaves have no inputs and
  // start empty, as do nodes whose input names are cut off.
  NameSet out = inputs.empty() ? NameSet{} : std::move(inputs[0]);
  for (size_t i = 1; i < inputs.size(); ++i) {
    // Sides binding {a, b} and {b, c} leave {b}. The intersection needs sorted ranges, which
    // std::set provides.
    if (plan.kind() == PlanKind::Union) {
      NameSet both;
      std::set_intersection(out.begin(), out.end(), inputs[i].begin(), inputs[i].end(),
                            std::inserter(both, both.end()));
      out = std::move(both);
    } else {
      // Moves the names over without copying; a name present in both sets stays behind in the
      // input set, which is discarded.
      out.merge(inputs[i]);
    }
  }
  auto add = [&](const std::optional<std::string>& name) {
    if (name) out.insert(*name);
  };
  switch (plan.kind()) {
    case PlanKind::NodeScan:
      out.insert(plan.as<LP::NodeScan>()->variable);
      break;
    case PlanKind::NodeById:
      out.insert(plan.as<LP::NodeById>()->variable);
      break;
    case PlanKind::NodeByPropertyValue:
      out.insert(plan.as<LP::NodeByPropertyValue>()->variable);
      break;
    case PlanKind::NodeByPropertyTuple:
      out.insert(plan.as<LP::NodeByPropertyTuple>()->variable);
      break;
    // The source is not added here because the input already binds it.
    case PlanKind::Expand: {
      const auto& e = *plan.as<LP::Expand>();
      out.insert(e.target);
      add(e.rel_variable);
      add(e.path_variable);
      break;
    }
    // With n bound below and an item aliased x, the rows carry {n, x}, or {x} alone when the input
    // bindings are dropped.
    case PlanKind::Project:
      for (const ProjectItem& item : plan.as<LP::Project>()->items) out.insert(item.alias);
      break;
    // The input set is empty here, so the rows carry exactly the key and aggregate aliases.
    case PlanKind::Aggregate: {
      const auto& a = *plan.as<LP::Aggregate>();
      for (const GroupKey& key : a.group_keys) out.insert(key.alias);
      for (const AggregateItem& item : a.aggregates) out.insert(item.alias);
      break;
    }
    case PlanKind::Unwind:
      out.insert(plan.as<LP::Unwind>()->alias);
      break;
    case PlanKind::PatternList:
      out.insert(plan.as<LP::PatternList>()->alias);
      break;
    case PlanKind::Argument: {
      const auto& names = plan.as<LP::Argument>()->variables;
      out.insert(names.begin(), names.end());
      break;
    }
    case PlanKind::Create:
      add_create_parts(plan.as<LP::Create>()->parts, out);
      break;
    case PlanKind::Merge:
      add_create_parts(plan.as<LP::Merge>()->parts, out);
      break;
    case PlanKind::MultiwayJoin:
      for (const MultiwayVar& v : plan.as<LP::MultiwayJoin>()->vars) out.insert(v.name);
      break;
    case PlanKind::EdgeTypeCount:
      out.insert(plan.as<LP::EdgeTypeCount>()->alias);
      break;
    case PlanKind::VectorSearch: {
      const auto& v = *plan.as<LP::VectorSearch>();
      out.insert(v.alias);
      out.insert(v.score_alias);
      break;
    }
    case PlanKind::CallProcedure:
      for (const YieldColumn& y : plan.as<LP::CallProcedure>()->yields) out.insert(y.alias);
      break;
    // The remaining operators add no names: a Filter or a join passes on what its inputs gave, and
    // DiscardResult ends with an empty set.
    default:
      break;
  }
  return out;
}

// Indexed by the position of the node's alternative in the variant, so the order must match
// PlanKind and LogicalPlan::Node. A new operator needs its entry at the same place in all three.
// Operators with two display names have here the one used when their flag is clear.
constexpr std::array<std::string_view, 31> kNames = {"NodeScan",
                                                     "NodeById",
                                                     "NodeByPropertyValue",
                                                     "NodeByPropertyTuple",
                                                     "Expand",
                                                     "Filter",
                                                     "Project",
                                                     "DiscardResult",
                                                     "Aggregate",
                                                     "TopN",
                                                     "Distinct",
                                                     "Union",
                                                     "Unwind",
                                                     "Empty",
                                                     "CrossProduct",
                                                     "HashJoin",
                                                     "HashSemiJoin",
                                                     "Argument",
                                                     "SemiApply",
                                                     "Apply",
                                                     "PatternList",
                                                     "Create",
                                                     "Merge",
                                                     "Set",
                                                     "Remove",
                                                     "Delete",
                                                     "Foreach",
                                                     "MultiwayJoin",
                                                     "EdgeTypeCount",
                                                     "VectorSearch",
                                                     "CallProcedure"};

}  // namespace

// Maps by name and not by casting, so the two enumerations may number their values differently.
ShortestPathKind shortest_path_kind(parser::ShortestPathKind marker) {
  switch (marker) {
    case parser::ShortestPathKind::Shortest:
      return ShortestPathKind::Shortest;
    case parser::ShortestPathKind::AllShortest:
      return ShortestPathKind::AllShortest;
    case parser::ShortestPathKind::None:
      break;
  }
  return ShortestPathKind::None;
}

// Expects an op from Eq to Ge, which is not checked, and stores the operand as the single value.
PropertyPredicate PropertyPredicate::compare(Op op, std::string property,
                                             catalog::StatScalar value) {
  PropertyPredicate out;
  out.op = op;
  out.property = std::move(property);
  out.values.push_back(std::move(value));
  return out;
}

// Leaves the values empty, since a null test has no operand.
PropertyPredicate PropertyPredicate::is_null(std::string property, bool negated) {
  PropertyPredicate out;
  out.op = negated ? Op::IsNotNull : Op::IsNull;
  out.property = std::move(property);
  return out;
}

// Keeps the list as given, including an empty one. has_null stays false, so a caller that removed
// Nulls from the list has to record that itself.
PropertyPredicate PropertyPredicate::in(std::string property,
                                        std::vector<catalog::StatScalar> values) {
  PropertyPredicate out;
  out.op = Op::In;
  out.property = std::move(property);
  out.values = std::move(values);
  return out;
}

// Expects And, Or, Xor or Not with a fitting number of terms; neither is checked. The property
// stays empty, as the terms carry their own.
PropertyPredicate PropertyPredicate::combine(Op op, std::vector<PropertyPredicate> terms) {
  PropertyPredicate out;
  out.op = op;
  out.terms = std::move(terms);
  return out;
}

// A non-empty name marks a parameter operand. The terms are searched too, so one parameter deep
// inside a boolean tree is enough.
bool PropertyPredicate::has_parameter() const {
  if (!parameter.empty()) return true;
  return std::any_of(terms.begin(), terms.end(),
                     [](const PropertyPredicate& t) { return t.has_parameter(); });
}

// For a > 1 AND (b = 2 OR a < 5) and an empty list this gives [a, b]. Tree nodes have no property
// of their own, so only the leaves add one.
void PropertyPredicate::add_properties(std::vector<std::string>& names) const {
  if (!is_tree()) {
    if (std::find(names.begin(), names.end(), property) == names.end()) names.push_back(property);
    return;
  }
  for (const PropertyPredicate& t : terms) t.add_properties(names);
}

// Each bound is handled on its own. With a parameter lo as the minimum and 5 as the maximum, min
// keeps its default 1, min_parameter is lo and max is 5.
VarLength VarLength::from_range(const parser::LengthRange& range) {
  VarLength out;
  if (const auto* n = std::get_if<parser::RangeBound::Literal>(&range.min.value)) {
    out.min = n->hops;
  } else {
    out.min_parameter = std::get<parser::RangeBound::Parameter>(range.min.value).name;
  }
  if (const auto* n = std::get_if<parser::RangeBound::Literal>(&range.max.value)) {
    out.max = n->hops;
  } else {
    out.max_parameter = std::get<parser::RangeBound::Parameter>(range.max.value).name;
  }
  return out;
}

// A set flag returns its special name at once; every other case falls through to the table.
std::string_view LogicalPlan::name() const {
  switch (kind()) {
    case PlanKind::Expand:
      if (as<Expand>()->optional) return "OptionalExpand";
      break;
    case PlanKind::Project:
      if (as<Project>()->distinct) return "ProjectDistinct";
      break;
    case PlanKind::Union:
      if (as<Union>()->all) return "UnionAll";
      break;
    case PlanKind::HashSemiJoin:
      if (as<HashSemiJoin>()->anti) return "AntiHashSemiJoin";
      break;
    case PlanKind::SemiApply:
      if (as<SemiApply>()->anti) return "AntiSemiApply";
      break;
    case PlanKind::Delete:
      if (as<Delete>()->detach) return "DetachDelete";
      break;
    default:
      break;
  }
  return kNames[node.index()];
}

// Finds the inputs by field name at compile time: left and right, or else input. A second input
// under another name needs its own line, as subplan and body have, or the tree walks would miss
// it. Operators with neither are leaves. The pointers are borrowed from the plan's boxes and hold
// only while those nodes exist.
PlanChildren LogicalPlan::children() const {
  PlanChildren out;
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (requires { op.left; }) {
          out.push(op.left.get());
          out.push(op.right.get());
        } else if constexpr (requires { op.input; }) {
          out.push(op.input.get());
          if constexpr (std::is_same_v<T, PatternList>) out.push(op.subplan.get());
          if constexpr (std::is_same_v<T, Foreach>) out.push(op.body.get());
        }
      },
      node);
  return out;
}

// A post-order walk that meets each node twice: first to push its inputs, then, once their sets
// are in results, to combine them.
void LogicalPlan::bound_variables(NameSet& out) const {
  struct Frame {
    const LogicalPlan* plan;
    bool expanded;
  };
  std::vector<Frame> stack{{this, false}};
  std::vector<NameSet> results;
  while (!stack.empty()) {
    const LogicalPlan* plan = stack.back().plan;
    const PlanChildren inputs = binding_inputs(*plan);
    if (!stack.back().expanded) {
      // Must be set before the pushes, after which the top of the stack is another frame.
      stack.back().expanded = true;
      // Pushed in reverse so that the first input is finished first and the sets land in results
      // in children order.
      for (size_t i = inputs.size(); i > 0; --i) stack.push_back({inputs[i - 1], false});
      continue;
    }
    stack.pop_back();
    // The last inputs.size() sets belong to this node. For a CrossProduct of scans of a and b,
    // results ends in {a}, {b}, and the two are replaced by {a, b}.
    std::vector<NameSet> sets(std::make_move_iterator(results.end() - inputs.size()),
                              std::make_move_iterator(results.end()));
    results.resize(results.size() - inputs.size());
    results.push_back(own_bindings(*plan, std::move(sets)));
  }
  // One set is left, that of the root. Merging keeps the names the caller already had in out.
  out.merge(results.back());
}

NameSet LogicalPlan::bound_variables() const {
  NameSet out;
  bound_variables(out);
  return out;
}

// Foreach counts as a write by itself, whatever its body holds.
bool LogicalPlan::is_write_operator() const {
  switch (kind()) {
    case PlanKind::Create:
    case PlanKind::Merge:
    case PlanKind::Set:
    case PlanKind::Remove:
    case PlanKind::Delete:
    case PlanKind::Foreach:
      return true;
    default:
      return false;
  }
}

// Walks children() and not the binding inputs, so a write below an Aggregate or inside a subplan
// is found even though its names do not reach the top. Stops at the first write.
bool LogicalPlan::contains_write() const {
  std::vector<const LogicalPlan*> stack{this};
  while (!stack.empty()) {
    const LogicalPlan* plan = stack.back();
    stack.pop_back();
    if (plan->is_write_operator()) return true;
    const PlanChildren inputs = plan->children();
    for (size_t i = inputs.size(); i > 0; --i) stack.push_back(inputs[i - 1]);
  }
  return false;
}

// Dots go only between parts: one part is returned unchanged, and an empty list gives an empty
// string.
std::string join_qualified_name(const std::vector<parser::Identifier>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i].name;
  }
  return out;
}

// Recognises the form by its shape alone and gives up at the first difference. Both inputs of the
// Apply's right side must be present, as the boxes are dereferenced without a test.
std::optional<OptionalMatchForm> optional_match_form(const LogicalPlan::Apply& apply) {
  const auto* either = apply.right->as<LogicalPlan::Union>();
  if (either == nullptr || !either->all) return std::nullopt;
  const auto* pad = either->right->as<LogicalPlan::Project>();
  const auto* missing = pad != nullptr ? pad->input->as<LogicalPlan::SemiApply>() : nullptr;
  // The null test comes first because the later terms dereference missing and pad. The two copies
  // of the matches must be structurally equal, spans included; otherwise the null row would not
  // stand for the absence of those same matches.
  if (missing == nullptr || !missing->anti || pad->distinct || pad->drop_input_bindings ||
      missing->left->as<LogicalPlan::Argument>() == nullptr ||
      !(*missing->right == *either->left)) {
    return std::nullopt;
  }
  OptionalMatchForm form;
  // Each projected item must be a literal NULL; any other expression makes this an ordinary union.
  for (const ProjectItem& item : pad->items) {
    const auto* literal = item.expr.as<parser::Expr::Literal>();
    if (literal == nullptr || literal->kind() != parser::Literal::Kind::Null) return std::nullopt;
    form.padded.push_back(item.alias);
  }
  // Points into the given Apply, so the form must not outlive it.
  form.matches = either->left.get();
  return form;
}

}  // namespace zelkra::query::plan
