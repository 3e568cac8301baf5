/*
 * Translates search filters in two directions. parse_search_filter turns an option map into a
 * predicate over `node`, one term per property, and throws on the first condition it cannot
 * express. collect_vector_filter_terms starts from an already parsed predicate and picks out the
 * conjuncts an index read can take, passing over the others silently. Its terms may therefore
 * cover only part of the predicate and cannot stand in for it.
 */
#include "zelkra/query/exec/procedures/search_filter.h"

#include <fmt/format.h>

#include <utility>

#include "zelkra/query/exec/procedures/procedure_results.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec::procedures {
namespace {

using parser::BinaryOp;
using parser::Expr;

// Only A to Z change, whatever the locale. The unknown-operator message shows this lowered form,
// not the key as written.
std::string lower_operator(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A filter value as a literal expression; lists element by element, at any depth.
Expr filter_value_expr(const RuntimeValue& value) {
  // Each case dereferences get_if without a check, relying on kind() to name the alternative the
  // value holds.
  switch (value.kind()) {
    case RuntimeValue::Kind::Null:
      throw procedure_error(
          "`filter` values cannot be null (a null comparison matches no rows); omit the key "
          "instead");
    case RuntimeValue::Kind::Bool:
      return Expr{parser::Literal::boolean(*value.get_if<bool>()), {}};
    case RuntimeValue::Kind::Integer:
      return Expr{parser::Literal::integer(*value.get_if<int64_t>()), {}};
    case RuntimeValue::Kind::Float:
      return Expr{parser::Literal::floating(*value.get_if<double>()), {}};
    case RuntimeValue::Kind::String:
      return Expr{parser::Literal::string(*value.get_if<std::string>()), {}};
    case RuntimeValue::Kind::List: {
      // The recursion applies the same checks to each item, so a null inside a list fails just
      // like a null on its own.
      Expr::List list;
      for (const RuntimeValue& item : *value.get_if<RuntimeValue::List>())
        list.items.push_back(parser::ExprBox(filter_value_expr(item)));
      return Expr{std::move(list), {}};
    }
    // Everything else is refused, a map inside a list included.
    default:
      throw procedure_error(
          "`filter` values must be scalars (string/number/bool) or lists of them");
  }
}

// node.p, without a source position.
Expr filter_property_expr(const std::string& property) {
  return Expr{parser::PropertyAccess{parser::box(Expr::Variable{"node", {}, false}, {}),
                                     parser::Identifier{property, {}, false},
                                     {}},
              {}};
}

Expr binary(BinaryOp op, Expr lhs, Expr rhs) {
  return Expr{Expr::Binary{op, parser::ExprBox(std::move(lhs)), parser::ExprBox(std::move(rhs))},
              {}};
}

Expr in_list(Expr lhs, Expr list) {
  return Expr{Expr::In{parser::ExprBox(std::move(lhs)), parser::ExprBox(std::move(list))}, {}};
}

void and_into(std::optional<Expr>& all, Expr term) {
  // Nests to the left: terms a, b, c become (a AND b) AND c. The first term is stored without an
  // AND around it.
  all = all ? binary(BinaryOp::And, std::move(*all), std::move(term)) : std::move(term);
}

// The AND of the operators of one condition map.
Expr condition_map_term(const std::string& property, const RuntimeValue::Map& ops) {
  // Besides giving a clear message, this check guarantees that `terms` holds a value when it is
  // dereferenced at the end.
  if (ops.empty()) {
    throw procedure_error(fmt::format(
        "`filter` `{}`: a condition map needs at least one operator (eq|ne|gt|gte|lt|lte|in)",
        property));
  }
  std::optional<Expr> terms;
  for (const auto& [key, value] : ops) {
    // Keys that differ only in case are separate entries and both apply: {gt: 1, GT: 5} gives two
    // terms joined with AND.
    const std::string op = lower_operator(key);
    if (op == "in") {
      // Checked before the value is converted, so a null under `in` gets this message and not the
      // one about null values.
      if (value.kind() != RuntimeValue::Kind::List)
        throw procedure_error(fmt::format("`filter` `{}.in` must be a list", property));
      and_into(terms, in_list(filter_property_expr(property), filter_value_expr(value)));
      continue;
    }
    BinaryOp binary_op;
    if (op == "eq") {
      binary_op = BinaryOp::Eq;
    } else if (op == "ne") {
      binary_op = BinaryOp::Ne;
    } else if (op == "gt") {
      binary_op = BinaryOp::Gt;
    } else if (op == "gte") {
      binary_op = BinaryOp::Ge;
    } else if (op == "lt") {
      binary_op = BinaryOp::Lt;
    } else if (op == "lte") {
      binary_op = BinaryOp::Le;
    } else {
      throw procedure_error(fmt::format(
          "`filter` `{}`: unknown operator `{}` (eq|ne|gt|gte|lt|lte|in)", property, op));
    }
    // A list is accepted for these operators too and is compared as a whole: {eq: [1, 2]} becomes
    // node.p = [1, 2].
    and_into(terms, binary(binary_op, filter_property_expr(property), filter_value_expr(value)));
  }
  return std::move(*terms);
}

// x.p for the variable `variable`: the property name, else none.
const std::string* property_of(const Expr& e, std::string_view variable) {
  // Matches a direct access only: for x.a.b the base is itself a property access, so the result is
  // null. The returned pointer refers into `e` and is valid only as long as that expression.
  const auto* access = e.as<Expr::Property>();
  if (access == nullptr) return nullptr;
  const auto* base = access->base->as<Expr::Variable>();
  if (base == nullptr || base->name != variable) return nullptr;
  return &access->key.name;
}

}  // namespace

std::optional<SearchFilter> parse_search_filter(const RuntimeValue* filter) {
  // Only a null pointer means the option is absent; a Null value is present, is not a map and
  // fails the next check.
  if (filter == nullptr) return std::nullopt;
  const auto* map = filter->get_if<RuntimeValue::Map>();
  if (map == nullptr)
    throw procedure_error("`filter` must be a map of property → value or { op: value }");
  if (map->empty()) throw procedure_error("`filter` must not be empty");
  std::optional<Expr> predicate;
  SearchFilter out;
  // The map {age: {gte: 18, lt: 65}, city: ["Oslo", "Bergen"]} becomes (node.age >= 18 AND
  // node.age < 65) AND node.city IN ["Oslo", "Bergen"].
  for (const auto& [property, condition] : *map) {
    out.properties.push_back(property);
    if (condition.kind() == RuntimeValue::Kind::List) {
      and_into(predicate, in_list(filter_property_expr(property), filter_value_expr(condition)));
    } else if (const auto* ops = condition.get_if<RuntimeValue::Map>()) {
      and_into(predicate, condition_map_term(property, *ops));
    } else {
      and_into(predicate,
               binary(BinaryOp::Eq, filter_property_expr(property), filter_value_expr(condition)));
    }
  }
  // The map was not empty and each pass of the loop added a term, so the predicate is set.
  out.predicate = std::move(*predicate);
  out.native_terms = native_filter_terms_from_map(filter);
  return out;
}

std::optional<RuntimeValue> eval_constant_filter_value(const Expr& expr, const Params& params) {
  // Looks at one level only: a list nested in a list is not a constant item, so the outer list is
  // refused.
  const auto constant_item = [](const Expr& e) {
    return e.as<Expr::Literal>() != nullptr || e.as<Expr::Parameter>() != nullptr;
  };
  bool constant = constant_item(expr);
  if (const auto* list = expr.as<Expr::List>()) {
    // An empty list stays constant, since no item turns the flag off.
    constant = true;
    for (const parser::ExprBox& item : list->items) constant = constant && constant_item(*item);
  }
  if (!constant) return std::nullopt;
  // Literals and parameters need no row, so evaluating against an empty one loses nothing.
  static const Row kNoBindings;
  try {
    return evaluate(expr, kNoBindings, params);
  } catch (const plan::EvalError&) {
    return std::nullopt;  // a constant that fails (a missing parameter) is simply not pushed
  }
}

void collect_vector_filter_terms(const Expr& predicate, std::string_view variable,
                                 const Params& params, std::vector<NativeFilterTerm>& out) {
  const Expr* conjunct = &predicate;
  // Recurses into the left side and loops on the right, so terms come out in the order they are
  // written. An OR is not split: it reaches the checks below as one conjunct and gives nothing.
  while (true) {
    const auto* and_node = conjunct->as<Expr::Binary>();
    if (and_node == nullptr || and_node->op != BinaryOp::And) break;
    collect_vector_filter_terms(*and_node->lhs, variable, params, out);
    conjunct = and_node->rhs.get();
  }
  if (const auto* eq = conjunct->as<Expr::Binary>(); eq != nullptr && eq->op == BinaryOp::Eq) {
    const std::string* property = property_of(*eq->lhs, variable);
    const Expr* value_side = eq->rhs.get();
    // Handles the mirrored form, as in 'a' = x.p. For x.p = x.q the left side supplies the
    // property, and x.q then fails as a constant, so the conjunct gives no term.
    if (property == nullptr) {
      property = property_of(*eq->rhs, variable);
      value_side = eq->lhs.get();
    }
    if (property == nullptr) return;
    std::optional<RuntimeValue> value = eval_constant_filter_value(*value_side, params);
    if (!value) return;
    // The single value is passed as a list of one, so an equality yields the same kind of term as
    // IN; values that do not convert add nothing.
    if (auto values = filter_values_from_runtime({*value})) out.push_back({*property, *values});
    return;
  }
  if (const auto* in = conjunct->as<Expr::In>()) {
    const std::string* property = property_of(*in->lhs, variable);
    if (property == nullptr) return;
    std::optional<RuntimeValue> value = eval_constant_filter_value(*in->list, params);
    // The list may also come from a parameter, as in x.p IN $names. `items` points into `value`,
    // which must stay alive until the conversion below.
    const auto* items = value ? value->get_if<RuntimeValue::List>() : nullptr;
    if (items == nullptr) return;
    if (auto values = filter_values_from_runtime(*items)) out.push_back({*property, *values});
  }
}

}  // namespace zelkra::query::exec::procedures
