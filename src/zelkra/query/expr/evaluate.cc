/*
 * Computes the value of a parsed expression for one row and one set of parameters by walking the
 * tree. An `Evaluator` serves a single call: `eval` counts the depth and picks the `eval_node`
 * overload for the node's type, which comes back to `eval` or `operand` for its sub-expressions.
 * `operand` hands out references to values that already exist and uses a caller's scratch slot for
 * the rest, so long lists are read without a copy. Loops bind their variable in a copy of the row
 * and report their work to one shared poll. List and map literals and comprehensions pass
 * `bounded_container` before they are returned.
 */
#include "zelkra/query/expr/evaluate.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/query/expr/function_call.h"
#include "zelkra/query/expr/operators.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

using parser::Expr;
using parser::QuantifierKind;
using parser::StringMatchOp;
using plan::EvalError;
using List = RuntimeValue::List;

// A copy of the row with `name` bound to `value`, replacing a binding of that name.
Row scoped_row(const Row& row, const std::string& name, RuntimeValue value) {
  // Assigning over an existing entry is what lets an inner variable shadow an outer one: with `i`
  // = 5 in the row, `[i IN [7] | i + 1]` sees 7 and gives [8]. The outer row keeps its 5, because
  // only the copy changes.
  Row scoped = row;
  scoped.insert_or_assign(name, std::move(value));
  return scoped;
}

// Joins the parts of a qualified name with dots and lowers ASCII letters only, whatever the
// locale: `foo.Bar` becomes `foo.bar`. `call_function` receives this form, so calls match without
// regard to case.
std::string lowered_function_name(const Expr::FunctionCall& call) {
  std::string name;
  for (size_t i = 0; i < call.name.size(); ++i) {
    if (i > 0) name += '.';
    name += call.name[i].name;
  }
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// A bound of a slice: absent or not an Integer gives the default; negative counts from the end.
size_t slice_bound(const std::optional<RuntimeValue>& bound, size_t length, size_t absent) {
  const int64_t* b = bound ? bound->get_if<int64_t>() : nullptr;
  if (b == nullptr) return absent;
  // The result lies in 0..length, so the caller can add it to `begin()`. For length 3, -2 gives 1,
  // -5 is cut to 0 and 7 is cut to 3.
  const auto len = static_cast<int64_t>(length);
  if (*b < 0) return static_cast<size_t>(*b < -len ? 0 : len + *b);
  return static_cast<size_t>(*b > len ? len : *b);
}

// The work of copying `value` once, in poll units (about one plain loop step each): a reduce()
// whose accumulator grows copies it at every step.
uint64_t copy_weight(const RuntimeValue& value) {
  // Integer division keeps short values at weight 1: a list of 63 items weighs 1, one of 6400
  // weighs 101, and a text of 8192 bytes weighs 3. Other kinds, maps included, weigh 1.
  if (const auto* list = value.get_if<List>()) return 1 + list->size() / 64;
  if (const auto* text = value.get_if<std::string>()) return 1 + text->size() / 4096;
  return 1;
}

// The work of one loop step over `row`: each step binds its variable in a copy of the row, so a
// row holding a long list makes every step long.
uint64_t step_weight(const Row& row) {
  uint64_t weight = 1;
  // The base weight of 1 per value is taken off, so a row of small values weighs 1 however many
  // bindings it has. A list of 640 items weighs 11 and adds 10, for a total of 11.
  for (const auto& [name, value] : row) weight += copy_weight(value) - 1;
  return weight;
}

}  // namespace

// The result refers either into `target` or to `scratch`. Callers compare its address with that of
// `scratch` to learn which, so a made value must be stored there and nowhere else.
const RuntimeValue& property_value(const RuntimeValue& target, const std::string& key,
                                   RuntimeValue& scratch) {
  const RuntimeValue::Map* properties = nullptr;
  if (const auto* map = target.get_if<RuntimeValue::Map>()) {
    properties = map;
  } else if (const NodeValue* node = target.as_node()) {
    // `_id` is answered before the properties are searched, so it hides a stored property of that
    // name. On a map, `_id` is an ordinary key.
    if (key == "_id") return scratch = RuntimeValue::string(node->id.to_string());
    properties = &node->properties;
  } else if (const RelValue* rel = target.as_rel()) {
    if (key == "_id") {
      return scratch = RuntimeValue::string(rel->src.to_string() + ":" + rel->dst.to_string());
    }
    properties = &rel->properties;
  }
  // Reached for scalars, lists and Null, so a property read on a Null binding gives Null and not
  // an error.
  if (properties == nullptr) return scratch = RuntimeValue::null();
  const auto it = properties->find(key);
  if (it == properties->end()) return scratch = RuntimeValue::null();
  return it->second;
}

namespace {

// Keeps the parameters by reference and hands out references into them and into the row, so both
// must outlive what `operand` returns. Nested expressions have to go through the same instance,
// otherwise their depth and loop steps would not count toward the same limits.
class Evaluator {
 public:
  explicit Evaluator(const Params& params) : params_(params) {}

  RuntimeValue eval(const Expr& e, const Row& row) {
    // The test comes before the increment, so a refused call leaves the count as it was. With 512
    // calls active, the next one throws.
    if (depth_ >= kMaxEvaluationDepth) {
      throw EvalError("expression nested too deeply to evaluate (more than " +
                          std::to_string(kMaxEvaluationDepth) + " levels)",
                      e.span);
    }
    ++depth_;
    // The destructor gives the level back on a normal return and on a throw alike. Without it,
    // siblings would add up: a list literal of 600 flat items would fail as if it were 600 levels
    // deep.
    struct Leave {
      uint32_t& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    return std::visit([&](const auto& node) { return eval_node(node, e, row); }, e.node);
  }

  // The value of `e` without copying it where it already exists: a binding of the row, a
  // parameter or a property of either is returned where it lives; anything else is evaluated
  // into `scratch`.
  const RuntimeValue& operand(const Expr& e, const Row& row, RuntimeValue& scratch) {
    // These three forms skip `eval` and use no depth level of their own. The base of a property
    // still goes through `eval` unless it is a variable or parameter, so long property paths stay
    // bounded.
    if (const auto* v = e.as<Expr::Variable>()) return bound(*v, row);
    if (const auto* p = e.as<Expr::Parameter>()) return parameter(*p, e);
    if (const auto* p = e.as<Expr::Property>()) return property(*p, row, scratch);
    // Overwrites whatever `scratch` held. Two operands that are in use together therefore need two
    // scratch slots.
    scratch = eval(e, row);
    return scratch;
  }

 private:
  // An unbound name is an error, while a name bound to Null is a value like the others. The
  // reference lives as long as the entry in `row`.
  const RuntimeValue& bound(const Expr::Variable& v, const Row& row) const {
    const auto it = row.find(v.name);
    if (it == row.end()) throw EvalError("binding `" + v.name + "` not bound", v.span);
    return it->second;
  }

  const RuntimeValue& parameter(const Expr::Parameter& p, const Expr& e) const {
    const auto it = params_.find(p.name);
    if (it == params_.end()) throw EvalError("parameter `$" + p.name + "` not provided", e.span);
    return it->second;
  }

  // A property of a map, node or relationship; Null for any other target. Read in place when
  // the target is a binding or a parameter, copied into `scratch` otherwise.
  const RuntimeValue& property(const Expr::Property& p, const Row& row, RuntimeValue& scratch) {
    // Holds a computed target and is destroyed on return, so no reference into it may leave this
    // method.
    RuntimeValue target_scratch;
    const Expr& base = *p.base;
    const RuntimeValue* target = nullptr;
    if (const auto* v = base.as<Expr::Variable>()) {
      target = &bound(*v, row);
    } else if (const auto* param = base.as<Expr::Parameter>()) {
      target = &parameter(*param, base);
    } else {
      target_scratch = eval(base, row);
      target = &target_scratch;
    }
    const RuntimeValue& value = property_of(*target, p.key.name, scratch);
    // A value found in the row or the parameters, or already placed in `scratch`, can be returned
    // as it is. What remains is a value inside `target_scratch`, which has to be copied out first:
    // for `{b: 2}.b` the 2 sits in the temporary map and moves on to the caller by way of
    // `scratch`.
    if (target != &target_scratch || &value == &scratch) return value;
    return scratch = value;
  }

  static const RuntimeValue& property_of(const RuntimeValue& target, const std::string& key,
                                         RuntimeValue& scratch) {
    return property_value(target, key, scratch);
  }

  RuntimeValue eval_node(const Expr::Literal& lit, const Expr&, const Row&) {
    switch (lit.kind()) {
      case parser::Literal::Kind::Integer:
        return RuntimeValue::integer(std::get<int64_t>(lit.value));
      case parser::Literal::Kind::Float:
        return RuntimeValue::floating(std::get<double>(lit.value));
      case parser::Literal::Kind::String:
        return RuntimeValue::string(std::get<std::string>(lit.value));
      case parser::Literal::Kind::Bool:
        return RuntimeValue::boolean(std::get<bool>(lit.value));
      case parser::Literal::Kind::Null:
        // Null leaves the switch and meets the final return, so the function yields a value on
        // each path.
        break;
    }
    return RuntimeValue::null();
  }

  // The owning counterpart of `bound`: the caller gets its own copy and may move from it, which a
  // reference into the row would not allow.
  RuntimeValue eval_node(const Expr::Variable& v, const Expr&, const Row& row) {
    const auto it = row.find(v.name);
    if (it == row.end()) throw EvalError("binding `" + v.name + "` not bound", v.span);
    return it->second;
  }

  RuntimeValue eval_node(const Expr::Parameter& p, const Expr& e, const Row&) {
    const auto it = params_.find(p.name);
    if (it == params_.end()) throw EvalError("parameter `$" + p.name + "` not provided", e.span);
    return it->second;
  }

  RuntimeValue eval_node(const Expr::Property& p, const Expr&, const Row& row) {
    RuntimeValue scratch;
    const RuntimeValue& value = property(p, row, scratch);
    // Only `scratch` may be moved from. A value that lives in the row or the parameters is copied,
    // since neither may change.
    return &value == &scratch ? std::move(scratch) : value;
  }

  // Both operands are evaluated before the target's kind is looked at, so an error in the index is
  // raised even when the target is Null.
  RuntimeValue eval_node(const Expr::Index& ix, const Expr&, const Row& row) {
    RuntimeValue target_scratch;
    RuntimeValue index_scratch;
    const RuntimeValue& target = operand(*ix.base, row, target_scratch);
    const RuntimeValue& index = operand(*ix.index, row, index_scratch);
    // An item of a target evaluated here is taken; one of a binding or parameter is copied.
    auto take = [&](const RuntimeValue& item) {
      // The cast is valid only because the address test proves that the item belongs to the local,
      // non-const `target_scratch`. Moving out of a binding would alter the caller's row.
      return &target == &target_scratch ? std::move(const_cast<RuntimeValue&>(item)) : item;
    };
    if (const auto* list = target.get_if<List>()) {
      const int64_t* i = index.get_if<int64_t>();
      if (i == nullptr) return RuntimeValue::null();
      const auto len = static_cast<int64_t>(list->size());
      const int64_t pos = *i < 0 ? *i + len : *i;  // *i >= INT64_MIN and len >= 0: no overflow
      // Positions outside the list give Null and are not cut to the nearest end as slice bounds
      // are. With length 3, -1 becomes 2, while -4 becomes -1 and 3 stays 3, both outside.
      if (pos < 0 || pos >= len) return RuntimeValue::null();
      return take((*list)[static_cast<size_t>(pos)]);
    }
    // A map, node or relationship indexed by a String reads that key as `.key` does.
    if (target.get_if<RuntimeValue::Map>() != nullptr || target.as_node() != nullptr ||
        target.as_rel() != nullptr) {
      const std::string* key = index.get_if<std::string>();
      if (key == nullptr) return RuntimeValue::null();
      // Kept apart from `target_scratch` so that the address test can tell a made value, Null or
      // identity text, from one that lives in the target.
      RuntimeValue scratch;
      const RuntimeValue& value = property_of(target, *key, scratch);
      if (&value == &scratch) return scratch;
      // Node and relationship payloads may be shared with other values: copy, never take.
      return target.get_if<RuntimeValue::Map>() != nullptr ? take(value) : value;
    }
    return RuntimeValue::null();
  }

  RuntimeValue eval_node(const Expr::Slice& s, const Expr&, const Row& row) {
    // The target is evaluated into an owned value, not read through `operand`, because its items
    // are moved out below.
    RuntimeValue target = eval(*s.base, row);
    std::optional<RuntimeValue> from;
    std::optional<RuntimeValue> to;
    if (s.from) from = eval(*s.from, row);
    if (s.to) to = eval(*s.to, row);
    auto* list = std::get_if<List>(&target.data());
    if (list == nullptr) return RuntimeValue::null();
    const size_t start = slice_bound(from, list->size(), 0);
    const size_t end = slice_bound(to, list->size(), list->size());
    // Catches reversed and empty ranges before the iterators are built: `[1, 2, 3][2..1]` has
    // start 2 and end 1, and a range running backwards would be undefined behaviour.
    if (start >= end) return RuntimeValue::list({});
    // The end is exclusive: `[1, 2, 3, 4][1..3]` takes positions 1 and 2 and gives [2, 3]. A slice
    // nests no deeper than its source, so it needs no nesting check.
    return RuntimeValue::list(List(std::make_move_iterator(list->begin() + start),
                                   std::make_move_iterator(list->begin() + end)));
  }

  // Each unary level recurses through `eval` and uses one level of depth, unlike the chains of
  // binary operators below.
  RuntimeValue eval_node(const Expr::Unary& u, const Expr&, const Row& row) {
    return apply_unary_op(u.op, eval(*u.operand, row));
  }

  // A left-leaning chain (((a op b) op c) op d) is walked in a loop from its innermost operand,
  // so chains of any length cost no stack. Operands that are bindings, parameters or their
  // properties are read in place.
  RuntimeValue eval_node(const Expr::Binary&, const Expr& e, const Row& row) {
    // Chains of up to 16 operators are collected on the stack; only longer ones allocate.
    constexpr size_t kInline = 16;
    std::array<const Expr*, kInline> inline_chain;
    std::vector<const Expr*> long_chain;
    size_t length = 0;
    const Expr* innermost = &e;
    for (const Expr* at = &e; at->as<Expr::Binary>() != nullptr;
         at = at->as<Expr::Binary>()->lhs.get()) {
      // Runs once, when the 17th operator arrives: the 16 collected so far move to the vector, and
      // that operator and the later ones are appended after them.
      if (length == kInline) long_chain.assign(inline_chain.begin(), inline_chain.end());
      if (length < kInline) {
        inline_chain[length] = at;
      } else {
        long_chain.push_back(at);
      }
      ++length;
      innermost = at->as<Expr::Binary>()->lhs.get();
    }
    const Expr* const* chain = length <= kInline ? inline_chain.data() : long_chain.data();
    RuntimeValue first_scratch;
    // `acc` may point into the row or the parameters at first, which spares a copy of the leftmost
    // operand. From the first step on it points to `result`.
    const RuntimeValue* acc = &operand(*innermost, row, first_scratch);
    RuntimeValue result;
    // The chain was collected from the outermost operator inwards, so it is replayed backwards.
    // For `1 - 2 - 3` the innermost operand is 1, and the steps are 1 - 2 = -1, then -1 - 3 = -4.
    for (size_t i = length; i-- > 0;) {
      const Expr::Binary& step = *chain[i]->as<Expr::Binary>();
      RuntimeValue rhs_scratch;
      const RuntimeValue& rhs = operand(*step.rhs, row, rhs_scratch);
      // From the second step on, `*acc` is the old `result`; it is read by the call before the
      // assignment replaces it. The span is that of this step, so an error points at the failing
      // operator and not at the whole chain.
      result = apply_binary_op(step.op, *acc, rhs, chain[i]->span);
      acc = &result;
    }
    return result;
  }

  RuntimeValue eval_node(const Expr::In& in, const Expr&, const Row& row) {
    RuntimeValue element_scratch;
    RuntimeValue list_scratch;
    const RuntimeValue& element = operand(*in.lhs, row, element_scratch);
    const RuntimeValue& list_value = operand(*in.list, row, list_scratch);
    const auto* list = list_value.get_if<List>();
    // Nothing is in the empty list, Null included.
    if (list != nullptr && list->empty()) return RuntimeValue::boolean(false);
    if (element.is_null()) return RuntimeValue::null();
    if (list == nullptr) return RuntimeValue::null();
    // A match outweighs a Null, so the scan goes on after meeting one: `1 IN [1, null]` is true,
    // while `2 IN [1, null]` is Null because the unknown item might have been 2.
    bool saw_null = false;
    for (const RuntimeValue& item : *list) {
      if (item.is_null()) {
        saw_null = true;
      } else if (RuntimeValue::equals(item, element)) {
        return RuntimeValue::boolean(true);
      }
    }
    return saw_null ? RuntimeValue::null() : RuntimeValue::boolean(false);
  }

  RuntimeValue eval_node(const Expr::StringMatch& m, const Expr&, const Row& row) {
    RuntimeValue left_scratch;
    RuntimeValue right_scratch;
    const RuntimeValue& left = operand(*m.lhs, row, left_scratch);
    const RuntimeValue& right = operand(*m.rhs, row, right_scratch);
    const std::string* l = left.get_if<std::string>();
    const std::string* r = right.get_if<std::string>();
    // Both sides must be strings; Null or another kind on either side gives Null, not false.
    if (l == nullptr || r == nullptr) return RuntimeValue::null();
    const std::string_view text(*l);
    switch (m.op) {
      case StringMatchOp::StartsWith:
        return RuntimeValue::boolean(text.starts_with(*r));
      case StringMatchOp::EndsWith:
        return RuntimeValue::boolean(text.ends_with(*r));
      case StringMatchOp::Contains:
        break;
    }
    return RuntimeValue::boolean(text.find(*r) != std::string_view::npos);
  }

  RuntimeValue eval_node(const Expr::IsNull& n, const Expr&, const Row& row) {
    RuntimeValue scratch;
    // `!=` flips the answer for the negated form: for `null IS NOT NULL` both sides are true,
    // which gives false. The result is a Bool even for a Null operand.
    return RuntimeValue::boolean(operand(*n.operand, row, scratch).is_null() != n.negated);
  }

  RuntimeValue eval_node(const Expr::FunctionCall& call, const Expr& e, const Row& row) {
    const std::string name = lowered_function_name(call);
    std::vector<RuntimeValue> args;
    args.reserve(call.args.size());
    // Arguments are evaluated before the name is looked up, so an unbound name in an argument is
    // reported even for an unknown function, and `coalesce` skips none of its arguments.
    for (const parser::ExprBox& arg : call.args) args.push_back(eval(*arg, row));
    return call_function(name, std::move(args), e.span);
  }

  RuntimeValue eval_node(const Expr::Case& c, const Expr&, const Row& row) {
    std::optional<RuntimeValue> subject;
    // The subject is evaluated once and compared with each branch in turn.
    if (c.operand) subject = eval(*c.operand, row);
    for (const parser::CaseBranch& branch : c.branches) {
      const RuntimeValue condition = eval(*branch.when, row);
      // With a subject, the branch value has to be equal to it: 2 matches 2.0, but Null does not
      // match Null. Without one, only a Bool that is true selects the branch, so `CASE WHEN 1`
      // selects nothing.
      const bool matches = subject ? RuntimeValue::equals(*subject, condition)
                                   : (condition.get_if<bool>() && *condition.get_if<bool>());
      // Branches after the first match are not evaluated at all, so an unbound name in a later one
      // raises no error.
      if (matches) return eval(*branch.then, row);
    }
    return c.else_expr ? eval(*c.else_expr, row) : RuntimeValue::null();
  }

  // `std::visit` needs an overload for each node type, so forms that cannot be computed from a row
  // alone are present here and throw.
  RuntimeValue eval_node(const Expr::PatternPredicate&, const Expr& e, const Row&) {
    throw EvalError(kExistsMessage, e.span);
  }
  RuntimeValue eval_node(const Expr::ExistsSubquery&, const Expr& e, const Row&) {
    throw EvalError(kExistsMessage, e.span);
  }
  RuntimeValue eval_node(const Expr::PatternComprehension&, const Expr& e, const Row&) {
    throw EvalError(
        "pattern comprehension evaluation requires storage access \u2014 must be hoisted to a "
        "PatternList operator before evaluate()",
        e.span);
  }
  // An ordinary call of `count(*)` ends here too, since its `*` argument is evaluated like the
  // others.
  RuntimeValue eval_node(const Expr::CountStar&, const Expr& e, const Row&) {
    throw EvalError("`*` is only valid inside `count(*)`", e.span);
  }

  RuntimeValue eval_node(const Expr::List& l, const Expr& e, const Row& row) {
    List items;
    items.reserve(l.items.size());
    for (const parser::ExprBox& item : l.items) items.push_back(eval(*item, row));
    // Items may come from bindings that are already deep: wrapping a value of 512 levels in a list
    // would make 513, which is refused here.
    return bounded_container(RuntimeValue::list(std::move(items)), e.span);
  }

  RuntimeValue eval_node(const Expr::Map& m, const Expr& e, const Row& row) {
    RuntimeValue::Map entries;
    for (const parser::MapEntry& entry : m.entries) {
      // The last entry wins for a repeated key: `{a: 1, a: 2}` gives {a: 2}, though both values
      // are evaluated.
      entries.insert_or_assign(entry.key.name, eval(*entry.value, row));
    }
    return bounded_container(RuntimeValue::map(std::move(entries)), e.span);
  }

  // Null for a Null list; the list itself; or the error "{what} requires a list, got {type}".
  std::optional<List> list_operand(const parser::ExprBox& list_expr, const Row& row,
                                   std::string_view what) {
    RuntimeValue value = eval(*list_expr, row);
    // A Null list is kept apart from an empty one, since the callers answer Null for the first and
    // run zero steps for the second.
    if (value.is_null()) return std::nullopt;
    auto* list = std::get_if<List>(&value.data());
    if (list == nullptr) {
      throw EvalError(std::string(what) + " requires a list, got " + std::string(value.type_name()),
                      list_expr->span);
    }
    return std::move(*list);
  }

  RuntimeValue eval_node(const Expr::ListComprehension& c, const Expr& e, const Row& row) {
    // The list is evaluated in the outer row, before the loop variable is bound.
    std::optional<List> list = list_operand(c.list, row, "list comprehension");
    if (!list) return RuntimeValue::null();
    List kept;
    const uint64_t weight = step_weight(row);
    for (RuntimeValue& element : *list) {
      // Polls before the predicate, so a cancelled query stops even while every element is being
      // filtered out.
      poll_.step(e.span, weight);
      // The element is copied into the row, not moved, because without a projection the original
      // is moved into the result below.
      const Row scoped = scoped_row(row, c.variable.name, element);
      if (c.predicate) {
        const RuntimeValue keep = eval(*c.predicate, scoped);
        // Null and non-Bool results drop the element just as false does.
        if (!(keep.get_if<bool>() && *keep.get_if<bool>())) continue;
      }
      kept.push_back(c.projection ? eval(*c.projection, scoped) : std::move(element));
    }
    return bounded_container(RuntimeValue::list(std::move(kept)), e.span);
  }

  RuntimeValue eval_node(const Expr::Quantifier& q, const Expr& e, const Row& row) {
    std::optional<List> list = list_operand(q.list, row, "list quantifier");
    if (!list) return RuntimeValue::null();
    uint64_t trues = 0;
    bool unknown = false;
    const uint64_t weight = step_weight(row);
    for (RuntimeValue& element : *list) {
      poll_.step(e.span, weight);
      const RuntimeValue result =
          eval(*q.predicate, scoped_row(row, q.variable.name, std::move(element)));
      const bool* b = result.get_if<bool>();
      // A Null or non-Bool result leaves the answer open for now; a later element may still settle
      // it.
      if (b == nullptr) {
        unknown = true;
        continue;
      }
      if (*b) ++trues;
      // One deciding element settles the answer despite unknown ones: `all(x IN [1, null] WHERE x
      // > 5)` is false at the 1. Elements after it are not evaluated, so errors in them do not
      // surface.
      switch (q.kind) {
        case QuantifierKind::All:
          if (!*b) return RuntimeValue::boolean(false);
          break;
        case QuantifierKind::Any:
          if (*b) return RuntimeValue::boolean(true);
          break;
        case QuantifierKind::None:
          if (*b) return RuntimeValue::boolean(false);
          break;
        case QuantifierKind::Single:
          if (trues > 1) return RuntimeValue::boolean(false);
          break;
      }
    }
    // No element decided. Over an empty list, All and None are therefore true, and Any and Single
    // are false.
    switch (q.kind) {
      case QuantifierKind::All:
      case QuantifierKind::None:
        return unknown ? RuntimeValue::null() : RuntimeValue::boolean(true);
      case QuantifierKind::Any:
        return unknown ? RuntimeValue::null() : RuntimeValue::boolean(false);
      case QuantifierKind::Single:
        break;
    }
    // Fewer than two trues with an unknown element: that element could make one more or none.
    if (unknown) return RuntimeValue::null();
    return RuntimeValue::boolean(trues == 1);
  }

  RuntimeValue eval_node(const Expr::Reduce& r, const Expr& e, const Row& row) {
    std::optional<List> list = list_operand(r.list, row, "reduce()");
    // Returns before the initial value is evaluated, so an error in that expression does not
    // surface for a Null list.
    if (!list) return RuntimeValue::null();
    RuntimeValue acc = eval(*r.init, row);
    const uint64_t weight = step_weight(row);
    for (RuntimeValue& element : *list) {
      // The accumulator is weighed anew at each step because it can grow, and has to be weighed
      // before the next line moves it away.
      poll_.step(e.span, weight + copy_weight(acc));
      Row scoped = scoped_row(row, r.accumulator.name, std::move(acc));
      // Bound after the accumulator, so the element wins when both share a name: `reduce(s = 0, s
      // IN [1, 2] | s)` gives 2.
      scoped.insert_or_assign(r.variable.name, std::move(element));
      acc = eval(*r.expression, scoped);
    }
    return acc;
  }

  static constexpr const char* kExistsMessage =
      "EXISTS pattern predicates require storage access \u2014 must be hoisted to a SemiApply "
      "operator before evaluate()";

  const Params& params_;
  // The number of `eval` calls now active.
  uint32_t depth_ = 0;
  // Shared by every loop of this evaluation, nested ones included.
  EvaluationPoll poll_;
};

}  // namespace

bool nests_deeper_than(const RuntimeValue& value, uint32_t limit) {
  // Only the items that are containers themselves are kept for a later visit: a list or map of
  // scalars (a procedure's option map) is checked without any room taken.
  std::vector<std::pair<const RuntimeValue*, uint32_t>> stack;
  // `level` counts the containers around `v`, so a container there reaches level + 1. With limit
  // 1, `[1]` reaches 1 and passes, while the inner list of `[[1]]` reaches 2 and fails.
  const auto too_deep = [&](const RuntimeValue& v, uint32_t level) {
    const List* items = v.get_if<List>();
    if (const auto* path = v.get_if<RuntimeValue::Path>()) items = &path->elements;
    const auto* map = v.get_if<RuntimeValue::Map>();
    if (items == nullptr && map == nullptr) return false;
    if (level + 1 > limit) return true;
    const auto keep = [&](const RuntimeValue& item) {
      if (item.get_if<List>() != nullptr || item.get_if<RuntimeValue::Path>() != nullptr ||
          item.get_if<RuntimeValue::Map>() != nullptr) {
        stack.emplace_back(&item, level + 1);
      }
    };
    if (items != nullptr) {
      for (const RuntimeValue& item : *items) keep(item);
    } else {
      for (const auto& [key, item] : *map) keep(item);
    }
    return false;
  };
  if (too_deep(value, 0)) return true;
  while (!stack.empty()) {
    // The entry is copied before the pop, because `too_deep` pushes onto the same stack and may
    // move its storage.
    const auto [v, level] = stack.back();
    stack.pop_back();
    if (too_deep(*v, level)) return true;
  }
  return false;
}

RuntimeValue bounded_container(RuntimeValue container, parser::Span span) {
  if (nests_deeper_than(container, kMaxValueNesting)) {
    throw EvalError("value nesting exceeds the limit of " + std::to_string(kMaxValueNesting), span);
  }
  return container;
}

RuntimeValue evaluate(const Expr& expr, const Row& row, const Params& params) {
  return Evaluator(params).eval(expr, row);
}

// The temporary `Evaluator` is gone when the caller reads the result. That holds because the
// reference leads into the row, the parameters or `scratch`, not into the evaluator itself.
const RuntimeValue& evaluate_in_place(const Expr& expr, const Row& row, const Params& params,
                                      RuntimeValue& scratch) {
  return Evaluator(params).operand(expr, row, scratch);
}

}  // namespace zelkra::query::exec
