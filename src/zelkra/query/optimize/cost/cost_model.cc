/*
 * Estimates how many rows each operator of a logical plan yields, as a tree of CostRow that
 * mirrors the plan. The walk goes bottom-up: an operator first estimates its inputs, then derives
 * its own row count from theirs and from the planner statistics, with fixed defaults where
 * statistics are missing. Bindings travel upwards beside the counts and tell which label or edge
 * types a variable stands for, so that predicates and join keys higher up can find the right
 * statistics. The free helpers hold the arithmetic for predicates, fan-out and joins, and the
 * class does the recursion.
 */
#include "zelkra/query/optimize/cost/cost_model.h"

#include <cmath>
#include <limits>

#include "zelkra/query/optimize/cost/cost_constants.h"

namespace zelkra::query::optimize::cost {
namespace {

using catalog::StatScalar;
using parser::BinaryOp;
using parser::Expr;
using parser::Literal;
using plan::LogicalPlan;
using plan::PropertyPredicate;

// The numbers given to std::get are positions in the variant, so they must follow its order of
// alternatives; a type tag that disagrees with the held alternative throws. Narrow numbers widen
// to the literal's integer or double, and dates and timestamps become their stored integer, which
// lets them be compared as numbers.
Literal literal_of(const StatScalar& s) {
  switch (s.type()) {
    case StatScalar::Type::Bool:
      return Literal::boolean(std::get<0>(s.value));
    case StatScalar::Type::Int32:
      return Literal::integer(std::get<1>(s.value));
    case StatScalar::Type::Int64:
      return Literal::integer(std::get<2>(s.value));
    case StatScalar::Type::Float32:
      return Literal::floating(std::get<3>(s.value));
    case StatScalar::Type::Float64:
      return Literal::floating(std::get<4>(s.value));
    case StatScalar::Type::Utf8:
      return Literal::string(std::get<5>(s.value));
    case StatScalar::Type::LargeUtf8:
      return Literal::string(std::get<6>(s.value));
    case StatScalar::Type::Binary: {
      // Only the kind enters an estimate; the bytes are not read.
      const auto& bytes = std::get<7>(s.value);
      return Literal::string(std::string(bytes.begin(), bytes.end()));
    }
    case StatScalar::Type::Date32:
      return Literal::integer(std::get<8>(s.value));
    case StatScalar::Type::TimestampMicrosUtc:
      return Literal::integer(std::get<9>(s.value));
  }
  return Literal::null();
}

// The selectivity of one pushed-down scan predicate, as the comparison it stands for.
double scan_predicate_selectivity(const PropertyPredicate& pred, const PropertyStats* p) {
  using Op = PropertyPredicate::Op;
  switch (pred.op) {
    case Op::Eq:
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge: {
      // Indexed by the numeric value of the predicate's operator, so Eq, Lt, Le, Gt and Ge must
      // stay the first five enumerators, in this order.
      static constexpr BinaryOp kOps[] = {BinaryOp::Eq, BinaryOp::Lt, BinaryOp::Le, BinaryOp::Gt,
                                          BinaryOp::Ge};
      const BinaryOp op = kOps[static_cast<size_t>(pred.op)];
      // Without statistics or a value to compare with, an equality keeps a tenth of the rows and a
      // range a third.
      if (p == nullptr || pred.values.empty()) return op == BinaryOp::Eq ? 0.1 : 0.33;
      return comparison_selectivity(op, *p, literal_of(pred.values.front()));
    }
    case Op::IsNull:
    case Op::IsNotNull: {
      // The default stays when the property has counted no values at all, which also avoids
      // dividing by zero. With 20 nulls and 80 other values, IsNull gives 0.2 and IsNotNull 0.8.
      double s = 0.05;
      if (p != nullptr) {
        const double nulls = static_cast<double>(p->null_count);
        const double total = nulls + static_cast<double>(p->non_null_count);
        if (total != 0) s = nulls / total;
      }
      return pred.op == Op::IsNull ? s : 1.0 - s;
    }
    case Op::In: {
      if (!pred.parameter.empty()) return 0.33;  // a list not known before the query runs
      // Each listed value is taken to match an equal share of the rows: 3 values among 12 distinct
      // ones give 0.25, and without a distinct count 3 * 0.1 = 0.3. Repeated values count again,
      // and the cap keeps a long list from exceeding all rows.
      const double n = static_cast<double>(pred.values.size());
      if (p != nullptr && p->ndv && *p->ndv != 0) {
        return at_most(1.0, n / static_cast<double>(*p->ndv));
      }
      return at_most(1.0, n * 0.1);
    }
    case Op::StartsWith:
    case Op::EndsWith:
    case Op::Contains:
      return p != nullptr ? string_match_selectivity(*p) : kStringMatch;  // as the Filter
    case Op::And:
    case Op::Or:
    case Op::Xor:
    case Op::Not:
      break;  // tree_selectivity
  }
  return 0.5;
}

double degree_of(const EdgeTypeStats& t, parser::Direction direction) {
  switch (direction) {
    case parser::Direction::Right:
      return t.avg_out_degree;
    case parser::Direction::Left:
      return t.avg_in_degree;
    // An undirected step follows edges from either end, so both averages add up.
    case parser::Direction::Undirected:
      return t.avg_out_degree + t.avg_in_degree;
  }
  return 0;
}

// Gives the expected number of output rows per input row. Statistics for the named edge types are
// summed, or for all types when none is named.
double fan_out(const LogicalPlan::Expand& e, const PlannerStats& stats) {
  double d = 0;
  if (e.edge_types && !e.edge_types->empty()) {
    // Three named types without statistics give 3 * 2.0 = 6.
    const double fallback = kDefaultDegree * static_cast<double>(e.edge_types->size());
    if (stats.edge_types.empty()) {
      d = fallback;
    } else {
      bool found = false;
      for (const std::string& type : *e.edge_types) {
        auto it = stats.edge_types.find(type);
        // A type without statistics adds nothing once another named type has some; the fallback
        // applies only when none of them was found. Types found with degree 0 therefore give a
        // fan-out of 0, not the default.
        if (it == stats.edge_types.end()) continue;
        found = true;
        const double degree = degree_of(it->second, e.direction);
        if (degree > 0) d += degree;
      }
      d = found ? d : fallback;
    }
  } else if (stats.edge_types.empty()) {
    d = kDefaultDegree;
  } else {
    for (const auto& [name, t] : stats.edge_types) d += degree_of(t, e.direction);
    // Written as a negated comparison so that NaN also takes the default, as zero does.
    if (!(d > 0)) d = kDefaultDegree;
  }
  if (!e.var_length) return d;
  // The upper bound is unsigned: "no upper bound" (2^32 - 1) is a very long walk, capped
  // below, never a negative power.
  const double hops = static_cast<double>(e.var_length->max);
  // The walk is costed at its longest: degree 3 and at most 4 hops give 81, while degree 2 and 14
  // hops give 16384, cut to 10000. An infinite power is cut the same way.
  return at_most(kMaxVarLengthFanOut, std::pow(d, hops));
}

// Bounds the join's output in two ways and takes the smaller: one bound comes from the edge
// counts, the other from the product of the node counts. The result is at least 1.
double multiway_rows(const LogicalPlan::MultiwayJoin& j, const PlannerStats& stats) {
  if (j.vars.empty()) return 1;
  // A counted label gives at least 1, so an empty label cannot turn a product into zero. The
  // caller chooses what an unknown size means.
  auto size_of = [&stats](const plan::MultiwayVar& v, double unknown) {
    if (v.label) {
      auto it = stats.labels.find(*v.label);
      if (it != stats.labels.end()) {
        return at_least(1.0, static_cast<double>(it->second.node_count));
      }
    }
    return unknown;
  };
  // With no edges to restrict them, the variables form a plain cross product.
  if (j.edges.empty()) {
    double product = 1;
    for (const auto& v : j.vars) product *= size_of(v, kUnknownSize);
    return at_least(1.0, product);
  }
  // Counts the edge ends at each variable; a self-loop counts twice. The edges' indexes must lie
  // within the list of variables.
  std::vector<double> degrees(j.vars.size(), 0);
  for (const auto& e : j.edges) {
    degrees[e.from_idx] += 1;
    degrees[e.to_idx] += 1;
  }
  double s = -0.0;
  for (const auto& e : j.edges) {
    double weight = 0;
    bool found = false;
    for (const std::string& type : e.edge_types) {
      auto it = stats.edge_types.find(type);
      if (it == stats.edge_types.end()) continue;
      found = true;
      weight += static_cast<double>(it->second.edge_count);
    }
    // An edge whose types have no statistics, or count no edges, gets 1000 per named type, and
    // 1000 when it names none. This also keeps the logarithm below finite.
    if (!found || !(weight > 0)) {
      weight = kUnknownSize * at_least(1.0, static_cast<double>(e.edge_types.size()));
    }
    // Each edge contributes its count to the power 1 / d, where d is the smaller degree of its two
    // ends. A triangle with 1000 edges on each side has degree 2 everywhere, giving 1000^1.5,
    // about 31623. Adding logarithms stands for multiplying the powers.
    s += std::log(weight) / at_least(1.0, smaller(degrees[e.from_idx], degrees[e.to_idx]));
  }
  const double edge_term = at_least(1.0, std::exp(s));
  double var_term = 1;
  // An unknown size counts as infinite here, so a single uncounted variable makes this bound give
  // way to the edge bound. Known sizes are at least 1, so infinity is never multiplied by zero.
  for (const auto& v : j.vars) var_term *= size_of(v, std::numeric_limits<double>::infinity());
  return at_least(1.0, smaller(edge_term, var_term));
}

// The rows of one side of a semi join kept per left row.
double semi_rows(double left, double right, bool anti) {
  double q = 0;
  if (left > 0) {
    // The share of left rows with a match is limited to 0..1. With 100 left rows and 30 right
    // ones, a semi join keeps 30 and an anti join 70; more right rows than left keep the whole
    // left side, or nothing for anti.
    q = right / left;
    q = q < 0 ? 0.0 : (q > 1 ? 1.0 : q);
  }
  if (anti) q = 1 - q;
  return at_least(0.0, left * q);
}

// Left's bindings, then the names of the right's that the left lacks.
Bindings merged(const Bindings& left, const Bindings& right) {
  Bindings out = left;
  for (const auto& [name, info] : right) out.try_emplace(name, info);
  return out;
}

BindingInfo node_binding(const std::optional<std::string>& label) {
  return {label, std::nullopt, true};
}

// A bare variable carries its label or edge types over to the new name. Any other expression gets
// an empty binding, as does a variable the input does not know.
BindingInfo item_binding(const Expr& e, const Bindings& input) {
  if (const auto* v = e.as<Expr::Variable>()) {
    auto it = input.find(v->name);
    if (it != input.end()) return it->second;
  }
  return {};
}

// Has one estimate overload per plan operator, chosen by std::visit, so a new operator needs its
// own overload to compile. The statistics are held by reference and must outlive the object.
class Estimator {
 public:
  explicit Estimator(const PlannerStats& stats) : stats_(stats) {}

  CostRow operator()(const LogicalPlan& plan) {
    CostRow row;
    row.op = plan.name();
    row.children.reserve(2);  // references to the first child stay valid past the second
    std::visit([&](const auto& op) { estimate(op, plan, row); }, plan.node);
    return row;
  }

 private:
  // Estimates an input fully and appends it, so children stand in the order of the calls. The
  // returned reference points into the row's own vector: a third call for one row would outgrow
  // the reserved space and could leave earlier references dangling.
  CostRow& child(CostRow& row, const plan::PlanBox& input) {
    row.children.push_back((*this)(*input));
    return row.children.back();
  }

  // A leaf's selectivity from its property's statistics; a boolean tree's from its terms', as
  // if they were independent. Without a label (`label` null), a leaf is estimated over every
  // label, a label without the property keeping no node (a Null test: every node).
  double tree_selectivity(const PropertyPredicate& pred, const LabelStats* label) const {
    using Op = PropertyPredicate::Op;
    if (!pred.is_tree()) {
      const PropertyStats* p = nullptr;
      // A known label that lacks the property leaves the pointer null, and the leaf then uses the
      // fixed defaults.
      if (label != nullptr) {
        auto it = label->properties.find(pred.property);
        if (it != label->properties.end()) p = &it->second;
      } else if (const auto s =
                     over_labels(stats_, pred.property, pred.op == Op::IsNull ? 1.0 : 0.0,
                                 [&](const PropertyStats& q) {
                                   return scan_predicate_selectivity(pred, &q);
                                 })) {
        return *s;
      }
      return scan_predicate_selectivity(pred, p);
    }
    if (pred.op == Op::Not) {
      // Negation reads its first term alone.
      return pred.terms.empty() ? 0.5 : 1.0 - tree_selectivity(pred.terms.front(), label);
    }
    // The start value is neutral for the operator: 1 for a product, 0 for Or and Xor.
    double s = pred.op == Op::And ? 1.0 : 0.0;
    for (const PropertyPredicate& t : pred.terms) {
      const double x = tree_selectivity(t, label);
      // For terms of 0.2 and 0.5, And gives 0.1, Or 0.6 and Xor 0.5. Or takes away the overlap
      // once, Xor twice.
      s = pred.op == Op::And ? s * x : pred.op == Op::Or ? s + x - s * x : s + x - 2 * s * x;
    }
    return s;
  }

  // A lower and an upper bound on one number property, read together as a range.
  std::optional<double> range_of(const PropertyPredicate& lower, const PropertyPredicate& upper,
                                 const LabelStats* label) const {
    using Op = PropertyPredicate::Op;
    const auto is_lower = [](const PropertyPredicate& p) {
      return !p.is_tree() && (p.op == Op::Gt || p.op == Op::Ge) && p.values.size() == 1;
    };
    const auto is_upper = [](const PropertyPredicate& p) {
      return !p.is_tree() && (p.op == Op::Lt || p.op == Op::Le) && p.values.size() == 1;
    };
    // The arguments are not interchangeable: the first must be the lower bound, the second the
    // upper. Two such bounds are not independent. For x > 40 and x < 50 on values spread evenly
    // over 0 to 100, multiplying would give 0.6 * 0.5 = 0.3, though about a tenth match.
    if (!is_lower(lower) || !is_upper(upper) || lower.property != upper.property) {
      return std::nullopt;
    }
    // The last arm can stand for Le because the checks above let through no other operator.
    const auto op = [](Op o) {
      return o == Op::Gt   ? BinaryOp::Gt
             : o == Op::Ge ? BinaryOp::Ge
             : o == Op::Lt ? BinaryOp::Lt
                           : BinaryOp::Le;
    };
    const Literal lo = literal_of(lower.values.front());
    const Literal hi = literal_of(upper.values.front());
    const auto of = [&](const PropertyStats& p) {
      return range_selectivity(p, op(lower.op), lo, op(upper.op), hi);
    };
    if (label != nullptr) {
      auto it = label->properties.find(lower.property);
      if (it == label->properties.end()) return std::nullopt;
      return of(it->second);
    }
    // If the range cannot be estimated for one of the labels visited, the whole answer is dropped;
    // the 0.0 put in its place would otherwise pull the combined figure down.
    bool placed = true;
    const auto s = over_labels(stats_, lower.property, 0.0, [&](const PropertyStats& p) {
      const auto r = of(p);
      placed = placed && r.has_value();
      return r.value_or(0.0);
    });
    if (!placed) return std::nullopt;
    return s;
  }

  void estimate(const LogicalPlan::NodeScan& s, const LogicalPlan&, CostRow& row) {
    const LabelStats* label = nullptr;
    // A scan without a label starts from all nodes, while a named label without statistics starts
    // from zero.
    double base = static_cast<double>(stats_.node_count);
    if (s.label) {
      auto it = stats_.labels.find(*s.label);
      label = it == stats_.labels.end() ? nullptr : &it->second;
      base = label ? static_cast<double>(label->node_count) : 0.0;
    }
    // Tells whether there are label statistics to read a range from: those of the named label, or
    // of at least one label when none is named.
    const bool known = s.label.has_value() ? label != nullptr : !stats_.labels.empty();
    std::vector<bool> used(s.predicates.size(), false);
    for (size_t i = 0; i < s.predicates.size(); ++i) {
      if (used[i]) continue;
      if (known) {
        for (size_t j = 0; j < s.predicates.size() && !used[i]; ++j) {
          if (j == i || used[j]) continue;
          if (const auto r = range_of(s.predicates[i], s.predicates[j], label)) {
            base *= clamp_selectivity(*r);
            used[i] = used[j] = true;
          }
        }
        if (used[i]) continue;
      }
      // A null label means "over every label" to tree_selectivity, so a named label without
      // statistics must not be passed there; it takes the fixed defaults instead.
      base *= clamp_selectivity(s.label && label == nullptr
                                    ? scan_predicate_selectivity(s.predicates[i], nullptr)
                                    : tree_selectivity(s.predicates[i], label));
    }
    row.rows = base;
    row.bindings[s.variable] = node_binding(s.label);
  }

  void estimate(const LogicalPlan::NodeById& n, const LogicalPlan&, CostRow& row) {
    const CostRow& in = child(row, n.input);
    // An id matches at most one node, so the input's count carries over; NaN becomes 1 here and
    // does not spread upwards.
    row.rows = std::isnan(in.rows) ? 1.0 : in.rows;
    row.bindings = in.bindings;
    row.bindings[n.variable] = node_binding(n.label);
  }

  void estimate(const LogicalPlan::NodeByPropertyValue& n, const LogicalPlan&, CostRow& row) {
    const CostRow& in = child(row, n.input);
    // A unique property finds at most one node per input row. Otherwise the count is multiplied by
    // the rows expected for one value.
    row.rows = n.non_unique ? in.rows * equality_rows(stats_, n.label, n.property) : in.rows;
    row.bindings = in.bindings;
    row.bindings[n.variable] = node_binding(n.label);
  }

  void estimate(const LogicalPlan::NodeByPropertyTuple& n, const LogicalPlan&, CostRow& row) {
    const CostRow& in = child(row, n.input);
    // A full tuple cannot match more nodes than its most selective property: estimates of 50 and 8
    // give 8. With no properties, or no finite estimate, the infinite start value is replaced by
    // 1.
    double m = std::numeric_limits<double>::infinity();
    for (const std::string& p : n.properties) m = std::min(m, equality_rows(stats_, n.label, p));
    if (!std::isfinite(m)) m = 1;
    row.rows = in.rows * m;
    row.bindings = in.bindings;
    row.bindings[n.variable] = node_binding(n.label);
  }

  void estimate(const LogicalPlan::Expand& e, const LogicalPlan&, CostRow& row) {
    const CostRow& in = child(row, e.input);
    const double f = fan_out(e, stats_);
    // An optional expand with nothing to follow still passes its input rows on.
    row.rows = e.optional && f == 0 ? in.rows : in.rows * f;
    row.bindings = in.bindings;
    // A binding holds a single label, so of several target labels the first is recorded.
    row.bindings[e.target] = node_binding(
        e.target_labels.empty() ? std::nullopt : std::optional(e.target_labels.front()));
    if (e.rel_variable) row.bindings[*e.rel_variable] = BindingInfo{std::nullopt, e.edge_types};
  }

  void estimate(const LogicalPlan::Filter& f, const LogicalPlan&, CostRow& row) {
    const CostRow& in = child(row, f.input);
    // The predicate is read with the input's bindings, which lead from its variables to their
    // label statistics.
    const double s = clamp_selectivity(
        predicate_selectivity(f.predicate, selectivity_context(stats_, in.bindings)));
    row.rows = at_least(0.0, in.rows * s);
    row.bindings = in.bindings;
  }

  void estimate(const LogicalPlan::Project& p, const LogicalPlan&, CostRow& row) {
    const CostRow& in = child(row, p.input);
    row.rows = in.rows;
    if (p.distinct) {
      std::vector<const Expr*> keys;
      for (const auto& item : p.items) keys.push_back(&item.expr);
      row.rows = distinct_groups(in.rows, keys, stats_, in.bindings);
    }
    // Input names go in first so that an alias of the same name replaces them.
    if (!p.drop_input_bindings) row.bindings = in.bindings;
    // Sources are looked up in the input's bindings, not in the row being filled, so swapping two
    // names (a AS b, b AS a) still gives each alias the right one.
    for (const auto& item : p.items)
      row.bindings[item.alias] = item_binding(item.expr, in.bindings);
  }

  void estimate(const LogicalPlan::DiscardResult& d, const LogicalPlan&, CostRow& row) {
    // The input is estimated for its place in the tree, although no row leaves this operator.
    child(row, d.input);
    row.rows = 0;
  }

  void estimate(const LogicalPlan::Aggregate& a, const LogicalPlan&, CostRow& row) {
    const CostRow& in = child(row, a.input);
    if (a.group_keys.empty()) {
      // An aggregate without keys yields one row even for empty input.
      row.rows = 1;
    } else {
      // Multiplies the distinct counts of the keys and caps the product at the input's rows: 12 *
      // 10 = 120 groups from 50 rows give 50. A key without a known count leaves the product
      // unchanged.
      double c = 1;
      for (const auto& key : a.group_keys) {
        c *= key_distinct_count(key.expr, stats_, in.bindings).value_or(1.0);
      }
      row.rows = at_least(1.0, smaller(c, in.rows));
    }
    for (const auto& key : a.group_keys)
      row.bindings[key.alias] = item_binding(key.expr, in.bindings);
    for (const auto& agg : a.aggregates) row.bindings[agg.alias] = {};
  }

  void estimate(const LogicalPlan::TopN& t, const LogicalPlan&, CostRow& row) {
    const CostRow& in = child(row, t.input);
    const uint64_t* skip = t.skip.as_literal();
    // The skip comes off before the limit applies: 100 rows with skip 95 and limit 10 leave 5. A
    // skip or limit that is not a literal changes nothing, and skipping past the end gives 0.
    double rows = at_least(0.0, in.rows - (skip ? static_cast<double>(*skip) : 0.0));
    const uint64_t* limit = t.limit.as_literal();
    if (limit && *limit != plan::CountValue::kNoLimit) {
      rows = at_most(static_cast<double>(*limit), rows);
    }
    row.rows = rows;
    row.bindings = in.bindings;
  }

  void estimate(const LogicalPlan::Distinct& d, const LogicalPlan&, CostRow& row) {
    const CostRow& in = child(row, d.input);
    // 1000 rows give about 126. Below one row the power is larger than its base (0.5 gives about
    // 0.62), so the input's count is the cap.
    row.rows = smaller(std::pow(in.rows, kDistinctExponent), in.rows);
    row.bindings = in.bindings;
  }

  void estimate(const LogicalPlan::Union& u, const LogicalPlan&, CostRow& row) {
    const CostRow& l = child(row, u.left);
    const CostRow& r = child(row, u.right);
    // Sides of 100 and 40 rows give 140 for UNION ALL and 100 + 0.5 * 40 = 120 otherwise.
    row.rows =
        u.all ? l.rows + r.rows : larger(l.rows, r.rows) + kUnionWeight * smaller(l.rows, r.rows);
    // A name survives only if both sides bind it, and then with the left side's information.
    for (const auto& [name, info] : l.bindings) {
      if (r.bindings.contains(name)) row.bindings[name] = info;
    }
  }

  void estimate(const LogicalPlan::Unwind& u, const LogicalPlan&, CostRow& row) {
    const CostRow& in = child(row, u.input);
    // A list expression gives its item count and a null literal no rows; anything else is taken as
    // 5 items.
    double k = kUnwindRows;
    if (const auto* list = u.list.as<Expr::List>()) {
      k = static_cast<double>(list->items.size());
    } else if (const auto* literal = u.list.as<Literal>()) {
      if (std::holds_alternative<std::monostate>(literal->value)) k = 0;
    }
    row.rows = in.rows * k;
    row.bindings = in.bindings;
    row.bindings[u.alias] = {};
  }

  void estimate(const LogicalPlan::Empty&, const LogicalPlan&, CostRow& row) { row.rows = 1; }

  void estimate(const LogicalPlan::CrossProduct& c, const LogicalPlan&, CostRow& row) {
    const CostRow& l = child(row, c.left);
    const CostRow& r = child(row, c.right);
    row.rows = l.rows * r.rows;
    row.bindings = merged(l.bindings, r.bindings);
  }

  void estimate(const LogicalPlan::HashJoin& h, const LogicalPlan&, CostRow& row) {
    const CostRow& l = child(row, h.left);
    const CostRow& r = child(row, h.right);
    // Each key divides the cross product by the larger distinct count of its two sides: 1000 and
    // 500 rows with 100 and 50 distinct values give 5000. Unknown counts act as 1 and reduce
    // nothing.
    double divisor = 1;
    for (const auto& key : h.keys) {
      const double a = key_distinct_count(key.left, stats_, l.bindings).value_or(1.0);
      const double b = key_distinct_count(key.right, stats_, r.bindings).value_or(1.0);
      divisor *= at_least(1.0, larger(a, b));
    }
    // The bindings must be merged before the residual is estimated, since it may name variables of
    // both sides.
    row.bindings = merged(l.bindings, r.bindings);
    row.rows = at_least(0.0, l.rows * r.rows / divisor);
    if (h.residual) {
      row.rows *= clamp_selectivity(
          predicate_selectivity(*h.residual, selectivity_context(stats_, row.bindings)));
    }
  }

  void estimate(const LogicalPlan::HashSemiJoin& h, const LogicalPlan&, CostRow& row) {
    const CostRow& l = child(row, h.left);
    const CostRow& r = child(row, h.right);
    row.rows = semi_rows(l.rows, r.rows, h.anti);
    // The right side serves as a test, so its names do not reach the operators above.
    row.bindings = l.bindings;
  }

  void estimate(const LogicalPlan::Argument& a, const LogicalPlan&, CostRow& row) {
    row.rows = 1;
    for (const std::string& v : a.variables) row.bindings[v] = {};
  }

  void estimate(const LogicalPlan::SemiApply& s, const LogicalPlan&, CostRow& row) {
    const CostRow& l = child(row, s.left);
    const CostRow& r = child(row, s.right);
    row.rows = semi_rows(l.rows, r.rows, s.anti);
    row.bindings = l.bindings;
  }

  void estimate(const LogicalPlan::Apply& a, const LogicalPlan&, CostRow& row) {
    const CostRow& l = child(row, a.left);
    const CostRow& r = child(row, a.right);
    // The right side's count is per left row, and is raised to at least 1 so that a small estimate
    // there never shrinks the left side.
    row.rows = l.rows * at_least(1.0, r.rows);
    row.bindings = merged(l.bindings, r.bindings);
  }

  void estimate(const LogicalPlan::PatternList& p, const LogicalPlan&, CostRow& row) {
    const CostRow& in = child(row, p.input);
    // The subplan shows up as a second child but does not change the count: its matches end up in
    // one value per input row.
    child(row, p.subplan);
    row.rows = in.rows;
    row.bindings = in.bindings;
    row.bindings[p.alias] = {};
  }

  // Adds the names a pattern introduces. Callers copy the input's bindings first, as that
  // assignment would wipe these entries.
  void add_pattern_bindings(const std::vector<plan::CreatePatternPart>& parts, CostRow& row) {
    for (const auto& part : parts) {
      if (const auto* n = std::get_if<plan::CreatePatternPart::Node>(&part.part)) {
        row.bindings[n->variable] =
            node_binding(n->labels.empty() ? std::nullopt : std::optional(n->labels.front()));
      } else {
        const auto& r = std::get<plan::CreatePatternPart::Relationship>(part.part);
        if (r.variable) {
          row.bindings[*r.variable] =
              BindingInfo{std::nullopt, std::vector<std::string>{r.edge_type}};
        }
      }
    }
  }

  void estimate(const LogicalPlan::Create& c, const LogicalPlan&, CostRow& row) {
    row.bindings = child(row, c.input).bindings;
    add_pattern_bindings(c.parts, row);
  }

  void estimate(const LogicalPlan::Merge& m, const LogicalPlan&, CostRow& row) {
    row.bindings = child(row, m.input).bindings;
    add_pattern_bindings(m.parts, row);
  }

  // Shared by the operators that change data and yield no rows; the input's names are passed on
  // all the same.
  template <class Write>
  void write(const Write& w, CostRow& row) {
    row.bindings = child(row, w.input).bindings;
    row.rows = 0;
  }
  void estimate(const LogicalPlan::Set& w, const LogicalPlan&, CostRow& row) { write(w, row); }
  void estimate(const LogicalPlan::Remove& w, const LogicalPlan&, CostRow& row) { write(w, row); }
  void estimate(const LogicalPlan::Delete& w, const LogicalPlan&, CostRow& row) { write(w, row); }

  void estimate(const LogicalPlan::Foreach& f, const LogicalPlan&, CostRow& row) {
    // The input is the one child here; the loop's body is not estimated.
    const CostRow& in = child(row, f.input);
    row.rows = in.rows;
    row.bindings = in.bindings;
  }

  void estimate(const LogicalPlan::MultiwayJoin& j, const LogicalPlan&, CostRow& row) {
    row.rows = multiway_rows(j, stats_);
    // Only the join's node variables get bindings, and as a leaf it has no child rows.
    for (const auto& v : j.vars) row.bindings[v.name] = node_binding(v.label);
  }

  void estimate(const LogicalPlan::EdgeTypeCount& c, const LogicalPlan&, CostRow& row) {
    row.rows = 1;
    row.bindings[c.alias] = {};
  }

  void estimate(const LogicalPlan::VectorSearch& v, const LogicalPlan&, CostRow& row) {
    const uint64_t* k = v.k.as_literal();
    // A literal k is taken as the exact row count, even if fewer vectors exist; any other k counts
    // as 10.
    row.rows = k ? static_cast<double>(*k) : kVectorParameterRows;
    row.bindings[v.alias] = {};
    row.bindings[v.score_alias] = {};
  }

  void estimate(const LogicalPlan::CallProcedure& c, const LogicalPlan&, CostRow& row) {
    row.rows = kUnknownSize;
    for (const auto& y : c.yields) row.bindings[y.alias] = {};
  }

  const PlannerStats& stats_;
};

}  // namespace

// The estimator lives for this one call, so the statistics need to stay valid only until it
// returns.
CostRow estimate(const LogicalPlan& plan, const PlannerStats& stats) {
  return Estimator(stats)(plan);
}

}  // namespace zelkra::query::optimize::cost
