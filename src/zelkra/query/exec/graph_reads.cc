#include "zelkra/query/exec/graph_reads.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {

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

bool text_matches(plan::PropertyPredicate::Op op, std::string_view text, std::string_view operand) {
  using Op = plan::PropertyPredicate::Op;
  switch (op) {
    case Op::StartsWith:
      return text.starts_with(operand);
    case Op::EndsWith:
      return text.ends_with(operand);
    default:
      return text.find(operand) != std::string_view::npos;
  }
}

namespace {

// STARTS WITH, ENDS WITH and CONTAINS: true only for a String value and a String operand (any
// other pair is Null).
bool string_match_holds(const plan::PropertyPredicate& p, const RuntimeValue& value) {
  const std::string* text = value.get_if<std::string>();
  if (text == nullptr || p.values.empty() ||
      p.values.front().type() != catalog::StatScalar::Type::Utf8) {
    return false;
  }
  return text_matches(p.op, *text, std::get<5>(p.values.front().value));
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
    case Op::StartsWith:
    case Op::EndsWith:
    case Op::Contains:
      return string_match_holds(p, value);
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

PartnerList GraphReads::sorted_partners(core::NodeId node, const std::string& edge_type,
                                        bool incoming) const {
  std::vector<core::NodeId> out;
  const auto direction = incoming ? parser::Direction::Left : parser::Direction::Right;
  for (const RelValue& rel : node_edges(node, std::vector<std::string>{edge_type}, direction)) {
    out.push_back(incoming ? rel.src : rel.dst);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return std::make_shared<const std::vector<core::NodeId>>(std::move(out));
}

bool GraphReads::edge_exists(const std::string& edge_type, core::NodeId src,
                             core::NodeId dst) const {
  for (const RelValue& rel :
       node_edges(src, std::vector<std::string>{edge_type}, parser::Direction::Right)) {
    if (rel.dst == dst) return true;
  }
  return false;
}

std::vector<RelValue> GraphReads::expand_edges(core::NodeId node, const std::string& edge_type,
                                               parser::Direction direction, uint8_t) const {
  return node_edges(node, std::vector<std::string>{edge_type}, direction);
}

std::vector<RelValue> GraphReads::probe_edges(core::NodeId node, core::NodeId target,
                                              const std::string& edge_type,
                                              parser::Direction direction,
                                              uint8_t rel_fetch) const {
  std::vector<RelValue> out;
  for (RelValue& rel : expand_edges(node, edge_type, direction, rel_fetch)) {
    const bool reaches =
        (rel.src == node && rel.dst == target) ||
        (direction != parser::Direction::Right && rel.src == target && rel.dst == node);
    if (reaches) out.push_back(std::move(rel));
  }
  return out;
}

std::vector<Row> GraphReads::call_procedure(const plan::LogicalPlan::CallProcedure&,
                                            const Params&) const {
  throw plan::ExecError::runtime("CallProcedure is not supported by the read executor");
}

std::vector<Row> GraphReads::vector_search(const plan::LogicalPlan::VectorSearch&,
                                           const Params&) const {
  throw plan::ExecError::runtime("VectorSearch is not supported by the read executor");
}

std::vector<std::optional<NodeValue>> GraphReads::batch_lookup_nodes(
    const std::optional<std::string>& label, std::span<const core::NodeId> ids) const {
  std::vector<std::optional<NodeValue>> out;
  out.reserve(ids.size());
  for (const core::NodeId& id : ids) out.push_back(lookup_node(label, id));
  return out;
}

std::vector<NodeValue> GraphReads::scan_nodes_limited(
    const std::optional<std::string>& label, const std::vector<plan::PropertyPredicate>& predicates,
    const std::optional<std::vector<std::string>>&, uint64_t budget) const {
  std::vector<NodeValue> out = scan_nodes(label, predicates);
  if (out.size() > budget) out.resize(budget);
  return out;
}

GraphReads::IndexSeek GraphReads::indexed_node_ids_by_property_value(const std::string&,
                                                                     const std::string&,
                                                                     const core::Value&, uint64_t,
                                                                     uint64_t) const {
  return NoUsableIndex{};
}

std::optional<std::vector<std::vector<NodeValue>>> GraphReads::batch_nodes_by_property(
    const std::string& label, const std::string& property,
    const std::vector<std::string>& values) const {
  std::vector<std::vector<NodeValue>> out;
  out.reserve(values.size());
  for (const std::string& v : values) {
    out.push_back(nodes_by_properties(label, {property}, {RuntimeValue::string(v)}));
  }
  return out;
}

std::optional<std::vector<std::vector<NodeValue>>> GraphReads::batch_nodes_by_values(
    const std::string&, const std::string&, const std::vector<RuntimeValue>&) const {
  return std::nullopt;
}

std::optional<std::vector<core::NodeId>> GraphReads::ordered_node_ids_by_string_property(
    const std::string&, const std::string&, uint64_t) const {
  return std::nullopt;
}

std::span<const core::NodeId> PartnerTable::of(const core::NodeId& node) const {
  const auto it = std::lower_bound(nodes.begin(), nodes.end(), node);
  if (it == nodes.end() || *it != node) return {};
  const auto i = static_cast<size_t>(it - nodes.begin());
  return partners.subspan(offsets[i], offsets[i + 1] - offsets[i]);
}

}  // namespace zelkra::query::exec
