#include "zelkra/query/optimize/analysis/scan_terms.h"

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
  return scan.predicates.empty() && !scan.projection;
}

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

Expr term_of(const std::string& variable, const PropertyPredicate& p) {
  using Op = PropertyPredicate::Op;
  switch (p.op) {
    case Op::IsNull:
    case Op::IsNotNull:
      return Expr{Expr::IsNull{property_of(variable, p.property), p.op == Op::IsNotNull}, kNoSpan};
    case Op::In: {
      Expr::List list;
      for (const StatScalar& v : p.values) list.items.push_back(literal(v));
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
      ExprBox operand = p.values.empty() ? parser::box(parser::Literal::null(), kNoSpan)
                                         : literal(p.values.front());
      return Expr{Expr::StringMatch{match, property_of(variable, p.property), std::move(operand)},
                  kNoSpan};
    }
    default:
      break;
  }
  static constexpr BinaryOp kOps[] = {BinaryOp::Eq, BinaryOp::Lt, BinaryOp::Le, BinaryOp::Gt,
                                      BinaryOp::Ge};
  ExprBox value =
      p.values.empty() ? parser::box(parser::Literal::null(), kNoSpan) : literal(p.values.front());
  return Expr{Expr::Binary{kOps[static_cast<size_t>(p.op)], property_of(variable, p.property),
                           std::move(value)},
              kNoSpan};
}

}  // namespace

std::vector<Expr> scan_predicate_terms(const plan::LogicalPlan::NodeScan& scan) {
  std::vector<Expr> out;
  out.reserve(scan.predicates.size());
  for (const PropertyPredicate& p : scan.predicates) out.push_back(term_of(scan.variable, p));
  return out;
}

}  // namespace zelkra::query::optimize
