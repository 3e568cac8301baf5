/*
 * Finds equality, IN and multi-property conditions that an index can answer, and turns an equality
 * match into a lookup plan. conjunct_refs splits the top-level ANDs into leaves, and the equality
 * matchers remember a chosen leaf by its position. without_conjuncts then rebuilds the predicate
 * without those positions, as the residual still to be filtered. Both traversals must number
 * leaves identically, left to right from 0, or the wrong condition would be dropped.
 */
#include "zelkra/query/optimize/analysis/property_lookup_match.h"

#include <map>

#include "zelkra/query/optimize/analysis/expression_variables.h"

namespace zelkra::query::optimize {

using parser::BinaryOp;
using parser::Expr;
using plan::LogicalPlan;
using plan::PlanBox;

namespace {

// An AND that lacks a side counts as a leaf. Splitting and rebuilding both use this test, which
// keeps their numbering in step.
const Expr::Binary* and_node(const Expr& e) {
  const auto* b = e.as<Expr::Binary>();
  return b != nullptr && b->op == BinaryOp::And && b->lhs && b->rhs ? b : nullptr;
}

// Matches only a property read directly from the variable: `n.x` qualifies, `n.x.y` does not,
// because its base is another property.
bool is_property_of(const parser::ExprBox& e, const std::string& variable) {
  const auto* p = e ? e->as<Expr::Property>() : nullptr;
  const auto* base = p != nullptr && p->base ? p->base->as<Expr::Variable>() : nullptr;
  return base != nullptr && base->name == variable;
}

// Without `outer` the value may mention no variable at all; with it, each mentioned name must be
// in the set. Names bound inside the value count too, so `[x IN $l | x]` is refused when `outer`
// is null.
bool value_allowed(const Expr& value, const plan::NameSet* outer) {
  const plan::NameSet vars = expr_variables(value);
  if (outer == nullptr) return vars.empty();
  for (const std::string& v : vars) {
    if (outer->count(v) == 0) return false;
  }
  return true;
}

// The result points into `label` and is valid only as long as that entry. A unique property
// qualifies even when it is not marked as indexed.
const PropertyStats* indexed_property(const LabelStats& label, const std::string& property) {
  auto it = label.properties.find(property);
  if (it == label.properties.end() || !(it->second.unique || it->second.indexed)) return nullptr;
  return &it->second;
}

// Copies the conjuncts of `e` not in `positions`, numbering the leaves left to right. Post-order
// from an explicit stack: a long AND chain cannot exhaust the call stack.
std::optional<Expr> copy_without(const Expr& e, const std::set<size_t>& positions) {
  struct Frame {
    const Expr* expr;
    bool expanded;
  };
  std::vector<Frame> stack{{&e, false}};
  // Holds one entry per finished subtree; an empty entry means that all of its conjuncts were
  // dropped.
  std::vector<std::optional<Expr>> results;
  size_t next = 0;
  while (!stack.empty()) {
    const Frame frame = stack.back();
    stack.pop_back();
    const Expr::Binary* b = and_node(*frame.expr);
    if (b != nullptr && !frame.expanded) {
      // The node goes back beneath its children, so it is popped again only after both have left
      // their results. The left child is on top and is numbered first.
      stack.push_back({frame.expr, true});
      stack.push_back({b->rhs.get(), false});
      stack.push_back({b->lhs.get(), false});
    } else if (b != nullptr) {
      // The right side finished last, so its result is on top.
      std::optional<Expr> right = std::move(results.back());
      results.pop_back();
      std::optional<Expr> left = std::move(results.back());
      results.pop_back();
      // Dropping position 1 from `(a AND b) AND c` leaves the inner AND with only a, which moves
      // up alone, and the outer AND is rebuilt as `a AND c`. If both sides are gone, the empty
      // result moves up instead.
      if (left && right) {
        results.emplace_back(Expr{Expr::Binary{BinaryOp::And, parser::ExprBox(std::move(*left)),
                                               parser::ExprBox(std::move(*right))},
                                  frame.expr->span});
      } else {
        results.push_back(left ? std::move(left) : std::move(right));
      }
    } else {
      // Only leaves consume a number, dropped ones included.
      const size_t position = next++;
      if (positions.count(position) != 0) {
        results.emplace_back(std::nullopt);
      } else {
        results.emplace_back(*frame.expr);
      }
    }
  }
  return std::move(results.back());
}

// Accepts the two function names in any ASCII case, with the bare variable as the sole argument;
// `id(n.x)` does not match.
bool is_id_call(const parser::ExprBox& e, const std::string& variable) {
  const auto* call = e ? e->as<Expr::FunctionCall>() : nullptr;
  if (call == nullptr || call->args.size() != 1) return false;
  const std::string name = lower_function_name(*call);
  if (name != "id" && name != "elementid") return false;
  const auto* v = call->args[0] ? call->args[0]->as<Expr::Variable>() : nullptr;
  return v != nullptr && v->name == variable;
}

}  // namespace

std::string lower_function_name(const Expr::FunctionCall& call) {
  std::string out;
  for (size_t i = 0; i < call.name.size(); ++i) {
    if (i > 0) out += '.';
    out += call.name[i].name;
  }
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The pointers refer into `predicate`, which must outlive them. A predicate without a top-level
// AND yields itself as the only entry.
std::vector<const Expr*> conjunct_refs(const Expr& predicate) {
  std::vector<const Expr*> out;
  std::vector<const Expr*> stack{&predicate};
  while (!stack.empty()) {
    const Expr* cur = stack.back();
    stack.pop_back();
    if (const auto* b = and_node(*cur)) {
      stack.push_back(b->rhs.get());
      stack.push_back(b->lhs.get());
    } else {
      out.push_back(cur);
    }
  }
  return out;
}

std::optional<Expr> without_conjuncts(const Expr& predicate, const std::set<size_t>& positions) {
  return copy_without(predicate, positions);
}

// The left side is tried first and the other side is returned unchecked: for variable n, `n.a =
// n.b` gives a with the value `n.b`. Whether that value can be used is for the caller to decide.
std::optional<std::pair<std::string, Expr>> property_equality(const Expr& conjunct,
                                                              const std::string& variable) {
  const auto* b = conjunct.as<Expr::Binary>();
  if (b == nullptr || b->op != BinaryOp::Eq || !b->lhs || !b->rhs) return std::nullopt;
  if (is_property_of(b->lhs, variable)) {
    return std::make_pair(b->lhs->as<Expr::Property>()->key.name, *b->rhs);
  }
  if (is_property_of(b->rhs, variable)) {
    return std::make_pair(b->rhs->as<Expr::Property>()->key.name, *b->lhs);
  }
  return std::nullopt;
}

// The earliest usable equality wins, except that a unique property displaces a non-unique one.
// With `age` indexed and `id` unique, `n.age = 3 AND n.id = 7` first takes position 0, then
// switches to 1 and leaves `n.age = 3` as the residual.
std::optional<PropertyLookupMatch> match_property_lookup(const Expr& predicate,
                                                         const std::string& variable,
                                                         const std::optional<std::string>& label,
                                                         const PlannerStats& stats,
                                                         const plan::NameSet* outer) {
  std::optional<PropertyLookupMatch> best;
  size_t best_position = 0;
  const std::vector<const Expr*> conjuncts = conjunct_refs(predicate);
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    auto eq = property_equality(*conjuncts[i], variable);
    if (!eq || !value_allowed(eq->second, outer)) continue;
    PropertyLookupMatch candidate{"", eq->first, std::move(eq->second), std::nullopt, true};
    if (label) {
      auto it = stats.labels.find(*label);
      if (it == stats.labels.end()) continue;
      const PropertyStats* p = indexed_property(it->second, candidate.property);
      if (p == nullptr) continue;
      candidate.label = *label;
      candidate.non_unique = !p->unique;
    } else {
      // Without a label it is enough that some label indexes the property. The candidate keeps its
      // empty label and stays non-unique, so the first such match is final.
      bool found = false;
      for (const auto& [name, stats_of_label] : stats.labels) {
        if (indexed_property(stats_of_label, candidate.property) != nullptr) {
          found = true;
          break;
        }
      }
      if (!found) continue;
    }
    if (!best || (!candidate.non_unique && best->non_unique)) {
      best = std::move(candidate);
      best_position = i;
    }
  }
  // Built once, for the winner only. It stays empty when the predicate was that single equality.
  if (best) best->residual = without_conjuncts(predicate, {best_position});
  return best;
}

// Prefers unique properties as match_property_lookup does, but reports no residual and accepts
// only lists that mention no variable.
std::optional<PropertyInMatch> match_property_in(const Expr& predicate, const std::string& variable,
                                                 const std::string& label,
                                                 const PlannerStats& stats) {
  auto it = stats.labels.find(label);
  if (it == stats.labels.end()) return std::nullopt;
  std::optional<PropertyInMatch> best;
  for (const Expr* conjunct : conjunct_refs(predicate)) {
    const auto* in = conjunct->as<Expr::In>();
    if (in == nullptr || !in->list || !is_property_of(in->lhs, variable)) continue;
    if (!value_allowed(*in->list, nullptr)) continue;
    const std::string& property = in->lhs->as<Expr::Property>()->key.name;
    const PropertyStats* p = indexed_property(it->second, property);
    if (p == nullptr) continue;
    if (!best || (p->unique && best->non_unique)) {
      best = PropertyInMatch{property, *in->list, !p->unique};
    }
  }
  return best;
}

std::optional<PropertyTupleMatch> match_property_tuple(
    const Expr& predicate, const std::string& variable, const std::string& label,
    const std::vector<catalog::IndexDef>& indexes) {
  std::map<std::string, std::pair<size_t, Expr>> equalities;
  const std::vector<const Expr*> conjuncts = conjunct_refs(predicate);
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    auto eq = property_equality(*conjuncts[i], variable);
    if (!eq || !value_allowed(eq->second, nullptr)) continue;
    // emplace keeps the first equality for a property. In `n.a = 1 AND n.a = 2` the second is not
    // recorded, so its position is never marked used and it survives in the residual.
    equalities.emplace(eq->first, std::make_pair(i, std::move(eq->second)));
  }
  // Counts distinct properties, so two equalities on the same one are not enough.
  if (equalities.size() < 2) return std::nullopt;
  const catalog::IndexDef* chosen = nullptr;
  for (const catalog::IndexDef& def : indexes) {
    // A definition without properties constrains nothing: it is no lookup.
    if (def.label != label || def.properties.empty()) continue;
    bool covered = true;
    for (const std::string& p : def.properties) covered = covered && equalities.count(p) != 0;
    if (!covered) continue;
    // The definition with the most properties wins, and a tie keeps the earlier one: with a, b and
    // c all compared, an index on (a, b, c) beats one on (a, b).
    if (chosen == nullptr || def.properties.size() > chosen->properties.size()) chosen = &def;
  }
  if (chosen == nullptr) return std::nullopt;
  PropertyTupleMatch out;
  std::set<size_t> used;
  // Values follow the order of the index definition, not that of the predicate. The coverage test
  // above guarantees that `at` finds each property.
  for (const std::string& p : chosen->properties) {
    const auto& [position, value] = equalities.at(p);
    out.properties.push_back(p);
    out.values.push_back(value);
    used.insert(position);
  }
  out.residual = without_conjuncts(predicate, used);
  return out;
}

LogicalPlan make_property_value_lookup(PropertyLookupMatch match, const std::string& variable) {
  LogicalPlan lookup{LogicalPlan::NodeByPropertyValue{
      plan::box(LogicalPlan::Empty{}), std::move(match.label), variable, std::move(match.property),
      std::move(match.value), match.non_unique}};
  // Conditions the lookup does not answer must still hold, so they become a filter above it.
  if (!match.residual) return lookup;
  return LogicalPlan{LogicalPlan::Filter{PlanBox(std::move(lookup)), std::move(*match.residual)}};
}

// Expects a single conjunct, since an AND yields nothing. Both `id(n) = 5` and `5 = id(n)` give 5.
// The value may mention variables, even n itself, and the caller has to check that.
std::optional<Expr> id_equality(const Expr& predicate, const std::string& variable) {
  const auto* b = predicate.as<Expr::Binary>();
  if (b == nullptr || b->op != BinaryOp::Eq || !b->lhs || !b->rhs) return std::nullopt;
  if (is_id_call(b->lhs, variable)) return *b->rhs;
  if (is_id_call(b->rhs, variable)) return *b->lhs;
  return std::nullopt;
}

}  // namespace zelkra::query::optimize
