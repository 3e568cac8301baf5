#include "zelkra/query/exec/graph_reads.h"

#include <algorithm>

namespace zelkra::query::exec {
namespace {

RuntimeValue scalar_value(const catalog::StatScalar& s) {
  using T = catalog::StatScalar::Type;
  switch (s.type()) {
    case T::Bool:
      return RuntimeValue::boolean(std::get<0>(s.value));
    case T::Int32:
      return RuntimeValue::integer(std::get<1>(s.value));
    case T::Int64:
      return RuntimeValue::integer(std::get<2>(s.value));
    case T::Float32:
      return RuntimeValue::floating(std::get<3>(s.value));
    case T::Float64:
      return RuntimeValue::floating(std::get<4>(s.value));
    case T::Utf8:
      return RuntimeValue::string(std::get<5>(s.value));
    case T::LargeUtf8:
      return RuntimeValue::string(std::get<6>(s.value));
    case T::Binary:
      return RuntimeValue::bytes(std::get<7>(s.value));
    case T::Date32:
      return RuntimeValue::date(std::get<8>(s.value));
    case T::TimestampMicrosUtc:
      return RuntimeValue::datetime(std::get<9>(s.value));
  }
  return RuntimeValue::null();
}

}  // namespace

bool scan_predicate_holds(const plan::PropertyPredicate& p, const RuntimeValue& value) {
  using Op = plan::PropertyPredicate::Op;
  switch (p.op) {
    case Op::IsNull:
      return value.is_null();
    case Op::IsNotNull:
      return !value.is_null();
    case Op::In:
      for (const catalog::StatScalar& s : p.values) {
        if (RuntimeValue::equals(value, scalar_value(s))) return true;
      }
      return false;
    default:
      break;
  }
  if (p.values.empty()) return false;
  const RuntimeValue bound = scalar_value(p.values.front());
  if (p.op == Op::Eq) return RuntimeValue::equals(value, bound);
  const auto order = RuntimeValue::cmp_order(value, bound);
  if (!order) return false;
  switch (p.op) {
    case Op::Lt:
      return *order < 0;
    case Op::Le:
      return *order <= 0;
    case Op::Gt:
      return *order > 0;
    default:
      return *order >= 0;
  }
}

bool scan_predicates_hold(const std::vector<plan::PropertyPredicate>& predicates,
                          const NodeValue& node) {
  static const RuntimeValue kMissing;
  for (const plan::PropertyPredicate& p : predicates) {
    const auto it = node.properties.find(p.property);
    if (!scan_predicate_holds(p, it == node.properties.end() ? kMissing : it->second)) return false;
  }
  return true;
}

std::vector<core::NodeId> GraphReads::sorted_partners(core::NodeId node,
                                                      const std::string& edge_type,
                                                      bool incoming) const {
  std::vector<core::NodeId> out;
  const auto direction = incoming ? parser::Direction::Left : parser::Direction::Right;
  for (const RelValue& rel : node_edges(node, std::vector<std::string>{edge_type}, direction)) {
    out.push_back(incoming ? rel.src : rel.dst);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool GraphReads::edge_exists(const std::string& edge_type, core::NodeId src,
                             core::NodeId dst) const {
  for (const RelValue& rel :
       node_edges(src, std::vector<std::string>{edge_type}, parser::Direction::Right)) {
    if (rel.dst == dst) return true;
  }
  return false;
}

}  // namespace zelkra::query::exec
