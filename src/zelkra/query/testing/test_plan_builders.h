// Small builders of plans for the plan tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/query/plan/logical_plan.h"
#include "zelkra/query/testing/test_expr_builders.h"

namespace zelkra::query::plan::testing {

using namespace parser::testing;  // NOLINT

// An expression value from a boxed builder.
inline Expr ex(parser::ExprBox e) { return std::move(*e); }

// The argument order is the reverse of NodeScan's fields, where the label comes first. The last
// two fields stay empty, so the scan carries nothing beyond its label and variable.
inline PlanBox scan(std::string variable, std::optional<std::string> label = {}) {
  return box(LogicalPlan::NodeScan{std::move(label), std::move(variable), {}, {}});
}
inline PlanBox argument(std::vector<std::string> variables) {
  return box(LogicalPlan::Argument{std::move(variables)});
}
// A leaf without input, usable as the `input` of create() or filter().
inline PlanBox empty() { return box(LogicalPlan::Empty{}); }

inline CreatePatternPart node_part(std::string variable, std::vector<std::string> labels = {},
                                   PropertyMap props = {}) {
  return {CreatePatternPart::Node{std::move(variable), std::move(labels), std::move(props)}};
}
// Arguments read like the pattern: rel_part("a", "KNOWS", "b") is (a)-[:KNOWS]->(b). `left` and
// `right` keep their written sides for any direction; Direction::Left does not swap them.
inline CreatePatternPart rel_part(std::string left, std::string edge_type, std::string right,
                                  std::optional<std::string> variable = {},
                                  Direction direction = Direction::Right, PropertyMap props = {}) {
  return {CreatePatternPart::Relationship{std::move(edge_type), std::move(variable),
                                          std::move(left), std::move(right), direction,
                                          std::move(props)}};
}
// Takes over `input`; the parts keep the order given.
inline PlanBox create(PlanBox input, std::vector<CreatePatternPart> parts) {
  return box(LogicalPlan::Create{std::move(input), std::move(parts)});
}
// ex() dereferences the box without a check, so `value` must hold an expression.
inline SetItem set_property(std::string variable, std::string property, parser::ExprBox value) {
  return {SetItem::Property{std::move(variable), std::move(property), ex(std::move(value))}};
}
// Takes over both boxes; the predicate is moved out of its box into the plan, so neither argument
// can be used again.
inline PlanBox filter(PlanBox input, parser::ExprBox predicate) {
  return box(LogicalPlan::Filter{std::move(input), ex(std::move(predicate))});
}

}  // namespace zelkra::query::plan::testing
