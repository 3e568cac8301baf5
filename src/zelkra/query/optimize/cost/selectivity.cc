#include "zelkra/query/optimize/cost/selectivity.h"

#include <cmath>

#include "zelkra/query/optimize/cost/cost_constants.h"

namespace zelkra::query::optimize::cost {
namespace {

using catalog::StatScalar;
using parser::BinaryOp;
using parser::Expr;
using parser::Literal;

// The variable and key of v.p.
struct PropertyRef {
  const std::string* variable;
  const std::string* key;
};

std::optional<PropertyRef> property_ref(const Expr& e) {
  const auto* p = e.as<Expr::Property>();
  if (p == nullptr || !p->base) return std::nullopt;
  const auto* v = p->base->as<Expr::Variable>();
  if (v == nullptr) return std::nullopt;
  return PropertyRef{&v->name, &p->key.name};
}

const PropertyStats* property_stats(const Expr& e, const SelectivityContext& context) {
  const auto ref = property_ref(e);
  if (!ref) return nullptr;
  auto label = context.var_labels.find(*ref->variable);
  if (label == context.var_labels.end()) return nullptr;
  auto property = label->second->properties.find(*ref->key);
  return property == label->second->properties.end() ? nullptr : &property->second;
}

double default_comparison(BinaryOp op) {
  switch (op) {
    case BinaryOp::Eq:
      return kEquality;
    case BinaryOp::Ne:
      return kInequality;
    default:
      return kRange;
  }
}

bool is_comparison(BinaryOp op) {
  switch (op) {
    case BinaryOp::Eq:
    case BinaryOp::Ne:
    case BinaryOp::Lt:
    case BinaryOp::Gt:
    case BinaryOp::Le:
    case BinaryOp::Ge:
      return true;
    default:
      return false;
  }
}

BinaryOp mirrored(BinaryOp op) {
  switch (op) {
    case BinaryOp::Lt:
      return BinaryOp::Gt;
    case BinaryOp::Gt:
      return BinaryOp::Lt;
    case BinaryOp::Le:
      return BinaryOp::Ge;
    case BinaryOp::Ge:
      return BinaryOp::Le;
    default:
      return op;
  }
}

// A bound as a number; none for texts and bytes.
std::optional<double> bound_number(const StatScalar& s) {
  switch (s.type()) {
    case StatScalar::Type::Bool:
      return std::get<0>(s.value) ? 1.0 : 0.0;
    case StatScalar::Type::Int32:
      return static_cast<double>(std::get<1>(s.value));
    case StatScalar::Type::Int64:
      return static_cast<double>(std::get<2>(s.value));
    case StatScalar::Type::Float32:
      return static_cast<double>(std::get<3>(s.value));
    case StatScalar::Type::Float64:
      return std::get<4>(s.value);
    case StatScalar::Type::Date32:
      return static_cast<double>(std::get<8>(s.value));
    case StatScalar::Type::TimestampMicrosUtc:
      return static_cast<double>(std::get<9>(s.value));
    case StatScalar::Type::Utf8:
    case StatScalar::Type::LargeUtf8:
    case StatScalar::Type::Binary:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> literal_number(const Literal& l) {
  if (const auto* i = std::get_if<int64_t>(&l.value)) return static_cast<double>(*i);
  if (const auto* f = std::get_if<double>(&l.value)) return *f;
  if (const auto* b = std::get_if<bool>(&l.value)) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

double comparison(const Expr::Binary& b, const SelectivityContext& context) {
  if (b.lhs && b.rhs) {
    if (const auto* literal = b.rhs->as<Literal>()) {
      if (const PropertyStats* p = property_stats(*b.lhs, context)) {
        return comparison_selectivity(b.op, *p, *literal);
      }
    }
    if (const auto* literal = b.lhs->as<Literal>()) {
      if (const PropertyStats* p = property_stats(*b.rhs, context)) {
        return comparison_selectivity(mirrored(b.op), *p, *literal);
      }
    }
  }
  return default_comparison(b.op);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

double function_selectivity(const Expr::FunctionCall& call, const SelectivityContext& context) {
  if (call.name.empty() || !ascii_iequals(call.name.front().name, "__label_eq")) {
    return kUnknownSelectivity;
  }
  const PlannerStats& stats = *context.stats;
  if (call.args.size() < 2 || !call.args[1] || stats.node_count == 0) return 1.0;
  const auto* literal = call.args[1]->as<Literal>();
  const auto* label = literal ? std::get_if<std::string>(&literal->value) : nullptr;
  if (label == nullptr) return 1.0;
  auto it = stats.labels.find(*label);
  if (it == stats.labels.end()) return 1.0;
  return static_cast<double>(it->second.node_count) / static_cast<double>(stats.node_count);
}

double in_selectivity(const Expr::In& in, const SelectivityContext& context) {
  const auto* list = in.list ? in.list->as<Expr::List>() : nullptr;
  if (list == nullptr) return kUnknownSelectivity;
  const double n = static_cast<double>(list->items.size());
  if (in.lhs) {
    const PropertyStats* p = property_stats(*in.lhs, context);
    if (p != nullptr && p->ndv && *p->ndv != 0) {
      return at_most(1.0, n / static_cast<double>(*p->ndv));
    }
  }
  return at_most(1.0, n * kEquality);
}

double is_null_selectivity(const Expr::IsNull& is_null, const SelectivityContext& context) {
  double s = kIsNull;
  if (is_null.operand) {
    if (const PropertyStats* p = property_stats(*is_null.operand, context)) {
      const double nulls = static_cast<double>(p->null_count);
      const double total = nulls + static_cast<double>(p->non_null_count);
      if (total != 0) s = nulls / total;
    }
  }
  return is_null.negated ? 1.0 - s : s;
}

}  // namespace

double clamp_selectivity(double s) {
  if (std::isnan(s)) return 0.5;
  return s < 0 ? 0.0 : (s > 1 ? 1.0 : s);
}

double at_least(double c, double x) { return x > c ? x : c; }
double at_most(double c, double x) { return x < c ? x : c; }

double smaller(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

double larger(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

SelectivityContext selectivity_context(const PlannerStats& stats, const Bindings& bindings) {
  SelectivityContext context;
  context.stats = &stats;
  for (const auto& [name, info] : bindings) {
    if (!info.label) continue;
    auto it = stats.labels.find(*info.label);
    if (it != stats.labels.end()) context.var_labels.emplace(name, &it->second);
  }
  return context;
}

double predicate_selectivity(const Expr& e, const SelectivityContext& context) {
  if (const auto* literal = e.as<Literal>()) {
    if (const auto* b = std::get_if<bool>(&literal->value)) return *b ? 1.0 : 0.0;
    if (std::holds_alternative<std::monostate>(literal->value)) return 0.0;
    return kUnknownSelectivity;
  }
  if (const auto* unary = e.as<Expr::Unary>()) {
    if (unary->op == parser::UnaryOp::Not && unary->operand) {
      return 1.0 - predicate_selectivity(*unary->operand, context);
    }
    return kUnknownSelectivity;
  }
  if (const auto* b = e.as<Expr::Binary>()) {
    if (is_comparison(b->op)) return comparison(*b, context);
    if (b->op != BinaryOp::And && b->op != BinaryOp::Or && b->op != BinaryOp::Xor) {
      return kUnknownSelectivity;
    }
    if (!b->lhs || !b->rhs) return kUnknownSelectivity;
    const double x = predicate_selectivity(*b->lhs, context);
    const double y = predicate_selectivity(*b->rhs, context);
    if (b->op == BinaryOp::And) return x * y;
    if (b->op == BinaryOp::Or) return x + y - x * y;
    return x + y - 2 * x * y;
  }
  if (const auto* in = e.as<Expr::In>()) return in_selectivity(*in, context);
  if (e.as<Expr::StringMatch>() != nullptr) return kStringMatch;
  if (const auto* is_null = e.as<Expr::IsNull>()) return is_null_selectivity(*is_null, context);
  if (const auto* call = e.as<Expr::FunctionCall>()) return function_selectivity(*call, context);
  return kUnknownSelectivity;
}

double comparison_selectivity(BinaryOp op, const PropertyStats& p, const Literal& literal) {
  if (std::holds_alternative<std::monostate>(literal.value)) return default_comparison(op);
  const double eq = p.ndv && *p.ndv != 0 ? 1.0 / static_cast<double>(*p.ndv) : kEquality;
  switch (op) {
    case BinaryOp::Eq:
      return eq;
    case BinaryOp::Ne:
      return 1.0 - eq;
    case BinaryOp::Lt:
    case BinaryOp::Le:
    case BinaryOp::Gt:
    case BinaryOp::Ge:
      break;
    default:
      return kUnknownSelectivity;
  }
  if (!p.min || !p.max) return kRange;
  const std::optional<double> lo = bound_number(*p.min);
  const std::optional<double> hi = bound_number(*p.max);
  const std::optional<double> d = literal_number(literal);
  if (!lo || !hi || !d) return kRange;
  const bool below = op == BinaryOp::Lt || op == BinaryOp::Le;
  if (*lo < *hi) {
    double g = (*d - *lo) / (*hi - *lo);
    g = g < 0 ? 0.0 : (g > 1 ? 1.0 : g);
    return below ? g : 1.0 - g;
  }
  if (below) return *hi <= *d ? 1.0 : 0.0;
  return *d <= *lo ? 1.0 : 0.0;
}

double equality_rows(const PlannerStats& stats, const std::string& label,
                     const std::string& property) {
  auto per_label = [&property](const LabelStats& l) {
    auto it = l.properties.find(property);
    if (it == l.properties.end()) return 0.0;
    const PropertyStats& p = it->second;
    if (p.unique) return p.non_null_count != 0 || l.node_count != 0 ? 1.0 : 0.0;
    const double non_null = static_cast<double>(p.non_null_count);
    if (p.ndv && *p.ndv != 0) return non_null / static_cast<double>(*p.ndv);
    return non_null * kEquality;
  };
  double rows = -0.0;
  if (!label.empty()) {
    auto it = stats.labels.find(label);
    rows = it == stats.labels.end() ? 0.0 : per_label(it->second);
  } else {
    for (const auto& [name, l] : stats.labels) rows += per_label(l);
  }
  return at_least(1.0, rows);
}

std::optional<double> key_distinct_count(const Expr& key, const PlannerStats& stats,
                                         const Bindings& bindings) {
  if (const auto* v = key.as<Expr::Variable>()) {
    auto b = bindings.find(v->name);
    if (b == bindings.end()) return std::nullopt;
    if (b->second.label) {
      auto l = stats.labels.find(*b->second.label);
      if (l == stats.labels.end()) return std::nullopt;
      return static_cast<double>(l->second.node_count);
    }
    if (b->second.edge_types && !b->second.edge_types->empty() && !stats.edge_types.empty()) {
      double sum = 0;
      for (const std::string& type : *b->second.edge_types) {
        auto t = stats.edge_types.find(type);
        if (t != stats.edge_types.end()) sum += static_cast<double>(t->second.edge_count);
      }
      if (sum == 0) return std::nullopt;
      return sum;
    }
    return std::nullopt;
  }
  const auto ref = property_ref(key);
  if (!ref) return std::nullopt;
  auto b = bindings.find(*ref->variable);
  if (b == bindings.end() || !b->second.label) return std::nullopt;
  auto l = stats.labels.find(*b->second.label);
  if (l == stats.labels.end()) return std::nullopt;
  auto p = l->second.properties.find(*ref->key);
  if (p == l->second.properties.end() || !p->second.ndv) return std::nullopt;
  return static_cast<double>(*p->second.ndv);
}

double distinct_groups(double rows, std::span<const Expr* const> keys, const PlannerStats& stats,
                       const Bindings& bindings) {
  if (rows == 0) return 0.0;
  double c = 1.0;
  bool counted = false;
  for (const Expr* key : keys) {
    if (const auto count = key_distinct_count(*key, stats, bindings)) {
      c *= *count;
      counted = true;
    }
  }
  if (counted) return at_least(1.0, smaller(c, rows));
  return at_least(1.0, std::pow(rows, kDistinctExponent));
}

}  // namespace zelkra::query::optimize::cost
