// Selectivity and distinct-value estimates: the fraction of rows a predicate keeps, the nodes
// that share one property value and the distinct values of a grouping or join key, all read
// from the planner statistics and the variables in scope. Pure functions without failure:
// missing statistics give fixed defaults.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "zelkra/query/optimize/stats/planner_stats.h"
#include "zelkra/query/parser/expr.h"

namespace zelkra::query::optimize::cost {

// What the estimates know of one variable: the label of a node (the first one a pattern names)
// or the types of a relationship. Both absent: unknown, or a node of any label when `node`.
struct BindingInfo {
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> edge_types;
  bool node = false;

  bool operator==(const BindingInfo&) const = default;
};

using Bindings = std::map<std::string, BindingInfo>;

// The node variables of known labels that a predicate may name, and the node variables of any
// label, whose conditions are estimated over every label's statistics.
struct SelectivityContext {
  std::map<std::string, const LabelStats*> var_labels;
  std::set<std::string> any_label;
  const PlannerStats* stats = nullptr;
};

SelectivityContext selectivity_context(const PlannerStats& stats, const Bindings& bindings);

// The fraction of rows `predicate` keeps, normally in [0, 1]; callers clamp it.
double predicate_selectivity(const parser::Expr& predicate, const SelectivityContext& context);

// `property op literal` for op Eq, Ne, Lt, Gt, Le, Ge.
double comparison_selectivity(parser::BinaryOp op, const PropertyStats& property,
                              const parser::Literal& literal);

// The fraction of the nodes of every label that a condition on `property` keeps: each label's
// `of(stats)` weighted by its node count, a label without the property giving `missing`. None
// when no label has the property (nothing is known of it).
std::optional<double> over_labels(const PlannerStats& stats, const std::string& property,
                                  double missing,
                                  const std::function<double(const PropertyStats&)>& of);

// The fraction kept by a lower and an upper bound on one number property, read together (the
// two are not independent): the share of [min, max] between them. None when the statistics or
// the literals give no numbers.
std::optional<double> range_selectivity(const PropertyStats& property, parser::BinaryOp lower_op,
                                        const parser::Literal& lower, parser::BinaryOp upper_op,
                                        const parser::Literal& upper);

// A text match (STARTS WITH, ENDS WITH, CONTAINS) on `property`: only texts match, so the share
// of nodes with the property scales the fixed estimate.
double string_match_selectivity(const PropertyStats& property);

// Nodes that share one value of `property`, at least 1; the empty label sums over every label.
double equality_rows(const PlannerStats& stats, const std::string& label,
                     const std::string& property);

// The distinct values `key` takes, when the statistics tell it.
std::optional<double> key_distinct_count(const parser::Expr& key, const PlannerStats& stats,
                                         const Bindings& bindings);

// Distinct combinations of `keys` among `rows` input rows.
double distinct_groups(double rows, std::span<const parser::Expr* const> keys,
                       const PlannerStats& stats, const Bindings& bindings);

// 0.5 for NaN, else `s` limited to [0, 1].
double clamp_selectivity(double s);
// x when x > c, else c (NaN gives c).
double at_least(double c, double x);
// x when x < c, else c (NaN gives c).
double at_most(double c, double x);
// The smaller (larger) of two estimates; a NaN side yields the other.
double smaller(double a, double b);
double larger(double a, double b);

}  // namespace zelkra::query::optimize::cost
