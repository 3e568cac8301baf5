/*
 * Turns the predicates stored on a node scan back into expression trees, and typed scalar values
 * into parser literals. The public entry hands each predicate to a recursive builder, which
 * descends through Not, And, Or and Xor and, at the leaves, pairs a property access on the scan's
 * variable with an operand. That operand is a parameter, or literals made by the same scalar
 * conversion that callers can use directly. The scan is only read and no state is kept between
 * calls.
 */
#include "zelkra/query/optimize/analysis/scan_terms.h"

#include <optional>
#include <string>
#include <utility>

namespace zelkra::query::optimize {

using catalog::StatScalar;
using parser::BinaryOp;
using parser::Expr;
using parser::ExprBox;
using parser::Identifier;
using parser::Span;
using plan::PropertyPredicate;

bool is_plain_scan(const plan::LogicalPlan::NodeScan& scan) {
  // A projection that is set but lists no property still makes the scan not plain.
  return scan.predicates.empty() && !scan.projection;
}

// Each case must read the alternative that its type tag stands for, since std::get throws on a
// mismatch. Widths and temporal types are not kept: Int32, Int64, Date32 and TimestampMicrosUtc
// all become integer literals. A tag without a case ends as Null.
parser::Literal literal_of_scalar(const StatScalar& value) {
  using T = StatScalar::Type;
  switch (value.type()) {
    case T::Bool:
      return parser::Literal::boolean(std::get<0>(value.value));
    case T::Int32:
      return parser::Literal::integer(std::get<1>(value.value));
    case T::Int64:
      return parser::Literal::integer(std::get<2>(value.value));
    case T::Float32:
      return parser::Literal::floating(std::get<3>(value.value));
    case T::Float64:
      return parser::Literal::floating(std::get<4>(value.value));
    case T::Utf8:
      return parser::Literal::string(std::get<5>(value.value));
    case T::LargeUtf8:
      return parser::Literal::string(std::get<6>(value.value));
    case T::Binary: {
      const auto& bytes = std::get<7>(value.value);
      return parser::Literal::string(std::string(bytes.begin(), bytes.end()));
    }
    case T::Date32:
      return parser::Literal::integer(std::get<8>(value.value));
    case T::TimestampMicrosUtc:
      return parser::Literal::integer(std::get<9>(value.value));
  }
  return parser::Literal::null();
}

namespace {

constexpr Span kNoSpan{0, 0};

ExprBox property_of(const std::string& variable, const std::string& property) {
  ExprBox base = parser::box(Identifier{variable, kNoSpan, false}, kNoSpan);
  return parser::box(parser::PropertyAccess{std::move(base), {property, kNoSpan, false}, kNoSpan},
                     kNoSpan);
}

ExprBox literal(const StatScalar& value) { return parser::box(literal_of_scalar(value), kNoSpan); }

// The single operand of a comparison or a text match: the parameter, the value, or Null.
ExprBox operand_of(const PropertyPredicate& p) {
  // The parameter is tested first, so it wins over stored values; of those, only the first is
  // used.
  if (!p.parameter.empty()) return parser::box(Expr::Parameter{p.parameter}, kNoSpan);
  if (p.values.empty()) return parser::box(parser::Literal::null(), kNoSpan);
  return literal(p.values.front());
}

Expr term_of(const std::string& variable, const PropertyPredicate& p) {
  using Op = PropertyPredicate::Op;
  switch (p.op) {
    case Op::Not: {
      // Only the first term is negated. With no term the result is NOT null, which is null, so a
      // Filter on it keeps no row.
      ExprBox operand = p.terms.empty() ? parser::box(parser::Literal::null(), kNoSpan)
                                        : parser::ExprBox(term_of(variable, p.terms.front()));
      return Expr{Expr::Unary{parser::UnaryOp::Not, std::move(operand)}, kNoSpan};
    }
    case Op::And:
    case Op::Or:
    case Op::Xor: {
      const BinaryOp op = p.op == Op::And  ? BinaryOp::And
                          : p.op == Op::Or ? BinaryOp::Or
                                           : BinaryOp::Xor;
      // Folds to the left: terms a, b, c become ((a op b) op c), keeping their order. A single
      // term comes back without a Binary around it.
      std::optional<Expr> acc;
      for (const PropertyPredicate& t : p.terms) {
        Expr term = term_of(variable, t);
        if (!acc) {
          acc = std::move(term);
          continue;
        }
        acc = Expr{
            Expr::Binary{op, parser::ExprBox(std::move(*acc)), parser::ExprBox(std::move(term))},
            kNoSpan};
      }
      // With no terms the result is the operator's neutral value: true for And, false for Or and
      // Xor.
      if (!acc) return Expr{parser::Literal::boolean(p.op == Op::And), kNoSpan};
      return std::move(*acc);
    }
    case Op::IsNull:
    case Op::IsNotNull:
      return Expr{Expr::IsNull{property_of(variable, p.property), p.op == Op::IsNotNull}, kNoSpan};
    case Op::In: {
      // The parameter stands for the whole list, so it is not wrapped in a List.
      if (!p.parameter.empty()) {
        return Expr{Expr::In{property_of(variable, p.property), operand_of(p)}, kNoSpan};
      }
      Expr::List list;
      for (const StatScalar& v : p.values) list.items.push_back(literal(v));
      // The null matters to the result: 2 IN [1, null] is null, while 2 IN [1] is false, and NOT
      // would turn that false into true.
      if (p.has_null) list.items.push_back(parser::box(parser::Literal::null(), kNoSpan));
      return Expr{
          Expr::In{property_of(variable, p.property), parser::box(std::move(list), kNoSpan)},
          kNoSpan};
    }
    case Op::StartsWith:
    case Op::EndsWith:
    case Op::Contains: {
      const parser::StringMatchOp match = p.op == Op::StartsWith ? parser::StringMatchOp::StartsWith
                                          : p.op == Op::EndsWith ? parser::StringMatchOp::EndsWith
                                                                 : parser::StringMatchOp::Contains;
      return Expr{Expr::StringMatch{match, property_of(variable, p.property), operand_of(p)},
                  kNoSpan};
    }
    default:
      break;
  }
  // Indexed by the enumerator's value, so the operators that reach this point must be numbered 0
  // to 4 in this order; value 2 gives Le. An operator added to the enum needs its own case above
  // or a matching entry here.
  static constexpr BinaryOp kOps[] = {BinaryOp::Eq, BinaryOp::Lt, BinaryOp::Le, BinaryOp::Gt,
                                      BinaryOp::Ge};
  return Expr{Expr::Binary{kOps[static_cast<size_t>(p.op)], property_of(variable, p.property),
                           operand_of(p)},
              kNoSpan};
}

}  // namespace

std::vector<Expr> scan_predicate_terms(const plan::LogicalPlan::NodeScan& scan) {
  std::vector<Expr> out;
  out.reserve(scan.predicates.size());
  // Entry i comes from predicate i; an And predicate stays one entry and is not split.
  for (const PropertyPredicate& p : scan.predicates) out.push_back(term_of(scan.variable, p));
  return out;
}

}  // namespace zelkra::query::optimize
