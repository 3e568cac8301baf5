/*
 * Estimates what share of rows a predicate keeps, and how many distinct values or groups a key
 * yields. predicate_selectivity walks the expression and combines the shares of its parts,
 * treating them as independent apart from paired range bounds. A property test first looks for the
 * statistics of the variable's label, then for a node-weighted average over all labels if the
 * variable is a node without one, and finally uses a fixed constant. The context from
 * selectivity_context points into the planner statistics, which must outlive it and stay unchanged
 * while it is in use.
 */
#include "zelkra/query/optimize/cost/selectivity.h"

#include <cmath>
#include <vector>

#include "zelkra/query/optimize/cost/cost_constants.h"

namespace zelkra::query::optimize::cost {
namespace {

using catalog::StatScalar;
using parser::BinaryOp;
using parser::Expr;
using parser::Literal;

// The variable and key of v.p.
struct PropertyRef {
  // Both pointers lead into the expression, so a reference is valid only as long as that
  // expression.
  const std::string* variable;
  const std::string* key;
};

// Only a property read directly from a variable counts. In v.a.b the base is itself a property, so
// there is no reference.
std::optional<PropertyRef> property_ref(const Expr& e) {
  const auto* p = e.as<Expr::Property>();
  if (p == nullptr || !p->base) return std::nullopt;
  const auto* v = p->base->as<Expr::Variable>();
  if (v == nullptr) return std::nullopt;
  return PropertyRef{&v->name, &p->key.name};
}

// Null means the defaults or the average over labels must serve: the expression is no plain
// property, the variable has no label with statistics, or that label does not record the property.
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

// A bound as a number; none for texts and bytes.
std::optional<double> bound_number(const StatScalar& s) {
  // The numbers in std::get are positions in the variant and must agree with the type tag, because
  // std::get throws when another alternative is held. Dates and timestamps yield their raw stored
  // number, so a literal is placed on that same scale.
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
  // The switch has no default, which lets a compiler warn about a type added later. This line
  // covers a tag outside the listed ones.
  return std::nullopt;
}

// Texts and Null have no number, and callers then use the default range share.
std::optional<double> literal_number(const Literal& l) {
  if (const auto* i = std::get_if<int64_t>(&l.value)) return static_cast<double>(*i);
  if (const auto* f = std::get_if<double>(&l.value)) return *f;
  if (const auto* b = std::get_if<bool>(&l.value)) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

// `v.k` on a node variable of any label: its key.
const std::string* any_label_key(const Expr& e, const SelectivityContext& context) {
  // A key is returned only when context.stats is set, so callers may dereference it without a
  // check of their own.
  const auto ref = property_ref(e);
  if (!ref || context.stats == nullptr || context.any_label.count(*ref->variable) == 0) {
    return nullptr;
  }
  return ref->key;
}

// A comparison of a property with a literal, the property read as the left operand.
struct Bound {
  const Expr* property = nullptr;
  BinaryOp op = BinaryOp::Eq;
  const Literal* literal = nullptr;
};

// Accepts the literal on either side. 30 < v.k is turned round to v.k > 30, so later code sees
// only one form. A comparison of two properties gives none.
std::optional<Bound> bound_of(const Expr& e) {
  const auto* b = e.as<Expr::Binary>();
  if (b == nullptr || !is_comparison(b->op) || !b->lhs || !b->rhs) return std::nullopt;
  if (const auto* literal = b->rhs->as<Literal>(); literal && property_ref(*b->lhs)) {
    return Bound{b->lhs.get(), b->op, literal};
  }
  if (const auto* literal = b->lhs->as<Literal>(); literal && property_ref(*b->rhs)) {
    return Bound{b->rhs.get(), mirrored(b->op), literal};
  }
  return std::nullopt;
}

double comparison(const Expr& e, const Expr::Binary& b, const SelectivityContext& context) {
  if (const std::optional<Bound> bound = bound_of(e)) {
    if (const PropertyStats* p = property_stats(*bound->property, context)) {
      return comparison_selectivity(bound->op, *p, *bound->literal);
    }
    if (const std::string* key = any_label_key(*bound->property, context)) {
      // A node whose label lacks the property has Null there and cannot pass a comparison, hence
      // the 0 for such labels.
      if (const auto s = over_labels(*context.stats, *key, 0.0, [&](const PropertyStats& p) {
            return comparison_selectivity(bound->op, p, *bound->literal);
          })) {
        return *s;
      }
    }
  }
  // The operator as written will do here, without mirroring: equality and inequality read the same
  // both ways, and all orderings share one default.
  return default_comparison(b.op);
}

bool lower_op(BinaryOp op) { return op == BinaryOp::Gt || op == BinaryOp::Ge; }
bool upper_op(BinaryOp op) { return op == BinaryOp::Lt || op == BinaryOp::Le; }

bool same_property(const Expr& a, const Expr& b) {
  const auto x = property_ref(a);
  const auto y = property_ref(b);
  // Names are compared by content, since the two references point into different parts of the
  // expression.
  return x && y && *x->variable == *y->variable && *x->key == *y->key;
}

// The two bounds of a range on one property, read together: none when the statistics do not
// place them.
std::optional<double> fused_range(const Bound& lower, const Bound& upper,
                                  const SelectivityContext& context) {
  // For a labelled variable the result may still be none, and the caller then weighs the two
  // bounds separately.
  if (const PropertyStats* p = property_stats(*lower.property, context)) {
    return range_selectivity(*p, lower.op, *lower.literal, upper.op, *upper.literal);
  }
  if (const std::string* key = any_label_key(*lower.property, context)) {
    return over_labels(*context.stats, *key, 0.0, [&](const PropertyStats& p) {
      if (const auto s = range_selectivity(p, lower.op, *lower.literal, upper.op, *upper.literal)) {
        return *s;
      }
      // Within the average each label decides for itself. One whose bounds cannot be read as
      // numbers falls back to the product of the two shares, and the other labels still get a
      // proper range.
      return comparison_selectivity(lower.op, p, *lower.literal) *
             comparison_selectivity(upper.op, p, *upper.literal);
    });
  }
  return std::nullopt;
}

// Flattens nested ANDs from left to right, so a AND (b AND c) gives a, b, c, and bounds written
// far apart can still be paired. An AND lacking an operand is kept whole as one term, which
// predicate_selectivity then treats as unknown.
void and_terms(const Expr& e, std::vector<const Expr*>& out) {
  const auto* b = e.as<Expr::Binary>();
  if (b != nullptr && b->op == BinaryOp::And && b->lhs && b->rhs) {
    and_terms(*b->lhs, out);
    and_terms(*b->rhs, out);
    return;
  }
  out.push_back(&e);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Only __label_eq, in any letter case, is understood. Its second argument names the label, and the
// share is that label's nodes over all nodes: 100 of 1000 give 0.1. When the label is no text
// literal or has no statistics, the result is 1 and the estimate stays as it was.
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
  // Each item is taken to match one distinct value: 3 items over 50 values give 0.06. Repeated
  // items count again, so the cap at 1 is needed, and an empty list gives 0. A distinct count of 0
  // is treated as unknown, which also avoids dividing by it.
  const auto of = [n](const PropertyStats& p) {
    if (p.ndv && *p.ndv != 0) return at_most(1.0, n / static_cast<double>(*p.ndv));
    return at_most(1.0, n * kEquality);
  };
  if (in.lhs) {
    if (const PropertyStats* p = property_stats(*in.lhs, context)) return of(*p);
    if (const std::string* key = any_label_key(*in.lhs, context)) {
      if (const auto s = over_labels(*context.stats, *key, 0.0, of)) return *s;
    }
  }
  return at_most(1.0, n * kEquality);
}

double is_null_selectivity(const Expr::IsNull& is_null, const SelectivityContext& context) {
  double s = kIsNull;
  // The share is nulls over all recorded values, so 5 nulls beside 95 others give 0.05. With
  // nothing recorded the default avoids 0 / 0.
  const auto of = [](const PropertyStats& p) {
    const double nulls = static_cast<double>(p.null_count);
    const double total = nulls + static_cast<double>(p.non_null_count);
    return total != 0 ? nulls / total : kIsNull;
  };
  if (is_null.operand) {
    if (const PropertyStats* p = property_stats(*is_null.operand, context)) {
      s = of(*p);
    } else if (const std::string* key = any_label_key(*is_null.operand, context)) {
      // A node of a label without the property has it Null.
      s = over_labels(*context.stats, *key, 1.0, of).value_or(kIsNull);
    }
  }
  // The share is always worked out for IS NULL first, so IS NOT NULL needs only this complement,
  // defaults included.
  return is_null.negated ? 1.0 - s : s;
}

double string_match(const Expr::StringMatch& m, const SelectivityContext& context) {
  if (m.lhs) {
    if (const PropertyStats* p = property_stats(*m.lhs, context)) {
      return string_match_selectivity(*p);
    }
    if (const std::string* key = any_label_key(*m.lhs, context)) {
      if (const auto s = over_labels(*context.stats, *key, 0.0, string_match_selectivity)) {
        return *s;
      }
    }
  }
  return kStringMatch;
}

}  // namespace

double clamp_selectivity(double s) {
  // NaN fails both comparisons below and would pass through unchanged, so it is caught first and
  // becomes an even chance.
  if (std::isnan(s)) return 0.5;
  return s < 0 ? 0.0 : (s > 1 ? 1.0 : s);
}

// In both helpers the limit comes first and the value second, and the order matters: a NaN value
// fails the comparison, so the limit is returned.
double at_least(double c, double x) { return x > c ? x : c; }
double at_most(double c, double x) { return x < c ? x : c; }

// std::min and std::max give a result that depends on argument order when one side is NaN. Here
// the other side wins, and NaN comes out only if both are NaN.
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

// Sorts the bindings into two groups: variables whose label has statistics, and nodes without a
// label, which are averaged over all labels. A label without statistics, or an unlabelled variable
// that is no node, lands in neither and gets the defaults.
SelectivityContext selectivity_context(const PlannerStats& stats, const Bindings& bindings) {
  SelectivityContext context;
  context.stats = &stats;
  for (const auto& [name, info] : bindings) {
    if (!info.label) {
      if (info.node) context.any_label.insert(name);
      continue;
    }
    auto it = stats.labels.find(*info.label);
    if (it != stats.labels.end()) context.var_labels.emplace(name, &it->second);
  }
  return context;
}

namespace {

// The terms of an AND chain as independent, except a lower and an upper bound on one property,
// which are read together as a range.
double conjunction_selectivity(const Expr& e, const SelectivityContext& context) {
  // With values from 20 to 40, age > 25 and age < 35 each keep 0.75. Multiplied they give 0.5625,
  // but read together as a range they give the 0.5 that the span really covers.
  std::vector<const Expr*> terms;
  and_terms(e, terms);
  std::vector<bool> used(terms.size(), false);
  double s = 1.0;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (used[i]) continue;
    const std::optional<Bound> a = bound_of(*terms[i]);
    if (a && (lower_op(a->op) || upper_op(a->op))) {
      // Looks ahead for the first later bound in the opposite direction on the same property. Each
      // term is used at most once: in x > 1 AND x > 2 AND x < 5 the first and third pair up, and
      // the second is multiplied in alone.
      for (size_t j = i + 1; j < terms.size(); ++j) {
        if (used[j]) continue;
        const std::optional<Bound> b = bound_of(*terms[j]);
        if (!b || !same_property(*a->property, *b->property)) continue;
        const bool fits =
            (lower_op(a->op) && upper_op(b->op)) || (upper_op(a->op) && lower_op(b->op));
        if (!fits) continue;
        const Bound& lower = lower_op(a->op) ? *a : *b;
        const Bound& upper = lower_op(a->op) ? *b : *a;
        // Without a usable range neither term is marked, so the search goes on and the term is
        // finally weighed by itself below.
        if (const std::optional<double> range = fused_range(lower, upper, context)) {
          s *= *range;
          used[i] = used[j] = true;
          break;
        }
      }
      if (used[i]) continue;
    }
    s *= predicate_selectivity(*terms[i], context);
  }
  return s;
}

}  // namespace

double predicate_selectivity(const Expr& e, const SelectivityContext& context) {
  if (const auto* literal = e.as<Literal>()) {
    if (const auto* b = std::get_if<bool>(&literal->value)) return *b ? 1.0 : 0.0;
    // A Null condition is not true, so it lets no row through.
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
    if (is_comparison(b->op)) return comparison(e, *b, context);
    if (b->op != BinaryOp::And && b->op != BinaryOp::Or && b->op != BinaryOp::Xor) {
      return kUnknownSelectivity;
    }
    if (!b->lhs || !b->rhs) return kUnknownSelectivity;
    if (b->op == BinaryOp::And) return conjunction_selectivity(e, context);
    const double x = predicate_selectivity(*b->lhs, context);
    const double y = predicate_selectivity(*b->rhs, context);
    // The overlap is counted once for OR and taken out altogether for XOR. Shares of 0.2 and 0.1
    // give 0.28 and 0.26.
    if (b->op == BinaryOp::Or) return x + y - x * y;
    return x + y - 2 * x * y;
  }
  if (const auto* in = e.as<Expr::In>()) return in_selectivity(*in, context);
  if (const auto* m = e.as<Expr::StringMatch>()) return string_match(*m, context);
  if (const auto* is_null = e.as<Expr::IsNull>()) return is_null_selectivity(*is_null, context);
  if (const auto* call = e.as<Expr::FunctionCall>()) return function_selectivity(*call, context);
  return kUnknownSelectivity;
}

double comparison_selectivity(BinaryOp op, const PropertyStats& p, const Literal& literal) {
  if (std::holds_alternative<std::monostate>(literal.value)) return default_comparison(op);
  // Values are taken as evenly spread, so 50 distinct values give an equality share of 0.02.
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
    // Places the literal between the minimum and maximum: 30 in 20 to 40 gives 0.5, and a literal
    // outside the span is held to 0 or 1. Strict and inclusive operators get the same share, as a
    // single point has no width.
    double g = (*d - *lo) / (*hi - *lo);
    g = g < 0 ? 0.0 : (g > 1 ? 1.0 : g);
    return below ? g : 1.0 - g;
  }
  // A span without width would divide by zero, so the answer is all or nothing. With minimum and
  // maximum both 30, a bound of <= 40 keeps everything and > 40 keeps nothing.
  if (below) return *hi <= *d ? 1.0 : 0.0;
  return *d <= *lo ? 1.0 : 0.0;
}

// Averages the share over all labels, weighted by node count. If 100 nodes have the property with
// a share of 0.5 and 300 nodes lack it, a missing share of 0 gives 50 / 400 = 0.125, and one of 1
// gives 350 / 400 = 0.875.
std::optional<double> over_labels(const PlannerStats& stats, const std::string& property,
                                  double missing,
                                  const std::function<double(const PropertyStats&)>& of) {
  double kept = 0;
  double total = 0;
  bool known = false;
  for (const auto& [name, l] : stats.labels) {
    const double n = static_cast<double>(l.node_count);
    total += n;
    auto it = l.properties.find(property);
    if (it == l.properties.end()) {
      kept += n * missing;
      continue;
    }
    known = true;
    // Clamping each share keeps one label's NaN or stray value from spoiling the whole sum.
    kept += n * clamp_selectivity(of(it->second));
  }
  // If no label records the property, the sum would only echo the missing share, so the caller is
  // told to use its default. The check on the total also prevents a division by zero.
  if (!known || !(total > 0)) return std::nullopt;
  return kept / total;
}

std::optional<double> range_selectivity(const PropertyStats& p, BinaryOp lower_op,
                                        const Literal& lower, BinaryOp upper_op,
                                        const Literal& upper) {
  // Without these numbers comparison_selectivity would return the fixed range default, which is
  // not a share of the span and must not enter the sum below.
  if (!p.min || !p.max || !bound_number(*p.min) || !bound_number(*p.max) ||
      !literal_number(lower) || !literal_number(upper)) {
    return std::nullopt;
  }
  // Both are shares of [min, max]: the values above the lower bound less those above the upper.
  const double above = comparison_selectivity(lower_op, p, lower);
  const double below = comparison_selectivity(upper_op, p, upper);
  // Shares of 0.75 and 0.75 overlap in 0.5. Bounds that exclude each other, such as > 35 and < 25
  // within 20 to 40, come to 0.25 + 0.25 - 1 = -0.5, which the clamp turns into 0.
  return clamp_selectivity(above + below - 1.0);
}

double string_match_selectivity(const PropertyStats& p) {
  const double nulls = static_cast<double>(p.null_count);
  const double total = nulls + static_cast<double>(p.non_null_count);
  if (total == 0) return kStringMatch;
  // Null matches no pattern, so the default is scaled by the non-null share: with a quarter of the
  // values Null, three quarters of it remain.
  return kStringMatch * static_cast<double>(p.non_null_count) / total;
}

// Estimates the rows found by an equality lookup, for one label or, when the label is empty,
// summed over all of them. A unique property yields at most one row per label; otherwise 100
// values with 50 distinct ones give 2.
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
  // The result is at least 1, even for an unknown label, so a lookup is not estimated as empty.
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
      // Every node is its own value, so the label's node count is the distinct count. For edges
      // the counts of the possible types are summed in the same way.
      return static_cast<double>(l->second.node_count);
    }
    if (b->second.edge_types && !b->second.edge_types->empty() && !stats.edge_types.empty()) {
      double sum = 0;
      for (const std::string& type : *b->second.edge_types) {
        auto t = stats.edge_types.find(type);
        if (t != stats.edge_types.end()) sum += static_cast<double>(t->second.edge_count);
      }
      // A sum of 0 means that none of the types has a known count, which is reported as unknown
      // and not as zero values.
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
  // Checked first because the floor of 1 below would otherwise invent a group for an empty input.
  if (rows == 0) return 0.0;
  double c = 1.0;
  bool counted = false;
  for (const Expr* key : keys) {
    // Keys without a known count are left out of the product, so one known key is enough to avoid
    // the general formula.
    if (const auto count = key_distinct_count(*key, stats, bindings)) {
      c *= *count;
      counted = true;
    }
  }
  // Keys with 10 and 50 values allow 500 combinations, but 200 rows cannot form more than 200
  // groups.
  if (counted) return at_least(1.0, smaller(c, rows));
  // With no key known, the group count grows more slowly than the rows, as a fixed power of them.
  return at_least(1.0, std::pow(rows, kDistinctExponent));
}

}  // namespace zelkra::query::optimize::cost
