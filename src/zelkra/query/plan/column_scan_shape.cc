#include "zelkra/query/plan/column_scan_shape.h"

#include <algorithm>

namespace zelkra::query::plan {
namespace {

using LP = LogicalPlan;

void add_name(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// A scan of one label; with `every_node`, a scan of every node as well (read as the union of
// every label's columns).
std::optional<ColumnScanShape> labelled_scan(const LogicalPlan& input, bool every_node) {
  const auto* scan = input.as<LP::NodeScan>();
  if (scan == nullptr || (!scan->label && !every_node)) return std::nullopt;
  // Parameters are resolved by the row road's scan.
  for (const PropertyPredicate& p : scan->predicates) {
    if (p.has_parameter()) return std::nullopt;
  }
  ColumnScanShape shape{scan, {}};
  for (const PropertyPredicate& p : scan->predicates) p.add_properties(shape.properties);
  return shape;
}

// Adds the property `expr` reads; false when it is not a property read of the scanned node.
bool add_read(ColumnScanShape& shape, const parser::Expr& expr) {
  const std::string* name = scanned_property(expr, shape.scan->variable);
  if (name == nullptr) return false;
  add_name(shape.properties, *name);
  return true;
}

// Adds the argument of one aggregate; false for a call the road does not compute.
bool add_aggregate(ColumnScanShape& shape, const AggregateCall& call) {
  if (const auto* c = std::get_if<AggregateCall::Count>(&call.call)) {
    if (!c->argument) return true;
    // count(DISTINCT p.x) keeps each group's distinct values; a node counts once in a scan.
    if (c->distinct) return add_read(shape, *c->argument);
    const auto* variable = c->argument->as<parser::Expr::Variable>();
    if (variable != nullptr && variable->name == shape.scan->variable) return true;
    return add_read(shape, *c->argument);
  }
  if (const auto* c = std::get_if<AggregateCall::Sum>(&call.call)) {
    return !c->distinct && add_read(shape, c->argument);
  }
  if (const auto* c = std::get_if<AggregateCall::Avg>(&call.call)) {
    return !c->distinct && add_read(shape, c->argument);
  }
  if (const auto* c = std::get_if<AggregateCall::Min>(&call.call))
    return add_read(shape, c->argument);
  if (const auto* c = std::get_if<AggregateCall::Max>(&call.call))
    return add_read(shape, c->argument);
  return false;
}

}  // namespace

const std::string* scanned_property(const parser::Expr& expr, const std::string& variable) {
  const auto* access = expr.as<parser::Expr::Property>();
  if (access == nullptr || !access->base) return nullptr;
  const auto* base = access->base->as<parser::Expr::Variable>();
  if (base == nullptr || base->name != variable) return nullptr;
  return &access->key.name;
}

std::optional<ColumnScanShape> column_aggregate_shape(const LP::Aggregate& aggregate) {
  std::optional<ColumnScanShape> shape = labelled_scan(*aggregate.input, true);
  if (!shape) return std::nullopt;
  for (const GroupKey& key : aggregate.group_keys) {
    if (!add_read(*shape, key.expr)) return std::nullopt;
  }
  for (const AggregateItem& item : aggregate.aggregates) {
    if (!add_aggregate(*shape, item.call)) return std::nullopt;
  }
  // Rows counted without a property read nor a predicate: the store's node counts answer.
  if (shape->properties.empty()) return std::nullopt;
  return shape;
}

std::optional<ColumnScanShape> column_top_n_shape(const LP::TopN& top_n) {
  if (top_n.keys.empty()) return std::nullopt;
  std::optional<ColumnScanShape> shape = labelled_scan(*top_n.input, true);
  if (!shape || !shape->scan->projection) return std::nullopt;
  for (const SortKey& key : top_n.keys) {
    if (!add_read(*shape, key.expr)) return std::nullopt;
  }
  for (const std::string& name : *shape->scan->projection) add_name(shape->properties, name);
  return shape;
}

void column_scan_lines(const LogicalPlan& plan, std::vector<std::string>& lines) {
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan* p = stack.back();
    stack.pop_back();
    std::optional<ColumnScanShape> shape;
    const char* op = nullptr;
    if (const auto* a = p->as<LP::Aggregate>()) {
      shape = column_aggregate_shape(*a);
      op = "Aggregate";
    } else if (const auto* t = p->as<LP::TopN>()) {
      shape = column_top_n_shape(*t);
      op = "TopN";
    }
    if (shape) {
      std::string line =
          "# road: " + std::string(op) +
          (shape->scan->label ? " over the column scan of :" + *shape->scan->label
                              : std::string(" over the column scans of every label")) +
          " (";
      for (size_t i = 0; i < shape->properties.size(); ++i) {
        if (i != 0) line += ", ";
        line += shape->properties[i];
      }
      lines.push_back(line + ")");
    }
    const PlanChildren children = p->children();
    for (size_t i = children.size(); i-- > 0;) stack.push_back(children[i]);
  }
}

}  // namespace zelkra::query::plan
