/*
 * Tests property predicates against node values and gives GraphReads bodies built on simpler
 * reads. scan_nodes_resolved first turns parameter operands into stored scalars, so that the scan
 * can test them; if one cannot be turned, the scan takes the predicates without parameters and
 * predicate_value tests the others on each node returned. Predicate truth comes in two forms: a
 * plain bool, where Null counts as false, and an optional, where none is Null and so survives a
 * surrounding NOT. The GraphReads bodies work through calls such as node_edges, scan_nodes and
 * lookup_node, or answer that they have no result.
 */
#include "zelkra/query/exec/graph_reads.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {

// The std::get index has to agree with type(): std::get throws if the variant holds another
// alternative. Types of different width come out as one kind, so Int32 and Int64 both give an
// integer and Utf8 and LargeUtf8 both give a string.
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
  // Reached for a type with no case above; such a scalar reads as Null.
  return RuntimeValue::null();
}

// Bytes are compared as they are, with case. An empty operand matches every text, since each of
// the three searches succeeds on it.
bool text_matches(plan::PropertyPredicate::Op op, std::string_view text, std::string_view operand) {
  using Op = plan::PropertyPredicate::Op;
  switch (op) {
    case Op::StartsWith:
      return text.starts_with(operand);
    case Op::EndsWith:
      return text.ends_with(operand);
    // Every other operator is taken as CONTAINS, so callers pass text operators alone. For text
    // "graph" and operand "ap", find gives 2, which is not npos, so the result is true.
    default:
      return text.find(operand) != std::string_view::npos;
  }
}

namespace {

// `value <op> operand` for =, <, <=, >, >=: None where the two have no order.
std::optional<bool> compared(plan::PropertyPredicate::Op op, const RuntimeValue& value,
                             const RuntimeValue& operand) {
  using Op = plan::PropertyPredicate::Op;
  // Equality is settled before the order is asked for, so two values without an order still get an
  // answer here instead of none.
  if (op == Op::Eq) return RuntimeValue::equals(value, operand);
  const auto order = RuntimeValue::cmp_order(value, operand);
  if (!order) return std::nullopt;
  switch (op) {
    case Op::Lt:
      return *order < 0;
    case Op::Le:
      return *order <= 0;
    case Op::Gt:
      return *order > 0;
    // Stands for >=. Any operator not named above would land here too, so callers deal with the
    // null tests, IN, the text operators and trees beforehand.
    default:
      return *order >= 0;
  }
}

// STARTS WITH, ENDS WITH and CONTAINS: true only for a String value and a String operand (any
// other pair is Null).
bool string_match_holds(const plan::PropertyPredicate& p, const RuntimeValue& value) {
  const std::string* text = value.get_if<std::string>();
  // The order of the tests matters: front() needs a non-empty list, and std::get<5> throws unless
  // the scalar is a Utf8 one.
  if (text == nullptr || p.values.empty() ||
      p.values.front().type() != catalog::StatScalar::Type::Utf8) {
    return false;
  }
  return text_matches(p.op, *text, std::get<5>(p.values.front().value));
}

}  // namespace

// Two-valued test of a single leaf whose operands are already in p.values; it reads neither
// p.has_null nor p.parameter. A result of false may mean false or Null, and leaf_value adds the
// checks that tell the two apart.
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
  // A comparison with a Null operand arrives with no values, as resolved() builds it, and so holds
  // for no node.
  if (p.values.empty()) return false;
  const RuntimeValue bound = scalar_value(p.values.front());
  // No order between the two means the predicate does not hold.
  return compared(p.op, value, bound).value_or(false);
}

namespace {

// A leaf's three-valued truth, as the expression evaluator gives it for `value <op> operand`.
std::optional<bool> leaf_value(const plan::PropertyPredicate& p, const RuntimeValue& value) {
  using Op = plan::PropertyPredicate::Op;
  // Each case picks out the Null outcomes first and then leaves the true or false answer to
  // scan_predicate_holds, which cannot express Null.
  switch (p.op) {
    case Op::IsNull:
    case Op::IsNotNull:
      return scan_predicate_holds(p, value);
    case Op::In: {
      // Nothing is in the empty list, Null included.
      if (p.values.empty() && !p.has_null) return false;
      // Must follow the empty-list test above: NULL IN [] is false, while NULL IN [1] is Null.
      if (value.is_null()) return std::nullopt;
      if (scan_predicate_holds(p, value)) return true;
      // Without a match, a Null in the list leaves the answer open: 3 IN [1, NULL] is Null, but 1
      // IN [1, NULL] has already returned true. IN over something that is no list also ends here,
      // since resolved() gives it no values and has_null set.
      if (p.has_null) return std::nullopt;
      return false;
    }
    case Op::StartsWith:
    case Op::EndsWith:
    case Op::Contains:
      // string_match_holds would return false for these pairs. Null has to be kept apart because
      // of NOT: for the integer 5, NOT (5 STARTS WITH "a") is Null and rejects the node, whereas a
      // negated false would accept it.
      if (value.get_if<std::string>() == nullptr || p.values.empty() ||
          p.values.front().type() != catalog::StatScalar::Type::Utf8) {
        return std::nullopt;
      }
      return scan_predicate_holds(p, value);
    default:
      break;
  }
  if (value.is_null() || p.values.empty()) return std::nullopt;
  // Equality skips the order test below, so values that cannot be ordered compare as equal or
  // unequal and not as Null.
  if (p.op == Op::Eq) return scan_predicate_holds(p, value);
  // scan_predicate_holds would fold a missing order into false, so it is looked for here first.
  if (!RuntimeValue::cmp_order(value, scalar_value(p.values.front()))) return std::nullopt;
  return scan_predicate_holds(p, value);
}

// `value <op> operand` as the expression evaluator gives it, for an operand of any kind.
std::optional<bool> leaf_value_of(const plan::PropertyPredicate& p, const RuntimeValue& value,
                                  const RuntimeValue& operand) {
  using Op = plan::PropertyPredicate::Op;
  // Follows the same truth rules as leaf_value, but reads the operand as a runtime value, so it
  // also handles operands that have no stored scalar form, such as a list of lists.
  switch (p.op) {
    case Op::IsNull:
    case Op::IsNotNull:
      return scan_predicate_holds(p, value);
    case Op::In: {
      const auto* list = operand.get_if<RuntimeValue::List>();
      // Comes before the Null test on the value, because nothing is in an empty list, not even
      // Null.
      if (list != nullptr && list->empty()) return false;
      if (value.is_null() || list == nullptr) return std::nullopt;
      bool saw_null = false;
      for (const RuntimeValue& item : *list) {
        if (item.is_null()) {
          // Only noted, because a later match still wins: 2 IN [NULL, 2] is true and 3 IN [NULL,
          // 2] is Null.
          saw_null = true;
        } else if (RuntimeValue::equals(item, value)) {
          return true;
        }
      }
      if (saw_null) return std::nullopt;
      return false;
    }
    case Op::StartsWith:
    case Op::EndsWith:
    case Op::Contains: {
      const std::string* text = value.get_if<std::string>();
      const std::string* pattern = operand.get_if<std::string>();
      if (text == nullptr || pattern == nullptr) return std::nullopt;
      return text_matches(p.op, *text, *pattern);
    }
    default:
      break;
  }
  // Needed before compared(), which passes = straight to equals without treating Null apart.
  if (value.is_null() || operand.is_null()) return std::nullopt;
  return compared(p.op, value, operand);
}

using PropertyOf = std::function<const RuntimeValue&(const std::string&)>;

// scan_predicate_value, with parameter operands read from `params` (none: resolved already).
std::optional<bool> predicate_value(const plan::PropertyPredicate& p, const PropertyOf& property,
                                    const Params* params) {
  using Op = plan::PropertyPredicate::Op;
  if (!p.is_tree()) {
    // An empty parameter name marks an operand that already sits in p.values.
    if (p.parameter.empty()) return leaf_value(p, property(p.property));
    // A null params pointer is the caller's promise that every parameter has been resolved; a leaf
    // that breaks it is a programming error and not a query error.
    if (params == nullptr) throw std::logic_error("scan predicate with an unresolved parameter");
    // The lookup happens when the leaf is evaluated. A missing parameter therefore raises nothing
    // if no node reaches the leaf, or if an earlier term has already decided the surrounding And
    // or Or.
    const auto it = params->find(p.parameter);
    if (it == params->end()) {
      throw plan::EvalError("parameter `$" + p.parameter + "` not provided", parser::Span{0, 0});
    }
    return leaf_value_of(p, property(p.property), it->second);
  }
  // Looks at the first term alone. Null stays Null under negation, and a Not without terms is Null
  // too.
  if (p.op == Op::Not) {
    if (p.terms.empty()) return std::nullopt;
    const std::optional<bool> v = predicate_value(p.terms.front(), property, params);
    if (!v) return std::nullopt;
    return !*v;
  }
  // And: false wins over Null, Null over true; Or: true wins over Null, Null over false;
  // Xor: Null wins, else the parity of the trues.
  std::optional<bool> acc = p.op == Op::Or ? false : (p.op == Op::And);
  // A Null term cannot end the loop, because a later term may still decide: false AND'ed after
  // Null gives false, and true OR'ed after Null gives true.
  bool saw_null = false;
  for (const plan::PropertyPredicate& t : p.terms) {
    const std::optional<bool> v = predicate_value(t, property, params);
    if (!v) {
      saw_null = true;
      continue;
    }
    if (p.op == Op::And && !*v) return false;
    if (p.op == Op::Or && *v) return true;
    // Starts from false and flips on each true term: true, true, true runs through true, false,
    // true. There is no early exit, since a later Null would still make the whole Xor Null.
    if (p.op == Op::Xor) acc = *acc != *v;
  }
  if (saw_null) return std::nullopt;
  // With no terms at all this is the starting value: true for And, false for Or and Xor.
  return acc;
}

// The scan form of a parameter's value for `op`: its scalar, or Null (values empty, has_null)
// where the test is Null on every node; none where only the expression evaluator can test it.
std::optional<plan::PropertyPredicate> resolved(const plan::PropertyPredicate& p,
                                                const RuntimeValue& value) {
  using Op = plan::PropertyPredicate::Op;
  using T = catalog::StatScalar::Type;
  // Converts booleans, integers, floats and strings. Any other kind, such as a date or a nested
  // list, gives none and sends the caller to evaluation node by node. Null gives none as well, so
  // it is handled before each call.
  const auto scalar = [](const RuntimeValue& v) -> std::optional<catalog::StatScalar> {
    if (const bool* b = v.get_if<bool>()) return catalog::StatScalar::of<T::Bool>(*b);
    if (const int64_t* i = v.get_if<int64_t>()) return catalog::StatScalar::of<T::Int64>(*i);
    if (const double* d = v.get_if<double>()) return catalog::StatScalar::of<T::Float64>(*d);
    if (const std::string* s = v.get_if<std::string>()) {
      return catalog::StatScalar::of<T::Utf8>(*s);
    }
    return std::nullopt;
  };
  // The parameter name is left empty on purpose of the result's meaning: predicate_value then
  // takes the leaf as resolved and reads its values.
  plan::PropertyPredicate out;
  out.op = p.op;
  out.property = p.property;
  if (p.op == Op::In) {
    const auto* list = value.get_if<RuntimeValue::List>();
    // IN over Null or over a value that is no list is Null on every node.
    if (list == nullptr) {
      out.has_null = true;
      return out;
    }
    // The list [1, NULL, 2] becomes values 1 and 2 with has_null set. One item that has no scalar
    // form rejects the whole list, because dropping it could lose a match.
    for (const RuntimeValue& item : *list) {
      if (item.is_null()) {
        out.has_null = true;
        continue;
      }
      std::optional<catalog::StatScalar> s = scalar(item);
      if (!s) return std::nullopt;
      out.values.push_back(std::move(*s));
    }
    return out;
  }
  const bool text_match = p.op == Op::StartsWith || p.op == Op::EndsWith || p.op == Op::Contains;
  // The empty values list is what makes leaf_value answer Null for this leaf.
  if (value.is_null() || (text_match && value.get_if<std::string>() == nullptr)) {
    // A text match with an operand that is no String is Null, as a comparison with Null is.
    out.has_null = true;
    return out;
  }
  std::optional<catalog::StatScalar> s = scalar(value);
  if (!s) return std::nullopt;
  out.values.push_back(std::move(*s));
  return out;
}

// Rebuilds a predicate with its parameters replaced, going down through trees. None means either a
// missing parameter or a value without a scalar form; the caller is not told which.
std::optional<plan::PropertyPredicate> resolve_predicate(const plan::PropertyPredicate& p,
                                                         const Params& params) {
  if (!p.has_parameter()) return p;
  if (!p.is_tree()) {
    const auto it = params.find(p.parameter);
    if (it == params.end()) return std::nullopt;
    return resolved(p, it->second);
  }
  plan::PropertyPredicate out;
  out.op = p.op;
  for (const plan::PropertyPredicate& t : p.terms) {
    std::optional<plan::PropertyPredicate> r = resolve_predicate(t, params);
    // A tree is resolved as a whole or not at all, since a half-resolved one would still hold a
    // parameter that the scan cannot read.
    if (!r) return std::nullopt;
    out.terms.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

// Passes no parameters, so a leaf that still names one throws std::logic_error.
std::optional<bool> scan_predicate_value(const plan::PropertyPredicate& p,
                                         const PropertyOf& property) {
  return predicate_value(p, property, nullptr);
}

// All or nothing: a single predicate that cannot be resolved gives none for the entire list.
// Otherwise the result keeps the input order.
std::optional<std::vector<plan::PropertyPredicate>> resolve_scan_predicates(
    const std::vector<plan::PropertyPredicate>& predicates, const Params& params) {
  std::vector<plan::PropertyPredicate> out;
  out.reserve(predicates.size());
  for (const plan::PropertyPredicate& p : predicates) {
    std::optional<plan::PropertyPredicate> r = resolve_predicate(p, params);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

// Returns the nodes that satisfy all predicates, at most budget of them if one is given. The work
// is split by whether parameters occur and whether all of them can be resolved.
std::vector<NodeValue> scan_nodes_resolved(
    const GraphReads& reads, const std::optional<std::string>& label,
    const std::vector<plan::PropertyPredicate>& predicates,
    const std::optional<std::vector<std::string>>& projection, std::optional<uint64_t> budget,
    const Params& params) {
  const auto scan = [&](const std::vector<plan::PropertyPredicate>& pushed,
                        const std::optional<std::vector<std::string>>& read,
                        std::optional<uint64_t> limit) {
    return limit ? reads.scan_nodes_limited(label, pushed, read, *limit)
                 : reads.scan_nodes_projected(label, pushed, read);
  };
  const bool parameters =
      std::any_of(predicates.begin(), predicates.end(),
                  [](const plan::PropertyPredicate& p) { return p.has_parameter(); });
  if (!parameters) return scan(predicates, projection, budget);
  if (std::optional<std::vector<plan::PropertyPredicate>> r =
          resolve_scan_predicates(predicates, params)) {
    // Every predicate is now in scan form, so the scan does all the filtering and the budget can
    // go with it.
    return scan(*r, projection, budget);
  }
  // A value the scan cannot test (or a missing parameter): the scan takes the other
  // predicates, and each node it gives is tested against the rest as the evaluator would,
  // in node order (so a missing parameter fails on the first node, as the Filter would).
  std::vector<plan::PropertyPredicate> pushed;
  std::vector<plan::PropertyPredicate> rest;
  for (const plan::PropertyPredicate& p : predicates) {
    (p.has_parameter() ? rest : pushed).push_back(p);
  }
  std::optional<std::vector<std::string>> read = projection;
  // The tests below read properties the caller may not have asked for, and one left out of the
  // read would look missing. Without a projection there is no list to extend.
  if (read) {
    for (const plan::PropertyPredicate& p : rest) p.add_properties(*read);
  }
  // Static because the property callback returns a reference, which has to outlive the call.
  static const RuntimeValue kMissing;
  std::vector<NodeValue> out;
  // The scan runs without a limit because the budget counts nodes that pass the remaining tests.
  // With budget 2 and nodes that fail, pass and pass, a limited scan would stop after the second
  // and yield one node instead of two.
  for (NodeValue& node : scan(pushed, read, std::nullopt)) {
    // Checked before the node is tested, so no predicate is evaluated once the budget is full, and
    // a budget of 0 returns nothing.
    if (budget && out.size() >= *budget) break;
    const PropertyOf property = [&](const std::string& name) -> const RuntimeValue& {
      const auto it = node.properties.find(name);
      return it == node.properties.end() ? kMissing : it->second;
    };
    bool keep = true;
    for (const plan::PropertyPredicate& p : rest) {
      // Comparing the optional with true rejects both false and Null.
      if (predicate_value(p, property, &params) != true) {
        keep = false;
        break;
      }
    }
    // The move comes last because the property callback refers into this node.
    if (keep) out.push_back(std::move(node));
  }
  return out;
}

// True if every predicate holds for the node, and so true for an empty list. No parameters are
// passed in, so operands must already be resolved.
bool scan_predicates_hold(const std::vector<plan::PropertyPredicate>& predicates,
                          const NodeValue& node) {
  static const RuntimeValue kMissing;
  for (const plan::PropertyPredicate& p : predicates) {
    // A tree needs the three-valued form, since a Not inside it must tell Null from false. For a
    // lone leaf the two-valued form is enough, as both outcomes reject the node.
    if (p.is_tree()) {
      const std::optional<bool> v =
          scan_predicate_value(p, [&](const std::string& name) -> const RuntimeValue& {
            const auto it = node.properties.find(name);
            return it == node.properties.end() ? kMissing : it->second;
          });
      if (v != true) return false;
      continue;
    }
    const auto it = node.properties.find(p.property);
    if (!scan_predicate_holds(p, it == node.properties.end() ? kMissing : it->second)) return false;
  }
  return true;
}

// Gives the nodes at the other end of the edges in ascending order, each once, even where several
// edges join the same pair.
PartnerList GraphReads::sorted_partners(core::NodeId node, const std::string& edge_type,
                                        bool incoming) const {
  std::vector<core::NodeId> out;
  const auto direction = incoming ? parser::Direction::Left : parser::Direction::Right;
  for (const RelValue& rel : node_edges(node, std::vector<std::string>{edge_type}, direction)) {
    out.push_back(incoming ? rel.src : rel.dst);
  }
  // std::unique drops adjacent repeats only, so the sort must come first: 7, 3, 7 becomes 3, 7, 7
  // and then 3, 7.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return std::make_shared<const std::vector<core::NodeId>>(std::move(out));
}

// Walks the outgoing edges of src up to the first match, so the cost grows with the number of
// those edges.
bool GraphReads::edge_exists(const std::string& edge_type, core::NodeId src,
                             core::NodeId dst) const {
  for (const RelValue& rel :
       node_edges(src, std::vector<std::string>{edge_type}, parser::Direction::Right)) {
    if (rel.dst == dst) return true;
  }
  return false;
}

std::shared_ptr<const GraphReads::KeptEdgeProperties> GraphReads::kept_edge_properties(
    const std::string& edge_type, const std::vector<std::string>& properties, bool keep) const {
  (void)keep;
  EdgePropertyColumns scanned;
  // A null result means the scan could not supply the columns, which differs from a non-null
  // result with no edges.
  if (!scan_edge_properties(edge_type, properties, scanned)) return nullptr;
  auto out = std::make_shared<KeptEdgeProperties>();
  out->columns.resize(properties.size());
  for (size_t row = 0; row < scanned.ends.size(); ++row) {
    // Each row adds its ends once and one value to every column, so edges and column values stay
    // in step by position.
    out->add(scanned.ends[row].src, scanned.ends[row].dst);
    for (size_t p = 0; p < properties.size(); ++p) {
      out->columns[p].push(std::move(scanned.columns[p][row]));
    }
  }
  // Called once, after the last row has been added.
  out->finish();
  return out;
}

std::optional<std::vector<RuntimeValue>> GraphReads::edge_property_values(
    const std::string& edge_type, const std::string& property, size_t limit, bool kept_only,
    const std::function<bool(const RuntimeValue&)>& stop) const {
  (void)edge_type;
  (void)property;
  (void)limit;
  (void)kept_only;
  (void)stop;
  return std::nullopt;
}

// The result runs parallel to ends. None means that no such edge was found; an empty map means the
// edge exists but has none of the requested properties.
std::vector<std::optional<RuntimeValue::Map>> GraphReads::batch_edge_properties(
    const std::string& edge_type, std::span<const EdgeEnds> ends,
    const std::vector<std::string>& properties) const {
  std::vector<std::optional<RuntimeValue::Map>> out;
  out.reserve(ends.size());
  for (const EdgeEnds& e : ends) {
    // Where several edges join the pair, the first one found supplies the values.
    std::vector<RelValue> found = probe_edges(e.src, e.dst, edge_type, parser::Direction::Right, 1);
    if (found.empty()) {
      out.emplace_back();
      continue;
    }
    RuntimeValue::Map& map = out.emplace_back().emplace();
    for (const std::string& name : properties) {
      const auto it = found.front().properties.find(name);
      if (it != found.front().properties.end()) map.insert_or_assign(name, it->second);
    }
  }
  return out;
}

// The last argument is ignored here, so callers get whatever node_edges returns whichever fetch
// they ask for.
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
    // Both ends are checked in stored direction. For node 1 and target 2, a stored edge 2 to 1 is
    // kept for any direction but Right. The first clause does not look at the direction, so it
    // relies on expand_edges having selected the right edges.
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

std::optional<CallColumns> GraphReads::call_procedure_columns(
    const plan::LogicalPlan::CallProcedure&, const Params&, CallNodes) const {
  return std::nullopt;
}

std::vector<Row> GraphReads::vector_search(const plan::LogicalPlan::VectorSearch&,
                                           const Params&) const {
  throw plan::ExecError::runtime("VectorSearch is not supported by the read executor");
}

// One lookup per id, with results in the order of ids. An id that occurs twice is looked up twice,
// and the output has as many entries as the input.
std::vector<std::optional<NodeValue>> GraphReads::batch_lookup_nodes(
    const std::optional<std::string>& label, std::span<const core::NodeId> ids) const {
  std::vector<std::optional<NodeValue>> out;
  out.reserve(ids.size());
  for (const core::NodeId& id : ids) out.push_back(lookup_node(label, id));
  return out;
}

// Runs the full scan and then cuts it, so the budget bounds the result and not the work. The
// projection is not used.
std::vector<NodeValue> GraphReads::scan_nodes_limited(
    const std::optional<std::string>& label, const std::vector<plan::PropertyPredicate>& predicates,
    const std::optional<std::vector<std::string>>&, uint64_t budget) const {
  std::vector<NodeValue> out = scan_nodes(label, predicates);
  // The size test is needed because resize would otherwise pad a short result with default nodes.
  if (out.size() > budget) out.resize(budget);
  return out;
}

GraphReads::IndexSeek GraphReads::indexed_node_ids_by_property_value(const std::string&,
                                                                     const std::string&,
                                                                     const core::Value&, uint64_t,
                                                                     uint64_t) const {
  return NoUsableIndex{};
}

// Entry i holds the nodes whose property equals values[i], and a value without matches gets an
// empty entry. Each value costs a query of its own, repeats included.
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

// Finds a node's slice in a flat partner array. nodes must be sorted, and offsets needs one entry
// more than nodes. With nodes 3, 7, 9 and offsets 0, 2, 2, 5, node 9 has index 2 and gets three
// partners from position 2, while node 7 gets an empty slice. The span returned owns nothing, so
// the underlying storage must outlive it.
std::span<const core::NodeId> PartnerTable::of(const core::NodeId& node) const {
  const auto it = std::lower_bound(nodes.begin(), nodes.end(), node);
  // lower_bound gives the first node not less than the one sought, so equality has to be checked.
  // An unknown node gives the same empty span as a node without partners.
  if (it == nodes.end() || *it != node) return {};
  const auto i = static_cast<size_t>(it - nodes.begin());
  return partners.subspan(offsets[i], offsets[i + 1] - offsets[i]);
}

}  // namespace zelkra::query::exec
