#include "zelkra/query/exec/columnar/column_pipeline.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/query/exec/aggregation.h"
#include "zelkra/query/exec/columnar/carried_groups.h"
#include "zelkra/query/exec/columnar/column_batch.h"
#include "zelkra/query/exec/columnar/counted_hop.h"
#include "zelkra/query/exec/columnar/distinct_cells.h"
#include "zelkra/query/exec/columnar/edge_properties.h"
#include "zelkra/query/exec/columnar/far_group_fold.h"
#include "zelkra/query/exec/columnar/far_nodes.h"
#include "zelkra/query/exec/columnar/far_source_memo.h"
#include "zelkra/query/exec/columnar/gathered_far_nodes.h"
#include "zelkra/query/exec/columnar/group_kernels.h"
#include "zelkra/query/exec/columnar/later_screen.h"
#include "zelkra/query/exec/columnar/partner_directory.h"
#include "zelkra/query/exec/columnar/passing_partners.h"
#include "zelkra/query/exec/columnar/scan_cells.h"
#include "zelkra/query/exec/columnar/switches.h"
#include "zelkra/query/exec/columnar/unique_groups.h"
#include "zelkra/query/exec/expand/expand_target_view.h"
#include "zelkra/query/exec/expand/expand_traversal.h"
#include "zelkra/query/exec/expand/far_unread_screen.h"
#include "zelkra/query/exec/node_id_hash.h"
#include "zelkra/query/exec/node_id_table.h"
#include "zelkra/query/exec/sort_rows.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/operators.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/expr/row_predicate.h"
#include "zelkra/query/expr/values/distinct_rows.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/plan/rels_distinct.h"

namespace zelkra::query::exec::columnar {
namespace {

using LP = plan::LogicalPlan;
using parser::Direction;
using Rows = std::vector<Row>;

constexpr size_t kMaxHops = 3;
constexpr size_t kMaxSlots = kMaxHops + 1;
// As the row Expand: from 1024 distinct sources, with at least one source per 64 edges of the
// followed types, every node's partners come from one pass of each type's edges.
constexpr size_t kTableRows = 1024;
constexpr uint64_t kEdgesPerTableRow = 64;
// A far node's passing set is found by one column scan once the distinct partners met, foretold
// over the whole scan, are at least kFarFirstMinimum and one in kFarFirstShare of the far label's
// nodes: a column scan tests a node's cells at a small share of what reading a partner costs.
constexpr size_t kFarFirstMinimum = 256;
constexpr double kFarFirstShare = 32;
// A passing set of at most kFarBackMost nodes is expanded backwards to the sources that reach it.
constexpr size_t kFarBackMost = 4096;
// Far nodes a loop over partners or matches prefetches ahead of the one it reads (kept whole
// far nodes are met at random: their cache misses then overlap).
constexpr size_t kPrefetchAhead = 8;
// Screened or read far nodes kept across batches before the memo starts over.
constexpr size_t kMemoEntries = size_t{1} << 20;
// Partners gathered before a hop hands its matches on.
constexpr size_t kPieceRows = 16384;
// Counted once per batch of partners that a plain hop's relationship masks narrowed before their
// far nodes were screened (ColumnPipeline::early_masks).
constexpr const char* kEarlyRelMasksEvent = "Columnar.rel_masks_early";

// A count tally is judged once it holds kCountTallyTrial distinct matches, and handed to the
// group kernel when more than 3 in 4 of the matches offered to it were distinct.
constexpr size_t kCountTallyTrial = size_t{1} << 16;

// A condition on the properties of the hops' relationships that cannot fail: a comparison of one
// property with a constant (`r.k < 3`, `$p = r.k`), a Null test, or AND, OR, XOR and NOT over
// such conditions (with ZELKRA_FAR_FIRST on, IN a constant list too). Tested on the hops' cells
// with the row road's three-valued logic, without building the relationships. In an optional hop's
// WHERE a leaf may read a property of a bound node as well (`c.k < 3`), tested on the node's kept
// value without binding a row.
struct RelMask {
  enum class Kind : uint8_t { Compare, IsNull, IsNotNull, Match, In, And, Or, Xor, Not };
  enum Truth : uint8_t { False, True, Null };
  static constexpr size_t kNoNode = ~size_t{0};
  Kind kind = Kind::Compare;
  size_t hop = 0;
  size_t property = 0;    // among the hop's read properties
  size_t slot = kNoNode;  // a leaf on a node's property: the node's slot, else the hop's
  std::string key;        // relationship; the node's property
  parser::BinaryOp op = parser::BinaryOp::Eq;
  parser::StringMatchOp match = parser::StringMatchOp::StartsWith;  // Match: the cell's text op
  bool constant_first = false;
  RuntimeValue constant;  // In: the list (any other value answers Null, as the row road's IN)
  parser::Span span;
  std::vector<RelMask> terms;  // And, Or, Xor: two; Not: one

  // The condition's truth for match `row`, `cell(leaf, row)` giving the cell a leaf reads.
  template <typename Cell>
  Truth truth(const Cell& cell, size_t row) const {
    switch (kind) {
      case Kind::IsNull:
        return cell(*this, row).is_null() ? True : False;
      case Kind::IsNotNull:
        return cell(*this, row).is_null() ? False : True;
      case Kind::Compare: {
        const RuntimeValue& v = cell(*this, row);
        const RuntimeValue result = constant_first ? apply_binary_op(op, constant, v, span)
                                                   : apply_binary_op(op, v, constant, span);
        const bool* b = result.get_if<bool>();
        return b == nullptr ? Null : (*b ? True : False);
      }
      case Kind::Match: {
        // As the row road: Null unless both sides are text.
        const std::string* text = cell(*this, row).template get_if<std::string>();
        const std::string* part = constant.get_if<std::string>();
        if (text == nullptr || part == nullptr) return Null;
        const std::string_view view(*text);
        const bool hit = match == parser::StringMatchOp::StartsWith ? view.starts_with(*part)
                         : match == parser::StringMatchOp::EndsWith
                             ? view.ends_with(*part)
                             : view.find(*part) != std::string_view::npos;
        return hit ? True : False;
      }
      case Kind::In: {
        // As the row road's IN: nothing is in the empty list; Null where no item matches and one
        // is Null.
        const RuntimeValue& v = cell(*this, row);
        const auto* list = constant.get_if<RuntimeValue::List>();
        if (list != nullptr && list->empty()) return False;
        if (v.is_null() || list == nullptr) return Null;
        bool saw_null = false;
        for (const RuntimeValue& item : *list) {
          if (item.is_null()) {
            saw_null = true;
          } else if (RuntimeValue::equals(item, v)) {
            return True;
          }
        }
        return saw_null ? Null : False;
      }
      case Kind::Not: {
        const Truth t = terms[0].truth(cell, row);
        return t == Null ? Null : (t == True ? False : True);
      }
      case Kind::And:
      case Kind::Or:
      case Kind::Xor:
        break;
    }
    return joined(terms[0].truth(cell, row), terms[1].truth(cell, row));
  }

  // The truth of this And, Or or Xor of its terms' truths `a` and `b`.
  Truth joined(Truth a, Truth b) const {
    if (kind == Kind::And) {
      if (a == False || b == False) return False;
      return a == True && b == True ? True : Null;
    }
    if (kind == Kind::Or) {
      if (a == True || b == True) return True;
      return a == False && b == False ? False : Null;
    }
    if (a == Null || b == Null) return Null;
    return a != b ? True : False;
  }

  bool leaf() const {
    return kind == Kind::Compare || kind == Kind::IsNull || kind == Kind::IsNotNull ||
           kind == Kind::Match || kind == Kind::In;
  }

  void add_hops(std::vector<size_t>& hops) const {
    if (leaf() && slot == kNoNode) {
      if (std::find(hops.begin(), hops.end(), hop) == hops.end()) hops.push_back(hop);
    }
    for (const RelMask& t : terms) t.add_hops(hops);
  }

  void add_slots(std::vector<size_t>& slots) const {
    if (leaf() && slot != kNoNode) {
      if (std::find(slots.begin(), slots.end(), slot) == slots.end()) slots.push_back(slot);
    }
    for (const RelMask& t : terms) t.add_slots(slots);
  }
};

// One step above the scan: an Expand or a Filter.
struct Step {
  const LP::Expand* expand = nullptr;
  size_t source = 0;  // slot of the source
  size_t hop = 0;     // index among the hops
  std::vector<std::string> types;
  // Filter: the uniqueness groups as hop indexes, and the other AND terms in order.
  std::vector<std::vector<size_t>> groups;
  std::vector<RowPredicate> terms;
  std::vector<size_t> term_slots;  // slots the terms read
  std::vector<size_t> term_rels;   // hops whose relationships the terms read
  std::vector<RelMask> masks;      // tested before the terms
  std::vector<size_t> mask_rels;   // hops the masks read, each once
  bool node_masks = false;         // a mask reads the properties of several nodes
  // Of an optional hop's masks, those that read its target's properties alone: tested once per
  // distinct target when the screen admits it, so a target failing them is no match at all.
  std::vector<RelMask> target_masks;
  // An Expand of an OPTIONAL MATCH (the last step): `terms` is its WHERE, tested on its
  // matches; a source left without a match keeps one with a null target.
  bool optional = false;
  // The first Expand of an OPTIONAL MATCH of several steps, the steps after it its others (its
  // hops, its uniqueness test, its WHERE): a source none of whose matches passes them all keeps
  // one match whose every node of the part is null.
  bool chain = false;
  // The counted hop (counted_hop.h): the earlier hops whose edges its counted edges must not be.
  // Its `masks` are the conditions on its relationship alone, tested on each edge it counts.
  std::vector<size_t> distinct_from;
};

struct Shape {
  const LP::NodeScan* scan = nullptr;
  // Fed by rows: the plan whose rows bind the first hop's source (then `scan` is null).
  const LP* rows_input = nullptr;
  std::vector<Step> steps;  // bottom-up
  std::vector<std::string> slots;
  std::vector<std::vector<std::string>> properties;  // per slot
  std::vector<bool> read;                            // per slot: an expression reads it
  std::vector<bool> stub;  // per slot: read only for its identity and the hop's target labels
  std::vector<const std::vector<std::string>*> hop_types;
  std::vector<size_t> fed;       // slots the aggregation reads, ascending
  std::vector<size_t> fed_rels;  // hops whose relationships it reads, ascending
  // Per hop: the relationship's name when an expression reads it, with the properties read.
  std::vector<std::optional<std::string>> rel_names;
  std::vector<std::vector<std::string>> rel_properties;
  std::vector<std::string> whole_keys;  // output names of items that are a bare slot variable
  // Per slot: conditions of a later Filter on the far node of a plain hop alone, whose set of
  // passing nodes may screen the hop's partners (ZELKRA_FAR_FIRST). The Filter still tests them.
  std::vector<std::vector<RelMask>> far_masks;
  bool counts_only = false;
  size_t counted = ~size_t{0};  // the step of the counted hop (counted_hop.h), if any
  // The aggregation or DISTINCT reads no match's multiplicity (min, max, DISTINCT aggregates,
  // groups alone): a counted hop's weight need only tell none from some.
  bool weights_unread = false;
  bool carried = false;  // the scan's nodes are a WITH's groups (carried_groups.h)
  // The nodes a later part may match from (later_screen.h): a plain hop binding its variable
  // drops the partners it does not keep.
  const LaterScreen* later = nullptr;
};

struct Declined {
  const char* reason;
};

// Thrown by a pipeline whose group kernel gave up where RowAggregation raises an error: the
// query is answered again through RowAggregation, which raises it.
struct KernelGaveUp {};
// The group kernel's bound under a TopN gave up (GroupKernel::bound_gave_up).
struct GroupBoundGaveUp {};

// Thrown by a pipeline whose fold of its last hop gave up (far_group_fold.h), or whose counted
// hop counted only a first passing partner per source where the row cap might be passed
// (counted_hop.h): the query is answered again without either. `event` is counted then.
struct FoldGaveUp {
  const char* event = "Columnar.far_group_fold_gave_up";
};

size_t slot_of(const Shape& s, const std::string& name) {
  const auto it = std::find(s.slots.begin(), s.slots.end(), name);
  return static_cast<size_t>(it - s.slots.begin());
}

// The hop whose relationship an expression reads as `name`, or rel_names.size().
size_t rel_of(const Shape& s, const std::string& name) {
  const auto it = std::find(s.rel_names.begin(), s.rel_names.end(), name);
  return static_cast<size_t>(it - s.rel_names.begin());
}

// Whether `e` never raises an error, whatever the nodes and relationships it reads hold:
// comparisons, boolean operators, Null tests, text matches and IN a list over properties,
// literals and given parameters. Conditions tested apart may then stop at the first that fails
// to hold without hiding an error of another.
bool cannot_fail(const parser::Expr& e, const Params& params) {
  using parser::BinaryOp;
  using parser::Expr;
  if (e.as<Expr::Literal>() != nullptr || e.as<Expr::Variable>() != nullptr) return true;
  if (const auto* p = e.as<Expr::Parameter>()) return params.contains(p->name);
  if (const auto* p = e.as<Expr::Property>()) {
    return p->key.name != "_id" && p->base->as<Expr::Variable>() != nullptr;
  }
  if (const auto* b = e.as<Expr::Binary>()) {
    const bool logical = b->op == BinaryOp::And || b->op == BinaryOp::Or || b->op == BinaryOp::Xor;
    return (logical || is_comparison(b->op)) && cannot_fail(*b->lhs, params) &&
           cannot_fail(*b->rhs, params);
  }
  if (const auto* u = e.as<Expr::Unary>()) {
    if (u->op == parser::UnaryOp::Neg && u->operand->as<Expr::Literal>() != nullptr) {
      try {
        evaluate(e, Row{}, params);
        return true;
      } catch (const plan::EvalError&) {
        return false;
      }
    }
    return u->op == parser::UnaryOp::Not && cannot_fail(*u->operand, params);
  }
  if (const auto* n = e.as<Expr::IsNull>()) return cannot_fail(*n->operand, params);
  if (const auto* m = e.as<Expr::StringMatch>()) {
    return cannot_fail(*m->lhs, params) && cannot_fail(*m->rhs, params);
  }
  if (const auto* in = e.as<Expr::In>()) {
    const auto* list = in->list->as<Expr::List>();
    return list != nullptr && cannot_fail(*in->lhs, params) &&
           std::all_of(list->items.begin(), list->items.end(),
                       [&](const parser::ExprBox& item) { return cannot_fail(*item, params); });
  }
  return false;
}

// NOT `m`, pushed down to its leaves where the negation has a form of its own: `=` and `<>` (the
// negation of `=` for any two values, Null aside), IS NULL and IS NOT NULL swap, NOT NOT is
// dropped, and AND and OR swap over negated terms (De Morgan's laws hold in three-valued logic).
// Other leaves keep a NOT. An equality so exposed (`NOT (b.age <> 28)`) makes the far node's
// condition selective, so that its passing set may screen the hop's partners.
RelMask negated_mask(RelMask m) {
  using Kind = RelMask::Kind;
  switch (m.kind) {
    case Kind::Compare:
      if (m.op != parser::BinaryOp::Eq && m.op != parser::BinaryOp::Ne) break;
      m.op = m.op == parser::BinaryOp::Eq ? parser::BinaryOp::Ne : parser::BinaryOp::Eq;
      return m;
    case Kind::IsNull:
    case Kind::IsNotNull:
      m.kind = m.kind == Kind::IsNull ? Kind::IsNotNull : Kind::IsNull;
      return m;
    case Kind::Not:
      return std::move(m.terms[0]);
    case Kind::And:
    case Kind::Or:
      m.kind = m.kind == Kind::And ? Kind::Or : Kind::And;
      for (RelMask& t : m.terms) t = negated_mask(std::move(t));
      return m;
    default:
      break;
  }
  RelMask mask;
  mask.span = m.span;
  mask.kind = Kind::Not;
  mask.terms.push_back(std::move(m));
  return mask;
}

// `term` as a condition on one property of a read relationship of the shape, if it is one; with
// `nodes`, leaves may read a property of a node the shape binds too, and with `text` a leaf may
// be a text match on a constant (`b.k ENDS WITH '2'`), and with `lists` IN a list of constants
// (`b.k IN [1, 'x']`) or a given parameter.
std::optional<RelMask> rel_mask(const parser::Expr& term, const Shape& s, const Params& params,
                                bool nodes = false, bool text = false, bool lists = false) {
  using parser::Expr;
  // The hop and property index of `r.k` on a relationship read by its properties, or the slot
  // and key of `n.k`.
  const auto rel_property = [&](const Expr& e, RelMask& mask) {
    const auto* p = e.as<Expr::Property>();
    const auto* v = p != nullptr ? p->base->as<Expr::Variable>() : nullptr;
    if (v == nullptr || p->key.name == "_id") return false;
    if (const size_t slot = slot_of(s, v->name); nodes && slot != s.slots.size()) {
      mask.slot = slot;
      mask.key = p->key.name;
      return true;
    }
    mask.hop = rel_of(s, v->name);
    if (mask.hop == s.rel_names.size()) return false;
    const std::vector<std::string>& read = s.rel_properties[mask.hop];
    mask.property =
        static_cast<size_t>(std::find(read.begin(), read.end(), p->key.name) - read.begin());
    return mask.property != read.size();
  };
  // A literal, a negated number literal (`-1`) or a given parameter.
  const auto constant = [&](const Expr& e) -> std::optional<RuntimeValue> {
    const auto* u = e.as<Expr::Unary>();
    const bool negated =
        u != nullptr && u->op == parser::UnaryOp::Neg && u->operand->as<Expr::Literal>() != nullptr;
    if (e.as<Expr::Literal>() == nullptr && e.as<Expr::Parameter>() == nullptr && !negated) {
      return std::nullopt;
    }
    if (const auto* p = e.as<Expr::Parameter>(); p != nullptr && !params.contains(p->name)) {
      return std::nullopt;  // evaluate reports the missing parameter
    }
    try {
      return evaluate(e, Row{}, params);
    } catch (const plan::EvalError&) {
      return std::nullopt;  // raised per row, as the row road raises it
    }
  };
  RelMask mask;
  mask.span = term.span;
  if (const auto* u = term.as<Expr::Unary>()) {
    if (u->op != parser::UnaryOp::Not) return std::nullopt;
    std::optional<RelMask> inner = rel_mask(*u->operand, s, params, nodes, text, lists);
    if (!inner) return std::nullopt;
    return negated_mask(std::move(*inner));
  }
  if (const auto* n = term.as<Expr::IsNull>()) {
    if (!rel_property(*n->operand, mask)) return std::nullopt;
    mask.kind = n->negated ? RelMask::Kind::IsNotNull : RelMask::Kind::IsNull;
    return mask;
  }
  if (const auto* m = term.as<Expr::StringMatch>(); m != nullptr && text) {
    if (!rel_property(*m->lhs, mask)) return std::nullopt;
    std::optional<RuntimeValue> value = constant(*m->rhs);
    if (!value) return std::nullopt;
    mask.kind = RelMask::Kind::Match;
    mask.match = m->op;
    mask.constant = std::move(*value);
    return mask;
  }
  if (const auto* in = term.as<Expr::In>(); in != nullptr && lists) {
    if (!rel_property(*in->lhs, mask)) return std::nullopt;
    const auto* list = in->list->as<Expr::List>();
    if (list != nullptr) {
      for (const parser::ExprBox& item : list->items) {
        if (!constant(*item)) return std::nullopt;
      }
    } else if (in->list->as<Expr::Parameter>() == nullptr) {
      return std::nullopt;
    }
    std::optional<RuntimeValue> value = constant(*in->list);
    if (list != nullptr && !value) {
      try {
        value = evaluate(*in->list, Row{}, params);
      } catch (const plan::EvalError&) {
        return std::nullopt;
      }
    }
    if (!value) return std::nullopt;
    mask.kind = RelMask::Kind::In;
    mask.constant = std::move(*value);
    return mask;
  }
  const auto* b = term.as<Expr::Binary>();
  if (b == nullptr) return std::nullopt;
  if (b->op == parser::BinaryOp::And || b->op == parser::BinaryOp::Or ||
      b->op == parser::BinaryOp::Xor) {
    std::optional<RelMask> lhs = rel_mask(*b->lhs, s, params, nodes, text, lists);
    if (!lhs) return std::nullopt;
    std::optional<RelMask> rhs = rel_mask(*b->rhs, s, params, nodes, text, lists);
    if (!rhs) return std::nullopt;
    mask.kind = b->op == parser::BinaryOp::And  ? RelMask::Kind::And
                : b->op == parser::BinaryOp::Or ? RelMask::Kind::Or
                                                : RelMask::Kind::Xor;
    mask.terms.push_back(std::move(*lhs));
    mask.terms.push_back(std::move(*rhs));
    return mask;
  }
  if (!is_comparison(b->op)) return std::nullopt;
  mask.op = b->op;
  std::optional<RuntimeValue> value;
  if (rel_property(*b->lhs, mask)) {
    value = constant(*b->rhs);
  } else if (rel_property(*b->rhs, mask)) {
    mask.constant_first = true;
    value = constant(*b->lhs);
  }
  if (!value) return std::nullopt;
  mask.constant = std::move(*value);
  return mask;
}

// Whether a pass over a type's relationship properties may be kept between queries and taken
// from what an earlier one kept (ZELKRA_KEPT_EDGE_PROPERTIES, on unless `0`).
bool kept_edge_properties_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_KEPT_EDGE_PROPERTIES");
}

// Whether relationship conditions are tested on cells (ZELKRA_COLUMNAR_REL_MASKS, on unless
// `0`), so that tests can compare with the relationship values they are tested on otherwise.
bool rel_masks_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_COLUMNAR_REL_MASKS");
}

// Whether a hop's far node with conditions on its own properties (one of them IN a list or an
// equality) is screened by the set of the nodes that pass them, found by one column scan when the
// far nodes met are many against the label's nodes (a semi-join from the far side), and whether IN
// a constant list is a mask in an optional hop's WHERE (ZELKRA_FAR_FIRST, on unless `0`). A plain
// hop whose passing set is small reads the partners only of the sources that set reaches backwards:
// on 1M nodes / 5M edges, a hop from 48k nodes to a far node of one name went from 3.6 s to 0.3 s.
bool far_first_on(const core::EnvLookup& env) { return switch_on(env, "ZELKRA_FAR_FIRST"); }

// The distinct partners met from which a far node's passing set may be found
// (ZELKRA_FAR_FIRST_MINIMUM, a number; kFarFirstMinimum otherwise), so that tests reach the
// road on small graphs.
size_t far_first_minimum(const core::EnvLookup& env) {
  const std::optional<std::string> raw = env("ZELKRA_FAR_FIRST_MINIMUM");
  if (!raw) return kFarFirstMinimum;
  const char* first = raw->data() + (raw->starts_with('+') ? 1 : 0);
  const char* last = raw->data() + raw->size();
  size_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  return first != last && *first != '-' && error == std::errc() && end == last ? value
                                                                               : kFarFirstMinimum;
}

// The partners from which a piece of them is screened without the verdict memo
// (ZELKRA_FAR_UNREAD_LEAST, a number; kFarUnreadLeast otherwise), so that tests reach the road
// on small graphs.
size_t far_unread_least(const core::EnvLookup& env) {
  const std::optional<std::string> raw = env("ZELKRA_FAR_UNREAD_LEAST");
  if (!raw) return kFarUnreadLeast;
  const char* first = raw->data() + (raw->starts_with('+') ? 1 : 0);
  const char* last = raw->data() + raw->size();
  size_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  return first != last && *first != '-' && error == std::errc() && end == last ? value
                                                                               : kFarUnreadLeast;
}

// Far nodes read whole are kept as flat cells, built into node values only when met; off (read as
// node values) for exactly "0".
bool far_kept_nodes_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_FAR_KEPT_NODES");
}

// Whether the TopN end reads a sort item of a far node kept whole in the kept cells
// (ZELKRA_COLUMNAR_TOP_FAR_CELLS, on unless `0`); off, from the node value built for the match.
bool top_far_cells_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_COLUMNAR_TOP_FAR_CELLS");
}

// Whether an optional hop tests the conditions of its WHERE on its target alone once per distinct
// target, in the target screen (ZELKRA_OPTIONAL_TARGET_MASKS, on unless `0`); off, once per match.
bool target_masks_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_OPTIONAL_TARGET_MASKS");
}

// The distinct matches a count tally feeding the group kernel holds before it is judged
// (ZELKRA_COUNT_TALLY_TRIAL, a number; kCountTallyTrial otherwise; 0: never judged). A tally
// whose matches are mostly distinct (an expansion whose far node is fed: one match per edge)
// hands its keys to the kernel and the later matches go to the kernel as they come: on 1M nodes
// / 5M edges, `OPTIONAL MATCH (a)-->(b) RETURN a.id, count(b.age)` kept a 5M-key tally (0.6 GB
// of its 1.7 GB peak) only to add each key once again, and took 12 s warm where it takes 9 s.
size_t count_tally_trial(const core::EnvLookup& env) {
  const std::optional<std::string> raw = env("ZELKRA_COUNT_TALLY_TRIAL");
  if (!raw) return kCountTallyTrial;
  const char* first = raw->data();
  const char* last = raw->data() + raw->size();
  size_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  return first != last && error == std::errc() && end == last ? value : kCountTallyTrial;
}

// Whether the kernel reads the properties of a fed node from a memo of them per node
// (far_source_memo.h; ZELKRA_FAR_SOURCE_MEMO, on unless `0`); off, from the node's value.
bool far_source_memo_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_FAR_SOURCE_MEMO");
}

// Whether a filter's condition on one hop's far node alone is tested in the hop's target screen,
// once per distinct far node (ZELKRA_HOP_TARGET_MASKS, on unless `0`); off, once per match.
bool hop_target_masks_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_HOP_TARGET_MASKS");
}

// Whether a condition of an optional part's WHERE (of several steps) on one of the part's far
// nodes alone is tested in the screen of the part's hop that meets it
// (ZELKRA_OPTIONAL_PART_MASKS, on unless `0`): the part's later hops then never expand from a
// node that fails it. A source left without matches keeps its null match either way. On 1M
// nodes / 5M edges, warm: `OPTIONAL MATCH (a)<--(c)<-[:FOLLOWS]-(d:User) WHERE c.score = 14.3`
// from 12k sources 1.6-3.4 s -> 0.17-0.51 s.
bool part_target_masks_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_OPTIONAL_PART_MASKS");
}

// Whether a filter's condition on the properties of several of its nodes (`c.city = 'x' OR
// b.likes <= 7`) is tested on their kept values as a mask, once per match, instead of on a row
// bound for the match (ZELKRA_FILTER_NODE_MASKS, on unless `0`).
bool filter_node_masks_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_FILTER_NODE_MASKS");
}

// Whether a mask reads a node's property in the node's cells (scanned or kept far cells) while
// the node is not built (ZELKRA_MASK_NODE_CELLS, on unless `0`); off, the node is built first.
bool mask_node_cells_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_MASK_NODE_CELLS");
}

// The step of the hop whose far node is the one node `mask` reads, reading no relationship: a
// plain hop's, or with `part` (the first hop of an optional part of several steps), a hop of that
// part's; null for any other mask.
Step* screening_hop(const RelMask& mask, std::vector<Step>& steps, size_t part = kMaxHops) {
  std::vector<size_t> slots;
  std::vector<size_t> hops;
  mask.add_slots(slots);
  mask.add_hops(hops);
  if (!hops.empty() || slots.size() != 1 || slots[0] == 0) return nullptr;
  for (Step& step : steps) {
    if (step.expand != nullptr && step.hop + 1 == slots[0]) {
      if (part != kMaxHops) return step.hop >= part ? &step : nullptr;
      return step.optional || step.chain ? nullptr : &step;
    }
  }
  return nullptr;
}

// Whether a hop that reads partners node by node reads those of a batch's sources ahead,
// together (ZELKRA_PARTNERS_AHEAD, on unless `0`).
bool partners_ahead_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_PARTNERS_AHEAD");
}

// Whether each hop chooses partner tables from its own distinct sources, foretold over the whole
// scan (ZELKRA_HOP_TABLES, on unless `0`); off, every hop chooses from the scanned count. On 1M
// nodes / 5M edges, `(a:User)-[:FOLLOWS]->(b)-[:FOLLOWS]->(c)-[:LIKES]->(d) WHERE a.id < 6000`
// (6k scanned, the later hops from many times more): CPU cold 1.8 -> 1.35 s, warm 1.2 -> 0.7 s.
bool hop_tables_on(const core::EnvLookup& env) { return switch_on(env, "ZELKRA_HOP_TABLES"); }

// Whether an OPTIONAL MATCH of one hop runs as a step of the pipeline (ZELKRA_COLUMNAR_OPTIONAL,
// on unless `0`); off, the shape is declined and the row road's outer join answers it.
bool optional_steps_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_COLUMNAR_OPTIONAL");
}

bool optional_rels_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_COLUMNAR_OPTIONAL_RELS");
}

// An OPTIONAL MATCH from a bound node: its Expand, its WHERE, and the rows it joins. A part of
// several hops (or of more than one Filter) keeps its plan nodes instead, bottom-up, from the
// Expand on the Argument to its WHERE; `expand` is then that lowest Expand.
struct OptionalPart {
  const LP::Expand* expand = nullptr;
  const parser::Expr* where = nullptr;  // none: every match the hop finds is kept
  const LP* input = nullptr;
  std::vector<const LP*> chain;  // a part of several steps
};

// The part `node` runs: an optional Expand, or the correlated form of a hop with a WHERE,
//
//   Apply
//    L                                          the rows joined
//    Union all
//     Filter WHERE (Expand (a)-[r]->(c) (Argument))
//     Project [c = NULL, r = NULL] (AntiSemiApply (Argument) (the same Filter))
//
// whose padded names are the hop's own, or the same form over a chain of Expands and Filters on
// the Argument (several hops, their uniqueness test, the WHERE), whose padded names are the
// names its Expands bind; none for any other node.
std::optional<OptionalPart> optional_part(const LP& node) {
  if (const auto* e = node.as<LP::Expand>()) {
    if (!e->optional) return std::nullopt;
    return OptionalPart{e, nullptr, e->input.get()};
  }
  const auto* apply = node.as<LP::Apply>();
  std::optional<plan::OptionalMatchForm> form =
      apply != nullptr ? plan::optional_match_form(*apply) : std::nullopt;
  if (!form) return std::nullopt;
  OptionalPart part;
  const LP* matches = form->matches;
  if (const auto* f = matches->as<LP::Filter>()) {
    part.where = &f->predicate;
    matches = f->input.get();
  }
  part.expand = matches->as<LP::Expand>();
  std::vector<std::string> own;
  if (part.expand == nullptr || part.expand->input->as<LP::Argument>() == nullptr) {
    // Several hops and filters over the Argument: the part's steps, each Expand binding names
    // of its own.
    part = OptionalPart{};
    for (const LP* p = form->matches; p->as<LP::Argument>() == nullptr;) {
      const auto* e = p->as<LP::Expand>();
      if (e == nullptr && p->as<LP::Filter>() == nullptr) return std::nullopt;
      if (e != nullptr) {
        if (e->optional) return std::nullopt;
        part.expand = e;
        own.push_back(e->target);
        if (e->rel_variable) own.push_back(*e->rel_variable);
      }
      part.chain.push_back(p);
      p = p->children()[0];
    }
    std::reverse(part.chain.begin(), part.chain.end());
    if (part.expand == nullptr || part.chain.front()->as<LP::Expand>() == nullptr) {
      return std::nullopt;
    }
  } else {
    if (part.expand->optional) return std::nullopt;
    own.push_back(part.expand->target);
    if (part.expand->rel_variable) own.push_back(*part.expand->rel_variable);
  }
  std::vector<std::string>& padded = form->padded;
  std::sort(own.begin(), own.end());
  std::sort(padded.begin(), padded.end());
  if (own != padded) return std::nullopt;
  part.input = apply->left.get();
  return part;
}

// The Expand of a hop of a chain: an Expand, or that of an optional part.
const LP::Expand* hop_expand(const LP& node) {
  if (const auto* e = node.as<LP::Expand>()) return e;
  const std::optional<OptionalPart> part = optional_part(node);
  return part ? part->expand : nullptr;
}

// The input of a node of a chain: the rows it runs over.
const LP* chain_input(const LP& node) {
  if (const std::optional<OptionalPart> part = optional_part(node)) return part->input;
  return node.children()[0];
}

// Sets the optional hop's WHERE as its masks and terms, with the slots and relationships they
// read; false when it reads a name the pipeline does not bind. AND terms on the properties of
// its nodes and relationships are masks tested on their cells, the others terms tested on a bound
// row after them, which changes no answer only when none of them can fail; else the WHERE is one
// term, tested whole as the row road tests it.
bool optional_where(const parser::Expr& where, const Shape& s, const Params& params,
                    const core::EnvLookup& env, Step& step) {
  std::vector<const parser::Expr*> rest{&where};
  if (rel_masks_on(env)) {
    std::vector<const parser::Expr*> others;
    for (const parser::Expr* term : plan::and_terms(where)) {
      if (std::optional<RelMask> mask =
              rel_mask(*term, s, params, true, target_masks_on(env), far_first_on(env))) {
        step.masks.push_back(std::move(*mask));
      } else {
        others.push_back(term);
      }
    }
    if (!step.masks.empty() &&
        std::all_of(others.begin(), others.end(),
                    [&](const parser::Expr* t) { return cannot_fail(*t, params); })) {
      rest = std::move(others);
      for (const RelMask& mask : step.masks) {
        mask.add_hops(step.mask_rels);
        mask.add_slots(step.term_slots);
      }
    } else {
      step.masks.clear();
    }
  }
  std::set<std::string> names;
  for (const parser::Expr* term : rest) collect_expr_variables(*term, names);
  for (const std::string& name : names) {
    if (const size_t slot = slot_of(s, name); slot != s.slots.size()) {
      if (std::find(step.term_slots.begin(), step.term_slots.end(), slot) ==
          step.term_slots.end()) {
        step.term_slots.push_back(slot);
      }
    } else if (const size_t hop = rel_of(s, name); hop != s.rel_names.size()) {
      step.term_rels.push_back(hop);
    } else {
      return false;
    }
  }
  for (const parser::Expr* term : rest) step.terms.emplace_back(*term, params);
  return true;
}

// Adds the AND `terms` of a Filter (its uniqueness tests aside) that read one far node's
// properties alone, as masks, to the
// shape's far masks. Screening a hop's partners by them only drops matches the Filter drops, and
// changes no answer while no term of this Filter or of one below can fail: then `safe` stays
// true. The Filters of an optional part (`in_part`) test matches that are kept with nulls.
void collect_far_masks(const std::vector<const parser::Expr*>& terms, Shape& s,
                       const Params& params, const core::EnvLookup& env, bool in_part, bool& safe) {
  safe = safe && std::all_of(terms.begin(), terms.end(),
                             [&](const parser::Expr* t) { return cannot_fail(*t, params); });
  if (!safe || in_part || !far_first_on(env)) return;
  s.far_masks.resize(kMaxSlots);
  for (const parser::Expr* term : terms) {
    std::optional<RelMask> mask = rel_mask(*term, s, params, true, true, true);
    if (!mask) continue;
    std::vector<size_t> slots;
    std::vector<size_t> hops;
    mask->add_slots(slots);
    mask->add_hops(hops);
    if (hops.empty() && slots.size() == 1 && slots[0] > 0) {
      s.far_masks[slots[0]].push_back(std::move(*mask));
    }
  }
}

// The shape of `input` under a consumer that reads the names `fed` and passes on the items
// `items` (grouping keys or projection items; one that is a bare name carries the whole node),
// or the reason it is not one. With `from_rows` the chain starts at its lowest Expand, whose
// input (any plan: a WITH's DISTINCT or grouping, a lookup) gives the sources as rows.
std::variant<Shape, Declined> plan_shape(const LP& input, const std::set<std::string>& fed,
                                         const std::vector<plan::ProjectItem>& items,
                                         const Params& params, const PlanVariables& variables,
                                         const GraphReads& reads, const core::EnvLookup& env,
                                         bool from_rows = false) {
  if (variables.reads_patterns) return Declined{"patterns"};
  std::vector<const LP*> chain;
  const LP* p = &input;
  while (p->as<LP::Filter>() != nullptr || hop_expand(*p) != nullptr) {
    chain.push_back(p);
    p = chain_input(*p);
  }
  // An optional part is the last step: one below another step gives the rows of those above.
  for (size_t i = 1; i < chain.size(); ++i) {
    if (optional_part(*chain[i])) {
      p = chain[i];
      chain.resize(i);
      break;
    }
  }
  Shape s;
  if (from_rows) {
    size_t lowest = chain.size();
    for (size_t i = 0; i < chain.size(); ++i) {
      if (hop_expand(*chain[i]) != nullptr) lowest = i;
    }
    if (lowest == chain.size()) return Declined{"input"};
    const std::string& source = hop_expand(*chain[lowest])->source;
    std::vector<const LP*> filters;
    s.scan = carried_groups_on(env)
                 ? carried_group_scan(*chain_input(*chain[lowest]), source, filters)
                 : nullptr;
    chain.resize(lowest + 1);
    if (s.scan != nullptr) {
      // The WITH's groups are the scanned nodes (carried_groups.h): the scan starts the shape,
      // its Filters are its first steps, and no source is null.
      chain.insert(chain.end(), filters.begin(), filters.end());
      s.carried = true;
    } else {
      // A row's source may be null, which an optional hop answers on the row road alone.
      if (optional_part(*chain.back())) return Declined{"optional"};
      s.rows_input = chain_input(*chain.back());
    }
    s.slots.push_back(source);
  } else {
    s.scan = p->as<LP::NodeScan>();
    if (s.scan == nullptr) return Declined{"input"};
    s.slots.push_back(s.scan->variable);
  }
  std::reverse(chain.begin(), chain.end());
  // The steps, an optional part of several steps unfolded into its own; the first of them
  // starts the part.
  std::vector<std::pair<const LP*, bool>> nodes;
  for (const LP* node : chain) {
    const std::optional<OptionalPart> part = optional_part(*node);
    if (part && !optional_steps_on(env)) return Declined{"optional"};
    if (!part || part->chain.empty()) {
      nodes.emplace_back(node, false);
      continue;
    }
    for (const LP* inner : part->chain) nodes.emplace_back(inner, inner == part->chain.front());
  }
  std::vector<std::optional<std::string>> rels;
  size_t part_hops = kMaxHops;  // the first hop of an optional part of several steps
  bool far_safe = true;         // no Filter below that could raise an error on a match
  for (const auto& [node, starts_part] : nodes) {
    Step step;
    const std::optional<OptionalPart> part = optional_part(*node);
    if (starts_part) {
      step.optional = true;
      step.chain = true;
      part_hops = rels.size();
    }
    if (const LP::Expand* e = hop_expand(*node)) {
      if (e->var_length || e->shortest_path != plan::ShortestPathKind::None || e->path_variable ||
          (e->optional && !part) || e->target_bound) {
        return Declined{"expand"};
      }
      if (rels.size() == kMaxHops) return Declined{"hops"};
      step.source = slot_of(s, e->source);
      if (step.source == s.slots.size() || slot_of(s, e->target) != s.slots.size()) {
        return Declined{"expand"};
      }
      // A relationship read through its properties or id() is bound from the edge the match
      // followed; one read whole (type(r) among them) or passed on is not.
      const bool rel_read = variables.relationship_mode(e->rel_variable, std::nullopt) == 1;
      if (rel_read && (variables.whole_reads.count(*e->rel_variable) != 0 ||
                       variables.carried.count(*e->rel_variable) != 0)) {
        return Declined{"relationship"};
      }
      s.rel_names.push_back(rel_read ? e->rel_variable : std::nullopt);
      s.rel_properties.push_back(rel_read ? variables.read_properties(*e->rel_variable)
                                          : std::vector<std::string>{});
      step.expand = e;
      step.hop = rels.size();
      step.types = e->edge_types ? *e->edge_types : reads.edge_type_names();
      if (step.types.size() > 0x7fff) return Declined{"expand"};
      rels.push_back(e->rel_variable);
      s.slots.push_back(e->target);
      if (step.hop >= part_hops && e->rel_variable &&
          std::count(rels.begin(), rels.end(), e->rel_variable) > 1) {
        return Declined{"optional"};  // a hop of the part binds names of its own
      }
      if (part) {
        // The hop binds names of its own.
        if (e->rel_variable && std::count(rels.begin(), rels.end(), e->rel_variable) > 1) {
          return Declined{"optional"};
        }
        step.optional = true;
        if (part->where != nullptr && !optional_where(*part->where, s, params, env, step)) {
          return Declined{"filter"};
        }
      }
    } else {
      const LP::Filter& f = *node->as<LP::Filter>();
      std::set<std::string> names;
      const std::vector<const parser::Expr*> terms = plan::and_terms(f.predicate);
      std::vector<const parser::Expr*> others;
      for (const parser::Expr* term : terms) {
        if (std::optional<std::vector<std::string>> group = plan::rels_distinct_names(*term)) {
          std::vector<size_t>& hops = step.groups.emplace_back();
          for (const std::string& name : *group) {
            const auto it = std::find(rels.begin(), rels.end(), std::optional<std::string>(name));
            if (it == rels.end()) return Declined{"uniqueness"};
            hops.push_back(static_cast<size_t>(it - rels.begin()));
          }
        } else {
          others.push_back(term);
        }
      }
      // The uniqueness tests cannot fail; the other terms may screen far nodes.
      const std::vector<const parser::Expr*> plain = others;
      // Conditions on a relationship's properties test its cells first; the other terms then
      // run on the matches left, which changes no answer only when none of them can fail.
      if (rel_masks_on(env)) {
        // Before any optional part, a condition on one hop's far node alone may be tested in
        // that hop's target screen; in an optional part of several steps, one on a far node of
        // the part, while no Filter below can fail on a match the screen would drop.
        const bool in_part = part_hops != kMaxHops;
        const bool screens = in_part
                                 ? part_target_masks_on(env) && hop_target_masks_on(env) && far_safe
                                 : hop_target_masks_on(env);
        std::vector<const parser::Expr*> rest;
        for (const parser::Expr* term : others) {
          // On relationships alone, text matches and IN a list of constants are masks too: the
          // hop's passing partners then settle them before any far node is read.
          std::optional<RelMask> mask = rel_mask(*term, s, params, false, true, true);
          if (!mask && screens) {
            mask = rel_mask(*term, s, params, true, true);
            if (mask && screening_hop(*mask, s.steps, part_hops) == nullptr) mask.reset();
          }
          // Outside an optional part, a condition over several nodes' properties is tested on
          // the nodes' kept values rather than on a row bound for each match.
          if (!mask && !in_part && filter_node_masks_on(env)) {
            mask = rel_mask(*term, s, params, true, true, far_first_on(env));
            if (mask && screening_hop(*mask, s.steps, part_hops) != nullptr) mask.reset();
            if (mask) step.node_masks = true;
          }
          if (mask) {
            step.masks.push_back(std::move(*mask));
          } else {
            rest.push_back(term);
          }
        }
        if (std::all_of(rest.begin(), rest.end(),
                        [&](const parser::Expr* t) { return cannot_fail(*t, params); })) {
          others = std::move(rest);
        } else {
          step.masks.clear();
        }
        for (const RelMask& mask : step.masks) mask.add_hops(step.mask_rels);
      }
      collect_far_masks(plain, s, params, env, part_hops != kMaxHops, far_safe);
      for (const parser::Expr* term : others) collect_expr_variables(*term, names);
      if (step.groups.empty() && step.masks.empty()) {
        // No uniqueness test: the predicate is tested whole, as the row road tests it.
        step.terms.emplace_back(f.predicate, params);
      } else {
        for (const parser::Expr* term : others) step.terms.emplace_back(*term, params);
      }
      // A match passes the filter only when every mask holds, and none can fail: testing one on
      // the far node once, when the hop meets it, changes no answer.
      std::vector<RelMask> kept;
      for (RelMask& mask : step.masks) {
        if (Step* hop = screening_hop(mask, s.steps, part_hops)) {
          hop->target_masks.push_back(std::move(mask));
        } else {
          kept.push_back(std::move(mask));
        }
      }
      step.masks = std::move(kept);
      step.mask_rels.clear();
      for (const RelMask& mask : step.masks) mask.add_hops(step.mask_rels);
      for (const std::string& name : names) {
        const size_t slot = slot_of(s, name);
        if (slot != s.slots.size()) {
          step.term_slots.push_back(slot);
        } else if (const size_t hop = rel_of(s, name); hop != s.rel_names.size()) {
          step.term_rels.push_back(hop);
        } else {
          return Declined{"filter"};
        }
      }
    }
    s.steps.push_back(std::move(step));
  }
  // The masks of a lone optional hop that read its target alone move to the target screen. They
  // cannot fail, and a match passes only when every mask holds, so testing them first and once
  // per target changes no answer.
  if (target_masks_on(env) &&
      std::none_of(s.steps.begin(), s.steps.end(), [](const Step& st) { return st.chain; })) {
    for (Step& step : s.steps) {
      if (!step.optional || step.expand == nullptr) continue;
      const size_t target = step.hop + 1;
      std::vector<RelMask> rest;
      for (RelMask& mask : step.masks) {
        std::vector<size_t> slots;
        std::vector<size_t> hops;
        mask.add_slots(slots);
        mask.add_hops(hops);
        const bool alone = hops.empty() && slots.size() == 1 && slots[0] == target;
        (alone ? step.target_masks : rest).push_back(std::move(mask));
      }
      step.masks = std::move(rest);
    }
  }
  // An optional hop comes last (or starts the last steps, those of its part): no step reads its
  // null targets.
  for (size_t k = 0; k + 1 < s.steps.size(); ++k) {
    if (s.steps[k].optional && !s.steps[k].chain) return Declined{"optional"};
  }
  for (const std::string& name : fed) {
    const size_t slot = slot_of(s, name);
    if (slot != s.slots.size()) {
      s.fed.push_back(slot);
    } else if (const size_t hop = rel_of(s, name); hop != s.rel_names.size()) {
      s.fed_rels.push_back(hop);
    } else {
      return Declined{"output"};
    }
  }
  std::sort(s.fed_rels.begin(), s.fed_rels.end());
  std::sort(s.fed.begin(), s.fed.end());
  // The relationship of an optional hop is bound Null where the hop found no match, as are
  // those of an optional part of several steps, whose matches without one have every optional
  // node null (ZELKRA_COLUMNAR_OPTIONAL_RELS=0 leaves the latter to the row road).
  if (!optional_rels_on(env)) {
    for (const size_t hop : s.fed_rels) {
      if (hop >= part_hops) return Declined{"optional"};
    }
  }
  s.read.assign(s.slots.size(), false);
  for (size_t slot : s.fed) s.read[slot] = true;
  for (const Step& step : s.steps) {
    for (size_t slot : step.term_slots) s.read[slot] = true;
    std::vector<size_t> masked;
    for (const RelMask& mask : step.target_masks) mask.add_slots(masked);
    if (step.node_masks) {
      for (const RelMask& mask : step.masks) mask.add_slots(masked);
    }
    for (size_t slot : masked) s.read[slot] = true;
  }
  s.properties.resize(s.slots.size());
  s.stub.assign(s.slots.size(), false);
  for (size_t slot = 0; slot < s.slots.size(); ++slot) {
    if (!s.read[slot]) continue;
    if (variables.whole_reads.count(s.slots[slot]) != 0) return Declined{"whole_value"};
    s.properties[slot] = variables.read_properties(s.slots[slot]);
    s.stub[slot] =
        slot != 0 && variables.target_can_be_stub(s.slots[slot], std::nullopt, std::nullopt, false);
  }
  // A mask reads a node's properties from its kept value, which a stub does not hold.
  for (const Step& step : s.steps) {
    std::vector<size_t> masked;
    for (const RelMask& mask : step.masks) mask.add_slots(masked);
    for (const RelMask& mask : step.target_masks) mask.add_slots(masked);
    for (size_t slot : masked) {
      if (s.stub[slot]) return Declined{"filter"};
    }
  }
  for (const plan::ProjectItem& item : items) {
    const auto* v = item.expr.as<parser::Expr::Variable>();
    if (v == nullptr) continue;
    if (rel_of(s, v->name) != s.rel_names.size()) return Declined{"relationship"};
    // A deferred name keeps its identity, labels and read properties, as the row road binds
    // it; the executor reads it whole for the rows it returns. One read only by identity stays
    // the stub its hop bound.
    const size_t slot = slot_of(s, v->name);
    const bool deferred = variables.deferred_whole.count(v->name) != 0 && v->name == item.alias;
    const bool identity = variables.identity_only.count(v->name) != 0 && v->name == item.alias;
    if (!deferred || slot == s.slots.size() || (s.stub[slot] && !identity)) {
      s.whole_keys.push_back(item.alias);
    }
  }
  return s;
}

// Makes the last hop a counted hop (counted_hop.h) when nothing reads its target or its
// relationship but its screen, the uniqueness tests and conditions on the relationship's
// properties alone, which it then tests on the edges it counts.
void choose_counted_hop(Shape& s, const core::EnvLookup& env) {
  if (!counted_hop_on(env)) return;
  size_t k = s.steps.size();
  for (size_t i = 0; i < s.steps.size(); ++i) {
    if (s.steps[i].optional || s.steps[i].chain) return;
    if (s.steps[i].expand != nullptr) k = i;
  }
  if (k == s.steps.size()) return;
  Step& step = s.steps[k];
  const size_t target = step.hop + 1;
  if (s.read[target]) return;
  if (std::find(s.fed_rels.begin(), s.fed_rels.end(), step.hop) != s.fed_rels.end()) return;
  // Which later masks read the relationship alone (moved to the hop), and that no other reads it.
  std::vector<std::vector<bool>> moved(s.steps.size());
  for (size_t i = k + 1; i < s.steps.size(); ++i) {
    const Step& f = s.steps[i];
    if (std::find(f.term_rels.begin(), f.term_rels.end(), step.hop) != f.term_rels.end()) return;
    for (const RelMask& mask : f.masks) {
      std::vector<size_t> masked;
      std::vector<size_t> hops;
      mask.add_slots(masked);
      mask.add_hops(hops);
      if (std::find(masked.begin(), masked.end(), target) != masked.end()) return;
      const bool reads_hop = std::find(hops.begin(), hops.end(), step.hop) != hops.end();
      if (reads_hop && (!masked.empty() || hops.size() != 1)) return;
      moved[i].push_back(reads_hop);
    }
  }
  for (size_t i = k + 1; i < s.steps.size(); ++i) {
    Step& f = s.steps[i];
    std::vector<RelMask> kept;
    for (size_t m = 0; m < f.masks.size(); ++m) {
      (moved[i][m] ? step.masks : kept).push_back(std::move(f.masks[m]));
    }
    f.masks = std::move(kept);
    f.mask_rels.clear();
    for (const RelMask& mask : f.masks) mask.add_hops(f.mask_rels);
  }
  if (!step.masks.empty()) step.mask_rels = {step.hop};
  for (size_t i = k + 1; i < s.steps.size(); ++i) {
    std::vector<std::vector<size_t>> groups;
    for (std::vector<size_t>& group : s.steps[i].groups) {
      const auto it = std::find(group.begin(), group.end(), step.hop);
      if (it != group.end()) {
        group.erase(it);
        for (size_t hop : group) {
          if (hop != step.hop && std::find(step.distinct_from.begin(), step.distinct_from.end(),
                                           hop) == step.distinct_from.end()) {
            step.distinct_from.push_back(hop);
          }
        }
      }
      if (group.size() > 1) groups.push_back(std::move(group));
    }
    s.steps[i].groups = std::move(groups);
  }
  s.counted = k;
}

// Whether the shapes fed by rows are on: ZELKRA_COLUMNAR_ROWS set to exactly 0 turns them off.
bool rows_enabled(const core::EnvLookup& env) {
  const std::optional<std::string> raw = env("ZELKRA_COLUMNAR_ROWS");
  return !(raw && *raw == "0");
}

// The shape of `input` as plan_shape gives it, or, where it declines a chain that does not start
// at a scan, the one starting at the scan under a WITH's carried groups (carried_groups.h). Any
// other rows feeding the chain stay on the row road.
std::variant<Shape, Declined> scan_or_carried_shape(
    const LP& input, const std::set<std::string>& fed, const std::vector<plan::ProjectItem>& items,
    const Params& params, const PlanVariables& variables, const GraphReads& reads,
    const core::EnvLookup& env) {
  std::variant<Shape, Declined> shape =
      plan_shape(input, fed, items, params, variables, reads, env);
  const Declined* declined = std::get_if<Declined>(&shape);
  if (declined == nullptr || std::string_view(declined->reason) != "input" || !rows_enabled(env) ||
      !carried_groups_on(env)) {
    return shape;
  }
  std::variant<Shape, Declined> carried =
      plan_shape(input, fed, items, params, variables, reads, env, true);
  const Shape* s = std::get_if<Shape>(&carried);
  return s != nullptr && s->carried ? std::move(carried) : std::move(shape);
}

// Whether an aggregate's answer is the same however often each of its rows occurs.
bool reads_no_multiplicity(const plan::AggregateCall& call) {
  return std::visit(
      [](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, plan::AggregateCall::Min> ||
                      std::is_same_v<C, plan::AggregateCall::Max>) {
          return true;
        } else if constexpr (std::is_same_v<C, plan::AggregateCall::Percentile>) {
          return false;
        } else {
          return c.distinct;
        }
      },
      call.call);
}

// The shape under `aggregate`.
std::variant<Shape, Declined> aggregate_shape(const LP::Aggregate& aggregate, const Params& params,
                                              const PlanVariables& variables,
                                              const GraphReads& reads, const core::EnvLookup& env,
                                              bool from_rows = false) {
  std::set<std::string> fed;
  collect_aggregate_variables(aggregate, fed);
  std::variant<Shape, Declined> shape = plan_shape(*aggregate.input, fed, aggregate.group_keys,
                                                   params, variables, reads, env, from_rows);
  Shape* s = std::get_if<Shape>(&shape);
  if (s == nullptr) return shape;
  choose_counted_hop(*s, env);
  s->weights_unread =
      std::all_of(aggregate.aggregates.begin(), aggregate.aggregates.end(),
                  [](const plan::AggregateItem& i) { return reads_no_multiplicity(i.call); });
  // Matches are tallied by their nodes, so a read relationship feeds each match.
  s->counts_only =
      s->fed_rels.empty() &&
      std::all_of(aggregate.aggregates.begin(), aggregate.aggregates.end(),
                  [](const plan::AggregateItem& i) { return i.call.call.index() == 0; });  // Count
  return shape;
}

// The shape under a DISTINCT projection that keeps no input binding.
std::variant<Shape, Declined> distinct_shape(const LP::Project& project, const Params& params,
                                             const PlanVariables& variables,
                                             const GraphReads& reads, const core::EnvLookup& env) {
  if (!project.distinct || !project.drop_input_bindings) return Declined{"projection"};
  std::set<std::string> fed;
  for (const plan::ProjectItem& item : project.items) collect_expr_variables(item.expr, fed);
  std::variant<Shape, Declined> shape =
      scan_or_carried_shape(*project.input, fed, project.items, params, variables, reads, env);
  // Distinct rows are keyed by the matches' nodes.
  Shape* s = std::get_if<Shape>(&shape);
  if (s != nullptr && !s->fed_rels.empty()) return Declined{"relationship"};
  if (s != nullptr) {
    choose_counted_hop(*s, env);
    s->weights_unread = true;
  }
  return shape;
}

// The shape under a TopN with sort items: its rows bind the nodes of the chain the plan reads,
// the relationships an expression reads and the names its items read. A node passed on whole
// is bound with the properties read and read whole for the kept rows (or, when the executor
// reads it again whole for the returned rows, left to it).
std::variant<Shape, Declined> top_n_shape(const LP::TopN& top, const Params& params,
                                          const PlanVariables& variables, const GraphReads& reads,
                                          const core::EnvLookup& env, bool from_rows = false) {
  std::set<std::string> fed;
  for (const plan::SortKey& key : top.keys) collect_expr_variables(key.expr, fed);
  const auto bound = [&](const std::string& name) {
    if (variables.referenced.count(name) != 0) fed.insert(name);
  };
  const auto bound_expand = [&](const LP::Expand& e) {
    bound(e.target);
    // The uniqueness test names every relationship; only one an expression reads is bound.
    if (variables.relationship_mode(e.rel_variable, std::nullopt) == 1) bound(*e.rel_variable);
  };
  for (const LP* p = top.input.get(); p != nullptr;) {
    if (const std::optional<OptionalPart> part = optional_part(*p)) {
      // An OPTIONAL MATCH binds its hops' names, null where it found no match.
      if (part->chain.empty()) bound_expand(*part->expand);
      for (const LP* inner : part->chain) {
        if (const auto* e = inner->as<LP::Expand>()) bound_expand(*e);
      }
      p = part->input;
      continue;
    }
    if (const auto* e = p->as<LP::Expand>()) {
      bound_expand(*e);
    } else if (const auto* scan = p->as<LP::NodeScan>()) {
      bound(scan->variable);
      break;
    } else if (p->as<LP::Filter>() == nullptr) {
      break;
    }
    p = p->children()[0];
  }
  std::variant<Shape, Declined> shape =
      from_rows ? plan_shape(*top.input, fed, {}, params, variables, reads, env, true)
                : scan_or_carried_shape(*top.input, fed, {}, params, variables, reads, env);
  if (Shape* s = std::get_if<Shape>(&shape)) {
    for (const std::string& name : fed) {
      if (variables.carried.count(name) != 0 && variables.deferred_whole.count(name) == 0 &&
          slot_of(*s, name) != s->slots.size()) {
        s->whole_keys.push_back(name);
      }
    }
  }
  return shape;
}

// The uniqueness groups of a filter: two hops of one group must not follow one relationship.
bool same_edge(const ColumnBatch& b, size_t row, const Step& hi, const Step& hj) {
  const uint16_t ei = b.edges[hi.hop][row];
  const uint16_t ej = b.edges[hj.hop][row];
  if (hi.types[ei >> 1] != hj.types[ej >> 1]) return false;
  const core::NodeId& si = b.ids[hi.source][row];
  const core::NodeId& ti = b.ids[hi.hop + 1][row];
  const core::NodeId& sj = b.ids[hj.source][row];
  const core::NodeId& tj = b.ids[hj.hop + 1][row];
  // Stored ends: a leaving edge runs source -> target, an arriving one target -> source.
  const bool ii = (ei & 1) != 0;
  const bool ij = (ej & 1) != 0;
  const core::NodeId& src_i = ii ? ti : si;
  const core::NodeId& dst_i = ii ? si : ti;
  const core::NodeId& src_j = ij ? tj : sj;
  const core::NodeId& dst_j = ij ? sj : tj;
  return src_i == src_j && dst_i == dst_j;
}

class Pipeline {
 public:
  // Feeds an aggregation with `aggregate`, else gathers the distinct rows of `project`.
  // With `kernels`, a group kernel holds the aggregates it can; with `top`, the aggregation
  // builds the rows of the groups that TopN keeps only, where it can choose them.
  Pipeline(const Shape& shape, const LP::Aggregate* aggregate, const LP::Project* project,
           const GraphReads& reads, const Params& params, const core::EnvLookup& env, bool kernels,
           const GroupTopN* top, const Rows* input_rows = nullptr,
           const GroupHaving* having = nullptr, bool fold = true)
      : s_(shape),
        input_rows_(input_rows),
        aggregate_(aggregate),
        project_(project),
        top_(top),
        reads_(reads),
        params_(params),
        env_(env) {
    values_.resize(s_.slots.size());
    gathered_.resize(s_.slots.size());
    far_columns_ = switch_on(env_, "ZELKRA_FAR_GATHER_COLUMNS");
    for (size_t slot = 0; slot < s_.slots.size(); ++slot) {
      if (s_.read[slot]) scratch_.insert_or_assign(s_.slots[slot], RuntimeValue());
    }
    scan_minimum_ = target_scan_minimum(env_);
    mask_node_cells_ = mask_node_cells_on(env_);
    rel_masks_early_ = switch_on(env_, "ZELKRA_REL_MASKS_EARLY");
    optional_reach_ = switch_on(env_, "ZELKRA_OPTIONAL_REACH");
    rels_.resize(s_.rel_names.size());
    for (const Step& step : s_.steps) {
      if (step.expand == nullptr || !s_.rel_names[step.hop]) continue;
      rels_[step.hop].emplace(*s_.rel_names[step.hop], step.hop, step.source, step.types,
                              s_.rel_properties[step.hop], scan_minimum_,
                              kept_edge_properties_on(env_), rel_end_reads_on(env_));
      scratch_.insert_or_assign(*s_.rel_names[step.hop], RuntimeValue());
    }
    if (std::any_of(s_.steps.begin(), s_.steps.end(), [](const Step& step) {
          return !step.masks.empty() || !step.target_masks.empty();
        })) {
      core::profile::record("Columnar.rel_mask", 0);
    }
    target_masks_.fill(nullptr);
    size_t part_hops = kMaxHops;  // the first hop of an optional part of several steps
    for (const Step& step : s_.steps) {
      if (step.chain) part_hops = step.hop;
    }
    for (const Step& step : s_.steps) {
      if (step.target_masks.empty()) continue;
      target_masks_[step.hop + 1] = &step.target_masks;
      core::profile::record(step.expand != nullptr && step.hop >= part_hops
                                ? "Columnar.part_target_masks"
                            : step.optional ? "Columnar.optional_target_masks"
                                            : "Columnar.hop_target_masks",
                            0);
    }
    if (std::any_of(s_.steps.begin(), s_.steps.end(),
                    [](const Step& step) { return step.node_masks && !step.masks.empty(); })) {
      core::profile::record("Columnar.filter_node_masks", 0);
    }
    if (std::any_of(s_.steps.begin(), s_.steps.end(),
                    [](const Step& step) { return step.chain; })) {
      core::profile::record("Columnar.optional_steps", 0);
    } else if (!s_.steps.empty() && s_.steps.back().optional) {
      core::profile::record("Columnar.optional_hop", 0);
    }
    if (having != nullptr && aggregate_ != nullptr && top_ == nullptr) {
      having_.emplace(*having, aggregate_->aggregates, params_);
    }
    if (s_.counted < s_.steps.size()) core::profile::record("Columnar.counted_hop", 0);
    first_partner_ = fold && s_.weights_unread && s_.counted < s_.steps.size() &&
                     first_partner_on(env_) && s_.steps[s_.counted].masks.empty() &&
                     s_.steps[s_.counted].distinct_from.empty();
    if (first_partner_) core::profile::record(kFirstPartnerEvent, 0);
    level_rows_.assign(s_.steps.size(), 0);
    gather_ = target_gather(env_);
    gather_demand_on_ = switch_on(env_, "ZELKRA_FAR_GATHER_DEMAND");
    label_first_on_ = switch_on(env_, "ZELKRA_FAR_LABEL_FIRST");
    far_unread_on_ = far_unread_screen_on(env_);
    unread_met_on_ = switch_on(env_, "ZELKRA_FAR_UNREAD_MET");
    unread_least_ = far_unread_least(env_);
    keeps_far_ = far_kept_nodes_on(env_);
    tally_prefetch_ = switch_on(env_, "ZELKRA_TALLY_PREFETCH");
    unique_nulls_ = nulls_are_unique() && switch_on(env_, "ZELKRA_TALLY_UNIQUE_NULLS");
    top_far_ahead_ = switch_on(env_, "ZELKRA_TOP_FAR_AHEAD");
    hop_ahead_ = switch_on(env_, "ZELKRA_HOP_TABLE_PREFETCH");
    passing_ahead_ = switch_on(env_, "ZELKRA_PASSING_SET_PREFETCH");
    kept_screen_ = switch_on(env_, "ZELKRA_KEPT_FAR_SCREEN");
    far_screen_ = switch_on(env_, "ZELKRA_FAR_SCREEN");
    fold_kept_places_ = switch_on(env_, "ZELKRA_FOLD_KEPT_PLACES");
    use_tables_.assign(s_.steps.size(), false);  // by hop
    hop_sources_.resize(s_.steps.size());
    own_tables_ = hop_tables_on(env_);
    rel_first_.resize(s_.steps.size());
    foretold_.assign(s_.steps.size(), false);
    later_lists_.assign(s_.steps.size(), LaterLists{});
    hop_tables_.resize(s_.steps.size());
    for (const Step& step : s_.steps) {
      if (step.expand != nullptr) hop_tables_[step.hop].resize(step.types.size() * 2);
    }
    // The kernel keys matches by their nodes: a read relationship keeps RowAggregation.
    if (kernels && aggregate_ != nullptr && s_.fed_rels.empty()) {
      const std::optional<std::string> collect_top = env_("ZELKRA_GROUP_TOP_N_COLLECT");
      kernel_ = GroupKernel::make(aggregate_->group_keys, aggregate_->aggregates,
                                  !(collect_top && *collect_top == "0"));
      if (kernel_ != nullptr && top_ != nullptr && top_->bound_keys &&
          switch_on(env_, "ZELKRA_GROUP_KEY_BOUND")) {
        kernel_->bound_by(*top_);
      }
    }
    // Counts over expansions tally equal matches first; over a scan alone every match differs.
    const bool expands = std::any_of(s_.steps.begin(), s_.steps.end(),
                                     [](const Step& step) { return step.expand != nullptr; });
    tallies_ = s_.counts_only && (kernel_ == nullptr || expands);
    if (tallies_ && kernel_ != nullptr) tally_trial_ = count_tally_trial(env_);
    if (kernel_ != nullptr) {
      for (const plan::GroupKey& key : aggregate_->group_keys)
        sources_.push_back(source_of(key.expr));
      for (size_t i = 0; i < aggregate_->aggregates.size(); ++i) {
        if (const parser::Expr* argument = kernel_->argument(i)) {
          sources_.push_back(source_of(*argument));
        }
      }
      source_values_.resize(sources_.size());
      source_scratch_.resize(sources_.size());
      for (const Source& source : sources_) binds_row_ = binds_row_ || source.slot == kNoSlot;
      kernel_far_cells_ = switch_on(env_, "ZELKRA_KERNEL_FAR_CELLS");
      if (far_source_memo_on(env_)) {
        for (Source& source : sources_) {
          if (source.slot == kNoSlot || source.key == nullptr) continue;
          std::unique_ptr<FarSourceMemo>& memo = source_memos_[source.fed];
          if (memo == nullptr) memo = std::make_unique<FarSourceMemo>();
          source.memo = memo->place(*source.key);
        }
      }
      if (fold && having == nullptr) choose_fold();
    }
    screen_later_hop();
  }

  // Ends the pipeline in `top` instead of an aggregation: run() returns the rows its first `n`
  // (> 0) rows come from, in its order.
  void end_in_top_n(const LP::TopN& top, uint64_t n) {
    TopEnd& end = top_end_.emplace(TopEnd{TopNRows(top.keys, params_, n), {}, {}, {}});
    for (const plan::SortKey& key : top.keys) {
      end.sources.push_back(sort_source(key.expr));
      end.in_place = end.in_place && end.sources.back().slot != kNoSlot;
    }
    end.scratch.resize(top.keys.size());
    end.values.resize(top.keys.size());
    end.far_cells = top_far_cells_on(env_);
  }

  Rows run() {
    std::vector<NodeValue> nodes;
    std::vector<core::NodeId> ids;
    // A hop found empty before the scan ends the pipeline with no node scanned, unless the scan
    // waits for a parameter not given, whose error the scan raises (ZELKRA_EMPTY_HOP_FIRST=0
    // scans first).
    const bool empty_first = s_.rows_input == nullptr && s_.scan != nullptr &&
                             switch_on(env_, "ZELKRA_EMPTY_HOP_FIRST") &&
                             scan_parameters_given(s_.scan->predicates);
    if (empty_first) end_at_empty_hops();
    if (s_.rows_input != nullptr) {
      run_query_step([&] { row_sources(ids, nodes); });
    } else if (no_matches_) {
      core::profile::record(kEmptyHopFirstEvent, 0);
    } else if (!scan_ids(ids) && !run_query_step([&] { return scan_cells(ids, nodes); })) {
      std::optional<std::vector<NodeValue>> every = run_query_step([&] { return every_node(); });
      if (every) {
        nodes = std::move(*every);
      } else {
        nodes = run_query_step([&] {
          const std::optional<std::vector<std::string>> projection = s_.properties[0];
          return scan_nodes_resolved(reads_, s_.scan->label, s_.scan->predicates, projection,
                                     std::nullopt, params_);
        });
      }
      ids.reserve(nodes.size());
      for (const NodeValue& node : nodes) ids.push_back(node.id);
    }
    if (s_.carried) carried_in_key_order(ids, nodes);
    check_cap_below(ids.size());
    if (std::optional<Rows> unique = unique_groups()) {
      read_whole_keys(*unique);
      return std::move(*unique);
    }
    run_fed_ = group_run_source();
    if (!own_tables_) {
      choose_tables(ids.size());
    } else if (!s_.steps.empty() && s_.steps.front().expand != nullptr) {
      // The first hop's sources are all known: a scan's each once, input rows' maybe repeated.
      if (s_.rows_input == nullptr) {
        choose_table(s_.steps.front(), ids.size(), 1.0);
      } else {
        count_sources_met(s_.steps.front(), ids, 1.0);
      }
    }
    static const std::vector<plan::GroupKey> kNoKeys;
    static const std::vector<plan::AggregateItem> kNoAggregates;
    RowAggregation aggregation(aggregate_ != nullptr ? aggregate_->group_keys : kNoKeys,
                               aggregate_ != nullptr ? aggregate_->aggregates : kNoAggregates,
                               params_);
    if (!empty_first) end_at_empty_hops();
    if (!no_matches_ && empty_hop_foretold_on(env_)) end_at_foretold_hops(ids.size());
    for (size_t first = 0; first < ids.size() && !no_matches_; first += kBatchRows) {
      check_query_limits();
      const size_t end = std::min(ids.size(), first + kBatchRows);
      share_ = static_cast<double>(end) / static_cast<double>(ids.size());
      ColumnBatch batch;
      batch.rows = end - first;
      batch.ids.emplace_back(ids.begin() + static_cast<ptrdiff_t>(first),
                             ids.begin() + static_cast<ptrdiff_t>(end));
      batch_first_ = first;
      batch_end_ = end;
      if (s_.read[0] && !cells_) {
        for (size_t i = first; i < end; ++i) {
          values_[0].emplace(ids[i], RuntimeValue::node(std::move(nodes[i])));
        }
      }
      process(batch, 0, aggregation);
      // A tally names its nodes at the end; otherwise a batch's scanned nodes are done with.
      if (s_.read[0] && !names_at_end()) values_[0].clear();
    }
    Rows out;
    if (top_end_) {
      if (top_end_->failed) std::rethrow_exception(top_end_->failed);
      out = std::move(top_end_->rows).take();
    } else if (fold_) {
      out = fold_far_nodes();
    } else if (kernel_ != nullptr) {
      finish_counts(aggregation);
      if (!kernel_->settle()) throw KernelGaveUp{};
      core::profile::record("Columnar.group_kernel", 0);
      try {
        out = run_query_step(
            [&] { return std::move(*kernel_).finish(top_, having_ ? &*having_ : nullptr); });
      } catch (const GroupKernel::RunsGaveUp&) {
        throw GroupBoundGaveUp{};
      }
    } else if (aggregate_ != nullptr) {
      finish_counts(aggregation);
      out = run_query_step(
          [&] { return std::move(aggregation).finish(top_, having_ ? &*having_ : nullptr); });
    } else {
      out = distinct_rows_of_seen();
    }
    read_whole_keys(out);
    return out;
  }

 private:
  using Partners = std::span<const core::NodeId>;

  // The cells the leaves of a mask read on the matches of `b`: a relationship's read property
  // (read for the batch), or a bound node's property (null for a missing node or property).
  // A node not built yet is read in its cells: the scanned node's, or a far node's kept whole
  // (ZELKRA_MASK_NODE_CELLS), so that a mask over many far nodes builds none of them.
  auto mask_cell(const ColumnBatch& b) {
    return [this, &b](const RelMask& leaf, size_t row) -> const RuntimeValue& {
      static const RuntimeValue kNull;
      if (leaf.slot == RelMask::kNoNode) return rels_[leaf.hop]->property(row, leaf.property);
      if (b.is_null(leaf.slot, row)) return kNull;
      if (mask_node_cells_ && read_mask_cell(leaf, b.ids[leaf.slot][row])) return mask_scratch_;
      const NodeValue* node = node_at(leaf.slot, b.ids[leaf.slot][row]).as_node();
      if (node == nullptr) return kNull;
      const auto it = node->properties.find(leaf.key);
      return it != node->properties.end() ? it->second : kNull;
    };
  }

  // A WITH's carried groups come out in the order of their keys, ascending id: the order every
  // scan gives its nodes in. Nodes read whole are put in that order should a scan not give it;
  // kept cells cannot be, which no scan of cells allows.
  void carried_in_key_order(std::vector<core::NodeId>& ids, std::vector<NodeValue>& nodes) const {
    core::profile::record("Columnar.carried_groups", 0);
    if (std::is_sorted(ids.begin(), ids.end())) return;
    if (cells_ || nodes.size() != ids.size()) {
      throw plan::ExecError::runtime("the columnar pipeline's scan gave its nodes out of id order");
    }
    std::vector<size_t> order(ids.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return ids[x] < ids[y]; });
    std::vector<NodeValue> sorted;
    sorted.reserve(nodes.size());
    for (size_t i : order) sorted.push_back(std::move(nodes[i]));
    nodes = std::move(sorted);
    for (size_t i = 0; i < order.size(); ++i) ids[i] = nodes[i].id;
  }

  // The first hop's source of each input row, in row order, a node repeated as often as rows
  // carry it: the rows the row Expand would walk, with its errors for a source that is not a
  // node.
  void row_sources(std::vector<core::NodeId>& ids, std::vector<NodeValue>& nodes) const {
    const LP::Expand& e = *s_.steps.front().expand;
    ids.reserve(input_rows_->size());
    for (const Row& row : *input_rows_) {
      const NodeValue& node = expand_source_node(e, row_binding(row, e.source));
      ids.push_back(node.id);
      if (s_.read[0]) nodes.push_back(node);
    }
  }

  // The scanned nodes from the labels' column scans as ids and kept cells (scan_cells.h), or the
  // few that pass the scan's predicates looked up; false when that road does not answer.
  bool scan_cells(std::vector<core::NodeId>& ids, std::vector<NodeValue>& nodes) {
    if (!scan_cells_on(env_)) return false;
    const std::vector<plan::PropertyPredicate>& written = s_.scan->predicates;
    std::optional<std::vector<plan::PropertyPredicate>> resolved;
    if (std::any_of(written.begin(), written.end(),
                    [](const plan::PropertyPredicate& p) { return p.has_parameter(); })) {
      resolved = resolve_scan_predicates(written, params_);
      if (!resolved) return false;  // the record scan tests them as the evaluator does
    }
    const std::vector<plan::PropertyPredicate>& predicates = resolved ? *resolved : written;
    std::vector<std::string> properties;
    if (s_.read[0]) properties = s_.properties[0];
    std::vector<std::string> tested;
    for (const plan::PropertyPredicate& p : predicates) p.add_properties(tested);
    for (const std::string& name : tested) {
      if (std::find(properties.begin(), properties.end(), name) == properties.end()) {
        properties.push_back(name);
      }
    }
    std::optional<ScanStart> start =
        scan_start_cells(reads_, s_.scan->label, properties, predicates, s_.read[0]);
    if (!start) return false;
    if (start->cells) {
      cells_ = std::move(start->cells);
      ids = cells_->ids();
      read_sources_from_cells();
      return true;
    }
    nodes = std::move(start->nodes);
    ids.reserve(nodes.size());
    for (const NodeValue& node : nodes) ids.push_back(node.id);
    return true;
  }

  // The grouping of the scan alone by one key that each scanned node holds as an integer of its
  // own, chosen under the TopN above (unique_groups.h); none when that road does not answer.
  std::optional<Rows> unique_groups() const {
    if (kernel_ == nullptr || top_ == nullptr || !cells_ || !s_.steps.empty() || having_ ||
        tallies_ || !unique_groups_on(env_)) {
      return std::nullopt;
    }
    std::vector<size_t> columns;
    for (const Source& source : sources_) {
      if (source.cell == kNoSlot) return std::nullopt;
      columns.push_back(source.cell);
    }
    const std::optional<std::string> collect_top = env_("ZELKRA_GROUP_TOP_N_COLLECT");
    return run_query_step([&] {
      return unique_group_top_n(*cells_, columns, aggregate_->group_keys, aggregate_->aggregates,
                                *top_, !(collect_top && *collect_top == "0"));
    });
  }

  // The fed place of the scanned node when the kernel takes each scanned node's matches as one
  // group (GroupKernel::run_groups): every grouping key reads a property of the scanned node
  // from its cells and one of them holds a distinct integer on every scanned node, so that a
  // group is a scanned node's matches, which the hops emit together in scan order. Under a
  // TopN of a few groups this keeps no group table: grouping 400k to 1M scanned nodes over a
  // hop or two (bench/group_runs.py) takes 1.5 to 3 times less time warm. ZELKRA_GROUP_RUNS=0
  // turns it off.
  size_t group_run_source() {
    if (kernel_ == nullptr || top_ == nullptr || !top_->bound_keys || !cells_ ||
        s_.rows_input != nullptr || s_.carried || fold_ || having_ ||
        !switch_on(env_, "ZELKRA_GROUP_RUNS")) {
      return kNoSlot;
    }
    const size_t keys = aggregate_->group_keys.size();
    for (size_t k = 0; k < keys; ++k) {
      if (sources_[k].cell == kNoSlot) return kNoSlot;
    }
    if (!kernel_->may_run_groups(*top_)) return kNoSlot;
    for (size_t k = 0; k < keys; ++k) {
      if (run_query_step([&] { return distinct_integer_cells(*cells_, sources_[k].cell); })) {
        return kernel_->run_groups(*top_) ? sources_[k].fed : kNoSlot;
      }
    }
    return kNoSlot;
  }

  // Points the kernel's and the TopN end's reads of a scanned node's property at its cells.
  void read_sources_from_cells() {
    const auto column = [&](size_t slot, const std::string* key) {
      if (slot != 0 || key == nullptr) return kNoSlot;
      const size_t c = cells_->column(*key);
      return c == cells_->properties().size() ? kNoSlot : c;
    };
    for (Source& source : sources_) source.cell = column(source.slot, source.key);
    if (top_end_) {
      for (SortSource& source : top_end_->sources) source.cell = column(source.slot, source.key);
    }
  }

  // The place among the scanned cells of scanned node `id`, looked for in the current batch
  // first; the last place found is kept, as the sources of one match read the same node and
  // matches mostly come in scan order.
  size_t scanned_at(const core::NodeId& id) {
    const std::vector<core::NodeId>& ids = cells_->ids();
    if (last_at_ < ids.size() && ids[last_at_] == id) return last_at_;
    if (last_at_ + 1 < ids.size() && ids[last_at_ + 1] == id) return ++last_at_;
    last_at_ = cells_->find(id, batch_first_, batch_end_);
    if (last_at_ == cells_->size()) throw plan::ExecError::runtime("a scanned node was lost");
    return last_at_;
  }

  // Reads the cell of mask leaf `leaf` for node `id` into mask_scratch_ when the node is not
  // built yet and its cells are at hand: among the scanned cells, or its slot's kept far nodes.
  bool read_mask_cell(const RelMask& leaf, const core::NodeId& id) {
    const size_t slot = leaf.slot;
    if (slot == 0 && cells_) {
      if (values_[0].find(id) != nullptr) return false;
      const size_t column = cells_->column(leaf.key);
      if (column == cells_->properties().size()) return false;
      mask_scratch_ = cells_->value(scanned_at(id), column);
    } else if (const uint32_t* row = gathered_[slot].row_of(id)) {
      const size_t p = gathered_property(slot, leaf.key);
      mask_scratch_ =
          p < s_.properties[slot].size() ? gathered_[slot].value(*row, p) : RuntimeValue::null();
    } else {
      const KeptFarNodes* kept = kept_far_nodes(slot);
      if (kept == nullptr || values_[slot].find(id) != nullptr) return false;
      const std::optional<KeptFarNodes::Place> at = kept->find(id);
      if (!at) return false;
      auto [it, fresh] = mask_properties_.try_emplace(&leaf, kept, 0);
      if (fresh || it->second.first != kept) it->second = {kept, kept->property_index(leaf.key)};
      mask_scratch_ = kept->value(*at, it->second.second);
    }
    if (!mask_cells_used_) core::profile::record("Columnar.mask_node_cells", 0);
    mask_cells_used_ = true;
    return true;
  }

  // The value of read node `id` of `slot`; a scanned node read as cells, or a far node that
  // passed the screen from the kept far nodes, is built on first use.
  const RuntimeValue& node_at(size_t slot, const core::NodeId& id) {
    if (slot != 0 || !cells_) {
      NodeIdTable<RuntimeValue>& values = values_[slot];
      if (auto* found = values.find(id)) return found->second;
      if (const uint32_t* row = gathered_[slot].row_of(id)) {
        return values
            .try_emplace(id,
                         RuntimeValue::node(gathered_[slot].node(id, *row, s_.properties[slot])))
            .first->second;
      }
      if (const KeptFarNodes* kept = kept_far_nodes(slot)) {
        if (const std::optional<KeptFarNodes::Place> at = kept->find(id)) {
          return values.try_emplace(id, RuntimeValue::node(kept->node(id, *at))).first->second;
        }
      }
      return values.at(id);
    }
    auto [it, fresh] = values_[0].try_emplace(id);
    if (fresh) it->second = RuntimeValue::node(cells_->node(scanned_at(id)));
    return it->second;
  }

  const KeptFarNodes* kept_far_nodes(size_t slot) const {
    const auto it = kept_far_.find(slot);
    return it != kept_far_.end() ? it->second.get() : nullptr;
  }

  // The nodes of a scan of every node, from the labels' column scans when they hold every node,
  // each tested against the scan's predicates; none when that road does not answer.
  std::optional<std::vector<NodeValue>> every_node() const {
    if (s_.scan->label) return std::nullopt;
    const std::vector<plan::PropertyPredicate>& written = s_.scan->predicates;
    // A comparison of its own may be answered by an index or a filtered column scan, which
    // read few nodes; boolean trees and null tests keep to this road.
    const auto leaf = [](const plan::PropertyPredicate& p) {
      return !p.is_tree() && p.op != plan::PropertyPredicate::Op::IsNull &&
             p.op != plan::PropertyPredicate::Op::IsNotNull;
    };
    if (std::any_of(written.begin(), written.end(), leaf)) return std::nullopt;
    std::optional<std::vector<plan::PropertyPredicate>> resolved;
    if (std::any_of(written.begin(), written.end(),
                    [](const plan::PropertyPredicate& p) { return p.has_parameter(); })) {
      resolved = resolve_scan_predicates(written, params_);
      if (!resolved) return std::nullopt;  // the record scan tests them as the evaluator does
    }
    const std::vector<plan::PropertyPredicate>& predicates = resolved ? *resolved : written;
    std::vector<std::string> properties = s_.properties[0];
    for (const plan::PropertyPredicate& p : predicates) p.add_properties(properties);
    std::sort(properties.begin(), properties.end());
    properties.erase(std::unique(properties.begin(), properties.end()), properties.end());
    std::optional<std::vector<NodeValue>> nodes =
        read_every_label_nodes(reads_, properties, predicates);
    if (nodes) core::profile::record("Columnar.every_label_scan", 0);
    return nodes;
  }

  // The scanned ids from the label's column road, when nothing reads the scanned node and the
  // scan has no predicate; false when that road does not answer.
  bool scan_ids(std::vector<core::NodeId>& ids) const {
    if (!s_.scan->label || !s_.scan->predicates.empty() || s_.read[0]) return false;
    // Parts may arrive at once on pool threads; each part's batches come in order, and the
    // parts follow each other in the scan's order.
    std::mutex parts_mutex;
    std::map<size_t, std::vector<core::NodeId>> parts;
    const bool answered = run_query_step([&] {
      return reads_.scan_label_columns(
          *s_.scan->label, {}, true, [&](size_t part, const exec::LabelColumns& batch) {
            std::lock_guard<std::mutex> lock(parts_mutex);
            std::vector<core::NodeId>& part_ids = parts[part];
            part_ids.insert(part_ids.end(), batch.ids.begin(), batch.ids.end());
            return true;
          });
    });
    if (!answered) return false;
    for (auto& [part, part_ids] : parts) ids.insert(ids.end(), part_ids.begin(), part_ids.end());
    return true;
  }

  // The edges of the hop's types, as the reads estimate them.
  uint64_t hop_edges(const Step& step) const {
    uint64_t edges = 0;
    run_query_step([&] {
      for (const std::string& type : step.types) {
        edges = core::saturating_add(edges, reads_.estimated_edges(type));
      }
    });
    return edges;
  }

  // The one cost rule between reading a hop's sources' partner lists one by one and one pass
  // over each of its types' edges: the pass pays from kTableRows distinct sources, with at least
  // one source per kEdgesPerTableRow edges.
  static bool tables_pay(double sources, uint64_t edges) {
    return sources >= static_cast<double>(kTableRows) &&
           sources >= static_cast<double>(edges / kEdgesPerTableRow);
  }

  // With ZELKRA_HOP_TABLES off: every hop chooses from the scanned count.
  void choose_tables(size_t scanned) {
    for (size_t k = 0; k < s_.steps.size(); ++k) {
      const Step& step = s_.steps[k];
      if (step.expand == nullptr || scanned < kTableRows) continue;
      use_tables_[step.hop] = tables_pay(static_cast<double>(scanned), hop_edges(step));
    }
  }

  // Adds `sources` to the distinct sources the hop met and turns it to partner tables once they
  // pay by tables_pay: at least kTableRows met, and those met foretold over the whole scan (met
  // over `share` of it; an undercount while a batch is part done) one per kEdgesPerTableRow of
  // its types' edges. Lists already read stay valid: a table gives the same ascending lists.
  void count_sources_met(const Step& step, std::span<const core::NodeId> sources, double share) {
    if (!own_tables_ || use_tables_[step.hop]) return;
    NodeIdTable<uint8_t>& met = hop_sources_[step.hop].ids;
    const core::NodeId* last = nullptr;
    for (size_t i = 0; i < sources.size(); ++i) {
      // The sources come in no order of their hash: loading slots ahead overlaps their misses.
      if (i + kPrefetchAhead < sources.size()) met.prefetch(sources[i + kPrefetchAhead]);
      const core::NodeId& id = sources[i];
      if (last == nullptr || !(*last == id)) met.try_emplace(id, 0);
      last = &id;
    }
    if (choose_table(step, met.size(), share)) met = NodeIdTable<uint8_t>();
  }

  // Turns the hop to partner tables when `met` distinct sources, met over `share` of the scan,
  // pay by tables_pay; whether it did.
  bool choose_table(const Step& step, size_t met, double share) {
    if (met < kTableRows) return false;
    std::optional<uint64_t>& edges = hop_sources_[step.hop].edges;
    if (!edges) edges = hop_edges(step);
    const double foretold = static_cast<double>(met) / std::clamp(share, 1e-9, 1.0);
    if (!tables_pay(foretold, *edges)) return false;
    use_tables_[step.hop] = true;
    core::profile::record("Columnar.hop_tables", 0);
    if (step.hop != 0) core::profile::record("Columnar.later_hop_tables", 0);
    return true;
  }

  // The partners of `node` through the hop's type `t` in one direction: from the type's table
  // when tables pay and the reads give one, else from the node's own list (kept alive in
  // `kept`).
  Partners partners(const Step& step, size_t t, bool incoming, const core::NodeId& node,
                    std::vector<PartnerList>& kept) {
    const std::string& type = step.types[t];
    if (use_tables_[step.hop]) {
      HopTable& slot = hop_tables_[step.hop][t * 2 + (incoming ? 1 : 0)];
      if (!slot.read) {
        slot.read = true;
        auto [it, fresh] = tables_.try_emplace({type, incoming});
        if (fresh) {
          it->second = run_query_step([&] { return reads_.partner_table(type, incoming, false); });
        }
        slot.table = it->second.get();
        if (slot.table != nullptr && partner_directory_on(env_)) {
          auto [d, made] = directories_.try_emplace({type, incoming});
          if (made) d->second = std::make_unique<const PartnerDirectory>(*slot.table);
          slot.directory = d->second.get();
        }
      }
      if (slot.directory != nullptr) return slot.directory->of(node);
      if (slot.table != nullptr) return slot.table->of(node);
    }
    PartnerList list = run_query_step([&] { return reads_.sorted_partners(node, type, incoming); });
    kept.push_back(list);
    return *list;
  }

  // Reads the partners of `sources` ahead, together, when the hop reads them node by node (no
  // partner table): add_partners then finds them kept. With relationship-first lists taken, only
  // the sources that have a passing partner through the type and direction are read.
  void read_ahead(const Step& step, std::span<const core::NodeId> sources) {
    if (sources.size() < 2 || use_tables_[step.hop] || !partners_ahead_on(env_)) return;
    const LP::Expand& e = *step.expand;
    RelFirst& first = rel_first_[step.hop];
    std::vector<core::NodeId> passing;
    for (size_t t = 0; t < step.types.size(); ++t) {
      for (const bool incoming : {false, true}) {
        if (incoming ? e.direction == Direction::Right : e.direction == Direction::Left) continue;
        std::span<const core::NodeId> read = sources;
        if (!first.tables.empty()) {
          PassingPartners& lists = *first.tables[t * 2 + (incoming ? 1 : 0)];
          passing.clear();
          for (const core::NodeId& src : sources) {
            if (!lists.of(src).empty()) passing.push_back(src);
          }
          read = passing;
        }
        run_query_step([&] { reads_.read_partners_ahead(read, step.types[t], incoming); });
      }
    }
  }

  // Adds the partners of each of `sources` (match i) to the piece, read ahead together;
  // `full(i)` is called before source i whenever the piece holds kPieceRows matches or more.
  template <typename Full>
  void add_sources(const Step& step, std::span<const core::NodeId> sources,
                   std::vector<uint32_t>& parent, std::vector<core::NodeId>& found,
                   std::vector<uint16_t>& edge, std::vector<PartnerList>& kept, Full&& full,
                   bool optional = false) {
    // A step of an optional part (`optional`) whose far node's passing set is found and small
    // reads the partners only of the sources that reach it (far_sources): any other source's
    // partners all fail the screen, so it has no match (a null one) without reading them.
    // The set is found by the screen of the first piece of partners (far_first_screens), never
    // here for the sources alone: those of an optional hop may meet no partner at all. On 1M
    // nodes / 5M edges, warm: `MATCH (a) OPTIONAL MATCH (a)--(b:User) WHERE b.score = 96.4
    // RETURN DISTINCT b.age, a.age` 745 -> 459 ms, an optional FOLLOWS hop after two hops from
    // 12,000 users with `d.score = 3.3` 951 -> 436 ms. None with ZELKRA_OPTIONAL_REACH=0.
    const auto reach_of = [&]() -> const std::vector<core::NodeId>* {
      return optional && optional_reach_ ? far_sources(step) : nullptr;
    };
    const std::vector<core::NodeId>* reach = reach_of();
    if (reach == nullptr) read_ahead(step, sources);
    size_t skipped = 0;
    for (size_t i = 0; i < sources.size(); ++i) {
      if (found.size() >= kPieceRows) {
        full(i);
        reach = reach_of();
      }
      if (reach != nullptr && !std::binary_search(reach->begin(), reach->end(), sources[i])) {
        ++skipped;
        continue;
      }
      add_partners(step, i, sources[i], parent, found, edge, kept);
    }
    if (skipped != 0) core::profile::record("Columnar.optional_reach", skipped);
  }

  // Runs the steps from `k` over the batch and feeds its matches to the aggregation.
  void process(ColumnBatch& batch, size_t k, RowAggregation& aggregation) {
    for (; k < s_.steps.size(); ++k) {
      if (batch.rows == 0 || no_matches_) return;
      const Step& step = s_.steps[k];
      if (step.expand == nullptr) {
        filter(step, batch);
        continue;
      }
      const auto next = [&](ColumnBatch& out) {
        level_rows_[k] = core::saturating_add(level_rows_[k], out.rows);
        check_cap_below(level_rows_[k]);
        process(out, k + 1, aggregation);
      };
      // The first step's sources were counted whole before the scan's batches.
      if (k != 0) {
        count_sources_met(step, std::span(batch.ids[step.source]).first(batch.rows), share_);
      }
      if (step.chain) {
        expand_optional_steps(k, batch, [&](ColumnBatch& out) {
          part_rows_ = core::saturating_add(part_rows_, out.rows);
          check_cap_below(part_rows_);
          feed(out, aggregation);
        });
      } else if (step.optional) {
        prepare_rel_first(k);
        expand_optional(step, batch, next);
      } else if (k == s_.counted) {
        open_rel_first(k, false);
        expand_counted(k, batch, aggregation);
      } else if (k == fold_step_) {
        fold_sources(batch);
      } else {
        open_rel_first(k, true);
        expand(step, batch, next);
      }
      return;
    }
    feed(batch, aggregation);
  }

  // Folds the last hop into the grouping (far_group_fold.h) when every grouping key is a
  // property of its far node, every aggregate that the fold holds reads a property of one node
  // of the match (or nothing), and the Filters after the hop test only which relationships the
  // hops followed and conditions on the hop's relationship alone: the tests between earlier
  // hops then test the matches before the hop, those with the hop take back the matches whose
  // hop would follow an earlier hop's relationship, and the conditions test each edge folded.
  void choose_fold() {
    if (!far_group_fold_on(env_) || s_.counted < s_.steps.size() || top_end_) return;
    const std::vector<plan::GroupKey>& keys = aggregate_->group_keys;
    if (keys.empty()) return;
    size_t k = s_.steps.size();
    for (size_t i = 0; i < s_.steps.size(); ++i) {
      const Step& step = s_.steps[i];
      if (step.optional || step.chain) return;
      if (step.expand != nullptr) k = i;
    }
    if (k == s_.steps.size() || !s_.steps[k].masks.empty()) return;
    const size_t hop = s_.steps[k].hop;
    const size_t target = hop + 1;
    std::vector<Step> filters;
    std::vector<size_t> from;
    Step folded = s_.steps[k];
    for (size_t i = k + 1; i < s_.steps.size(); ++i) {
      const Step& f = s_.steps[i];
      if (!f.terms.empty()) return;
      // Conditions on the hop's relationship alone are tested on each edge the fold follows.
      for (const RelMask& mask : f.masks) {
        std::vector<size_t> slots;
        std::vector<size_t> hops;
        mask.add_slots(slots);
        mask.add_hops(hops);
        if (!slots.empty() || hops.size() != 1 || hops[0] != hop) return;
        folded.masks.push_back(mask);
        folded.mask_rels = {hop};
      }
      Step kept;
      for (const std::vector<size_t>& group : f.groups) {
        std::vector<size_t> rest;
        for (size_t h : group) {
          if (h != hop) rest.push_back(h);
        }
        if (rest.size() != group.size()) {
          for (size_t h : rest) {
            if (std::find(from.begin(), from.end(), h) == from.end()) from.push_back(h);
          }
        }
        if (rest.size() > 1) kept.groups.push_back(std::move(rest));
      }
      if (!kept.groups.empty()) filters.push_back(std::move(kept));
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (sources_[i].slot != target || sources_[i].key == nullptr) return;
    }
    std::vector<FarGroupFold::Reads> reads;
    std::vector<size_t> args;
    size_t next = keys.size();
    for (size_t a = 0; a < aggregate_->aggregates.size(); ++a) {
      if (kernel_->argument(a) == nullptr) {
        reads.push_back(FarGroupFold::Reads::Before);
        args.push_back(kNoSlot);
        continue;
      }
      const Source& source = sources_[next];
      if (source.slot == kNoSlot || source.key == nullptr || source.slot > target) return;
      reads.push_back(source.slot == target ? FarGroupFold::Reads::Far
                                            : FarGroupFold::Reads::Before);
      args.push_back(next++);
    }
    fold_ = FarGroupFold::make(aggregate_->aggregates, reads, keys.size(), !from.empty());
    if (!fold_) return;
    fold_step_ = k;
    fold_hop_ = std::move(folded);
    fold_filters_ = std::move(filters);
    fold_from_ = std::move(from);
    fold_args_ = std::move(args);
    fold_reads_ = std::move(reads);
    fold_values_.resize(fold_args_.size());
  }

  // Points fold_values_ at the arguments of match `r` of `in` (bound up to the hop's source)
  // that read a node before the hop, or (`far`) at those that read far node `far`; the others
  // at Null. Throws FoldGaveUp where an argument cannot be read.
  void fold_values(const ColumnBatch* in, size_t r, const core::NodeId* far) {
    static const RuntimeValue kNull;
    const size_t target = s_.steps[fold_step_].hop + 1;
    Key key{};
    for (size_t i = 0; i < s_.fed.size(); ++i) {
      const size_t slot = s_.fed[i];
      if (far != nullptr) {
        if (slot == target) key[i] = *far;
      } else if (slot < target) {
        key[i] = in->ids[slot][r];
      }
    }
    key_ = &key;
    fed_values_.fill(nullptr);
    memo_rows_.fill(nullptr);
    kept_looked_.fill(false);
    for (std::unique_ptr<FarSourceMemo>& memo : source_memos_) {
      if (memo != nullptr && memo->size() > kMemoEntries) memo->forget();
    }
    const FarGroupFold::Reads wanted =
        far != nullptr ? FarGroupFold::Reads::Far : FarGroupFold::Reads::Before;
    try {
      for (size_t a = 0; a < fold_args_.size(); ++a) {
        fold_values_[a] = fold_args_[a] != kNoSlot && fold_reads_[a] == wanted
                              ? &source_value(fold_args_[a])
                              : &kNull;
      }
      if (far != nullptr) {
        fold_keys_.resize(aggregate_->group_keys.size());
        for (size_t i = 0; i < fold_keys_.size(); ++i) fold_keys_[i] = &source_value(i);
      }
    } catch (const plan::EvalError& e) {
      if (e.kind() == plan::EvalErrorKind::Timeout || e.kind() == plan::EvalErrorKind::Cancelled) {
        throw;
      }
      throw FoldGaveUp{};
    }
    key_ = nullptr;
  }

  // The matches of `in` up to the folded hop: each kept under its hop source, and those whose hop
  // would follow an earlier hop's relationship taken from that edge's partner.
  void fold_sources(ColumnBatch& in) {
    for (const Step& f : fold_filters_) {
      filter(f, in);
      if (in.rows == 0) return;
    }
    const Step& step = fold_hop_;
    for (size_t r = 0; r < in.rows; ++r) {
      fold_values(&in, r, nullptr);
      if (!fold_->add(fold_->source(in.ids[step.source][r]), fold_values_, in.weight(r))) {
        throw FoldGaveUp{};
      }
    }
    if (fold_from_.empty()) return;
    std::vector<uint32_t> rows;
    std::vector<core::NodeId> found;
    std::vector<uint16_t> codes;
    earlier_edges(step, fold_from_, in, nullptr, rows, found, codes);
    if (found.empty()) return;
    const std::vector<uint8_t> passes = screen(step, step.hop + 1, found);
    std::vector<uint8_t> conditions(found.size(), 1);
    if (!step.masks.empty()) {
      // The earlier edges' conditions tested as the folded ones'.
      conditions = edges_pass(step, earlier_edges_as_matches(step, in, rows, found, codes));
    }
    for (size_t i = 0; i < found.size(); ++i) {
      if (passes[i] == 0 || conditions[i] == 0) continue;
      fold_values(&in, rows[i], nullptr);
      if (!fold_->take(found[i], fold_values_, in.weight(rows[i]))) throw FoldGaveUp{};
    }
  }

  // Walks the folded hop once from each source kept, adding its matches to each partner that
  // passes the target screen, then groups the partners by their keys.
  Rows fold_far_nodes() {
    const Step& step = fold_hop_;
    const size_t target = step.hop + 1;
    const std::vector<core::NodeId>& sources = fold_->sources();
    std::vector<uint32_t> parent;
    std::vector<core::NodeId> found;
    std::vector<uint16_t> edge;
    std::vector<PartnerList> kept;
    // The sources as matches of the hop's source, for the edges whose conditions are tested.
    ColumnBatch firsts;
    if (!step.masks.empty()) {
      firsts.rows = sources.size();
      firsts.ids.assign(target, sources);
      firsts.edges.assign(step.hop, std::vector<uint16_t>(sources.size(), 0));
    }
    const auto fold_edge_at = [&](uint32_t source, const core::NodeId& id, uint32_t f) {
      if (!fold_->met(f)) {
        fold_values(nullptr, 0, &id);
        if (!fold_->meet(f, fold_keys_, fold_values_)) throw FoldGaveUp{};
      }
      if (!fold_->follow(source, f)) throw FoldGaveUp{};
    };
    const auto fold_edge = [&](uint32_t source, const core::NodeId& id) {
      fold_edge_at(source, id, fold_->far(id));
    };
    std::vector<uint32_t> places;
    const auto flush = [&] {
      check_query_limits();
      count_met(step, found.size());
      if (!step.masks.empty()) {
        std::vector<uint32_t> from;
        const ColumnBatch matches = emit(step, firsts, parent, found, edge, &from);
        const std::vector<uint8_t> passes = edges_pass(step, matches);
        for (size_t m = 0; m < matches.rows; ++m) {
          if (passes[m] != 0) fold_edge(from[m], matches.ids[target][m]);
        }
      } else if (const KeptFarNodes* whole = fold_kept_screen(target)) {
        fold_kept_edges(*whole, target, parent, found);
      } else {
        const std::vector<uint8_t> passes = screen(step, target, found);
        // The far places are found some partners ahead of their edges' folding, and their
        // lookups ahead of that, so that the far nodes' cache misses overlap: far nodes are
        // still placed, met and followed in partner order.
        const size_t n = found.size();
        places.resize(n);
        const auto place = [&](size_t j) {
          if (j + kPrefetchAhead < n) fold_->prefetch_far(found[j + kPrefetchAhead]);
          if (passes[j] == 0) return;
          places[j] = fold_->far(found[j]);
          fold_->prefetch_place(places[j]);
        };
        for (size_t j = 0; j < std::min(n, kPrefetchAhead); ++j) place(j);
        for (size_t i = 0; i < n; ++i) {
          if (i + kPrefetchAhead < n) place(i + kPrefetchAhead);
          if (passes[i] != 0) fold_edge_at(parent[i], found[i], places[i]);
        }
      }
      // The matches the fold stands for count against the row cap as those of an Expand.
      level_rows_[fold_step_] = fold_->matches();
      check_cap_below(level_rows_[fold_step_]);
      parent.clear();
      found.clear();
      edge.clear();
      kept.clear();
    };
    add_sources(step, sources, parent, found, edge, kept, [&](size_t) { flush(); });
    flush();
    std::optional<Rows> rows = run_query_step([&] {
      return std::move(*fold_).finish(aggregate_->group_keys, aggregate_->aggregates, top_);
    });
    if (!rows) throw FoldGaveUp{};
    core::profile::record("Columnar.far_group_fold", 0);
    return std::move(*rows);
  }

  // The far nodes of the folded hop's target when they are kept whole and the screen would take
  // each partner's verdict from them alone (screen_partners): the fold then screens and places
  // them itself (fold_kept_edges).
  const KeptFarNodes* fold_kept_screen(size_t target) const {
    if (!fold_kept_places_) return nullptr;
    const KeptFarNodes* kept = kept_far_nodes(target);
    if (kept == nullptr || (!kept_screen_ && target_masks_[target] == nullptr)) return nullptr;
    const auto far = far_state_.find(target);
    return far != far_state_.end() && far->second == kFarTaken ? nullptr : kept;
  }

  // Folds the edges to partners `found` (from sources `parent`) of the folded hop, its target's
  // far nodes kept whole in `kept`: each partner is found in them once, screened by its labels and
  // the target masks as take_kept does, and placed in the fold by its ordinal among them, so that
  // a far node's place is a flat table's entry instead of a lookup of its id per edge, and a far
  // node met is read in its cells where it was found. On 1M nodes / 5M edges, warm, on a loaded
  // host, `MATCH (a:User)-[:FOLLOWS]->(b) RETURN b.city, count(*)` (3M edges) took 2.3-3.2 s
  // placing by id and 1.5-2.2 s by ordinal.
  void fold_kept_edges(const KeptFarNodes& kept, size_t target, const std::vector<uint32_t>& parent,
                       const std::vector<core::NodeId>& found) {
    if (fold_ordinals_of_ != &kept) {
      fold_->place_by_ordinal(kept.size());
      fold_ordinals_of_ = &kept;
      core::profile::record("Columnar.fold_kept_places", 0);
      // The kept properties a far node's keys and arguments read, for reading them in its cells
      // as source_value would (the kept far cells road) without finding the node again.
      const size_t none = kept.properties().size();
      fold_props_.clear();
      for (size_t k = 0; k < aggregate_->group_keys.size(); ++k) {
        fold_props_.push_back(kept.property_index(*sources_[k].key));
      }
      for (size_t a = 0; a < fold_args_.size(); ++a) {
        const bool far = fold_args_[a] != kNoSlot && fold_reads_[a] == FarGroupFold::Reads::Far;
        fold_props_.push_back(far ? kept.property_index(*sources_[fold_args_[a]].key) : kNoSlot);
      }
      fold_cells_read_ = kernel_far_cells_ && std::none_of(fold_props_.begin(), fold_props_.end(),
                                                           [&](size_t p) { return p == none; });
      fold_cells_.resize(fold_props_.size());
    }
    const std::vector<std::string>& labels = fold_hop_.expand->target_labels;
    const size_t n = found.size();
    static constexpr uint32_t kFails = UINT32_MAX;
    std::vector<uint32_t>& ordinals = fold_ordinals_;
    ordinals.resize(n);
    std::vector<KeptFarNodes::Place>& spots = fold_at_;
    spots.resize(n);
    for (size_t i = 0; i < n; ++i) {
      if (i + 2 * kPrefetchAhead < n) {
        kept.prefetch(found[i + 2 * kPrefetchAhead], KeptFarNodes::Prefetch::Buckets);
      }
      if (i + kPrefetchAhead < n) {
        kept.prefetch(found[i + kPrefetchAhead], KeptFarNodes::Prefetch::Labels);
      }
      if (i > 0 && found[i] == found[i - 1]) {
        ordinals[i] = ordinals[i - 1];
        continue;
      }
      const std::optional<KeptFarNodes::Place> at = kept.find(found[i]);
      ordinals[i] = at && kept.carries(*at, labels) && kept_passes(target, kept, *at)
                        ? static_cast<uint32_t>(kept.ordinal(*at))
                        : kFails;
      if (ordinals[i] != kFails) spots[i] = *at;
    }
    std::vector<uint32_t>& places = fold_places_;
    places.resize(n);
    const auto place = [&](size_t j) {
      if (j + kPrefetchAhead < n && ordinals[j + kPrefetchAhead] != kFails) {
        fold_->prefetch_ordinal(ordinals[j + kPrefetchAhead]);
      }
      if (ordinals[j] == kFails) return;
      places[j] = fold_->far_at(ordinals[j], found[j]);
      fold_->prefetch_place(places[j]);
    };
    for (size_t j = 0; j < std::min(n, kPrefetchAhead); ++j) place(j);
    for (size_t i = 0; i < n; ++i) {
      if (i + kPrefetchAhead < n) place(i + kPrefetchAhead);
      if (ordinals[i] == kFails) continue;
      const uint32_t f = places[i];
      if (!fold_->met(f)) {
        if (fold_cells_read_) {
          fold_kept_cells(kept, spots[i]);
        } else {
          fold_values(nullptr, 0, &found[i]);
        }
        if (!fold_->meet(f, fold_keys_, fold_values_)) throw FoldGaveUp{};
      }
      if (!fold_->follow(parent[i], f)) throw FoldGaveUp{};
    }
  }

  // Points fold_keys_ and fold_values_ at the far node's values as fold_values does, read in the
  // placed kept node's cells.
  void fold_kept_cells(const KeptFarNodes& kept, const KeptFarNodes::Place& at) {
    static const RuntimeValue kNull;
    if (!kernel_far_cells_used_) core::profile::record("Columnar.kernel_far_cells", 0);
    kernel_far_cells_used_ = true;
    const size_t keys = aggregate_->group_keys.size();
    fold_keys_.resize(keys);
    for (size_t i = 0; i < fold_props_.size(); ++i) {
      if (fold_props_[i] != kNoSlot) fold_cells_[i] = kept.value(at, fold_props_[i]);
      const RuntimeValue* value = fold_props_[i] != kNoSlot ? &fold_cells_[i] : &kNull;
      if (i < keys) {
        fold_keys_[i] = value;
      } else {
        fold_values_[i - keys] = value;
      }
    }
  }

  // The counted hop (step `k`) over every match of `in`: a match goes on once, weighted by its
  // source's edges through the hop that pass the target screen, less those that are an earlier
  // hop's edge of the match; a match left with none goes no further.
  void expand_counted(size_t k, const ColumnBatch& in, RowAggregation& aggregation) {
    const Step& step = s_.steps[k];
    const std::vector<core::NodeId>& sources = in.ids[step.source];
    count_sources(step, sources);
    std::vector<uint64_t> weights(in.rows);
    uint64_t produced = 0;
    for (size_t r = 0; r < in.rows; ++r) {
      const uint64_t counted = source_counts_.at(sources[r]);
      // A first passing partner's count: some or none, below the source's partners.
      weights[r] = first_partner_ ? counted & 1 : counted;
      produced = core::saturating_add(produced, first_partner_ ? counted >> 1 : counted);
    }
    // The matches the hop stands for count against the row cap as those of an Expand. Counted
    // by a first partner, they are bounded by the sources' partners: past the cap, the query is
    // answered again with every edge counted.
    level_rows_[k] = core::saturating_add(level_rows_[k], produced);
    if (first_partner_) {
      if (const std::optional<uint64_t> cap = installed_row_cap(); cap && *cap < level_rows_[k]) {
        throw FoldGaveUp{kFirstPartnerGaveUpEvent};
      }
    } else {
      check_cap_below(level_rows_[k]);
    }
    if (!step.distinct_from.empty()) subtract_earlier_edges(step, in, weights);
    const size_t target = step.hop + 1;
    ColumnBatch out;
    out.ids.resize(target + 1);
    out.edges.resize(step.hop + 1);
    for (size_t r = 0; r < in.rows; ++r) {
      if (weights[r] == 0) continue;
      for (size_t slot = 0; slot < target; ++slot) out.ids[slot].push_back(in.ids[slot][r]);
      // The target's id and the hop's edge are placeholders nothing reads.
      out.ids[target].push_back(sources[r]);
      for (size_t h = 0; h < step.hop; ++h) out.edges[h].push_back(in.edges[h][r]);
      out.edges[step.hop].push_back(0);
      out.weights.push_back(core::saturating_mul(weights[r], in.weight(r)));
    }
    out.rows = out.weights.size();
    if (out.rows != 0) process(out, k + 1, aggregation);
  }

  // Keeps, for each source of `sources` not met before, how many of its edges through the
  // counted hop pass the target screen.
  void count_sources(const Step& step, const std::vector<core::NodeId>& sources) {
    if (source_counts_.size() > kMemoEntries) source_counts_.clear();
    std::vector<core::NodeId> fresh;
    for (const core::NodeId& id : sources) {
      if (source_counts_.try_emplace(id, 0).second) fresh.push_back(id);
    }
    foretell_hop(step, fresh);
    std::vector<uint32_t> parent;
    std::vector<core::NodeId> found;
    std::vector<uint16_t> edge;
    std::vector<PartnerList> kept;
    // The fresh sources as matches of the hop's source, for the edges whose conditions are tested.
    ColumnBatch firsts;
    if (!step.masks.empty()) {
      firsts.rows = fresh.size();
      firsts.ids.assign(step.hop + 1, fresh);
      firsts.edges.assign(step.hop, std::vector<uint16_t>(fresh.size(), 0));
    }
    const auto flush = [&] {
      check_query_limits();
      count_met(step, found.size());
      if (!step.masks.empty()) {
        std::vector<uint32_t> from;
        const ColumnBatch matches = emit(step, firsts, parent, found, edge, &from);
        const std::vector<uint8_t> passes = edges_pass(step, matches);
        for (size_t m = 0; m < matches.rows; ++m) source_counts_[fresh[from[m]]] += passes[m];
      } else if (first_partner_) {
        count_first_passing(step, fresh, parent, found);
      } else {
        const std::vector<uint8_t> passes = screen(step, step.hop + 1, found);
        for (size_t i = 0; i < found.size(); ++i) source_counts_[fresh[parent[i]]] += passes[i];
      }
      parent.clear();
      found.clear();
      edge.clear();
      kept.clear();
    };
    add_sources(step, fresh, parent, found, edge, kept, [&](size_t) { flush(); });
    flush();
  }

  // Keeps for each fresh source of the piece (`found`, each source's partners together, of
  // parent `parent`) its partners' count, shifted left one bit, and in the last bit whether one
  // of them passes the target screen: its first partner is screened, and the others only where
  // that one fails.
  void count_first_passing(const Step& step, const std::vector<core::NodeId>& fresh,
                           const std::vector<uint32_t>& parent,
                           const std::vector<core::NodeId>& found) {
    const size_t target = step.hop + 1;
    std::vector<core::NodeId> firsts;
    std::vector<uint32_t> owners;    // per first partner: its source in `fresh`
    std::vector<uint64_t> partners;  // per first partner: its source's partners
    for (size_t i = 0; i < found.size(); ++i) {
      if (i == 0 || parent[i] != parent[i - 1]) {
        firsts.push_back(found[i]);
        owners.push_back(parent[i]);
        partners.push_back(0);
      }
      ++partners.back();
    }
    if (firsts.empty()) return;
    std::vector<uint8_t> passing = screen(step, target, firsts);
    std::vector<core::NodeId> rest;
    std::vector<uint32_t> rest_of;  // per other partner: its first partner's place
    size_t o = 0;
    for (size_t i = 1; i < found.size(); ++i) {
      if (parent[i] != parent[i - 1]) {
        ++o;
      } else if (passing[o] == 0) {
        rest.push_back(found[i]);
        rest_of.push_back(static_cast<uint32_t>(o));
      }
    }
    if (!rest.empty()) {
      const std::vector<uint8_t> more = screen(step, target, rest);
      for (size_t j = 0; j < rest.size(); ++j) {
        if (more[j] != 0) passing[rest_of[j]] = 1;
      }
    }
    for (size_t f = 0; f < firsts.size(); ++f) {
      source_counts_[fresh[owners[f]]] = partners[f] << 1 | (passing[f] != 0 ? 1 : 0);
    }
  }

  // Per match of the counted hop's `matches`: whether its edge passes the hop's conditions. With
  // `listed`, the matches came from the hop's passing partners, which settle some of them.
  std::vector<uint8_t> edges_pass(const Step& step, const ColumnBatch& matches,
                                  bool listed = true) {
    std::vector<uint8_t> passes(matches.rows, 1);
    if (matches.rows == 0) return passes;
    test_masks(step, matches, passes, listed);
    return passes;
  }

  // Clears `keep` for the matches that fail the step's masks. With `listed`, the matches came
  // through add_partners, whose passing partners (when taken) settle the masks on the hop's
  // relationship alone: only the others are tested.
  void test_masks(const Step& step, const ColumnBatch& matches, std::vector<uint8_t>& keep,
                  bool listed) {
    const RelFirst* first = listed ? rel_first_taken(step) : nullptr;
    read_rels(matches, first != nullptr ? first->rest_rels : step.mask_rels);
    run_query_step([&] {
      const auto test = [&](const RelMask& mask) {
        for (size_t r = 0; r < matches.rows; ++r) {
          if (keep[r] != 0 && mask.truth(mask_cell(matches), r) != RelMask::True) keep[r] = 0;
        }
      };
      if (first != nullptr) {
        for (const RelMask* mask : first->rest) test(*mask);
      } else {
        for (const RelMask& mask : step.masks) test(mask);
      }
    });
  }

  // The passing partners of a hop, when taken: an optional or counted hop's, which settle its
  // masks on its relationship alone, or a plain hop's, which settle the masks of the Filters
  // after it that read its relationship alone.
  struct RelFirst {
    bool opened = false;                                 // the masks it would settle are found
    bool tried = false;                                  // decided: taken, or never to be taken
    std::vector<const RelMask*> own;                     // the masks the lists settle
    std::vector<std::optional<PassingPartners>> tables;  // by type * 2 + incoming
    std::vector<const RelMask*> rest;                    // the hop's masks the lists do not settle
    std::vector<size_t> rest_rels;                       // the hops those read
    // Every match of the pipeline goes through the hop and must pass the masks its lists settle,
    // and no step below it can fail on the matches it would still meet: when no edge passes,
    // the pipeline has no match left and may stop.
    bool ends_matches = false;
  };

  const RelFirst* rel_first_taken(const Step& step) const {
    const RelFirst& first = rel_first_[step.hop];
    return first.tables.empty() ? nullptr : &first;
  }

  static bool reads_hop_alone(const RelMask& mask, size_t hop) {
    if (mask.leaf()) return mask.slot == RelMask::kNoNode && mask.hop == hop;
    return std::all_of(mask.terms.begin(), mask.terms.end(),
                       [&](const RelMask& t) { return reads_hop_alone(t, hop); });
  }

  // Finds the masks that the passing partners (passing_partners.h) of hop `k` would settle: its
  // own on its relationship alone, or for a plain hop (`plain`) those of the Filters after it.
  // The hop is decided against them when there are none or the road is off.
  void open_rel_first(size_t k, bool plain) {
    const Step& step = s_.steps[k];
    RelFirst& first = rel_first_[step.hop];
    if (first.opened) return;
    first.opened = true;
    first.tried = true;
    if (!rel_first_on(env_) || !rels_[step.hop]) return;
    // A far condition of IN a list or of equality promises a small passing set of far nodes
    // (far_first_screens), which drops partners for less than a pass over the type's edges.
    const std::vector<RelMask>* far = target_masks_[step.hop + 1];
    if (far != nullptr && std::any_of(far->begin(), far->end(), [](const RelMask& mask) {
          return mask.kind == RelMask::Kind::In ||
                 (mask.kind == RelMask::Kind::Compare && mask.op == parser::BinaryOp::Eq);
        })) {
      return;
    }
    if (plain) {
      // The steps of an optional part of several steps (its first Expand and all after it, the
      // last steps of the chain) keep a source whose part fails, with nulls: a condition of the
      // part's WHERE on this hop's relationship decides whether the part matches, not whether
      // the hop does, so its passing partners settle none of them. Those below the hop run
      // their terms on every match.
      first.own = later_hop_masks(k);
      first.ends_matches = ends_at(k) && empty_hop_on(env_);
    } else {
      for (const RelMask& mask : step.masks) {
        (reads_hop_alone(mask, step.hop) ? first.own : first.rest).push_back(&mask);
      }
      // A counted hop drops a match none of whose edges passes: where no edge of its types
      // passes its own masks, no match is left.
      first.ends_matches =
          k == s_.counted && ends_at(k) && empty_hop_on(env_) && empty_hop_foretold_on(env_);
    }
    first.tried = first.own.empty();
  }

  // Whether no step below step `k` runs terms on its matches (they must meet each match).
  bool ends_at(size_t k) const {
    return std::none_of(s_.steps.begin(), s_.steps.begin() + static_cast<ptrdiff_t>(k),
                        [](const Step& below) { return !below.terms.empty(); });
  }

  // The masks of the Filters after hop step `k`, up to an optional part, that read only its
  // relationship.
  std::vector<const RelMask*> later_hop_masks(size_t k) const {
    std::vector<const RelMask*> own;
    for (size_t i = k + 1; i < s_.steps.size() && !s_.steps[i].chain; ++i) {
      if (s_.steps[i].expand != nullptr) continue;
      for (const RelMask& mask : s_.steps[i].masks) {
        if (reads_hop_alone(mask, s_.steps[k].hop)) own.push_back(&mask);
      }
    }
    return own;
  }

  // Takes the passing partners of an optional hop when it reads partner tables (many sources):
  // one pass over each type's edges then costs less than reading and screening every partner
  // first.
  void prepare_rel_first(size_t k) {
    const Step& step = s_.steps[k];
    open_rel_first(k, false);
    RelFirst& first = rel_first_[step.hop];
    if (first.tried) return;
    first.tried = true;
    if (use_tables_[step.hop]) take_rel_first(step);
  }

  // Counts, once per hop whose relationships an expression reads, the partners its first
  // `sources` meet through each type (read ahead together), foretold over the whole scan: the hop's
  // relationships then choose between reads by key and one pass over the type knowing how many they
  // will want, and a plain or counted hop takes its passing partners when they pay: when its
  // matches foretold reach 1/kListedShare of its types' edges, or 1/kTabledShare from many sources
  // (partner tables, which the count then reads alone). A hop whose sources meet few of the type's
  // edges reads no pass over all of them for its lists (on 1M nodes / 5M edges, sources of every
  // node with a post's property, which meet none of the 3M edges of a type between users, went from
  // 0.9 s to 0.4 s cold and from 90 to 55 ms warm).
  void foretell_hop(const Step& step, const std::vector<core::NodeId>& sources) {
    if (foretold_[step.hop]) {
      retell_hop(step);
      return;
    }
    if (!rels_[step.hop] || !rel_first_on(env_)) return;
    foretold_[step.hop] = true;
    RelFirst& first = rel_first_[step.hop];
    const bool lists = !first.tried;
    first.tried = true;
    std::vector<core::NodeId> distinct(sources);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // The count reads the lists the hop reads first anyway, together: the hop then finds them
    // kept, so counting costs a few sources no read of their own.
    read_ahead(step, distinct);
    const LP::Expand& e = *step.expand;
    const double share = std::clamp(share_, 1e-9, 1.0);
    double matches = 0;
    uint64_t edges = 0;
    std::vector<PartnerList> kept;
    for (size_t t = 0; t < step.types.size(); ++t) {
      uint64_t met = 0;
      for (const core::NodeId& src : distinct) {
        if (e.direction != Direction::Left) met += partners(step, t, false, src, kept).size();
        if (e.direction != Direction::Right) met += partners(step, t, true, src, kept).size();
        kept.clear();
      }
      rels_[step.hop]->expect(static_cast<uint16_t>(t), static_cast<double>(met) / share);
      matches += static_cast<double>(met) / share;
      run_query_step(
          [&] { edges = core::saturating_add(edges, reads_.estimated_edges(step.types[t])); });
    }
    if (!lists) return;
    const double share_wanted = use_tables_[step.hop] ? kTabledShare : kListedShare;
    // A hop that will not take its lists now may still be shown empty by its types' values.
    if (matches * share_wanted < static_cast<double>(edges) && first.ends_matches &&
        empty_hop_values_on(env_) && matches * kEmptyHopValuesShare >= static_cast<double>(edges) &&
        passes_no_value(step, first.own)) {
      no_matches_ = true;
      core::profile::record(kEmptyHopEvent, 0);
      core::profile::record(kEmptyHopValuesEvent, 0);
      core::profile::record(kEmptyHopForetoldEvent, 0);
      return;
    }
    if (matches * share_wanted >= static_cast<double>(edges)) {
      take_rel_first(step);
    } else if (use_tables_[step.hop]) {
      // The first sources may stand for the scan badly (a scan of every node meets one label's
      // nodes after another's): the matches of the batches that follow are counted, and the
      // lists are taken once they foretell enough.
      later_lists_[step.hop] = LaterLists{true, 0, 0, static_cast<double>(edges), 0, 0};
    }
  }

  // Takes the passing partners of a hop from partner tables that did not take them from its first
  // sources once the matches it will meet reach 1/kTabledShare of its types' edges: those met so
  // far, and the rest of the scan foretold at the rate of the batch read last (a scan of every
  // node that meets the type's sources after 600k nodes of another label takes them at the first
  // batch of that label, where the rate over the whole share read would wait for a third of it).
  void retell_hop(const Step& step) {
    LaterLists& later = later_lists_[step.hop];
    if (!later.waiting) return;
    const double met = static_cast<double>(later.met);
    const double recent = later.share - later.last_share;
    double foretold = met;
    if (recent > 0) {
      foretold += (met - static_cast<double>(later.last_met)) / recent * (1 - later.share);
    }
    later.last_met = later.met;
    later.last_share = later.share;
    if (foretold * kTabledShare < later.edges) return;
    later.waiting = false;
    if (take_rel_first(step)) core::profile::record(kLaterRelFirstEvent, 0);
  }

  // Counts `matches` met by the hop, while it may take its passing partners later.
  void count_met(const Step& step, size_t matches) {
    LaterLists& later = later_lists_[step.hop];
    if (!later.waiting) return;
    later.met += matches;
    later.share = std::clamp(share_, 1e-9, 1.0);
  }

  // Reads one pass over each of the hop's types and builds the lists of the partners whose edge
  // passes the masks the lists settle; false when a type gives no pass.
  bool take_rel_first(const Step& step) {
    RelFirst& first = rel_first_[step.hop];
    if (first.ends_matches && empty_hop_values_on(env_) && passes_no_value(step, first.own)) {
      no_matches_ = true;
      core::profile::record(kEmptyHopEvent, 0);
      core::profile::record(kEmptyHopValuesEvent, 0);
      return true;
    }
    const LP::Expand& e = *step.expand;
    std::vector<std::optional<PassingPartners>> tables(step.types.size() * 2);
    std::vector<std::shared_ptr<const GraphReads::KeptEdgeProperties>> passes;
    bool none_pass = true;  // no edge of any type passes the masks the lists settle
    for (size_t t = 0; t < step.types.size(); ++t) {
      std::shared_ptr<const GraphReads::KeptEdgeProperties> pass = run_query_step([&] {
        return reads_.kept_edge_properties(step.types[t], s_.rel_properties[step.hop],
                                           kept_edge_properties_on(env_));
      });
      if (pass == nullptr) return false;
      const std::vector<uint8_t> flags =
          run_query_step([&] { return passing_edges(first.own, *pass); });
      none_pass = none_pass &&
                  std::none_of(flags.begin(), flags.end(), [](uint8_t flag) { return flag != 0; });
      if (e.direction != Direction::Left) tables[t * 2].emplace(*pass, flags, false);
      if (e.direction != Direction::Right) tables[t * 2 + 1].emplace(*pass, flags, true);
      passes.push_back(std::move(pass));
    }
    for (size_t t = 0; t < passes.size(); ++t) {
      rels_[step.hop]->adopt(static_cast<uint16_t>(t), std::move(passes[t]));
    }
    first.tables = std::move(tables);
    for (const RelMask* mask : first.rest) mask->add_hops(first.rest_rels);
    core::profile::record(kRelFirstEvent, 0);
    if (none_pass && first.ends_matches) {
      no_matches_ = true;
      core::profile::record(kEmptyHopEvent, 0);
    }
    return true;
  }

  // The plain hop whose target the later part's screen reads, if any: not an optional, counted
  // or folded one, which bind their targets otherwise.
  void screen_later_hop() {
    if (s_.later == nullptr) return;
    const size_t slot = slot_of(s_, s_.later->bound);
    for (size_t k = 0; k < s_.steps.size(); ++k) {
      const Step& step = s_.steps[k];
      if (step.expand == nullptr || step.hop + 1 != slot) continue;
      if (!step.optional && !step.chain && k != s_.counted && k != fold_step_) {
        later_hop_ = step.hop;
        core::profile::record(kLaterScreenEvent, 0);
      }
    }
  }

  // Drops the partners the later part's screen does not keep, in order.
  void drop_unscreened(std::vector<uint32_t>& parent, std::vector<core::NodeId>& found,
                       std::vector<uint16_t>& edge) const {
    size_t kept = 0;
    for (size_t i = 0; i < found.size(); ++i) {
      if (!s_.later->keeps(found[i])) continue;
      parent[kept] = parent[i];
      found[kept] = found[i];
      edge[kept] = edge[i];
      ++kept;
    }
    parent.resize(kept);
    found.resize(kept);
    edge.resize(kept);
  }

  bool scan_parameters_given(const std::vector<plan::PropertyPredicate>& predicates) const {
    return std::all_of(predicates.begin(), predicates.end(), [&](const plan::PropertyPredicate& p) {
      return (p.parameter.empty() || params_.contains(p.parameter)) &&
             scan_parameters_given(p.terms);
    });
  }

  // Before the scan: a plain hop that may end the pipeline and that the values kept from an
  // earlier query show empty ends it before any batch is read. A hop whose values are not kept
  // learns it when it takes its passing partners, which reads them; the counted hop and the
  // folded hop never take them, so they read the values here.
  void end_at_empty_hops() {
    if (!empty_hop_values_on(env_)) return;
    for (size_t k = 0; k < s_.steps.size() && !no_matches_; ++k) {
      const Step& step = s_.steps[k];
      if (step.chain) return;  // the steps of an optional part run apart (run_part)
      if (step.expand == nullptr || step.optional) continue;
      if (k == s_.counted || k == fold_step_) {
        // These read the values here, without opening the hop's passing-partner state, which
        // the counted hop may still take with its own settings. The counted hop's masks are its
        // own (moved to it from the Filters after it); it reads only kept values here, as a
        // plain hop does, and the others once its matches are foretold (end_at_foretold_hops).
        const bool own = empty_hop_foretold_on(env_);
        if (empty_hop_on(env_) && rel_first_on(env_) && rels_[step.hop] && ends_at(k) &&
            passes_no_value(step, own ? hop_end_masks(k) : later_hop_masks(k),
                            own && k == s_.counted)) {
          no_matches_ = true;
          core::profile::record(kEmptyHopEvent, 0);
          core::profile::record(kEmptyHopValuesEvent, 0);
        }
        continue;
      }
      open_rel_first(k, true);
      const RelFirst& first = rel_first_[step.hop];
      if (first.ends_matches && passes_no_value(step, first.own, true)) {
        no_matches_ = true;
        core::profile::record(kEmptyHopEvent, 0);
        core::profile::record(kEmptyHopValuesEvent, 0);
      }
    }
  }

  // The masks on hop step `k`'s relationship alone that every match must pass: a counted hop's
  // own, or those of the Filters after a plain or folded hop.
  std::vector<const RelMask*> hop_end_masks(size_t k) const {
    std::vector<const RelMask*> masks = later_hop_masks(k);
    if (k != s_.counted) return masks;
    const Step& step = s_.steps[k];
    for (const RelMask& mask : step.masks) {
      if (reads_hop_alone(mask, step.hop)) masks.push_back(&mask);
    }
    return masks;
  }

  // After the scan, before any hop is expanded: a plain or counted hop that may end the pipeline
  // reads its types' values, not only kept ones, once its matches foretold from the `sources`
  // scanned reach 1/kEmptyHopValuesShare of its types' edges, and ends the pipeline where none
  // passes. The matches are foretold as the sources times each hop's mean degree up to it (its
  // types' edges over the nodes of its source's label, or every node), so that a later hop
  // after a fan-out learns it before the hops below it expand a batch.
  void end_at_foretold_hops(size_t sources) {
    if (!empty_hop_values_on(env_) || !empty_hop_on(env_) || !rel_first_on(env_)) return;
    // The counts are read only where some hop may be shown empty.
    size_t last = s_.steps.size();
    for (size_t k = 0; k < s_.steps.size(); ++k) {
      const Step& step = s_.steps[k];
      if (step.chain || step.optional) break;
      if (foretold_hop_may_end(k)) last = k;
    }
    if (last == s_.steps.size()) return;
    double matches = static_cast<double>(sources);
    for (size_t k = 0; k <= last && !no_matches_ && matches > 0; ++k) {
      const Step& step = s_.steps[k];
      if (step.expand == nullptr) continue;
      uint64_t edges = 0;
      for (const std::string& type : step.types) {
        run_query_step([&] { edges = core::saturating_add(edges, reads_.estimated_edges(type)); });
      }
      const uint64_t nodes =
          run_query_step([&] { return reads_.count_nodes(slot_label(step.source)); });
      const double ends = step.expand->direction == Direction::Undirected ? 2 : 1;
      matches *=
          static_cast<double>(edges) * ends / static_cast<double>(std::max<uint64_t>(nodes, 1));
      if (!foretold_hop_may_end(k) || matches * kEmptyHopValuesShare < static_cast<double>(edges)) {
        continue;
      }
      if (passes_no_value(step, hop_end_masks(k))) {
        no_matches_ = true;
        core::profile::record(kEmptyHopEvent, 0);
        core::profile::record(kEmptyHopValuesEvent, 0);
        core::profile::record(kEmptyHopScannedEvent, 0);
      }
    }
  }

  // Whether hop step `k` ends the pipeline where no edge of its types passes the masks on its
  // relationship alone that every match must pass (hop_end_masks), and has some.
  bool foretold_hop_may_end(size_t k) const {
    const Step& step = s_.steps[k];
    if (step.expand == nullptr || k == fold_step_ || !rels_[step.hop] ||
        rel_first_taken(step) != nullptr) {
      return false;
    }
    const bool ends_here = k == s_.counted ? ends_at(k) : rel_first_[step.hop].ends_matches;
    return ends_here && !hop_end_masks(k).empty();
  }

  // The one label the pattern gives the node of `slot`, if any.
  std::optional<std::string> slot_label(size_t slot) const {
    if (slot == 0) return s_.scan != nullptr ? s_.scan->label : std::nullopt;
    for (const Step& step : s_.steps) {
      if (step.expand != nullptr && step.hop + 1 == slot && !step.expand->target_labels.empty()) {
        return step.expand->target_labels.front();
      }
    }
    return std::nullopt;
  }

  // Whether no edge of the hop's types passes every mask of `masks` (on its relationship alone),
  // shown without a pass over the types: their leaves read one property, and no distinct value
  // that the types' edges may hold of it (GraphReads::edge_property_values) passes them all.
  // With `kept_only`, only from values the reads keep.
  bool passes_no_value(const Step& step, const std::vector<const RelMask*>& masks,
                       bool kept_only = false) const {
    std::vector<const RelMask*> leaves;
    for (const RelMask* mask : masks) add_leaves(*mask, leaves);
    if (leaves.empty()) return false;
    const size_t p = leaves.front()->property;
    if (std::any_of(leaves.begin(), leaves.end(),
                    [&](const RelMask* leaf) { return leaf->property != p; })) {
      return false;
    }
    const std::string& name = s_.rel_properties[step.hop][p];
    const RuntimeValue* value = nullptr;
    const auto cell = [&](const RelMask&, size_t) -> const RuntimeValue& { return *value; };
    const auto passes = [&](const RuntimeValue& v) {
      value = &v;
      return std::all_of(masks.begin(), masks.end(), [&](const RelMask* mask) {
        return mask->truth(cell, 0) == RelMask::True;
      });
    };
    for (const std::string& type : step.types) {
      // The read ends at the first value that passes: where most edges pass, a few pages show it.
      const std::optional<std::vector<RuntimeValue>> values = run_query_step([&] {
        return reads_.edge_property_values(type, name, kEmptyHopValuesLimit, kept_only, passes);
      });
      if (!values) return false;
      if (std::any_of(values->begin(), values->end(), passes)) return false;
    }
    return true;
  }

  // Whether `mask`, of a Filter, is settled on every match it meets by a plain hop's passing
  // partners, taken.
  bool settled_by_lists(const RelMask& mask) const {
    for (const RelFirst& first : rel_first_) {
      if (first.tables.empty()) continue;
      if (std::find(first.own.begin(), first.own.end(), &mask) != first.own.end()) return true;
    }
    return false;
  }

  // Per edge of `pass`: whether every mask of `masks` (on the relationship alone) holds. Masks
  // reading one property are tested once per distinct number or absence in it.
  static std::vector<uint8_t> passing_edges(const std::vector<const RelMask*>& masks,
                                            const GraphReads::KeptEdgeProperties& pass) {
    using Column = GraphReads::KeptEdgeProperties::Column;
    std::vector<RuntimeValue> scratch(pass.columns.size());
    size_t at = 0;  // the edge being tested
    const auto cell = [&](const RelMask& leaf, size_t) -> const RuntimeValue& {
      scratch[leaf.property] = pass.columns[leaf.property].at(at);
      return scratch[leaf.property];
    };
    const auto holds = [&] {
      return std::all_of(masks.begin(), masks.end(), [&](const RelMask* mask) {
        return mask->truth(cell, 0) == RelMask::True;
      });
    };
    std::vector<const RelMask*> leaves;
    for (const RelMask* mask : masks) add_leaves(*mask, leaves);
    const size_t p = leaves.front()->property;
    const bool one = std::all_of(leaves.begin(), leaves.end(),
                                 [&](const RelMask* leaf) { return leaf->property == p; });
    std::vector<uint8_t> flags(pass.size(), 0);
    if (!one) {
      for (at = 0; at < flags.size(); ++at) flags[at] = holds() ? 1 : 0;
      return flags;
    }
    const Column& column = pass.columns[p];
    // Small integers (ratings, counts) find their verdict by place, other numbers by value.
    constexpr int64_t kSmall = 1024;
    std::array<uint8_t, kSmall> small;
    small.fill(2);
    std::unordered_map<int64_t, uint8_t> integers;
    std::unordered_map<int64_t, uint8_t> floats;
    uint8_t absent = 2;
    for (at = 0; at < flags.size(); ++at) {
      const uint8_t tag = column.tag(at);
      if (tag == Column::kOther) {
        flags[at] = holds() ? 1 : 0;
        continue;
      }
      uint8_t* verdict = &absent;
      const int64_t cell = column.cell(at);
      if (tag == Column::kInteger && cell >= 0 && cell < kSmall) {
        verdict = &small[static_cast<size_t>(cell)];
      } else if (tag != Column::kAbsent) {
        auto& memo = tag == Column::kInteger ? integers : floats;
        verdict = &memo.try_emplace(cell, 2).first->second;
      }
      if (*verdict == 2) *verdict = holds() ? 1 : 0;
      flags[at] = *verdict;
    }
    return flags;
  }

  // The earlier edges `found` (from the matches at `rows` of `in`, with their edge codes) as
  // matches of the hop `step`: each match's source in every slot before the hop's target.
  static ColumnBatch earlier_edges_as_matches(const Step& step, const ColumnBatch& in,
                                              const std::vector<uint32_t>& rows,
                                              const std::vector<core::NodeId>& found,
                                              const std::vector<uint16_t>& codes) {
    const size_t target = step.hop + 1;
    ColumnBatch edges;
    edges.rows = found.size();
    edges.ids.assign(target + 1, std::vector<core::NodeId>());
    for (uint32_t r : rows) edges.ids[step.source].push_back(in.ids[step.source][r]);
    for (size_t slot = 0; slot < target; ++slot) {
      if (slot != step.source) edges.ids[slot] = edges.ids[step.source];
    }
    edges.ids[target] = found;
    edges.edges.assign(step.hop + 1, std::vector<uint16_t>(found.size(), 0));
    edges.edges[step.hop] = codes;
    return edges;
  }

  // The edges through `step` from the matches of `in` (those of non-zero weight) that an earlier
  // hop of `from` followed in the same match, each once per match: the match, the partner the
  // edge leads to and its edge code. An earlier edge of the hop's type whose end is the hop's
  // source is among the source's partners of that type, once (one relationship joins a node to
  // a partner per type and direction), so no list is read.
  void earlier_edges(const Step& step, const std::vector<size_t>& from, const ColumnBatch& in,
                     const std::vector<uint64_t>* weights, std::vector<uint32_t>& rows,
                     std::vector<core::NodeId>& found, std::vector<uint16_t>& codes) const {
    const LP::Expand& e = *step.expand;
    std::vector<StoredEdge> earlier;
    for (size_t r = 0; r < in.rows; ++r) {
      if (weights != nullptr && (*weights)[r] == 0) continue;
      const core::NodeId& src = in.ids[step.source][r];
      earlier.clear();
      for (size_t j : from) {
        const Step& hj = *hop_step(j);
        const uint16_t code = in.edges[j][r];
        const core::NodeId& hop_from = in.ids[hj.source][r];
        const core::NodeId& to = in.ids[j + 1][r];
        const bool arrives = (code & 1) != 0;
        const StoredEdge edge{&hj.types[code >> 1], arrives ? to : hop_from,
                              arrives ? hop_from : to};
        if (std::find(earlier.begin(), earlier.end(), edge) != earlier.end()) continue;
        earlier.push_back(edge);
        for (size_t t = 0; t < step.types.size(); ++t) {
          if (step.types[t] != *edge.type) continue;
          // As add_partners: leaving edges name their stored target, arriving ones their stored
          // source, and an undirected hop meets a self-loop once, leaving.
          if (e.direction != Direction::Left && src == edge.src) {
            rows.push_back(static_cast<uint32_t>(r));
            found.push_back(edge.dst);
            codes.push_back(static_cast<uint16_t>(t * 2));
          }
          if (e.direction != Direction::Right && src == edge.dst &&
              !(e.direction == Direction::Undirected && edge.src == src)) {
            rows.push_back(static_cast<uint32_t>(r));
            found.push_back(edge.src);
            codes.push_back(static_cast<uint16_t>(t * 2 + 1));
          }
        }
      }
    }
  }

  // Takes from each match's weight the counted edges that are an earlier hop's edge of the same
  // match (one relationship serves one hop of a MATCH), each such edge once.
  void subtract_earlier_edges(const Step& step, const ColumnBatch& in,
                              std::vector<uint64_t>& weights) {
    std::vector<uint32_t> rows;
    std::vector<core::NodeId> found;
    std::vector<uint16_t> codes;
    earlier_edges(step, step.distinct_from, in, &weights, rows, found, codes);
    if (found.empty()) return;
    std::vector<uint8_t> passes = screen(step, step.hop + 1, found);
    if (!step.masks.empty()) {
      // The earlier edges' conditions tested as the counted ones'.
      const std::vector<uint8_t> conditions =
          edges_pass(step, earlier_edges_as_matches(step, in, rows, found, codes), false);
      for (size_t i = 0; i < found.size(); ++i) passes[i] = passes[i] & conditions[i];
    }
    for (size_t i = 0; i < found.size(); ++i) {
      if (passes[i] == 0) continue;
      uint64_t& w = weights[rows[i]];
      if (w == 0) throw plan::ExecError::runtime("a counted edge was lost");
      --w;
    }
  }

  // The matches of one hop from every match of `in`, in the row road's order, handed to
  // `next` in batches of about kPieceRows.
  template <typename Next>
  void expand(const Step& step, const ColumnBatch& in, Next&& next) {
    std::vector<uint32_t> parent;
    std::vector<core::NodeId> found;
    std::vector<uint16_t> edge;
    std::vector<PartnerList> kept;  // the node lists the spans read point into
    const std::vector<core::NodeId>& sources = in.ids[step.source];
    foretell_hop(step, sources);
    // The batch's sources stand for the partners it will meet in the far-first estimate.
    if (!far_state_.contains(step.hop + 1)) far_first_screens(step, step.hop + 1, in.rows);
    const std::vector<core::NodeId>* reach = far_sources(step);
    const std::vector<const RelMask*> early = early_masks(step);
    const auto flush = [&] {
      check_query_limits();
      count_met(step, found.size());
      if (step.hop == later_hop_) drop_unscreened(parent, found, edge);
      if (!early.empty()) mask_partners(step, in, early, parent, found, edge);
      ColumnBatch out = emit(step, in, parent, found, edge);
      parent.clear();
      found.clear();
      edge.clear();
      kept.clear();
      if (out.rows != 0) next(out);
      reach = far_sources(step);
    };
    if (reach == nullptr) read_ahead(step, std::span(sources).first(in.rows));
    for (size_t r = 0; r < in.rows && !no_matches_; ++r) {
      if (found.size() >= kPieceRows) flush();
      if (hop_ahead_) prefetch_partners(step, sources, r, in.rows);
      if (reach != nullptr && !std::binary_search(reach->begin(), reach->end(), sources[r])) {
        continue;
      }
      add_partners(step, r, sources[r], parent, found, edge, kept);
    }
    flush();
  }

  // Asks ahead for the partner-table places of the sources the hop meets next, in three steps
  // (PartnerDirectory::prefetch_run, prefetch_nodes, prefetch_list), once the hop's tables are
  // read: sources in no order otherwise miss the cache at each step of each find
  // (ZELKRA_HOP_TABLE_PREFETCH).
  void prefetch_partners(const Step& step, const std::vector<core::NodeId>& sources, size_t r,
                         size_t rows) const {
    if (!use_tables_[step.hop]) return;
    for (const HopTable& slot : hop_tables_[step.hop]) {
      if (slot.directory == nullptr) continue;
      if (r + 2 * kPrefetchAhead < rows) {
        slot.directory->prefetch_run(sources[r + 2 * kPrefetchAhead]);
      }
      if (r + kPrefetchAhead < rows) slot.directory->prefetch_nodes(sources[r + kPrefetchAhead]);
      if (r + kPrefetchAhead / 2 < rows) {
        slot.directory->prefetch_list(sources[r + kPrefetchAhead / 2]);
      }
    }
  }

  // The masks of the Filter right after plain hop `step` that read its relationship alone (and
  // that its passing partners did not settle): tested on the partners' edge cells before their
  // far nodes are screened or read, so that a far node only failing matches reach is not read.
  // The Filter tests them again, on cells then kept. On 1M nodes / 5M edges, warm (fastest of 4):
  // `(a:Post)-[r:LIKES]-(b) ... r.stars <> 5 WITH DISTINCT b, a ...` 590 -> 420 ms, `(a:User)
  // -[r:FOLLOWS]->(b:User)` from 4000 users with `r.since < 2005`, count(b.name) 90 -> 76 ms.
  // None with ZELKRA_REL_MASKS_EARLY=0.
  std::vector<const RelMask*> early_masks(const Step& step) const {
    std::vector<const RelMask*> out;
    const size_t k = static_cast<size_t>(&step - s_.steps.data());
    if (k + 1 >= s_.steps.size() || !rels_[step.hop] || !rel_masks_early_) return out;
    const Step& filter = s_.steps[k + 1];
    if (filter.expand != nullptr) return out;
    for (const RelMask& mask : filter.masks) {
      if (settled_by_lists(mask)) continue;
      std::vector<size_t> hops;
      std::vector<size_t> slots;
      mask.add_hops(hops);
      mask.add_slots(slots);
      if (slots.empty() && hops.size() == 1 && hops.front() == step.hop) out.push_back(&mask);
    }
    return out;
  }

  // Drops the partners whose edge fails one of `masks` (early_masks), read for them as a batch of
  // their source and target alone.
  void mask_partners(const Step& step, const ColumnBatch& in,
                     const std::vector<const RelMask*>& masks, std::vector<uint32_t>& parent,
                     std::vector<core::NodeId>& found, std::vector<uint16_t>& edge) {
    if (found.empty()) return;
    ColumnBatch probe;
    probe.rows = found.size();
    probe.ids.resize(step.hop + 2);
    probe.edges.resize(step.hop + 1);
    std::vector<core::NodeId>& sources = probe.ids[step.source];
    sources.reserve(found.size());
    for (const uint32_t r : parent) sources.push_back(in.ids[step.source][r]);
    probe.ids[step.hop + 1] = found;
    probe.edges[step.hop] = edge;
    read_rels(probe, {step.hop});
    size_t n = 0;
    run_query_step([&] {
      for (size_t i = 0; i < found.size(); ++i) {
        bool passes = true;
        for (const RelMask* mask : masks) {
          if (mask->truth(mask_cell(probe), i) != RelMask::True) {
            passes = false;
            break;
          }
        }
        if (!passes) continue;
        parent[n] = parent[i];
        found[n] = found[i];
        edge[n] = edge[i];
        ++n;
      }
    });
    if (n != found.size()) core::profile::record(kEarlyRelMasksEvent, 0);
    parent.resize(n);
    found.resize(n);
    edge.resize(n);
  }

  // The sources from which the hop reaches a node of its far node's passing set, when that set
  // is found and at most kFarBackMost nodes: the set expanded backwards once. A source outside
  // them has no partner that passes, so its partners are not read. None otherwise.
  const std::vector<core::NodeId>* far_sources(const Step& step) {
    const size_t target = step.hop + 1;
    const auto state = far_state_.find(target);
    const bool taken = state != far_state_.end() && state->second == kFarTaken;
    const auto kept = kept_passing_.find(target);
    if (!taken && kept == kept_passing_.end()) return nullptr;
    auto [it, fresh] = far_sources_.try_emplace(target);
    if (fresh) {
      const std::vector<core::NodeId>& passing = taken ? far_passing_[target] : kept->second;
      if (passing.size() > kFarBackMost) return nullptr;
      std::vector<core::NodeId>& reach = it->second.emplace();
      const LP::Expand& e = *step.expand;
      for (const core::NodeId& p : passing) {
        for (const std::string& type : step.types) {
          for (const bool incoming : {true, false}) {
            // A leaving hop reaches `p` by an edge arriving at it, and the other way round.
            if (incoming ? e.direction == Direction::Left : e.direction == Direction::Right) {
              continue;
            }
            const PartnerList list =
                run_query_step([&] { return reads_.sorted_partners(p, type, incoming); });
            reach.insert(reach.end(), list->begin(), list->end());
          }
        }
      }
      std::sort(reach.begin(), reach.end());
      reach.erase(std::unique(reach.begin(), reach.end()), reach.end());
      core::profile::record("Columnar.far_sources", 0);
    }
    return it->second ? &*it->second : nullptr;
  }

  // The partners of source `src` (match `r`), in the row Expand's order, with their parent and
  // edge code.
  void add_partners(const Step& step, size_t r, const core::NodeId& src,
                    std::vector<uint32_t>& parent, std::vector<core::NodeId>& found,
                    std::vector<uint16_t>& edge, std::vector<PartnerList>& kept) {
    const LP::Expand& e = *step.expand;
    RelFirst* first = rel_first_[step.hop].tables.empty() ? nullptr : &rel_first_[step.hop];
    // With relationship-first lists taken, the partners of one type and direction whose edge
    // passes: those common to both ascending lists, none read when no edge of `src` passes.
    const auto walk = [&](size_t t, bool incoming, const auto& take) {
      const Partners passing = first->tables[t * 2 + (incoming ? 1 : 0)]->of(src);
      if (passing.empty()) return;
      size_t j = 0;
      for (const core::NodeId& p : partners(step, t, incoming, src, kept)) {
        while (j < passing.size() && passing[j] < p) ++j;
        if (j == passing.size()) break;
        if (passing[j] == p) take(p);
      }
    };
    // A whole list appended at once: one growth check for its partners instead of one each.
    const auto append = [&](Partners list, uint16_t code) {
      parent.insert(parent.end(), list.size(), static_cast<uint32_t>(r));
      found.insert(found.end(), list.begin(), list.end());
      edge.insert(edge.end(), list.size(), code);
    };
    for (size_t t = 0; t < step.types.size(); ++t) {
      const auto code = static_cast<uint16_t>(t * 2);
      if (e.direction != Direction::Left && first == nullptr) {
        append(partners(step, t, false, src, kept), code);
      } else if (e.direction != Direction::Left) {
        walk(t, false, [&](const core::NodeId& p) {
          parent.push_back(static_cast<uint32_t>(r));
          found.push_back(p);
          edge.push_back(code);
        });
      }
      if (e.direction != Direction::Right) {
        const bool both = e.direction == Direction::Undirected;
        const auto arriving = static_cast<uint16_t>(code + 1);
        if (first == nullptr) {
          const Partners list = partners(step, t, true, src, kept);
          if (!both) {
            append(list, arriving);
            continue;
          }
          // A self-loop once, as a leaving edge: the ascending list holds `src` in one run.
          const auto [low, high] = std::equal_range(list.begin(), list.end(), src);
          append(list.first(static_cast<size_t>(low - list.begin())), arriving);
          append(list.last(static_cast<size_t>(list.end() - high)), arriving);
          continue;
        }
        walk(t, true, [&](const core::NodeId& p) {
          if (both && p == src) return;  // a self-loop once, as a leaving edge
          parent.push_back(static_cast<uint32_t>(r));
          found.push_back(p);
          edge.push_back(arriving);
        });
      }
    }
  }

  // The matches of an optional hop from every match of `in`, in the row road's order: each
  // source's matches that pass the target screen and the part's WHERE, or, where none does, the
  // source's match with a null target. Handed to `next` in batches of about kPieceRows. When the
  // WHERE reads no node but the hop's own, each source's matches are found once and kept.
  template <typename Next>
  void expand_optional(const Step& step, const ColumnBatch& in, Next&& next) {
    // The scan's own nodes, before any hop, come once each: kept matches would never be met
    // again.
    const bool repeats = s_.rows_input != nullptr || step.hop != 0;
    if (repeats && per_source(step)) {
      expand_optional_sources(step, in, next);
      return;
    }
    std::vector<uint32_t> parent;
    std::vector<core::NodeId> found;
    std::vector<uint16_t> edge;
    std::vector<PartnerList> kept;
    const std::vector<core::NodeId>& sources = in.ids[step.source];
    size_t begin = 0;
    const auto flush = [&](size_t end) {
      check_query_limits();
      ColumnBatch out = optional_matches(step, in, begin, end, parent, found, edge);
      parent.clear();
      found.clear();
      edge.clear();
      kept.clear();
      begin = end;
      if (out.rows != 0) next(out);
    };
    add_sources(step, std::span(sources).first(in.rows), parent, found, edge, kept, flush, true);
    flush(in.rows);
  }

  // The matches of an optional part of several steps (steps `k` on) from every match of `in`,
  // in the row road's order: each source's matches through every step of the part, or, where
  // none is left, the source's match with every node of the part null. Handed to `next` as
  // they come, each piece before the next is read (the screens' memos may start over then).
  template <typename Next>
  void expand_optional_steps(size_t k, const ColumnBatch& in, Next&& next) {
    const Step& step = s_.steps[k];
    const size_t first = step.hop + 1;  // the part's first slot
    const size_t slots = s_.slots.size();
    const size_t hops = s_.rel_names.size();
    std::vector<uint32_t> parent;
    std::vector<core::NodeId> found;
    std::vector<uint16_t> edge;
    std::vector<PartnerList> kept;
    const std::vector<core::NodeId>& sources = in.ids[step.source];
    size_t done = 0;  // rows of `in` before it are handed on
    ColumnBatch out;
    const auto start = [&] {
      out = ColumnBatch{};
      out.ids.resize(slots);
      out.edges.resize(hops);
      out.nulls.resize(slots);
    };
    // Rows [done, end) of `in` without a match, each with the part's nodes null. The part's
    // ids and edges are then placeholders nothing reads.
    const auto unmatched = [&](size_t end) {
      for (size_t r = done; r < end; ++r) {
        for (size_t slot = 0; slot < slots; ++slot) {
          out.ids[slot].push_back(slot < first ? in.ids[slot][r] : sources[r]);
          if (slot >= first) out.nulls[slot].push_back(1);
        }
        for (size_t h = 0; h < hops; ++h) out.edges[h].push_back(h < step.hop ? in.edges[h][r] : 0);
      }
      done = std::max(done, end);
    };
    const auto hand_on = [&] {
      out.rows = out.ids[0].size();
      if (out.rows != 0) next(out);
      start();
    };
    // The matches of the whole part, rows of `in` at `origin`, ascending.
    const auto sink = [&](const ColumnBatch& matches, const std::vector<uint32_t>& origin) {
      for (size_t m = 0; m < matches.rows; ++m) {
        unmatched(origin[m]);
        done = origin[m] + 1;
        for (size_t slot = 0; slot < slots; ++slot) {
          out.ids[slot].push_back(matches.ids[slot][m]);
          if (slot >= first) out.nulls[slot].push_back(0);
        }
        for (size_t h = 0; h < hops; ++h) out.edges[h].push_back(matches.edges[h][m]);
      }
      hand_on();
    };
    start();
    const auto flush = [&](size_t end) {
      check_query_limits();
      std::vector<uint32_t> from;
      ColumnBatch matches = emit(step, in, parent, found, edge, &from);
      parent.clear();
      found.clear();
      edge.clear();
      kept.clear();
      if (matches.rows != 0) {
        level_rows_[k] = core::saturating_add(level_rows_[k], matches.rows);
        check_cap_below(level_rows_[k]);
        run_part(k + 1, matches, from, sink);
      }
      unmatched(end);
      hand_on();
    };
    add_sources(step, std::span(sources).first(in.rows), parent, found, edge, kept, flush, true);
    flush(in.rows);
  }

  // Runs the steps of an optional part from `k` over `b`, whose match m comes from row
  // `origin[m]` of the part's input, and hands the matches left after its last step to `sink`,
  // piece by piece, in order.
  template <typename Sink>
  void run_part(size_t k, ColumnBatch& b, std::vector<uint32_t>& origin, Sink& sink) {
    for (; k < s_.steps.size(); ++k) {
      if (b.rows == 0) return;
      const Step& step = s_.steps[k];
      if (step.expand == nullptr) {
        filter(step, b, &origin);
        continue;
      }
      count_sources_met(step, std::span(b.ids[step.source]).first(b.rows), share_);
      std::vector<uint32_t> parent;
      std::vector<core::NodeId> found;
      std::vector<uint16_t> edge;
      std::vector<PartnerList> kept;
      const auto flush = [&] {
        check_query_limits();
        std::vector<uint32_t> from;
        ColumnBatch out = emit(step, b, parent, found, edge, &from);
        parent.clear();
        found.clear();
        edge.clear();
        kept.clear();
        if (out.rows == 0) return;
        level_rows_[k] = core::saturating_add(level_rows_[k], out.rows);
        check_cap_below(level_rows_[k]);
        for (uint32_t& f : from) f = origin[f];
        run_part(k + 1, out, from, sink);
      };
      add_sources(
          step, std::span(b.ids[step.source]).first(b.rows), parent, found, edge, kept,
          [&](size_t) { flush(); }, true);
      flush();
      return;
    }
    if (b.rows != 0) sink(b, origin);
  }

  // Whether the matches of an optional hop depend on its source alone: its WHERE reads no node
  // but the source and the target, and no relationship but the hop's.
  static bool per_source(const Step& step) {
    const size_t target = step.hop + 1;
    return std::all_of(step.term_slots.begin(), step.term_slots.end(),
                       [&](size_t slot) { return slot == step.source || slot == target; }) &&
           std::all_of(step.term_rels.begin(), step.term_rels.end(),
                       [&](size_t hop) { return hop == step.hop; }) &&
           std::all_of(step.mask_rels.begin(), step.mask_rels.end(),
                       [&](size_t hop) { return hop == step.hop; });
  }

  // expand_optional for a hop whose matches depend on its source alone: the sources not met
  // before are expanded once (in batch order, so the WHERE meets its candidates as on the row
  // road), then every match of `in` takes its source's kept matches, or the null target.
  template <typename Next>
  void expand_optional_sources(const Step& step, const ColumnBatch& in, Next&& next) {
    const size_t target = step.hop + 1;
    // The kept matches name targets whose values the screen holds: memos past their bound start
    // over together, before the batch, and the screen keeps its own while the batch learns.
    if (optional_memo_.size() > kMemoEntries || optional_targets_.size() > kMemoEntries) {
      forget_optional_sources();
    }
    if (!names_at_end() && !whole_label_[target] &&
        (screened_[target].size() > kMemoEntries || values_[target].size() > kMemoEntries ||
         gathered_[target].size() > kMemoEntries)) {
      forget_optional_sources();
      screened_[target].clear();
      values_[target].clear();
      gathered_[target].clear();
    }
    learn_optional_sources(step, in);
    const std::vector<core::NodeId>& sources = in.ids[step.source];
    ColumnBatch out;
    const auto start = [&] {
      out = ColumnBatch{};
      out.ids.resize(target + 1);
      out.edges.resize(step.hop + 1);
      out.nulls.resize(target + 1);
    };
    const auto flush = [&] {
      check_query_limits();
      out.rows = out.nulls[target].size();
      if (out.rows != 0) next(out);
      start();
    };
    start();
    for (size_t r = 0; r < in.rows; ++r) {
      if (out.nulls[target].size() >= kPieceRows) flush();
      const auto [first, count] = optional_memo_.at(sources[r]);
      for (size_t k = 0; k < std::max<size_t>(count, 1); ++k) {
        for (size_t slot = 0; slot < target; ++slot) out.ids[slot].push_back(in.ids[slot][r]);
        for (size_t h = 0; h < step.hop; ++h) out.edges[h].push_back(in.edges[h][r]);
        // The target's id and the hop's edge of a null match are placeholders nothing reads.
        out.ids[target].push_back(count == 0 ? sources[r] : optional_targets_[first + k]);
        out.edges[step.hop].push_back(count == 0 ? 0 : optional_codes_[first + k]);
        out.nulls[target].push_back(count == 0 ? 1 : 0);
      }
    }
    flush();
  }

  void forget_optional_sources() {
    optional_memo_.clear();
    optional_targets_.clear();
    optional_codes_.clear();
  }

  // Keeps the matches of the sources of `in` not met before, each expanded once.
  void learn_optional_sources(const Step& step, const ColumnBatch& in) {
    const size_t target = step.hop + 1;
    const std::vector<core::NodeId>& sources = in.ids[step.source];
    std::vector<uint8_t> fresh(in.rows, 0);
    bool any = false;
    for (size_t r = 0; r < in.rows; ++r) {
      if (optional_memo_.try_emplace(sources[r], 0, 0).second) fresh[r] = any = true;
    }
    if (!any) return;
    ColumnBatch firsts = in;
    firsts.keep(fresh);
    std::vector<uint32_t> parent;
    std::vector<core::NodeId> found;
    std::vector<uint16_t> edge;
    std::vector<PartnerList> kept;
    size_t begin = 0;
    const auto learn = [&](size_t end) {
      check_query_limits();
      std::vector<uint32_t> from;
      keep_screened_ = true;
      const ColumnBatch matches = optional_kept(step, firsts, parent, found, edge, from);
      keep_screened_ = false;
      size_t m = 0;
      for (size_t r = begin; r < end; ++r) {
        auto& [first, count] = optional_memo_.at(firsts.ids[step.source][r]);
        first = static_cast<uint32_t>(optional_targets_.size());
        for (; m < from.size() && from[m] == r; ++m) {
          optional_targets_.push_back(matches.ids[target][m]);
          optional_codes_.push_back(matches.edges[step.hop][m]);
        }
        count = static_cast<uint32_t>(optional_targets_.size() - first);
      }
      parent.clear();
      found.clear();
      edge.clear();
      kept.clear();
      begin = end;
    };
    add_sources(step, std::span(firsts.ids[step.source]).first(firsts.rows), parent, found, edge,
                kept, learn, true);
    learn(firsts.rows);
  }

  // The matches among the partners `found` of `in`'s rows that pass the hop's target screen and
  // the part's WHERE, with the row of each in `from`.
  ColumnBatch optional_kept(const Step& step, const ColumnBatch& in,
                            const std::vector<uint32_t>& parent,
                            const std::vector<core::NodeId>& found,
                            const std::vector<uint16_t>& edge, std::vector<uint32_t>& from) {
    ColumnBatch matches = emit(step, in, parent, found, edge, &from);
    if ((!step.terms.empty() || !step.masks.empty()) && matches.rows != 0) {
      std::vector<uint8_t> keep(matches.rows, 1);
      test_masks(step, matches, keep, true);
      read_rels(matches, step.term_rels);
      run_query_step([&] {
        for (size_t r = 0; r < matches.rows && !step.terms.empty(); ++r) {
          if (keep[r] == 0) continue;
          bind(matches, r, step.term_slots, step.term_rels);
          for (const RowPredicate& term : step.terms) {
            if (!term.holds(scratch_)) {
              keep[r] = 0;
              break;
            }
          }
        }
      });
      matches.keep(keep);
      size_t n = 0;
      for (size_t i = 0; i < from.size(); ++i) {
        if (keep[i] != 0) from[n++] = from[i];
      }
      from.resize(n);
    }
    return matches;
  }

  // The matches of `in`'s rows [begin, end) through an optional hop whose partners are `found`:
  // those that pass the screen and the WHERE, or one with a null target for a row left without.
  ColumnBatch optional_matches(const Step& step, const ColumnBatch& in, size_t begin, size_t end,
                               const std::vector<uint32_t>& parent,
                               const std::vector<core::NodeId>& found,
                               const std::vector<uint16_t>& edge) {
    std::vector<uint32_t> from;
    const ColumnBatch matches = optional_kept(step, in, parent, found, edge, from);
    const size_t target = step.hop + 1;
    ColumnBatch out;
    out.ids.resize(target + 1);
    out.edges.resize(step.hop + 1);
    out.nulls.resize(target + 1);
    std::vector<uint8_t>& nulls = out.nulls[target];
    size_t m = 0;
    for (size_t r = begin; r < end; ++r) {
      if (m < from.size() && from[m] == r) {
        for (; m < from.size() && from[m] == r; ++m) {
          for (size_t slot = 0; slot <= target; ++slot)
            out.ids[slot].push_back(matches.ids[slot][m]);
          for (size_t h = 0; h <= step.hop; ++h) out.edges[h].push_back(matches.edges[h][m]);
          nulls.push_back(0);
        }
        continue;
      }
      // The target's id and the hop's edge of a null match are placeholders nothing reads.
      for (size_t slot = 0; slot < target; ++slot) out.ids[slot].push_back(in.ids[slot][r]);
      out.ids[target].push_back(in.ids[step.source][r]);
      for (size_t h = 0; h < step.hop; ++h) out.edges[h].push_back(in.edges[h][r]);
      out.edges[step.hop].push_back(0);
      nulls.push_back(1);
    }
    out.rows = nulls.size();
    return out;
  }

  // The matches whose partner passes the hop's target screen; with `from`, the parent of each.
  ColumnBatch emit(const Step& step, const ColumnBatch& in, const std::vector<uint32_t>& parent,
                   const std::vector<core::NodeId>& found, const std::vector<uint16_t>& edge,
                   std::vector<uint32_t>* from = nullptr) {
    const size_t target = step.hop + 1;
    const std::vector<uint8_t> passes = screen(step, target, found);
    ColumnBatch out;
    out.ids.resize(target + 1);
    out.edges.resize(step.hop + 1);
    size_t n = 0;
    for (size_t i = 0; i < found.size(); ++i) n += passes[i];
    for (auto& column : out.ids) column.reserve(n);
    for (auto& column : out.edges) column.reserve(n);
    for (size_t i = 0; i < found.size(); ++i) {
      if (passes[i] == 0) continue;
      const uint32_t r = parent[i];
      for (size_t slot = 0; slot < target; ++slot) out.ids[slot].push_back(in.ids[slot][r]);
      out.ids[target].push_back(found[i]);
      for (size_t h = 0; h < step.hop; ++h) out.edges[h].push_back(in.edges[h][r]);
      out.edges[step.hop].push_back(edge[i]);
      if (from != nullptr) from->push_back(r);
    }
    out.rows = n;
    return out;
  }

  // Per partner: whether it exists and carries the hop's target labels. A target an expression
  // reads is read once, with its properties; any other is screened by its labels.
  std::vector<uint8_t> screen(const Step& step, size_t target,
                              const std::vector<core::NodeId>& ids) {
    if (const auto far = far_state_.find(target);
        far != far_state_.end() && far->second == kFarTaken) {
      // A partner outside the far nodes' passing set fails at once, without a memo entry; only
      // those inside are screened as any partner is.
      const std::vector<core::NodeId>& passing = far_passing_[target];
      std::vector<core::NodeId> within;
      std::vector<size_t> at;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (!std::binary_search(passing.begin(), passing.end(), ids[i])) continue;
        within.push_back(ids[i]);
        at.push_back(i);
      }
      std::vector<uint8_t> out(ids.size(), 0);
      if (within.empty()) return out;
      const std::vector<uint8_t> verdicts = screen_partners(step, target, within);
      for (size_t j = 0; j < at.size(); ++j) out[at[j]] = verdicts[j];
      return out;
    }
    return screen_partners(step, target, ids);
  }

  std::vector<uint8_t> screen_partners(const Step& step, size_t target,
                                       const std::vector<core::NodeId>& ids) {
    const LP::Expand& e = *step.expand;
    if (screens_unread(target, ids.size())) return screen_unread(target, e.target_labels, ids);
    auto& memo = screened_[target];
    auto& values = values_[target];
    // A tally names its nodes at the end, so their values are kept; a label read whole stays.
    if (!names_at_end() && !whole_label_[target] && !keep_screened_ &&
        (memo.size() > kMemoEntries || values.size() > kMemoEntries ||
         gathered_[target].size() > kMemoEntries)) {
      memo.clear();
      values.clear();
      gathered_[target].clear();
    }
    const KeptFarNodes* kept = kept_far_[target].get();
    if (kept != nullptr && target_masks_[target] != nullptr) {
      return screen_passing(target, *kept, e.target_labels, ids);
    }
    if (kept != nullptr && kept_screen_) {
      // Far nodes kept whole: each partner is found in them by its id's place (as cheap as a
      // verdict's lookup) and no verdict is kept per partner. A verdict kept before them that
      // a later Filter's passing set gave is that Filter's to give again.
      if (!kept_screen_used_) core::profile::record("Columnar.kept_far_screen", 0);
      kept_screen_used_ = true;
      std::vector<uint8_t> out(ids.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        if (i + 2 * kPrefetchAhead < ids.size()) {
          kept->prefetch(ids[i + 2 * kPrefetchAhead], KeptFarNodes::Prefetch::Buckets);
        }
        if (i + kPrefetchAhead < ids.size()) {
          kept->prefetch(ids[i + kPrefetchAhead], KeptFarNodes::Prefetch::Labels);
        }
        out[i] = i > 0 && ids[i] == ids[i - 1] ? out[i - 1]
                                               : take_kept(*kept, target, ids[i], e.target_labels);
      }
      return out;
    }
    std::vector<core::NodeId> candidates;
    // Each partner's memo entry, found once: the map's entries stay where they are as it grows.
    std::vector<const uint8_t*> verdicts(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      const core::NodeId& id = ids[i];
      if (i > 0 && id == ids[i - 1]) {
        verdicts[i] = verdicts[i - 1];
        continue;
      }
      if (i + kPrefetchAhead < ids.size()) memo.prefetch(ids[i + kPrefetchAhead]);
      const auto [it, fresh] = memo.try_emplace(id, 2);
      verdicts[i] = &it->second;
      if (!fresh) continue;
      if (kept != nullptr) {
        it->second = take_kept(*kept, target, id, e.target_labels);
      } else if (whole_label_[target]) {
        it->second = 0;  // not among the label's nodes
      } else {
        candidates.push_back(id);
      }
    }
    const bool far_first = !candidates.empty() && far_first_screens(step, target, memo.size());
    if (kept == nullptr && kept_far_[target] != nullptr) {
      // The far-first scan kept the passing far nodes whole: the candidates are settled there.
      for (const core::NodeId& id : candidates)
        memo[id] = take_kept(*kept_far_[target], target, id, e.target_labels);
      candidates.clear();
    }
    if (far_first) {
      // Partners outside the far nodes' passing set fail the conditions: no read settles them.
      const std::vector<core::NodeId>& passing = far_passing_[target];
      std::erase_if(candidates, [&](const core::NodeId& id) {
        if (std::binary_search(passing.begin(), passing.end(), id)) return false;
        memo[id] = 0;
        return true;
      });
    }
    if (!candidates.empty() && !far_first) {
      std::sort(candidates.begin(), candidates.end());
      std::optional<std::string> label;
      if (!e.target_labels.empty()) label = e.target_labels.front();
      if (!label && s_.read[target] && !s_.stub[target] && !every_tried_[target] &&
          many_far_nodes(memo.size(), label)) {
        read_every_node(target, candidates);
      } else if (label && s_.read[target] && !s_.stub[target] && !whole_label_[target] &&
                 many_far_nodes(memo.size(), label)) {
        read_whole_label(target, *label, e.target_labels, candidates);
      }
    }
    if (!candidates.empty() && !e.target_labels.empty() && s_.read[target] && !s_.stub[target]) {
      label_first(target, e.target_labels, candidates, memo);
    }
    if (!candidates.empty()) {
      std::optional<std::string> label;
      if (!e.target_labels.empty()) label = e.target_labels.front();
      std::optional<std::vector<std::optional<NodeValue>>> gathered;
      // Counted over every batch so far (the memo holds each partner met once): sources that
      // come in many small batches, or from rows, still reach a label's nodes through one scan.
      if (far_first) std::sort(candidates.begin(), candidates.end());
      const bool many =
          !far_first && s_.read[target] && !s_.stub[target] && label &&
          memo.size() >= scan_minimum_ &&
          memo.size() * 8 >= run_query_step([&] { return reads_.count_nodes(label); });
      bool columns_admitted = false;
      if (!many && s_.read[target] && !s_.stub[target] && gather_) {
        GraphReads::GatherDemand* demand = nullptr;
        if (gather_demand_on_) {
          demand = &gather_demand_[target];
          demand->foretold = foretold_far_nodes(memo.size());
        }
        if (far_columns_) {
          std::optional<GraphReads::NodeColumns> columns = run_query_step([&] {
            return gather_far_columns(reads_, label, candidates, s_.properties[target],
                                      scan_minimum_, demand);
          });
          if (columns) {
            admit_gathered(target, e.target_labels, candidates, *columns, memo);
            columns_admitted = true;
          }
        } else {
          gathered = run_query_step([&] {
            return gather_far_nodes(reads_, label, candidates, s_.properties[target], scan_minimum_,
                                    demand);
          });
        }
      }
      if (columns_admitted) {
      } else if (gathered) {
        for (size_t i = 0; i < candidates.size(); ++i) {
          std::optional<NodeValue>& node = (*gathered)[i];
          const bool ok = node && carries_all(*node, e.target_labels);
          memo[candidates[i]] = ok ? admit(target, candidates[i], std::move(*node)) : 0;
        }
      } else if (many || (!far_first && s_.read[target] && !s_.stub[target] && label &&
                          candidates.size() >= scan_minimum_ &&
                          candidates.size() * 8 >=
                              run_query_step([&] { return reads_.count_nodes(label); }))) {
        // The nodes met over every batch so far, or these alone, are many of the label's.
        read_whole_label(target, *label, e.target_labels, candidates);
      } else if (s_.read[target] && !s_.stub[target]) {
        std::vector<std::optional<NodeValue>> nodes = run_query_step(
            [&] { return read_far_nodes(reads_, label, candidates, s_.properties[target]); });
        for (size_t i = 0; i < candidates.size(); ++i) {
          const bool ok = nodes[i] && carries_all(*nodes[i], e.target_labels);
          memo[candidates[i]] = ok ? admit(target, candidates[i], std::move(*nodes[i])) : 0;
        }
      } else {
        const std::vector<uint8_t> passes =
            run_query_step([&] { return screened_targets(reads_, e.target_labels, candidates); });
        for (size_t i = 0; i < candidates.size(); ++i) {
          const core::NodeId& id = candidates[i];
          const bool ok = passes[i] != 0;
          memo[id] = ok ? 1 : 0;
          if (ok && s_.read[target]) {
            // Read only for its identity and the labels the hop asks for, as the row road binds it.
            NodeValue stub;
            stub.id = id;
            stub.labels.insert(e.target_labels.begin(), e.target_labels.end());
            values.insert_or_assign(id, RuntimeValue::node(std::move(stub)));
          }
        }
      }
    }
    // Far nodes kept whole from this batch on: the passing ones are found once, now.
    if (kept == nullptr && target_masks_[target] != nullptr && kept_far_[target] != nullptr) {
      return screen_passing(target, *kept_far_[target], e.target_labels, ids);
    }
    std::vector<uint8_t> out(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) out[i] = *verdicts[i];
    return out;
  }

  // Whether a piece of `partners` of `target`, whose node nothing reads and no mask tests, is
  // screened without the verdict memo (far_unread_screen.h). A small piece keeps the memo: each
  // screen of the side-cars costs some microseconds besides its ids, and the memo of a target met
  // in small pieces stays small.
  bool screens_unread(size_t target, size_t partners) const {
    if (!far_unread_on_ || partners < unread_least_ || s_.read[target] ||
        target_masks_[target] != nullptr || unread_repeats_[target]) {
      return false;
    }
    const auto kept = kept_far_.find(target);
    const auto whole = whole_label_.find(target);
    return (kept == kept_far_.end() || kept->second == nullptr) &&
           (whole == whole_label_.end() || !whole->second);
  }

  std::vector<uint8_t> screen_unread(size_t target, const std::vector<std::string>& labels,
                                     const std::vector<core::NodeId>& ids) {
    if (ids.empty()) return {};
    const SortedPartners sorted(ids);
    const std::vector<uint8_t> verdicts =
        run_query_step([&] { return screened_targets(reads_, labels, sorted.distinct()); });
    core::profile::record(kFarUnreadScreenEvent, sorted.distinct().size());
    if (partners_repeat(ids.size(), sorted.repeats()) ||
        (unread_met_on_ && unread_met_[target].repeats_earlier(sorted.distinct()))) {
      unread_repeats_[target] = true;
    }
    return sorted.scatter(verdicts);
  }

  // Drops from `candidates` (ascending, each once) the partners that do not exist or lack one of
  // `labels`, their verdict settled as failing, by the label side-cars' endpoint flags: a hop
  // whose partners are mostly of other labels (an undirected or untyped hop between labels)
  // then reads no node only to drop it. The screen stays on for the target while it drops at
  // least one candidate in kLabelFirstShare; once a screen drops fewer, the target's later
  // batches are read without it (a screen that drops a third of the partners costs about what
  // it saves where their columns are kept).
  void label_first(size_t target, const std::vector<std::string>& labels,
                   std::vector<core::NodeId>& candidates, NodeIdTable<uint8_t>& memo) {
    if (!label_first_on_ || label_first_off_[target]) return;
    const std::optional<std::vector<bool>> flags =
        run_query_step([&] { return reads_.endpoint_flags(labels, candidates); });
    if (!flags || flags->size() != candidates.size()) {
      label_first_off_[target] = true;
      return;
    }
    size_t kept = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
      // Only the dropped candidates' verdicts are written: their slots are loaded ahead.
      const size_t ahead = i + kPrefetchAhead;
      if (ahead < candidates.size() && !(*flags)[ahead]) memo.prefetch(candidates[ahead]);
      if ((*flags)[i]) {
        candidates[kept++] = candidates[i];
      } else {
        memo[candidates[i]] = 0;
      }
    }
    const size_t dropped = candidates.size() - kept;
    core::profile::record("Columnar.far_label_first", dropped);
    if (dropped * kLabelFirstShare < candidates.size()) label_first_off_[target] = true;
    candidates.resize(kept);
  }

  // Whether the far masks of `target` (a later Filter's, or its optional hop's target masks)
  // screen its partners by their passing set, found now when not yet: once the `seen` distinct
  // partners so far, at the share of the scan done, foretell one in kFarFirstShare of the far
  // label's nodes (every node's without a label). One scan of the masks' columns then costs less
  // than reading the partners, and the matches a selective condition drops never reach a read of
  // far properties or a later step.
  bool far_first_screens(const Step& step, size_t target, size_t seen) {
    uint8_t& state = far_state_[target];
    if (state == kFarTaken) return true;
    if (state == kFarDeclined) return false;
    const std::vector<RelMask>* masks =
        target < s_.far_masks.size() && !s_.far_masks[target].empty() ? &s_.far_masks[target]
                                                                      : target_masks_[target];
    // Only a condition of IN a list or of equality promises few passing nodes.
    // An AND holding one such term is as selective.
    const auto selective = [](const RelMask& mask, const auto& self) -> bool {
      if (mask.kind == RelMask::Kind::And) {
        return self(mask.terms[0], self) || self(mask.terms[1], self);
      }
      return mask.kind == RelMask::Kind::In ||
             (mask.kind == RelMask::Kind::Compare && mask.op == parser::BinaryOp::Eq);
    };
    if (masks == nullptr || !far_first_on(env_) || !s_.read[target] || s_.stub[target] ||
        whole_label_[target] || kept_far_[target] != nullptr ||
        std::none_of(masks->begin(), masks->end(),
                     [&](const RelMask& mask) { return selective(mask, selective); })) {
      state = kFarDeclined;
      return false;
    }
    std::optional<std::string> label;
    if (!step.expand->target_labels.empty()) label = step.expand->target_labels.front();
    if (seen < far_first_minimum(env_) || !(share_ > 0)) return false;
    const double foretold = static_cast<double>(seen) / share_;
    if (foretold * kFarFirstShare <
        static_cast<double>(run_query_step([&] { return reads_.count_nodes(label); }))) {
      return false;
    }
    std::vector<std::string> keys;
    std::vector<const RelMask*> leaves;
    for (const RelMask& mask : *masks) add_leaves(mask, leaves);
    for (const RelMask* leaf : leaves) {
      if (std::find(keys.begin(), keys.end(), leaf->key) == keys.end()) keys.push_back(leaf->key);
    }
    // A few properties at most: each row's values sit on the stack.
    constexpr size_t kMostKeys = 8;
    if (keys.size() > kMostKeys) {
      state = kFarDeclined;
      return false;
    }
    // Masks that are each `k IN [constants]` or `k = constant` (a number or a text) alone test
    // the cells in place: true exactly where a listed value other than Null equals the cell,
    // as RuntimeValue::equals (which IN uses, and `=` agrees with on those constants).
    struct Listed {
      size_t p = 0;
      std::vector<cells::Cell> values;
    };
    std::vector<Listed> listed;
    for (const RelMask& mask : *masks) {
      const bool eq = mask.kind == RelMask::Kind::Compare && mask.op == parser::BinaryOp::Eq &&
                      (mask.constant.get_if<std::string>() != nullptr ||
                       mask.constant.get_if<int64_t>() != nullptr ||
                       (mask.constant.get_if<double>() != nullptr &&
                        !std::isnan(*mask.constant.get_if<double>())));
      const auto* list =
          mask.kind == RelMask::Kind::In ? mask.constant.get_if<RuntimeValue::List>() : nullptr;
      if (!eq && list == nullptr) break;
      Listed& l = listed.emplace_back();
      l.p = static_cast<size_t>(std::find(keys.begin(), keys.end(), mask.key) - keys.begin());
      if (eq) l.values.push_back(cells::cell_of(mask.constant));
      if (list != nullptr) {
        for (const RuntimeValue& item : *list) {
          if (!item.is_null()) l.values.push_back(cells::cell_of(item));
        }
      }
    }
    if (listed.size() != masks->size()) listed.clear();
    const auto holds_listed = [&](const FarCells& cells) {
      return std::all_of(listed.begin(), listed.end(), [&](const Listed& l) {
        const cells::Cell c = cells.cell(l.p);
        return std::any_of(l.values.begin(), l.values.end(),
                           [&](const cells::Cell& v) { return cells::cells_equal(c, v); });
      });
    };
    const auto passes = [&](const FarCells& cells) {
      if (!listed.empty()) return holds_listed(cells);
      std::array<std::optional<RuntimeValue>, kMostKeys> read;
      const auto cell = [&](const RelMask& leaf, size_t) -> const RuntimeValue& {
        const size_t p =
            static_cast<size_t>(std::find(keys.begin(), keys.end(), leaf.key) - keys.begin());
        if (!read[p]) read[p] = cells.value(p);
        return *read[p];
      };
      return std::all_of(masks->begin(), masks->end(),
                         [&](const RelMask& mask) { return mask.truth(cell, 0) == RelMask::True; });
    };
    if (keep_far_first(step, target, seen, label, keys, masks, passes)) {
      state = kFarDeclined;
      return false;
    }
    std::optional<std::vector<core::NodeId>> passing =
        run_query_step([&] { return far_passing_ids(reads_, label, keys, passes); });
    if (!passing) {
      state = kFarDeclined;
      return false;
    }
    core::profile::record("Columnar.far_first", 0);
    far_passing_[target] = std::move(*passing);
    state = kFarTaken;
    return true;
  }

  // Keeps the far nodes of an optional hop that pass its target masks whole, with every
  // property the matches read, from the one column scan that finds them
  // (ZELKRA_FAR_FIRST_KEPT): the hop then screens its partners among them (screen_passing) and
  // the matches read their far values in the kept cells, where the passing set alone left every
  // partner inside it to be gathered batch by batch and built into a node value. False (nothing
  // kept) where the masks read a property the matches do not, or the scans decline, or where
  // the `seen` distinct partners so far do not foretell many far nodes (many_far_nodes): the
  // scan reads every column the matches read, which costs more than gathering a few partners.
  bool keep_far_first(const Step& step, size_t target, size_t seen,
                      const std::optional<std::string>& label, const std::vector<std::string>& keys,
                      const std::vector<RelMask>* masks, const KeptFarTest& passes) {
    if (!step.optional || masks != target_masks_[target] || !keeps_far_ ||
        !switch_on(env_, "ZELKRA_FAR_FIRST_KEPT") || !many_far_nodes(seen, label)) {
      return false;
    }
    // The tested keys first, as `passes` reads them by their place; then the others read.
    std::vector<std::string> properties = keys;
    const std::vector<std::string>& read = s_.properties[target];
    for (const std::string& key : keys) {
      if (std::find(read.begin(), read.end(), key) == read.end()) return false;
    }
    for (const std::string& key : read) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) properties.push_back(key);
    }
    std::unique_ptr<KeptFarNodes> kept =
        run_query_step([&] { return keep_far_nodes(reads_, label, properties, &passes); });
    if (kept == nullptr) return false;
    // The far-first road, its passing set kept whole.
    core::profile::record("Columnar.far_first", 0);
    core::profile::record("Columnar.far_first_kept", 0);
    if (kept->size() <= kFarBackMost) {
      // Their ids, for the sources that reach them (far_sources).
      std::vector<core::NodeId>& ids = kept_passing_[target];
      kept->each([&](const core::NodeId& id, const KeptFarNodes::Place&) { ids.push_back(id); });
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    kept_far_[target] = std::move(kept);
    whole_label_[target] = true;  // a partner outside the kept nodes fails
    return true;
  }

  static void add_leaves(const RelMask& mask, std::vector<const RelMask*>& leaves) {
    if (mask.leaf()) leaves.push_back(&mask);
    for (const RelMask& t : mask.terms) add_leaves(t, leaves);
  }

  // The distinct far nodes the query foretells it meets in all from the `seen` met so far: the
  // scan's sources times the far nodes met per source at the share of the scan done.
  uint64_t foretold_far_nodes(size_t seen) const {
    if (!(share_ > 0) || share_ >= 1) return seen;
    return static_cast<uint64_t>(static_cast<double>(seen) / share_);
  }

  // Whether `seen` distinct far nodes so far, at the share of the scan done, foretell that the
  // matches will reach the scan minimum and at least one node in 8 of the graph's (without a
  // label: every label's columns are read) or half the label's (the label's nodes are read as
  // records, which costs more per node): then one read of all of them costs less than reading
  // them batch by batch.
  bool many_far_nodes(size_t seen, const std::optional<std::string>& label) const {
    if (seen < scan_minimum_ || !(share_ > 0)) return false;
    const double foretold = static_cast<double>(seen) / share_;
    return foretold * (label ? 2 : 8) >=
           static_cast<double>(run_query_step([&] { return reads_.count_nodes(label); }));
  }

  // Many of the label's nodes are wanted: its projected scan reads each once, here and for the
  // batches to come.
  void read_whole_label(size_t target, const std::string& label,
                        const std::vector<std::string>& target_labels,
                        std::vector<core::NodeId>& candidates) {
    auto& memo = screened_[target];
    whole_label_[target] = true;
    if (keeps_far_ && keep_whole(target, label, target_labels, candidates)) return;
    std::vector<NodeValue> nodes =
        run_query_step([&] { return read_label_nodes(reads_, label, s_.properties[target]); });
    for (NodeValue& node : nodes) {
      const bool ok = carries_all(node, target_labels);
      const core::NodeId id = node.id;
      memo[id] = ok ? admit(target, id, std::move(node)) : 0;
    }
    for (const core::NodeId& id : candidates) {
      if (memo[id] == 2) memo[id] = 0;
    }
    candidates.clear();
  }

  // Reads every node of the graph, with the target's read properties, from the labels' column
  // scans, for the batches to come too; the candidates not among them do not exist. Leaves the
  // candidates as they are when that road does not answer.
  void read_every_node(size_t target, std::vector<core::NodeId>& candidates) {
    every_tried_[target] = true;
    if (keeps_far_) {
      if (keep_whole(target, std::nullopt, {}, candidates)) {
        core::profile::record("Columnar.far_every_node", 0);
        whole_label_[target] = true;
      }
      return;
    }
    std::optional<std::vector<NodeValue>> every =
        run_query_step([&] { return read_every_label_nodes(reads_, s_.properties[target], {}); });
    if (!every) return;
    core::profile::record("Columnar.far_every_node", 0);
    whole_label_[target] = true;
    auto& memo = screened_[target];
    for (NodeValue& node : *every) {
      const core::NodeId id = node.id;
      memo[id] = admit(target, id, std::move(node));
    }
    for (const core::NodeId& id : candidates) {
      if (memo[id] == 2) memo[id] = 0;
    }
    candidates.clear();
  }

  // Keeps the nodes of `label` (every node without one) as flat cells for this and the batches to
  // come, and settles the candidates from them; false (nothing settled) when the scans decline.
  bool keep_whole(size_t target, const std::optional<std::string>& label,
                  const std::vector<std::string>& target_labels,
                  std::vector<core::NodeId>& candidates) {
    const std::optional<KeptFarTest> passes = kept_mask_test(target, s_.properties[target]);
    std::unique_ptr<KeptFarNodes> kept = run_query_step([&] {
      return keep_far_nodes(reads_, label, s_.properties[target], passes ? &*passes : nullptr);
    });
    if (kept == nullptr) return false;
    core::profile::record("Columnar.far_kept", 0);
    if (passes) core::profile::record("Columnar.far_kept_screened", 0);
    auto& memo = screened_[target];
    for (const core::NodeId& id : candidates)
      memo[id] = take_kept(*kept, target, id, target_labels);
    candidates.clear();
    kept_far_[target] = std::move(kept);
    return true;
  }

  // The target masks of `target` as a test of a scanned node's cells, which read `properties`:
  // the far nodes kept whole are then only those that pass, as a partner that fails them is
  // screened out whether it is kept or not (take_kept, screen_passing, fold_kept_edges all test
  // the masks of a kept node). None without masks, when a mask reads a property not among
  // `properties`, or when ZELKRA_FAR_SCREEN is "0" (every node kept, tested when met).
  std::optional<KeptFarTest> kept_mask_test(size_t target,
                                            const std::vector<std::string>& properties) const {
    const std::vector<RelMask>* masks = target_masks_[target];
    if (masks == nullptr || !far_screen_) return std::nullopt;
    std::vector<const RelMask*> leaves;
    for (const RelMask& mask : *masks) add_leaves(mask, leaves);
    // Each leaf's place among the properties, found once.
    std::vector<std::pair<const RelMask*, size_t>> places;
    for (const RelMask* leaf : leaves) {
      const auto it = std::find(properties.begin(), properties.end(), leaf->key);
      if (it == properties.end()) return std::nullopt;
      places.emplace_back(leaf, static_cast<size_t>(it - properties.begin()));
    }
    return KeptFarTest([masks, places = std::move(places)](const FarCells& cells) {
      return std::all_of(masks->begin(), masks->end(), [&](const RelMask& mask) {
        return scanned_truth(mask, cells, places) == RelMask::True;
      });
    });
  }

  // The truth of `mask` for a scanned node, as RelMask::truth gives it on the node's values: a
  // leaf asking whether a cell is null or a text matches reads the cell in place, without the
  // runtime value (a copy of its text) the others read. `places` holds each leaf's property.
  static RelMask::Truth scanned_truth(
      const RelMask& mask, const FarCells& cells,
      const std::vector<std::pair<const RelMask*, size_t>>& places) {
    using K = RelMask::Kind;
    if (mask.leaf()) {
      const auto it = std::find_if(places.begin(), places.end(),
                                   [&](const auto& place) { return place.first == &mask; });
      const cells::Cell c = it != places.end() ? cells.cell(it->second) : cells::Cell{};
      const auto* part = mask.constant.get_if<std::string>();
      if (c.kind != cells::CellKind::Other) {
        if (mask.kind == K::IsNull || mask.kind == K::IsNotNull) {
          return (c.kind == cells::CellKind::Null) == (mask.kind == K::IsNull) ? RelMask::True
                                                                               : RelMask::False;
        }
        if (mask.kind == K::Match) {
          if (c.kind != cells::CellKind::Text || part == nullptr) return RelMask::Null;
          const bool hit = mask.match == parser::StringMatchOp::StartsWith ? c.s.starts_with(*part)
                           : mask.match == parser::StringMatchOp::EndsWith
                               ? c.s.ends_with(*part)
                               : c.s.find(*part) != std::string_view::npos;
          return hit ? RelMask::True : RelMask::False;
        }
      }
      const RuntimeValue value =
          it != places.end() ? cells.value(it->second) : RuntimeValue::null();
      return mask.truth([&](const RelMask&, size_t) -> const RuntimeValue& { return value; }, 0);
    }
    if (mask.kind == K::Not) {
      const RelMask::Truth t = scanned_truth(mask.terms[0], cells, places);
      return t == RelMask::Null ? RelMask::Null
                                : (t == RelMask::True ? RelMask::False : RelMask::True);
    }
    return mask.joined(scanned_truth(mask.terms[0], cells, places),
                       scanned_truth(mask.terms[1], cells, places));
  }

  // The screen of an optional hop whose far nodes are kept whole and which tests conditions on
  // them alone: the kept nodes that carry the hop's labels and pass the conditions are found once,
  // in one pass over the kept cells, and each partner is looked up among those few instead of
  // being screened and memoised one by one.
  std::vector<uint8_t> screen_passing(size_t target, const KeptFarNodes& kept,
                                      const std::vector<std::string>& target_labels,
                                      const std::vector<core::NodeId>& ids) {
    auto [it, fresh] = passing_.try_emplace(target);
    NodeIdTable<uint8_t>& passing = it->second;
    if (fresh) {
      core::profile::record("Columnar.optional_passing_set", 0);
      run_query_step([&] {
        kept.each([&](const core::NodeId& id, const KeptFarNodes::Place& at) {
          if (kept.carries(at, target_labels) && kept_passes(target, kept, at)) {
            passing.try_emplace(id, 1);
          }
        });
      });
    }
    // The passing nodes' values are built when a match reads them (node_at, memo_values).
    std::vector<uint8_t> out(ids.size(), 0);
    if (passing_ahead_) {
      // Partners meet the set at random: loading each one's slot 16 partners ahead, and the
      // entry that slot names 8 ahead, overlaps the cache misses that a lookup after lookup
      // pays in turn.
      constexpr size_t kSlotAhead = 16, kEntryAhead = 8;
      const size_t n = ids.size();
      for (size_t i = 0; i < std::min(kSlotAhead, n); ++i) passing.prefetch(ids[i]);
      for (size_t i = 0; i < n; ++i) {
        if (i + kSlotAhead < n) passing.prefetch(ids[i + kSlotAhead]);
        if (i + kEntryAhead < n) passing.prefetch_entry(ids[i + kEntryAhead]);
        out[i] = passing.find(ids[i]) != nullptr ? 1 : 0;
      }
      return out;
    }
    for (size_t i = 0; i < ids.size(); ++i) out[i] = passing.find(ids[i]) != nullptr ? 1 : 0;
    return out;
  }

  // Whether placed kept node `at` passes the target masks of `target`, read from its cells.
  bool kept_passes(size_t target, const KeptFarNodes& kept, const KeptFarNodes::Place& at) {
    const std::vector<RelMask>* masks = target_masks_[target];
    if (masks == nullptr) return true;
    RuntimeValue scratch;  // each leaf's cell, read just before its test uses it
    const auto cell = [&](const RelMask& leaf, size_t) -> const RuntimeValue& {
      scratch = kept.value(at, kept.property_index(leaf.key));
      return scratch;
    };
    return std::all_of(masks->begin(), masks->end(),
                       [&](const RelMask& mask) { return mask.truth(cell, 0) == RelMask::True; });
  }

  // Whether kept node `id` carries `target_labels` and passes the target masks. Its value is
  // built when a match reads it (node_at, memo_values).
  uint8_t take_kept(const KeptFarNodes& kept, size_t target, core::NodeId id,
                    const std::vector<std::string>& target_labels) {
    const std::optional<KeptFarNodes::Place> at = kept.find(id);
    // The masks read the kept cells: a far node failing them is never built.
    return at && kept.carries(*at, target_labels) && kept_passes(target, kept, *at) ? 1 : 0;
  }

  // Screen verdict of target `node` (found, with the hop's labels) of `slot`: 1 when it passes
  // the slot's target masks, then its value joins the slot's values; else 0.
  uint8_t admit(size_t slot, core::NodeId id, NodeValue&& node) {
    if (const std::vector<RelMask>* masks = target_masks_[slot]) {
      static const RuntimeValue kNull;
      const auto cell = [&](const RelMask& leaf, size_t) -> const RuntimeValue& {
        const auto it = node.properties.find(leaf.key);
        return it != node.properties.end() ? it->second : kNull;
      };
      for (const RelMask& mask : *masks) {
        if (mask.truth(cell, 0) != RelMask::True) return 0;
      }
    }
    values_[slot].insert_or_assign(id, RuntimeValue::node(std::move(node)));
    return 1;
  }

  // admit() for the gathered far nodes `candidates` of `slot` in `columns`: each found node that
  // carries the hop's `labels` and passes the slot's target masks is kept in gathered_[slot] as
  // its row of values, no node value built; each candidate's verdict goes to `memo`.
  void admit_gathered(size_t slot, const std::vector<std::string>& labels,
                      const std::vector<core::NodeId>& candidates, GraphReads::NodeColumns& columns,
                      NodeIdTable<uint8_t>& memo) {
    if (!far_columns_used_) core::profile::record("Columnar.far_gather_columns", 0);
    far_columns_used_ = true;
    GatheredFarNodes& kept = gathered_[slot];
    // Per label set of the gather: whether it carries the hop's labels, and its kept place.
    std::vector<uint8_t> carries(columns.label_sets.size());
    std::vector<uint32_t> sets(columns.label_sets.size());
    for (size_t i = 0; i < columns.label_sets.size(); ++i) {
      const std::vector<std::string>& names = columns.label_sets[i];
      carries[i] = std::all_of(labels.begin(), labels.end(), [&](const std::string& label) {
        return std::find(names.begin(), names.end(), label) != names.end();
      });
      sets[i] = kept.label_set(names);
    }
    const std::vector<RelMask>* masks = target_masks_[slot];
    const size_t width = s_.properties[slot].size();
    std::vector<RuntimeValue> row(width);
    static const RuntimeValue kNull;
    // Each leaf's property place, found once per gather (a mask has few leaves).
    std::vector<std::pair<const RelMask*, size_t>> places;
    const auto cell = [&](const RelMask& leaf, size_t) -> const RuntimeValue& {
      const auto it = std::find_if(places.begin(), places.end(),
                                   [&](const auto& place) { return place.first == &leaf; });
      const size_t p = it != places.end()
                           ? it->second
                           : places.emplace_back(&leaf, gathered_property(slot, leaf.key)).second;
      return p < width ? row[p] : kNull;
    };
    for (size_t i = 0; i < candidates.size(); ++i) {
      uint8_t& verdict = memo[candidates[i]];
      verdict = 0;
      if (columns.found[i] == 0) continue;
      const uint32_t set = columns.label_set[i];
      if (set >= carries.size()) throw plan::ExecError::runtime("a gathered node lost its labels");
      if (carries[set] == 0) continue;
      for (size_t p = 0; p < width; ++p) {
        row[p] = runtime_value_from_value(std::move(columns.columns[p][i]));
      }
      if (masks != nullptr && !std::all_of(masks->begin(), masks->end(), [&](const RelMask& mask) {
            return mask.truth(cell, 0) == RelMask::True;
          })) {
        continue;
      }
      kept.add(candidates[i], sets[set], row);
      verdict = 1;
    }
  }

  // The place of property `key` among those the gathers of `slot` read; their count when none.
  size_t gathered_property(size_t slot, const std::string& key) {
    auto [it, fresh] = gathered_places_.try_emplace(&key, 0);
    if (fresh) {
      const std::vector<std::string>& names = s_.properties[slot];
      it->second = static_cast<size_t>(std::find(names.begin(), names.end(), key) - names.begin());
    }
    return it->second;
  }

  // Whether the nodes of the matches are named only at the end (a tally, a distinct projection),
  // so that their values are kept until then. Counts the group kernel takes match by match (over
  // a scan alone) need them for their batch only.
  bool names_at_end() const { return (aggregate_ == nullptr && !top_end_) || tallies_; }

  // Binds the read slots of match `row` in the scratch row.
  void bind(const ColumnBatch& b, size_t row, const std::vector<size_t>& slots,
            const std::vector<size_t>& hops) {
    for (size_t slot : slots) {
      scratch_.insert_or_assign(s_.slots[slot], b.is_null(slot, row)
                                                    ? RuntimeValue::null()
                                                    : node_at(slot, b.ids[slot][row]));
    }
    for (size_t hop : hops) scratch_.insert_or_assign(rels_[hop]->name(), rels_[hop]->at(b, row));
  }

  // Reads the relationships of `hops` for the batch's matches.
  void read_rels(const ColumnBatch& b, const std::vector<size_t>& hops) {
    for (size_t hop : hops) run_query_step([&] { rels_[hop]->read(reads_, b, share_); });
  }

  // Whether matches `r1` and `r2` followed the same relationships of `hops`.
  bool same_rels(const ColumnBatch& b, size_t r1, size_t r2,
                 const std::vector<size_t>& hops) const {
    for (size_t hop : hops) {
      if (!rels_[hop]->same(b, r1, r2)) return false;
    }
    return true;
  }

  // Keeps the matches of `b` that pass the filter; with `origin`, keeps their entries of it too.
  void filter(const Step& step, ColumnBatch& b, std::vector<uint32_t>* origin = nullptr) {
    std::vector<uint8_t> keep(b.rows, 1);
    if (!step.masks.empty()) {
      // The masks a plain hop's passing partners settled are not tested again, nor their
      // relationships read for them.
      std::vector<const RelMask*> masks;
      std::vector<size_t> hops;
      for (const RelMask& mask : step.masks) {
        if (settled_by_lists(mask)) continue;
        masks.push_back(&mask);
        mask.add_hops(hops);
      }
      read_rels(b, masks.size() == step.masks.size() ? step.mask_rels : hops);
      run_query_step([&] {
        for (const RelMask* mask : masks) {
          for (size_t r = 0; r < b.rows; ++r) {
            if (keep[r] != 0 && mask->truth(mask_cell(b), r) != RelMask::True) keep[r] = 0;
          }
        }
      });
    }
    read_rels(b, step.term_rels);
    run_query_step([&] {
      for (size_t r = 0; r < b.rows; ++r) {
        for (const std::vector<size_t>& group : step.groups) {
          for (size_t i = 0; i < group.size() && keep[r] != 0; ++i) {
            for (size_t j = i + 1; j < group.size(); ++j) {
              if (group[i] != group[j] &&
                  same_edge(b, r, *hop_step(group[i]), *hop_step(group[j]))) {
                keep[r] = 0;
                break;
              }
            }
          }
        }
        if (keep[r] == 0 || step.terms.empty()) continue;
        bind(b, r, step.term_slots, step.term_rels);
        for (const RowPredicate& term : step.terms) {
          if (!term.holds(scratch_)) {
            keep[r] = 0;
            break;
          }
        }
      }
    });
    b.keep(keep);
    if (origin != nullptr) {
      size_t n = 0;
      for (size_t r = 0; r < keep.size(); ++r) {
        if (keep[r] != 0) (*origin)[n++] = (*origin)[r];
      }
      origin->resize(n);
    }
  }

  const Step* hop_step(size_t hop) const {
    for (const Step& step : s_.steps) {
      if (step.expand != nullptr && step.hop == hop) return &step;
    }
    return nullptr;
  }

  // The fed nodes of a match, then a last entry whose first byte flags the null ones (bit i for
  // fed node i, whose entry is then zero).
  using Key = std::array<core::NodeId, kMaxSlots + 1>;

  // The hash of a key over the fed nodes it holds and its null flags only. The tally places keys
  // by the hash's low bits, so the combined hash is mixed once more at the end: folding the high
  // half onto the low half again would undo NodeIdHash's own fold and leave those bits alike for
  // ids that differ only in their high bytes (a DISTINCT over a whole label was then quadratic).
  uint64_t key_hash(const Key& k) const {
    uint64_t h = k[kMaxSlots].bytes[0];
    for (size_t i = 0; i < s_.fed.size(); ++i) h = (h ^ NodeIdHash{}(k[i])) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
  }

  Key key_of(const ColumnBatch& b, size_t row) const {
    Key k{};
    for (size_t i = 0; i < s_.fed.size(); ++i) {
      if (b.is_null(s_.fed[i], row)) {
        k[kMaxSlots].bytes[0] |= static_cast<uint8_t>(1u << i);
      } else {
        k[i] = b.ids[s_.fed[i]][row];
      }
    }
    return k;
  }

  // The value of fed node `i` of the match `k`: Null where an optional hop found no match.
  const RuntimeValue& fed_value(const Key& k, size_t i) {
    static const RuntimeValue kNull;
    if ((k[kMaxSlots].bytes[0] >> i & 1u) != 0) return kNull;
    return node_at(s_.fed[i], k[i]);
  }

  // Feeds the batch's matches to the aggregation in order: equal neighbours at once, and, when
  // every aggregate is a count, every equal match into one tally.
  void feed(const ColumnBatch& b, RowAggregation& aggregation) {
    if (top_end_) {
      feed_top(b);
      return;
    }
    if (aggregate_ == nullptr) {
      // Matches of equal nodes project equal rows: each is projected once, in first-seen order.
      // A scan alone meets each node once, so its matches need no tally.
      if (s_.steps.empty() && s_.scan != nullptr && s_.fed.size() == 1) {
        scanned_.insert(scanned_.end(), b.ids[0].begin(), b.ids[0].begin() + b.rows);
        return;
      }
      tally_batch(b, [](uint32_t, size_t) {});
      return;
    }
    if (tallies_) {
      // First seen first, so that each group keeps the values of its first match.
      tally_batch(b, [&](uint32_t place, size_t r) { tally_.count(place) += b.weight(r); });
      tally_offered_ += b.rows;
      if (kernel_ != nullptr && tally_trial_ != 0 && tally_.size() >= tally_trial_) {
        judge_tally();
      }
      return;
    }
    if (kernel_ != nullptr) {
      feed_kernel(b);
      return;
    }
    read_rels(b, s_.fed_rels);
    run_query_step([&] {
      size_t r = 0;
      while (r < b.rows) {
        const Key k = key_of(b, r);
        uint64_t times = b.weight(r);
        size_t end = r + 1;
        for (; end < b.rows && key_of(b, end) == k && same_rels(b, r, end, s_.fed_rels); ++end) {
          times = core::saturating_add(times, b.weight(end));
        }
        bind(b, r, s_.fed, s_.fed_rels);
        aggregation.add_repeated(scratch_, times);
        r = end;
      }
    });
  }

  // Adds the batch's matches to the tally in order, calling `added(place, row)` for each. The
  // tally's memory is met at random, one miss after another per match: the slot a match's
  // probe starts at is loaded kTallyAhead matches ahead, and its first candidate's key half as
  // far (ZELKRA_TALLY_PREFETCH, on unless `0`). On 1M nodes / 5M edges, `MATCH (a) OPTIONAL
  // MATCH (a)<-[:FOLLOWS]-(b) RETURN DISTINCT b.city, b.age` tallies 3.4M matches of 600k
  // far nodes.
  template <typename Added>
  void tally_batch(const ColumnBatch& b, Added&& added) {
    std::vector<Key>& keys = batch_keys_;
    std::vector<uint64_t>& hashes = batch_hashes_;
    keys.resize(b.rows);
    hashes.resize(b.rows);
    for (size_t r = 0; r < b.rows; ++r) {
      keys[r] = key_of(b, r);
      hashes[r] = key_hash(keys[r]);
    }
    const bool ahead = tally_prefetch_;
    bool unlooked = false;
    for (size_t r = 0; r < b.rows; ++r) {
      if (unique_nulls_ && keys[r][kMaxSlots].bytes[0] != 0) {
        added(tally_.add_unique(keys[r], hashes[r]), r);
        unlooked = true;
        continue;
      }
      if (ahead && r + kTallyAhead < b.rows) tally_.prefetch_slot(hashes[r + kTallyAhead]);
      if (ahead && r + kTallyAhead / 2 < b.rows) tally_.prefetch_key(hashes[r + kTallyAhead / 2]);
      added(tally_.add(keys[r], hashes[r]).first, r);
    }
    if (unlooked) core::profile::record("Columnar.tally_unique_nulls", 0);
  }
  static constexpr size_t kTallyAhead = 16;

  // Whether a match with a null fed node is the only match of its key: over a node scan (each
  // node met once) with one optional hop, the last step, a match binds a null node only as the
  // null match of a source without another match, and the scanned node is fed, so its key
  // holds that source. The tally then adds it without a lookup (ZELKRA_TALLY_UNIQUE_NULLS). On
  // 1M nodes / 5M edges, `MATCH (a) OPTIONAL MATCH (a)--(b:User) WHERE b.score = 96.4 RETURN
  // DISTINCT b.age, a.age` (1M null matches) took 342 ms warm against 429 with a lookup each.
  bool nulls_are_unique() const {
    if (s_.scan == nullptr || s_.rows_input != nullptr || s_.carried || s_.steps.empty() ||
        s_.fed.empty() || s_.fed[0] != 0 || !s_.fed_rels.empty()) {
      return false;
    }
    const Step& last = s_.steps.back();
    if (last.expand == nullptr || !last.optional || last.chain || last.source != 0) return false;
    return std::all_of(s_.steps.begin(), s_.steps.end() - 1,
                       [](const Step& step) { return step.expand == nullptr; });
  }

  // Where a grouping key or an aggregate argument of the kernel reads its value: a property of
  // a read node, a read node itself, or (kNoSlot) any other expression, evaluated on the row.
  static constexpr size_t kNoSlot = ~size_t{0};
  struct Source {
    size_t slot = kNoSlot;
    const std::string* key = nullptr;  // none: the node itself
    const parser::Expr* expr = nullptr;
    size_t fed = 0;         // the slot's place among the fed slots
    size_t cell = kNoSlot;  // a property of the scanned node: its column among the scanned cells
    size_t memo = FarSourceMemo::kKeys;  // its place in the fed node's memo, when it has one
    // The kept far nodes it last read its property from, and the property's index among theirs.
    const KeptFarNodes* kept = nullptr;
    size_t kept_property = 0;
    size_t gathered_property = kNoSlot;  // its place among the slot's gathered properties
  };

  Source source_of(const parser::Expr& expr) const {
    Source source;
    source.expr = &expr;
    const parser::Expr* base = &expr;
    if (const auto* p = expr.as<parser::Expr::Property>()) {
      // "_id" names a node's identity text, which the row road builds.
      if (p->key.name == "_id") return source;
      source.key = &p->key.name;
      base = &*p->base;
    }
    const auto* v = base->as<parser::Expr::Variable>();
    if (v == nullptr) return Source{kNoSlot, nullptr, &expr};
    const size_t slot = slot_of(s_, v->name);
    if (slot == s_.slots.size() || !s_.read[slot]) return Source{kNoSlot, nullptr, &expr};
    source.slot = slot;
    source.fed =
        static_cast<size_t>(std::find(s_.fed.begin(), s_.fed.end(), slot) - s_.fed.begin());
    if (source.fed == s_.fed.size()) return Source{kNoSlot, nullptr, &expr};
    return source;
  }

  // The value of fed node `i` of the match `key_`, found once per match however many sources
  // read it (a scanned node read as cells is built only when a source needs it whole).
  const RuntimeValue& fed_of(size_t i) {
    if (fed_values_[i] == nullptr) fed_values_[i] = &fed_value(*key_, i);
    return *fed_values_[i];
  }

  // The value of source `i` for the match `key_`, where it lives.
  const RuntimeValue& source_value(size_t i) {
    static const RuntimeValue kNull;
    Source& source = sources_[i];
    if (source.slot == kNoSlot) {
      return evaluate_in_place(*source.expr, scratch_, params_, source_scratch_[i]);
    }
    if (source.cell != kNoSlot) {
      source_scratch_[i] = cells_->value(scanned_at((*key_)[source.fed]), source.cell);
      return source_scratch_[i];
    }
    // A property of a far node kept whole is read in its cells: no memo entry or node value is
    // made for it, and the node's place is found once per match.
    if (kernel_far_cells_ && source.key != nullptr && source.slot != 0) {
      const KeptFarNodes* kept = nullptr;
      if (const KeptFarNodes::Place* at = kept_place(source.fed, kept)) {
        if (source.kept != kept) {
          source.kept = kept;
          source.kept_property = kept->property_index(*source.key);
        }
        if (!kernel_far_cells_used_) core::profile::record("Columnar.kernel_far_cells", 0);
        kernel_far_cells_used_ = true;
        source_scratch_[i] = kept->value(*at, source.kept_property);
        return source_scratch_[i];
      }
    }
    // A property of a gathered far node is read in its kept row, found by the node's id.
    if (source.key != nullptr && gathered_[source.slot].size() != 0 &&
        ((*key_)[kMaxSlots].bytes[0] >> source.fed & 1u) == 0) {
      if (const uint32_t* row = gathered_[source.slot].row_of((*key_)[source.fed])) {
        if (source.gathered_property == kNoSlot) {
          source.gathered_property = gathered_property(source.slot, *source.key);
        }
        const size_t p = source.gathered_property;
        return p < s_.properties[source.slot].size() ? gathered_[source.slot].value(*row, p)
                                                     : kNull;
      }
    }
    if (source.memo < FarSourceMemo::kKeys) {
      if (const FarSourceMemo::Values* values = memo_values(source.fed)) {
        return (*values)[source.memo];
      }
    }
    const RuntimeValue& value = fed_of(source.fed);
    // A property of a null node (an optional hop's missing target) is null.
    if (source.key == nullptr || value.is_null()) return value;
    const NodeValue* node = value.as_node();
    if (node == nullptr) {
      return evaluate_in_place(*source.expr, scratch_, params_, source_scratch_[i]);
    }
    const auto it = node->properties.find(*source.key);
    return it != node->properties.end() ? it->second : kNull;
  }

  // Where fed node `i` of the match `key_` is among its slot's kept far nodes (`kept`), looked
  // for once per match; none when the slot keeps none, the node is null or not among them.
  const KeptFarNodes::Place* kept_place(size_t i, const KeptFarNodes*& kept) {
    FarPlace& place = kept_places_[i];
    if (!kept_looked_[i]) {
      kept_looked_[i] = true;
      place = FarPlace{};
      if (((*key_)[kMaxSlots].bytes[0] >> i & 1u) == 0) {
        place.kept = kept_far_nodes(s_.fed[i]);
        if (place.kept != nullptr) place.at = place.kept->find((*key_)[i]);
      }
    }
    kept = place.kept;
    return place.at ? &*place.at : nullptr;
  }

  // The memo of fed node `i` of the match `key_`, filled on the first meeting of its node; none
  // for a null node (whose properties are null) or a value that is not a node.
  const FarSourceMemo::Values* memo_values(size_t i) {
    if (memo_rows_[i] != nullptr) return memo_rows_[i];
    if (((*key_)[kMaxSlots].bytes[0] >> i & 1u) != 0) return nullptr;
    FarSourceMemo& memo = *source_memos_[i];
    const core::NodeId& id = (*key_)[i];
    memo_rows_[i] = memo.find(id);
    if (memo_rows_[i] == nullptr) {
      // A kept far node not built yet: its memo is copied from its cells, no value built.
      const size_t slot = s_.fed[i];
      const KeptFarNodes* kept = slot == 0 ? nullptr : kept_far_nodes(slot);
      if (kept != nullptr && values_[slot].find(id) == nullptr) {
        if (const std::optional<KeptFarNodes::Place> at = kept->find(id)) {
          if (!memo_used_) core::profile::record("Columnar.far_source_memo", 0);
          memo_used_ = true;
          memo_rows_[i] = &memo.keep_from(id, [&](const std::string& key) {
            return kept->value(*at, kept->property_index(key));
          });
          return memo_rows_[i];
        }
      }
      const NodeValue* node = fed_of(i).as_node();
      if (node == nullptr) return nullptr;
      if (!memo_used_) core::profile::record("Columnar.far_source_memo", 0);
      memo_used_ = true;
      memo_rows_[i] = &memo.keep(id, *node);
    }
    return memo_rows_[i];
  }

  // Feeds the batch's matches to the group kernel in order, equal neighbours at once. Throws
  // KernelGaveUp where RowAggregation would raise an error, or an expression fails.
  void feed_kernel(const ColumnBatch& b) {
    const size_t kept = kept_read_by_kernel();
    size_t r = 0;
    size_t ahead = 0;  // the first match whose kept far nodes are not prefetched yet
    size_t far = 0;    // the first whose nodes' buckets are not
    while (r < b.rows) {
      for (; kept > 0 && far < std::min(b.rows, r + 2 * kPrefetchAhead); ++far) {
        for (size_t i = 0; i < kept; ++i) {
          const size_t slot = s_.fed[kernel_kept_[i].first];
          if (!b.is_null(slot, far)) {
            kernel_kept_[i].second->prefetch(b.ids[slot][far], KeptFarNodes::Prefetch::Buckets);
          }
        }
      }
      for (; kept > 0 && ahead < std::min(b.rows, r + kPrefetchAhead); ++ahead) {
        for (size_t i = 0; i < kept; ++i) {
          const size_t slot = s_.fed[kernel_kept_[i].first];
          if (!b.is_null(slot, ahead)) {
            kernel_kept_[i].second->prefetch(b.ids[slot][ahead], KeptFarNodes::Prefetch::Cells);
          }
        }
      }
      const Key k = key_of(b, r);
      uint64_t times = b.weight(r);
      size_t end = r + 1;
      for (; end < b.rows && key_of(b, end) == k; ++end) {
        times = core::saturating_add(times, b.weight(end));
      }
      add_to_kernel(k, times);
      r = end;
    }
  }

  // The fed nodes whose kept far cells the kernel reads, in kernel_kept_ with their kept nodes:
  // how many. A loop over matches prefetches them some matches ahead (KeptFarNodes::prefetch).
  size_t kept_read_by_kernel() {
    size_t n = 0;
    if (!kernel_far_cells_) return 0;
    for (const Source& source : sources_) {
      if (source.slot == kNoSlot || source.slot == 0 || source.key == nullptr) continue;
      const KeptFarNodes* kept = kept_far_nodes(source.slot);
      if (kept == nullptr) continue;
      const auto end = kernel_kept_.begin() + static_cast<ptrdiff_t>(n);
      if (std::find_if(kernel_kept_.begin(), end,
                       [&](const auto& k) { return k.first == source.fed; }) != end) {
        continue;
      }
      kernel_kept_[n++] = {source.fed, kept};
    }
    return n;
  }

  // Prefetches the kept far nodes the kernel reads of tally key `k` (kept_read_by_kernel).
  void prefetch_kept(const Key& k, size_t kept, KeptFarNodes::Prefetch what) const {
    for (size_t i = 0; i < kept; ++i) {
      const size_t fed = kernel_kept_[i].first;
      if ((k[kMaxSlots].bytes[0] >> fed & 1u) == 0) {
        kernel_kept_[i].second->prefetch(k[fed], what);
      }
    }
  }

  // Adds the tally's keys to the kernel with their counts, first seen first.
  void hand_tally_to_kernel() {
    const size_t kept = kept_read_by_kernel();
    const std::vector<Key>& keys = tally_.keys();
    for (uint32_t i = 0; i < keys.size(); ++i) {
      if (i + 2 * kPrefetchAhead < keys.size()) {
        prefetch_kept(keys[i + 2 * kPrefetchAhead], kept, KeptFarNodes::Prefetch::Buckets);
      }
      if (i + kPrefetchAhead < keys.size()) {
        prefetch_kept(keys[i + kPrefetchAhead], kept, KeptFarNodes::Prefetch::Cells);
      }
      add_to_kernel(keys[i], tally_.count(i));
    }
  }

  // Adds `times` matches of the fed nodes `k` to the kernel. Throws KernelGaveUp as feed_kernel.
  void add_to_kernel(const Key& k, uint64_t times) {
    bool added = false;
    try {
      key_ = &k;
      fed_values_.fill(nullptr);
      memo_rows_.fill(nullptr);
      kept_looked_.fill(false);
      for (std::unique_ptr<FarSourceMemo>& memo : source_memos_) {
        if (memo != nullptr && memo->size() > kMemoEntries) memo->forget();
      }
      if (binds_row_) {
        for (size_t i = 0; i < s_.fed.size(); ++i) {
          scratch_.insert_or_assign(s_.slots[s_.fed[i]], fed_of(i));
        }
      }
      for (size_t i = 0; i < sources_.size(); ++i) source_values_[i] = &source_value(i);
      added = run_fed_ == kNoSlot
                  ? kernel_->add(source_values_, times)
                  : kernel_->add_run(source_values_, times, scanned_at(k[run_fed_]));
    } catch (const plan::EvalError& e) {
      // The row road raises it, or an error of an earlier aggregate of the same row.
      if (e.kind() == plan::EvalErrorKind::Timeout || e.kind() == plan::EvalErrorKind::Cancelled) {
        throw;
      }
    }
    if (!added && (kernel_->bound_gave_up() || kernel_->runs_gave_up())) throw GroupBoundGaveUp{};
    if (!added) throw KernelGaveUp{};
  }

  // Hands a tally whose matches are mostly distinct to the kernel, first seen first, and feeds
  // the later matches to the kernel as they come; a tally that pays is judged no more. Counts
  // come out the same either way, and each group still meets its first match first.
  void judge_tally() {
    tally_trial_ = 0;
    if (tally_.size() * 4 <= tally_offered_ * 3) return;
    core::profile::record("Columnar.count_tally_handed_on", 0);
    hand_tally_to_kernel();
    tally_ = KeyTally<Key>();
    tallies_ = false;
  }

  void bind_key(const Key& k) {
    for (size_t i = 0; i < s_.fed.size(); ++i) {
      const size_t slot = s_.fed[i];
      scratch_.insert_or_assign(s_.slots[slot], fed_value(k, i));
    }
  }

  void finish_counts(RowAggregation& aggregation) {
    if (!tallies_) return;
    if (kernel_ != nullptr) {
      hand_tally_to_kernel();
      return;
    }
    run_query_step([&] {
      for (uint32_t i = 0; i < tally_.size(); ++i) {
        bind_key(tally_.keys()[i]);
        aggregation.add_repeated(scratch_, tally_.count(i));
      }
    });
  }

  // The projected rows of the distinct matches, in first-seen order, without repeats. A match
  // whose projected values repeat an earlier row's is dropped before its row is built.
  Rows distinct_rows_of_seen() {
    Rows rows;
    // An item that is a property of the scanned node read as cells is read in place; the fed
    // nodes are bound only for the other items.
    std::vector<Source> in_place;
    std::vector<std::string> aliases;
    bool binds = false;
    for (const plan::ProjectItem& item : project_->items) {
      Source& source = in_place.emplace_back(source_of(item.expr));
      if (cells_ && source.slot == 0 && source.key != nullptr) {
        const size_t c = cells_->column(*source.key);
        source.cell = c == cells_->properties().size() ? kNoSlot : c;
      }
      binds = binds || source.cell == kNoSlot;
      aliases.push_back(item.alias);
    }
    const bool scanned = !scanned_.empty();
    if (!binds && scanned && distinct_cells_on(env_)) {
      if (std::optional<Rows> typed = distinct_rows_of_cells(in_place, aliases)) return *typed;
    }
    if (!scanned && distinct_far_cells_on(env_)) {
      if (std::optional<Rows> typed = distinct_rows_of_match_cells(in_place, aliases)) {
        return *typed;
      }
    }
    DistinctValues distinct(aliases);
    std::vector<RuntimeValue> values(in_place.size());
    uint64_t projected = 0;
    const size_t matches = scanned ? scanned_.size() : tally_.size();
    run_query_step([&] {
      for (size_t m = 0; m < matches; ++m) {
        Key scanned_key{};
        if (scanned) scanned_key[0] = scanned_[m];
        const Key& k = scanned ? scanned_key : tally_.keys()[m];
        for (size_t i = 0; binds && i < s_.fed.size(); ++i) {
          const size_t slot = s_.fed[i];
          scratch_.insert_or_assign(s_.slots[slot], fed_value(k, i));
        }
        for (size_t i = 0; i < in_place.size(); ++i) {
          const Source& source = in_place[i];
          values[i] = source.cell != kNoSlot ? cells_->value(scanned_at(k[source.fed]), source.cell)
                                             : evaluate(project_->items[i].expr, scratch_, params_);
        }
        // The row road's cap counts the projected rows before their repeats are dropped.
        check_cap_below(++projected);
        if (!distinct.first(values)) continue;
        Row row;
        for (size_t i = 0; i < in_place.size(); ++i) {
          row.insert_or_assign(aliases[i], std::move(values[i]));
        }
        rows.push_back(std::move(row));
      }
    });
    return rows;
  }

  // Whether two items share an alias (the last one binds, so their cells cannot be told apart).
  static bool repeats_an_alias(const std::vector<std::string>& aliases) {
    for (size_t i = 0; i < aliases.size(); ++i) {
      if (std::find(aliases.begin() + static_cast<ptrdiff_t>(i) + 1, aliases.end(), aliases[i]) !=
          aliases.end()) {
        return true;
      }
    }
    return false;
  }

  // Counts one projected row against the cap and adds it to `rows` when `seen` meets its cells
  // first; false when a cell is of a kind `seen` cannot tell apart.
  bool keep_first_cells(DistinctCells& seen, const std::vector<cells::Cell>& row_cells,
                        const std::vector<std::string>& aliases, uint64_t& projected, Rows& rows) {
    // The row road's cap counts the projected rows before their repeats are dropped.
    check_cap_below(++projected);
    const std::optional<bool> first = seen.first(row_cells);
    if (!first) return false;
    if (!*first) return true;
    Row row;
    for (size_t i = 0; i < row_cells.size(); ++i) {
      row.insert_or_assign(aliases[i], cells::value_of(row_cells[i]));
    }
    rows.push_back(std::move(row));
    return true;
  }

  // distinct_rows_of_seen over the scanned matches when every item reads a scanned cell: the
  // matches' cells are told apart by kind and payload (distinct_cells.h); none where a cell is of
  // another kind or two items share an alias.
  std::optional<Rows> distinct_rows_of_cells(const std::vector<Source>& in_place,
                                             const std::vector<std::string>& aliases) {
    if (repeats_an_alias(aliases)) return std::nullopt;
    DistinctCells seen(in_place.size());
    std::vector<cells::Cell> row_cells(in_place.size());
    uint64_t projected = 0;
    Rows rows;
    const bool answered = run_query_step([&] {
      for (const core::NodeId& id : scanned_) {
        const size_t at = scanned_at(id);
        for (size_t i = 0; i < in_place.size(); ++i) {
          row_cells[i] = cells_->cell(at, in_place[i].cell);
        }
        if (!keep_first_cells(seen, row_cells, aliases, projected, rows)) return false;
      }
      return true;
    });
    if (!answered) return std::nullopt;
    core::profile::record("Columnar.distinct_cells", 0);
    return rows;
  }

  // distinct_rows_of_seen over the distinct matches when every item reads a property of a fed
  // node: the cells of each match (a scanned node's in place, another node's in its kept value)
  // are told apart by kind and payload (distinct_cells.h), with no node bound, no item evaluated
  // and no identity text built per match; none where a cell is of another kind, a scanned
  // node's property is not among its cells, or two items share an alias.
  //
  //   MATCH (a)-[:LIKES]->(b:Post)<-[:LIKES]-(c) WHERE a.id >= 207540 AND a.id < 219540
  //   RETURN DISTINCT c.city AS c0, a.city AS c1     (830k paths, 169 rows)
  //
  // Over 1M nodes and 5M edges on a loaded host (warm, runs alternating in one process) that
  // query took 5.6 s with identity texts against 4.8 s here; the hops take most of the rest.
  std::optional<Rows> distinct_rows_of_match_cells(const std::vector<Source>& in_place,
                                                   const std::vector<std::string>& aliases) {
    for (size_t i = 0; i < aliases.size(); ++i) {
      const Source& source = in_place[i];
      // The values of a scanned node are built lazily, which may move those built before: its
      // properties are read from its cells only.
      if (source.slot == kNoSlot || source.key == nullptr ||
          (source.slot == 0 && cells_ && source.cell == kNoSlot)) {
        return std::nullopt;
      }
    }
    if (repeats_an_alias(aliases)) return std::nullopt;
    // A far node kept whole is read in its kept cells, without building its value
    // (ZELKRA_DISTINCT_KEPT_CELLS): per item, the kept nodes of its slot and the property's
    // index among theirs.
    std::vector<std::pair<const KeptFarNodes*, size_t>> kept(in_place.size(), {nullptr, 0});
    const bool kept_cells = switch_on(env_, "ZELKRA_DISTINCT_KEPT_CELLS");
    for (size_t i = 0; i < in_place.size() && kept_cells; ++i) {
      const Source& source = in_place[i];
      const KeptFarNodes* far = source.cell == kNoSlot ? kept_far_nodes(source.slot) : nullptr;
      if (far == nullptr) continue;
      const size_t p = far->property_index(*source.key);
      if (p != far->properties().size()) kept[i] = {far, p};
    }
    const bool reads_kept =
        std::any_of(kept.begin(), kept.end(), [](const auto& far) { return far.first != nullptr; });
    if (reads_kept) core::profile::record("Columnar.distinct_kept_cells", 0);
    DistinctCells seen(in_place.size());
    std::vector<cells::Cell> row_cells(in_place.size());
    uint64_t projected = 0;
    Rows rows;
    const std::vector<Key>& keys = tally_.keys();
    const bool answered = run_query_step([&] {
      for (size_t m = 0; m < keys.size(); ++m) {
        const Key& k = keys[m];
        if (reads_kept && m + kPrefetchAhead < keys.size()) {
          for (size_t i = 0; i < in_place.size(); ++i) {
            if (kept[i].first != nullptr) {
              kept[i].first->prefetch(keys[m + kPrefetchAhead][in_place[i].fed],
                                      KeptFarNodes::Prefetch::Buckets);
            }
          }
        }
        // The items of one match mostly read the same far node: its place is found once.
        const KeptFarNodes* placed = nullptr;
        size_t placed_fed = 0;
        std::optional<KeptFarNodes::Place> at;
        for (size_t i = 0; i < in_place.size(); ++i) {
          const Source& source = in_place[i];
          if (source.cell != kNoSlot) {
            row_cells[i] = cells_->cell(scanned_at(k[source.fed]), source.cell);
            continue;
          }
          row_cells[i] = cells::Cell{};
          if (const KeptFarNodes* far = kept[i].first; far != nullptr) {
            if ((k[kMaxSlots].bytes[0] >> source.fed & 1u) != 0) continue;  // an optional Null
            if (placed != far || placed_fed != source.fed) {
              placed = far;
              placed_fed = source.fed;
              at = far->find(k[source.fed]);
            }
            if (at) {
              row_cells[i] = far->cell(*at, kept[i].second);
              continue;
            }
          }
          if ((k[kMaxSlots].bytes[0] >> source.fed & 1u) == 0) {
            if (const uint32_t* row = gathered_[source.slot].row_of(k[source.fed])) {
              const size_t p = gathered_property(source.slot, *source.key);
              if (p < s_.properties[source.slot].size()) {
                row_cells[i] = cells::cell_of(gathered_[source.slot].value(*row, p));
              }
              continue;
            }
          }
          const NodeValue* node = fed_value(k, source.fed).as_node();
          if (node == nullptr) continue;  // an optional hop's Null
          const auto it = node->properties.find(*source.key);
          if (it != node->properties.end()) row_cells[i] = cells::cell_of(it->second);
        }
        if (!keep_first_cells(seen, row_cells, aliases, projected, rows)) return false;
      }
      return true;
    });
    if (!answered) return std::nullopt;
    core::profile::record("Columnar.distinct_far_cells", 0);
    return rows;
  }

  // Output items that are a node variable carry the whole node.
  void read_whole_keys(Rows& out) const {
    for (const std::string& alias : s_.whole_keys) {
      std::vector<core::NodeId> ids;
      std::vector<RuntimeValue*> places;
      for (Row& row : out) {
        const auto it = row.find(alias);
        const NodeValue* node = it != row.end() ? it->second.as_node() : nullptr;
        if (node == nullptr) continue;
        ids.push_back(node->id);
        places.push_back(&it->second);
      }
      if (ids.empty()) continue;
      std::vector<std::optional<NodeValue>> whole =
          run_query_step([&] { return reads_.batch_lookup_nodes(std::nullopt, ids); });
      if (whole.size() != ids.size()) {
        throw plan::ExecError::runtime("batched node lookup returned a misaligned result");
      }
      for (size_t i = 0; i < ids.size(); ++i) {
        if (!whole[i]) throw plan::ExecError::runtime("grouped node was not found again");
        *places[i] = RuntimeValue::node(std::move(*whole[i]));
      }
    }
  }

  // Where a sort item of the TopN end reads its value: a property of a read node or of a read
  // relationship in place, or (neither) the item evaluated on the bound match.
  struct SortSource {
    size_t slot = kNoSlot;
    size_t hop = kNoSlot;
    const std::string* key = nullptr;  // node property
    size_t property = 0;               // relationship property, among the hop's read ones
    const parser::Expr* expr = nullptr;
    size_t cell = kNoSlot;  // a property of the scanned node: its column among the scanned cells
    // A property of a far node kept whole: its index among the kept properties, once found.
    size_t kept_property = kNoSlot;
  };
  struct FarPlace {
    const KeptFarNodes* kept = nullptr;  // none: nothing found yet
    core::NodeId id;
    std::optional<KeptFarNodes::Place> at;
  };
  struct TopEnd {
    TopNRows rows;
    std::vector<SortSource> sources;
    std::vector<RuntimeValue> scratch;        // per item: where an evaluated value is held
    std::vector<const RuntimeValue*> values;  // per item: the offered match's value
    // The error of the first match whose item failed: raised once every match has come, as
    // the row TopN raises it after its input ran (an error of the chain comes first).
    std::exception_ptr failed;
    bool in_place = true;   // every item reads a node property where it lives
    bool far_cells = true;  // items of far nodes kept whole are read in the kept cells
    // Per slot: the far node kept whole that an item read last, and its place.
    std::array<FarPlace, kMaxSlots> far_places;
  };

  SortSource sort_source(const parser::Expr& expr) const {
    SortSource source;
    source.expr = &expr;
    const auto* p = expr.as<parser::Expr::Property>();
    const auto* v = p != nullptr ? p->base->as<parser::Expr::Variable>() : nullptr;
    // "_id" names an identity text, which the evaluator builds.
    if (v == nullptr || p->key.name == "_id") return source;
    if (const size_t slot = slot_of(s_, v->name);
        slot != s_.slots.size() && s_.read[slot] && !s_.stub[slot]) {
      source.slot = slot;
      source.key = &p->key.name;
    } else if (const size_t hop = rel_of(s_, v->name); hop != s_.rel_names.size() && rels_[hop]) {
      const size_t property = rels_[hop]->property_index(p->key.name);
      if (property != s_.rel_properties[hop].size()) {
        source.hop = hop;
        source.property = property;
      }
    }
    return source;
  }

  // Offers the batch's matches to the TopN end in order; a match's row is built only when it
  // enters. A batch none of whose matches beats the kept rows' last (its items all read node
  // properties) is passed over whole. After an item failed no match is offered.
  void feed_top(const ColumnBatch& b) {
    TopEnd& end = *top_end_;
    if (end.failed) return;
    // The matches before the first that may enter are out of the top for good: they are not
    // read again.
    size_t first = 0;
    const bool ahead = top_far_ahead_;
    if (end.in_place) {
      for (; first < b.rows; ++first) {
        if (ahead) prefetch_sort_far(b, first + kPrefetchAhead);
        read_sort_values(b, first);
        if (end.rows.may_enter(end.values)) break;
      }
      if (first == b.rows) return;
      if (!ahead) first = 0;
    }
    read_rels(b, s_.fed_rels);
    run_query_step([&] {
      for (size_t r = first; r < b.rows; ++r) {
        if (ahead) prefetch_sort_far(b, r + kPrefetchAhead);
        if (!read_sort_values(b, r)) return;
        if (!end.rows.offer_keys(end.values)) continue;
        Row row;
        for (size_t slot : s_.fed) {
          row.insert_or_assign(s_.slots[slot], b.is_null(slot, r) ? RuntimeValue::null()
                                                                  : node_at(slot, b.ids[slot][r]));
        }
        for (size_t hop : s_.fed_rels) {
          row.insert_or_assign(rels_[hop]->name(), rels_[hop]->at(b, r));
        }
        end.rows.keep(std::move(row));
      }
    });
  }

  // Starts loading where the sort items of match `r` (when the batch holds it) find their far
  // nodes kept whole (ZELKRA_TOP_FAR_AHEAD, on unless `0`, which also reads again the matches
  // before a batch's first that may enter): a TopN over a far property of every match met those
  // places at random, one cache miss after another.
  void prefetch_sort_far(const ColumnBatch& b, size_t r) const {
    const TopEnd& end = *top_end_;
    if (r >= b.rows || !end.far_cells) return;
    for (const SortSource& source : end.sources) {
      if (source.slot == kNoSlot || source.cell != kNoSlot) continue;
      if (const KeptFarNodes* kept = kept_far_nodes(source.slot)) {
        kept->prefetch(b.ids[source.slot][r], KeptFarNodes::Prefetch::Buckets);
      }
    }
  }

  // Points the TopN end's values at match `r`'s sort values; false when an item failed (its
  // error kept). The relationships the items read must have been read for the batch.
  bool read_sort_values(const ColumnBatch& b, size_t r) {
    static const RuntimeValue kNull;
    TopEnd& end = *top_end_;
    bool bound = false;
    for (size_t i = 0; i < end.sources.size(); ++i) {
      SortSource& source = end.sources[i];
      if (source.slot != kNoSlot && source.cell != kNoSlot) {
        end.scratch[i] = cells_->value(scanned_at(b.ids[0][r]), source.cell);
        end.values[i] = &end.scratch[i];
      } else if (source.slot != kNoSlot) {
        // A property of an optional hop's missing target is null.
        if (b.is_null(source.slot, r)) {
          end.values[i] = &kNull;
          continue;
        }
        const core::NodeId& id = b.ids[source.slot][r];
        // A far node kept whole is read in its cells: no node value is built for a match that
        // only offers its sort values.
        if (const KeptFarNodes* kept = end.far_cells ? kept_far_nodes(source.slot) : nullptr;
            kept != nullptr) {
          // The items of one match mostly read the same far node: its place is found once.
          FarPlace& last = end.far_places[source.slot];
          if (last.kept != kept || !(last.id == id)) last = FarPlace{kept, id, kept->find(id)};
          if (const std::optional<KeptFarNodes::Place>& at = last.at) {
            if (source.kept_property == kNoSlot) {
              source.kept_property = kept->property_index(*source.key);
              core::profile::record("Columnar.top_n_far_cells", 0);
            }
            end.scratch[i] = kept->value(*at, source.kept_property);
            end.values[i] = &end.scratch[i];
            continue;
          }
        }
        const NodeValue* node = node_at(source.slot, id).as_node();
        const auto it = node->properties.find(*source.key);
        end.values[i] = it != node->properties.end() ? &it->second : &kNull;
      } else if (source.hop != kNoSlot) {
        end.values[i] = &rels_[source.hop]->property(r, source.property);
      } else {
        if (!bound) bind(b, r, s_.fed, s_.fed_rels);
        bound = true;
        try {
          end.values[i] = &evaluate_in_place(*source.expr, scratch_, params_, end.scratch[i]);
        } catch (const plan::EvalError& e) {
          if (e.kind() == plan::EvalErrorKind::Timeout ||
              e.kind() == plan::EvalErrorKind::Cancelled) {
            throw;
          }
          end.failed = std::make_exception_ptr(into_query_error(e));
          return false;
        }
      }
    }
    return true;
  }

  std::optional<TopEnd> top_end_;  // the pipeline ends in a TopN
  // The scanned nodes read as cells (scan_cells.h): slot 0's values are built from them on use.
  std::optional<ScanCells> cells_;
  size_t batch_first_ = 0;  // the current batch's places among the scanned nodes
  size_t batch_end_ = 0;
  size_t last_at_ = ~size_t{0};

  const Shape& s_;
  const Rows* input_rows_;  // the rows that give the sources of a shape fed by rows
  const LP::Aggregate* aggregate_;
  const LP::Project* project_;
  const GroupTopN* top_;
  std::optional<HavingTest> having_;  // the Filter right above, when its aggregates are held
  const GraphReads& reads_;
  const Params& params_;
  const core::EnvLookup& env_;
  Row scratch_;
  // Per slot: the values of read nodes, and whether each partner passed (2: being screened).
  std::vector<NodeIdTable<RuntimeValue>> values_;
  // Per slot: the far nodes its hop's gather read, kept as values in the gather's property order
  // until a match needs one whole (ZELKRA_FAR_GATHER_COLUMNS); they pass the screen as values_.
  std::vector<GatheredFarNodes> gathered_;
  // Per property name read (a mask leaf's or a source's key, by address): its place among its
  // slot's gathered properties.
  std::unordered_map<const std::string*, size_t> gathered_places_;
  bool far_columns_ = true;
  bool far_columns_used_ = false;
  std::map<size_t, NodeIdTable<uint8_t>> screened_;
  // Per target slot: the masks its optional hop tests once per target (none: null).
  std::array<const std::vector<RelMask>*, kMaxSlots> target_masks_{};
  std::vector<uint64_t> level_rows_;
  uint64_t part_rows_ = 0;              // matches an optional part of several steps handed on
  std::map<size_t, bool> whole_label_;  // per slot: its label's nodes were all read
  std::map<size_t, bool> every_tried_;  // per slot without a label: every node's read was tried
  // Per slot read whole: its nodes kept as flat cells (ZELKRA_FAR_KEPT_NODES).
  std::map<size_t, std::unique_ptr<KeptFarNodes>> kept_far_;
  // Per target slot: whether its far masks screen by their passing set (far_first_screens), and
  // that set, ascending.
  static constexpr uint8_t kFarTaken = 1;
  static constexpr uint8_t kFarDeclined = 2;
  std::map<size_t, uint8_t> far_state_;
  std::map<size_t, std::vector<core::NodeId>> far_passing_;
  // Per target slot: the sources that reach its passing set (far_sources; none: too many).
  std::map<size_t, std::optional<std::vector<core::NodeId>>> far_sources_;
  // Per target slot: the ids of an optional hop's passing far nodes kept whole (keep_far_first),
  // when at most kFarBackMost.
  std::map<size_t, std::vector<core::NodeId>> kept_passing_;
  // Per target slot: the kept far nodes that pass its optional hop's target masks.
  std::map<size_t, NodeIdTable<uint8_t>> passing_;
  bool keeps_far_ = true;
  // The share of the scanned nodes whose matches have been, or are being, processed.
  double share_ = 1.0;
  // Far nodes of one batch from which, when they are 1/8 of their label, the label is scanned
  // (ZELKRA_EXPAND_TARGET_SCAN_MINIMUM, as the row Expand's projected targets).
  uint64_t scan_minimum_ = 0;
  bool gather_ = true;  // far nodes are gathered as columns (ZELKRA_EXPAND_TARGET_GATHER)
  // Per target slot: what its gathers asked so far and the query foretells, from which the reads
  // choose each node table's road over the whole query (ZELKRA_FAR_GATHER_DEMAND; off: by batch).
  bool gather_demand_on_ = true;
  std::map<size_t, GraphReads::GatherDemand> gather_demand_;
  // Far nodes read for their properties are screened by their labels first (label_first;
  // ZELKRA_FAR_LABEL_FIRST), per target slot until a screen drops too few.
  static constexpr size_t kLabelFirstShare = 2;
  bool label_first_on_ = true;
  // Partners of a far node nothing reads are screened without the memo (screens_unread;
  // ZELKRA_FAR_UNREAD_SCREEN) until a piece of a target's repeats them (by target slot).
  bool far_unread_on_ = true;
  std::array<bool, kMaxSlots> unread_repeats_{};
  // The far nodes their pieces met, sampled (ZELKRA_FAR_UNREAD_MET: 0 judges each piece alone).
  bool unread_met_on_ = true;
  size_t unread_least_ = kFarUnreadLeast;  // partners of a piece screened so
  std::array<MetPartners, kMaxSlots> unread_met_;
  std::map<size_t, bool> label_first_off_;
  std::vector<bool> use_tables_;
  bool own_tables_ = true;  // each hop chooses from its own sources (ZELKRA_HOP_TABLES)
  struct HopSources {
    NodeIdTable<uint8_t> ids;       // the distinct sources met, until the hop reads tables
    std::optional<uint64_t> edges;  // the hop's types' edges, once asked
  };
  std::vector<HopSources> hop_sources_;  // by hop
  std::vector<RelFirst> rel_first_;      // by hop
  // A plain hop's passing partners are empty for every type (RelFirst::ends_matches): no
  // batch after it yields a match, so no further batch is scanned or expanded.
  bool no_matches_ = false;
  size_t later_hop_ = kMaxHops;  // the hop that the later part's screen reads (screen_later_hop)
  std::vector<bool> foretold_;   // by hop: foretell_hop ran
  struct LaterLists {
    bool waiting = false;   // the hop may still take its passing partners (retell_hop)
    uint64_t met = 0;       // the matches met since its first sources
    double share = 0;       // the share of the scan read when they were met
    double edges = 0;       // the hop's types' edges
    uint64_t last_met = 0;  // met and share when retell_hop last looked
    double last_share = 0;
  };
  std::vector<LaterLists> later_lists_;                // by hop
  std::vector<std::optional<HopRelationships>> rels_;  // by hop: a relationship read
  std::map<std::pair<std::string, bool>, std::shared_ptr<const PartnerTable>> tables_;
  // A directory per table read (partner_directory.h), when its switch is on.
  std::map<std::pair<std::string, bool>, std::unique_ptr<const PartnerDirectory>> directories_;
  struct HopTable {
    bool read = false;
    const PartnerTable* table = nullptr;          // held by tables_
    const PartnerDirectory* directory = nullptr;  // held by directories_
  };
  std::vector<std::vector<HopTable>> hop_tables_;  // by hop, then type * 2 + incoming
  // Distinct projection and tally: the matches' keys, first seen first, and how often each came.
  KeyTally<Key> tally_;
  std::vector<Key> batch_keys_;  // a batch's keys and their hashes, as tally_batch offers them
  std::vector<uint64_t> batch_hashes_;
  bool tally_prefetch_ = true;
  bool top_far_ahead_ = true;
  bool hop_ahead_ = true;
  bool passing_ahead_ = true;          // screen_passing loads the set's slots ahead
  std::vector<core::NodeId> scanned_;  // the matches of a scan alone, in scan order, each once
  bool unique_nulls_ = false;          // a match with a null node is added to the tally unlooked-up
  bool tallies_ = false;        // counts: equal matches are tallied, then named in first-seen order
  uint64_t tally_offered_ = 0;  // the matches offered to the tally
  size_t tally_trial_ = 0;      // the tally's size at which it is judged (0: not judged)
  std::unique_ptr<GroupKernel> kernel_;
  size_t run_fed_ = kNoSlot;     // group_run_source
  std::vector<Source> sources_;  // the kernel's keys, then its aggregates' arguments
  std::vector<const RuntimeValue*> source_values_;
  const Key* key_ = nullptr;                                 // the match being added
  std::array<const RuntimeValue*, kMaxSlots> fed_values_{};  // per fed node of it, once found
  std::vector<RuntimeValue> source_scratch_;
  // Per fed node, the properties the sources read of it, kept per node met (none: read from the
  // node's value each time).
  std::array<std::unique_ptr<FarSourceMemo>, kMaxSlots> source_memos_;
  // Mask leaves read in their nodes' cells (read_mask_cell): the last cell read, and per leaf
  // the kept far nodes it read and the leaf's property index among theirs.
  bool mask_node_cells_ = false;
  bool rel_masks_early_ = true;  // ZELKRA_REL_MASKS_EARLY
  bool optional_reach_ = true;   // ZELKRA_OPTIONAL_REACH
  bool mask_cells_used_ = false;
  RuntimeValue mask_scratch_;
  std::unordered_map<const RelMask*, std::pair<const KeptFarNodes*, size_t>> mask_properties_;
  std::array<const FarSourceMemo::Values*, kMaxSlots> memo_rows_{};  // per fed node of key_
  bool memo_used_ = false;
  // Per fed node of key_: its place among its slot's kept far nodes, and whether it was looked
  // for (ZELKRA_KERNEL_FAR_CELLS).
  std::array<FarPlace, kMaxSlots> kept_places_{};
  // The fed nodes whose kept far cells the kernel reads, with their kept nodes
  // (kept_read_by_kernel).
  std::array<std::pair<size_t, const KeptFarNodes*>, kMaxSlots> kernel_kept_{};
  std::array<bool, kMaxSlots> kept_looked_{};
  bool kernel_far_cells_ = true;
  bool kernel_far_cells_used_ = false;
  // A hop's partners among far nodes kept whole are screened in them, without a verdict memo
  // (ZELKRA_KEPT_FAR_SCREEN).
  bool kept_screen_ = true;
  bool far_screen_ = true;  // ZELKRA_FAR_SCREEN: far nodes kept whole are screened as kept
  bool kept_screen_used_ = false;
  bool binds_row_ = false;  // a source is evaluated on the scratch row
  // An optional hop whose matches depend on its source alone: per source met, its kept matches
  // as [first, first + count) of the targets and edge codes below.
  NodeIdTable<std::pair<uint32_t, uint32_t>> optional_memo_;
  std::vector<core::NodeId> optional_targets_;
  std::vector<uint16_t> optional_codes_;
  bool keep_screened_ = false;  // the screen keeps its memo (an optional hop is learning)
  // The counted hop: per source met, its edges through the hop that pass the target screen.
  NodeIdTable<uint64_t> source_counts_;
  // The counted hop counts a first passing partner per source (count_first_passing).
  bool first_partner_ = false;
  // The folded last hop (far_group_fold.h): its step, the Filters and earlier hops its matches
  // are tested against before it, and per aggregate the source of its argument and what it reads.
  std::optional<FarGroupFold> fold_;
  size_t fold_step_ = ~size_t{0};
  Step fold_hop_;  // the folded hop's step, with the conditions on its relationship as masks
  std::vector<Step> fold_filters_;
  std::vector<size_t> fold_from_;
  std::vector<size_t> fold_args_;
  std::vector<FarGroupFold::Reads> fold_reads_;
  std::vector<const RuntimeValue*> fold_values_;
  std::vector<const RuntimeValue*> fold_keys_;
  // The kept far nodes whose ordinals place the fold's far nodes, and per partner of a batch its
  // ordinal and its place (fold_kept_edges).
  bool fold_kept_places_ = true;
  const KeptFarNodes* fold_ordinals_of_ = nullptr;
  std::vector<uint32_t> fold_ordinals_;
  std::vector<uint32_t> fold_places_;
  std::vector<KeptFarNodes::Place> fold_at_;
  // Per grouping key, then per aggregate, the kept property of the far node it reads (kNoSlot:
  // none), whether they are all kept and read in the cells, and the values read.
  std::vector<size_t> fold_props_;
  bool fold_cells_read_ = false;
  std::vector<RuntimeValue> fold_cells_;
};

std::string lowered(std::string text) {
  std::string out;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) == 0) {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

}  // namespace

Mode columnar_mode(const core::EnvLookup& env) {
  const std::optional<std::string> raw = env("ZELKRA_COLUMNAR");
  if (!raw) return Mode::On;
  const std::string v = lowered(*raw);
  if (v == "0" || v == "off" || v == "no" || v == "false") return Mode::Off;
  if (v == "force") return Mode::Force;
  return Mode::On;
}

namespace {

// The profile event of a decline. The registry keeps an event's name as a view, so the names
// are literals, not built per call.
std::string_view declined_event(std::string_view reason) {
  static constexpr std::string_view kEvents[] = {
      "Columnar.declined.patterns",     "Columnar.declined.input",
      "Columnar.declined.expand",       "Columnar.declined.hops",
      "Columnar.declined.relationship", "Columnar.declined.uniqueness",
      "Columnar.declined.filter",       "Columnar.declined.output",
      "Columnar.declined.whole_value",  "Columnar.declined.projection",
      "Columnar.declined.optional"};
  for (const std::string_view event : kEvents) {
    if (event.substr(event.rfind('.') + 1) == reason) return event;
  }
  return "Columnar.declined.other";
}

// Runs the shape, or records why it was declined (and fails when forced).
std::optional<Rows> answer(std::variant<Shape, Declined> shape, const LP::Aggregate* aggregate,
                           const LP::Project* project, const GraphReads& reads,
                           const Params& params, const core::EnvLookup& env, Mode mode,
                           const GroupTopN* top, const GroupHaving* having = nullptr) {
  if (const Declined* d = std::get_if<Declined>(&shape)) {
    core::profile::record(declined_event(d->reason), 0);
    if (mode == Mode::Force) {
      throw plan::ExecError::runtime(std::string("the columnar pipeline declined: ") + d->reason);
    }
    return std::nullopt;
  }
  core::profile::record("Columnar.answer", 0);
  const auto run = [&](const GroupTopN* chosen) {
    try {
      try {
        return Pipeline(std::get<Shape>(shape), aggregate, project, reads, params, env, true,
                        chosen, nullptr, having)
            .run();
      } catch (const FoldGaveUp& gave_up) {
        core::profile::record(gave_up.event, 0);
      }
      return Pipeline(std::get<Shape>(shape), aggregate, project, reads, params, env, true, chosen,
                      nullptr, having, false)
          .run();
    } catch (const KernelGaveUp&) {
      core::profile::record("Columnar.group_kernel_gave_up", 0);
    }
    return Pipeline(std::get<Shape>(shape), aggregate, project, reads, params, env, false, chosen,
                    nullptr, having)
        .run();
  };
  try {
    return run(top);
  } catch (const GroupBoundGaveUp&) {
    core::profile::record("Columnar.group_key_bound_gave_up", 0);
  }
  GroupTopN unbound = *top;
  unbound.bound_keys = false;
  return run(&unbound);
}

// The shape fed by rows under `aggregate`, when its scan shape declines for its input alone.
std::optional<Shape> rows_shape(const LP::Aggregate& aggregate, const Params& params,
                                const PlanVariables& variables, const GraphReads& reads,
                                const core::EnvLookup& env) {
  if (columnar_mode(env) == Mode::Off || !rows_enabled(env)) return std::nullopt;
  std::variant<Shape, Declined> scanned = aggregate_shape(aggregate, params, variables, reads, env);
  const Declined* declined = std::get_if<Declined>(&scanned);
  if (declined == nullptr || std::string_view(declined->reason) != "input") return std::nullopt;
  std::variant<Shape, Declined> fed =
      aggregate_shape(aggregate, params, variables, reads, env, true);
  if (Shape* s = std::get_if<Shape>(&fed)) return std::move(*s);
  return std::nullopt;
}

}  // namespace

std::optional<Rows> aggregate_answer(const LP::Aggregate& aggregate, const GraphReads& reads,
                                     const Params& params, const PlanVariables& variables,
                                     const core::EnvLookup& env, const GroupTopN* top,
                                     const GroupHaving* having, const LaterScreen* later) {
  const Mode mode = columnar_mode(env);
  if (mode == Mode::Off) return std::nullopt;
  if (std::optional<Shape> fed = rows_shape(aggregate, params, variables, reads, env)) {
    // Answered once the rows of its input have run (aggregate_rows_answer), unless the rows
    // are a WITH's carried groups, which the shape scans itself.
    if (fed->rows_input != nullptr) return std::nullopt;
    fed->later = later;
    return answer(std::move(*fed), &aggregate, nullptr, reads, params, env, mode, top, having);
  }
  std::variant<Shape, Declined> shape = aggregate_shape(aggregate, params, variables, reads, env);
  if (Shape* s = std::get_if<Shape>(&shape)) s->later = later;
  return answer(std::move(shape), &aggregate, nullptr, reads, params, env, mode, top, having);
}

bool counts_last_hop(const LP::Aggregate& aggregate, const GraphReads& reads, const Params& params,
                     const PlanVariables& variables, const core::EnvLookup& env) {
  if (columnar_mode(env) == Mode::Off) return false;
  std::variant<Shape, Declined> shape = Declined{"input"};
  if (std::optional<Shape> fed = rows_shape(aggregate, params, variables, reads, env)) {
    shape = std::move(*fed);
  } else {
    shape = aggregate_shape(aggregate, params, variables, reads, env);
  }
  const Shape* s = std::get_if<Shape>(&shape);
  return s != nullptr && s->scan != nullptr && s->counted < s->steps.size();
}

bool rows_count_last_hop(const LP::Aggregate& aggregate, const GraphReads& reads,
                         const Params& params, const PlanVariables& variables,
                         const core::EnvLookup& env) {
  const std::optional<std::string> raw = env("ZELKRA_COLUMNAR_ROWS_COUNTED");
  if (raw && *raw == "0") return false;
  const std::optional<Shape> shape = rows_shape(aggregate, params, variables, reads, env);
  return shape && shape->rows_input != nullptr && shape->counted < shape->steps.size();
}

const plan::LogicalPlan* aggregate_rows_input(const LP::Aggregate& aggregate,
                                              const GraphReads& reads, const Params& params,
                                              const PlanVariables& variables,
                                              const core::EnvLookup& env) {
  const std::optional<Shape> shape = rows_shape(aggregate, params, variables, reads, env);
  return shape ? shape->rows_input : nullptr;
}

Rows aggregate_rows_answer(const LP::Aggregate& aggregate, Rows rows, const GraphReads& reads,
                           const Params& params, const PlanVariables& variables,
                           const core::EnvLookup& env, const GroupHaving* having) {
  const std::optional<Shape> shape = rows_shape(aggregate, params, variables, reads, env);
  if (!shape) throw plan::ExecError::runtime("the columnar pipeline lost its shape fed by rows");
  core::profile::record("Columnar.rows_answer", 0);
  try {
    try {
      return Pipeline(*shape, &aggregate, nullptr, reads, params, env, true, nullptr, &rows, having)
          .run();
    } catch (const FoldGaveUp& gave_up) {
      core::profile::record(gave_up.event, 0);
    }
    return Pipeline(*shape, &aggregate, nullptr, reads, params, env, true, nullptr, &rows, having,
                    false)
        .run();
  } catch (const KernelGaveUp&) {
    core::profile::record("Columnar.group_kernel_gave_up", 0);
  }
  return Pipeline(*shape, &aggregate, nullptr, reads, params, env, false, nullptr, &rows, having)
      .run();
}

namespace {

// Whether a DISTINCT projection over a chain fed by rows runs in the pipeline:
// ZELKRA_COLUMNAR_ROWS_DISTINCT set to exactly 0 leaves it to the row road.
bool rows_distinct_on(const core::EnvLookup& env) {
  const std::optional<std::string> raw = env("ZELKRA_COLUMNAR_ROWS_DISTINCT");
  return !(raw && *raw == "0");
}

// The shape fed by rows under a DISTINCT `project`, when its scan shape declines for its input
// alone and its chain's lowest Expand takes its sources from the rows of another plan.
std::optional<Shape> distinct_rows_shape(const LP::Project& project, const Params& params,
                                         const PlanVariables& variables, const GraphReads& reads,
                                         const core::EnvLookup& env) {
  if (columnar_mode(env) == Mode::Off || !rows_enabled(env) || !rows_distinct_on(env)) {
    return std::nullopt;
  }
  if (!project.distinct || !project.drop_input_bindings) return std::nullopt;
  std::variant<Shape, Declined> scanned = distinct_shape(project, params, variables, reads, env);
  const Declined* declined = std::get_if<Declined>(&scanned);
  if (declined == nullptr || std::string_view(declined->reason) != "input") return std::nullopt;
  std::set<std::string> fed;
  for (const plan::ProjectItem& item : project.items) collect_expr_variables(item.expr, fed);
  std::variant<Shape, Declined> shape =
      plan_shape(*project.input, fed, project.items, params, variables, reads, env, true);
  Shape* s = std::get_if<Shape>(&shape);
  if (s == nullptr || s->rows_input == nullptr || !s->fed_rels.empty()) return std::nullopt;
  choose_counted_hop(*s, env);
  s->weights_unread = true;
  return std::move(*s);
}

}  // namespace

const plan::LogicalPlan* distinct_rows_input(const LP::Project& project, const GraphReads& reads,
                                             const Params& params, const PlanVariables& variables,
                                             const core::EnvLookup& env) {
  const std::optional<Shape> shape = distinct_rows_shape(project, params, variables, reads, env);
  return shape ? shape->rows_input : nullptr;
}

Rows distinct_rows_answer(const LP::Project& project, Rows rows, const GraphReads& reads,
                          const Params& params, const PlanVariables& variables,
                          const core::EnvLookup& env) {
  const std::optional<Shape> shape = distinct_rows_shape(project, params, variables, reads, env);
  if (!shape) throw plan::ExecError::runtime("the columnar pipeline lost its shape fed by rows");
  core::profile::record("Columnar.rows_distinct", 0);
  try {
    try {
      return Pipeline(*shape, nullptr, &project, reads, params, env, true, nullptr, &rows).run();
    } catch (const FoldGaveUp& gave_up) {
      core::profile::record(gave_up.event, 0);
    }
    return Pipeline(*shape, nullptr, &project, reads, params, env, true, nullptr, &rows, nullptr,
                    false)
        .run();
  } catch (const KernelGaveUp&) {
    core::profile::record("Columnar.group_kernel_gave_up", 0);
  }
  return Pipeline(*shape, nullptr, &project, reads, params, env, false, nullptr, &rows).run();
}

std::optional<Rows> distinct_answer(const LP::Project& project, const GraphReads& reads,
                                    const Params& params, const PlanVariables& variables,
                                    const core::EnvLookup& env, const LaterScreen* later) {
  const Mode mode = columnar_mode(env);
  if (mode == Mode::Off) return std::nullopt;
  std::variant<Shape, Declined> shape = distinct_shape(project, params, variables, reads, env);
  if (Shape* s = std::get_if<Shape>(&shape)) s->later = later;
  return answer(std::move(shape), nullptr, &project, reads, params, env, mode, nullptr);
}

std::optional<Rows> top_n_answer(const LP::TopN& top, uint64_t n, const GraphReads& reads,
                                 const Params& params, const PlanVariables& variables,
                                 const core::EnvLookup& env) {
  if (top.keys.empty() || n == 0 || columnar_mode(env) == Mode::Off) return std::nullopt;
  if (const std::optional<std::string> on = env("ZELKRA_COLUMNAR_TOP_N"); on && *on == "0") {
    return std::nullopt;
  }
  std::variant<Shape, Declined> shape = top_n_shape(top, params, variables, reads, env);
  if (const Declined* d = std::get_if<Declined>(&shape)) {
    core::profile::record(declined_event(d->reason), 0);
    return std::nullopt;
  }
  core::profile::record("Columnar.top_n", 0);
  Pipeline pipeline(std::get<Shape>(shape), nullptr, nullptr, reads, params, env, false, nullptr);
  pipeline.end_in_top_n(top, n);
  return pipeline.run();
}

namespace {

// The shape fed by rows under `top`, when its scan shape declines for its input alone and its
// chain's lowest Expand takes its sources from the rows of another plan (not a WITH's carried
// groups, which the scan shape reads itself).
std::optional<Shape> top_n_rows_shape(const LP::TopN& top, uint64_t n, const Params& params,
                                      const PlanVariables& variables, const GraphReads& reads,
                                      const core::EnvLookup& env) {
  if (top.keys.empty() || n == 0 || columnar_mode(env) == Mode::Off || !rows_enabled(env)) {
    return std::nullopt;
  }
  for (const char* name : {"ZELKRA_COLUMNAR_TOP_N", "ZELKRA_COLUMNAR_ROWS_TOP_N"}) {
    if (const std::optional<std::string> on = env(name); on && *on == "0") return std::nullopt;
  }
  std::variant<Shape, Declined> scanned = top_n_shape(top, params, variables, reads, env);
  const Declined* declined = std::get_if<Declined>(&scanned);
  if (declined == nullptr || std::string_view(declined->reason) != "input") return std::nullopt;
  std::variant<Shape, Declined> shape = top_n_shape(top, params, variables, reads, env, true);
  Shape* s = std::get_if<Shape>(&shape);
  if (s == nullptr || s->rows_input == nullptr || s->carried || !s->fed_rels.empty()) {
    return std::nullopt;
  }
  return std::move(*s);
}

}  // namespace

const plan::LogicalPlan* top_n_rows_input(const LP::TopN& top, uint64_t n, const GraphReads& reads,
                                          const Params& params, const PlanVariables& variables,
                                          const core::EnvLookup& env) {
  const std::optional<Shape> shape = top_n_rows_shape(top, n, params, variables, reads, env);
  return shape ? shape->rows_input : nullptr;
}

Rows top_n_rows_answer(const LP::TopN& top, uint64_t n, Rows rows, const GraphReads& reads,
                       const Params& params, const PlanVariables& variables,
                       const core::EnvLookup& env) {
  const std::optional<Shape> shape = top_n_rows_shape(top, n, params, variables, reads, env);
  if (!shape) throw plan::ExecError::runtime("the columnar pipeline lost its shape fed by rows");
  core::profile::record("Columnar.rows_top_n", 0);
  Pipeline pipeline(*shape, nullptr, nullptr, reads, params, env, false, nullptr, &rows);
  pipeline.end_in_top_n(top, n);
  return pipeline.run();
}

}  // namespace zelkra::query::exec::columnar
