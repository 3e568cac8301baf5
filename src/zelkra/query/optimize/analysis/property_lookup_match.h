// The matchers of the index passes: which equality of a Filter predicate an index lookup can
// consume, and what is left of the predicate after it. Unique lookup uses all of them; index
// expand start uses the single-property matcher.
//
//   (n.city = 'b') AND (n.email = 'a'), email unique and city indexed for Person
//     => lookup Person.email = 'a' (unique beats indexed), residual (n.city = 'b')
//
// Conjuncts are the leaves of the predicate's AND tree, numbered from 0 left to right.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/query/optimize/stats/planner_stats.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

struct PropertyLookupMatch {
  std::string label;  // empty: the lookup is not restricted to a label
  std::string property;
  parser::Expr value;
  std::optional<parser::Expr> residual;
  bool non_unique = true;
};

struct PropertyTupleMatch {
  std::vector<std::string> properties;  // in the index definition's order
  std::vector<parser::Expr> values;     // pairwise with `properties`
  std::optional<parser::Expr> residual;
};

// The best single-property equality on `variable`: the first unique one in conjunct order, else
// the first indexed one. Without `outer` the value must mention no variable; with it, only names
// of `outer`. Without a label the first label (by name) whose statistics index the property
// makes the match, with an empty label and non_unique set.
std::optional<PropertyLookupMatch> match_property_lookup(const parser::Expr& predicate,
                                                         const std::string& variable,
                                                         const std::optional<std::string>& label,
                                                         const PlannerStats& stats,
                                                         const plan::NameSet* outer);

// The index definition of `label` with the most properties (the earlier on a tie) whose every
// property has an equality with a variable-free value; at least two properties.
std::optional<PropertyTupleMatch> match_property_tuple(
    const parser::Expr& predicate, const std::string& variable, const std::string& label,
    const std::vector<catalog::IndexDef>& indexes);

struct PropertyInMatch {
  std::string property;
  parser::Expr list;
  bool non_unique = true;
};

// The first conjunct `variable.p IN e` (in conjunct order, a unique property before an indexed
// one) whose property `label` indexes and whose list mentions no variable.
std::optional<PropertyInMatch> match_property_in(const parser::Expr& predicate,
                                                 const std::string& variable,
                                                 const std::string& label,
                                                 const PlannerStats& stats);

// `variable.p = e` or `e = variable.p`: p and a copy of e.
std::optional<std::pair<std::string, parser::Expr>> property_equality(const parser::Expr& conjunct,
                                                                      const std::string& variable);

std::vector<const parser::Expr*> conjunct_refs(const parser::Expr& predicate);

// The predicate without the conjuncts at `positions`, AND nodes keeping their own spans; none
// when nothing remains.
std::optional<parser::Expr> without_conjuncts(const parser::Expr& predicate,
                                              const std::set<size_t>& positions);

// NodeByPropertyValue over Empty, under a Filter of the match's residual when there is one.
plan::LogicalPlan make_property_value_lookup(PropertyLookupMatch match,
                                             const std::string& variable);

// The whole predicate is `id(variable) = e` or `e = id(variable)` (id or elementId, any case).
std::optional<parser::Expr> id_equality(const parser::Expr& predicate, const std::string& variable);

// The ASCII lower-case form of a function call's dotted name.
std::string lower_function_name(const parser::Expr::FunctionCall& call);

}  // namespace zelkra::query::optimize
