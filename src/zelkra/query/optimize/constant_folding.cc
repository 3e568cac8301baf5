#include "zelkra/query/optimize/constant_folding.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/optimize/analysis/plan_rebuild.h"
#include "zelkra/query/optimize/rewrite/normalize.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::optimize {
namespace {

using exec::RuntimeValue;
using parser::Expr;
using parser::ExprBox;
using parser::Literal;

constexpr uint32_t kFoldDepthLimit = 64;
constexpr size_t kFoldListLimit = 4096;

// On unless set to exactly 0.
bool constant_fold_enabled() {
  const char* value = core::env_value("ZELKRA_CONSTANT_FOLD");
  return value == nullptr || std::string(value) != "0";
}

// The functions whose value depends on their arguments alone and is at most about as large as
// they are (range() is left out: its list can be far larger than its text).
bool deterministic_function(const Expr::FunctionCall& call) {
  if (call.distinct || call.name.size() != 1) return false;
  std::string name = call.name.front().name;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view kFoldable[] = {
      "abs",     "ceil",     "floor",     "round",     "sign",    "sqrt",    "tointeger",
      "tofloat", "tostring", "toboolean", "tolower",   "toupper", "trim",    "ltrim",
      "rtrim",   "left",     "right",     "substring", "replace", "reverse", "split",
      "size",    "head",     "last",      "tail",      "coalesce"};
  for (std::string_view f : kFoldable) {
    if (f == name) return true;
  }
  return false;
}

// The literal form of `value`, if a literal (or a list of them) holds it exactly.
std::optional<Expr> literal_form(const RuntimeValue& value, parser::Span span, uint32_t depth) {
  const auto leaf = [&](Literal lit) { return Expr{Expr::Node(std::move(lit)), span}; };
  switch (value.kind()) {
    case RuntimeValue::Kind::Null:
      return leaf(Literal::null());
    case RuntimeValue::Kind::Bool:
      return leaf(Literal::boolean(*value.get_if<bool>()));
    case RuntimeValue::Kind::Integer:
      return leaf(Literal::integer(*value.get_if<int64_t>()));
    case RuntimeValue::Kind::Float: {
      const double v = *value.get_if<double>();
      if (!std::isfinite(v)) return std::nullopt;
      return leaf(Literal::floating(v));
    }
    case RuntimeValue::Kind::String:
      return leaf(Literal::string(*value.get_if<std::string>()));
    case RuntimeValue::Kind::List: {
      const auto& items = *value.get_if<RuntimeValue::List>();
      if (items.size() > kFoldListLimit || depth >= kFoldDepthLimit) return std::nullopt;
      Expr::List list;
      list.items.reserve(items.size());
      for (const RuntimeValue& item : items) {
        std::optional<Expr> e = literal_form(item, span, depth + 1);
        if (!e) return std::nullopt;
        list.items.emplace_back(std::move(*e));
      }
      return Expr{Expr::Node(std::move(list)), span};
    }
    default:
      return std::nullopt;
  }
}

// What the walk found about a subtree.
struct Constness {
  bool constant = false;  // reads no row: it may be evaluated once
  bool literal = false;   // already a literal, or a list literal of them: nothing to fold
};

Constness walk_constant_parts(Expr& e, uint32_t depth);

// Replaces `e` by its value when it is constant, evaluates without an error and a literal holds
// the value; returns whether it did.
bool fold_here(Expr& e) {
  static const exec::Row kNoRow;
  static const exec::Params kNoParams;
  RuntimeValue value;
  try {
    value = exec::evaluate(e, kNoRow, kNoParams);
  } catch (const plan::EvalError&) {
    return false;  // evaluated per row as written, so the error comes when and where it did
  }
  std::optional<Expr> folded = literal_form(value, e.span, 0);
  if (!folded) return false;
  e = std::move(*folded);
  return true;
}

// Walks the children of a node of a foldable kind: the node is constant when every child is.
// When it is not, each constant child is folded on its own.
Constness walk_children(Expr& e, std::vector<ExprBox*> children, uint32_t depth) {
  bool constant = true;
  bool literal = e.as<Expr::List>() != nullptr;
  std::vector<std::pair<ExprBox*, Constness>> found;
  found.reserve(children.size());
  for (ExprBox* child : children) {
    if (!*child) continue;
    const Constness c = walk_constant_parts(**child, depth + 1);
    constant = constant && c.constant;
    literal = literal && c.literal;
    found.emplace_back(child, c);
  }
  if (!constant) {
    for (auto& [child, c] : found) {
      if (c.constant && !c.literal) fold_here(**child);
    }
  }
  return {constant, constant && literal};
}

Constness walk_constant_parts(Expr& e, uint32_t depth) {
  if (depth > kFoldDepthLimit) return {};
  if (e.as<Expr::Literal>() != nullptr) return {true, true};
  if (auto* u = e.as<Expr::Unary>()) return walk_children(e, {&u->operand}, depth);
  if (auto* b = e.as<Expr::Binary>()) return walk_children(e, {&b->lhs, &b->rhs}, depth);
  if (auto* in = e.as<Expr::In>()) return walk_children(e, {&in->lhs, &in->list}, depth);
  if (auto* m = e.as<Expr::StringMatch>()) return walk_children(e, {&m->lhs, &m->rhs}, depth);
  if (auto* n = e.as<Expr::IsNull>()) return walk_children(e, {&n->operand}, depth);
  if (auto* x = e.as<Expr::Index>()) return walk_children(e, {&x->base, &x->index}, depth);
  if (auto* s = e.as<Expr::Slice>()) return walk_children(e, {&s->base, &s->from, &s->to}, depth);
  std::vector<ExprBox*> children;
  if (auto* list = e.as<Expr::List>()) {
    if (list->items.size() > kFoldListLimit) return {};
    for (ExprBox& item : list->items) children.push_back(&item);
    return walk_children(e, std::move(children), depth);
  }
  if (auto* call = e.as<Expr::FunctionCall>()) {
    for (ExprBox& arg : call->args) children.push_back(&arg);
    Constness c = walk_children(e, std::move(children), depth);
    if (!deterministic_function(*call)) {
      // The arguments' constant parts were folded only if some argument reads the row.
      if (c.constant) {
        for (ExprBox& arg : call->args) {
          if (arg && arg->as<Expr::Literal>() == nullptr) fold_here(*arg);
        }
      }
      return {};
    }
    return c;
  }
  if (auto* k = e.as<Expr::Case>()) {
    children.push_back(&k->operand);
    for (parser::CaseBranch& branch : k->branches) {
      children.push_back(&branch.when);
      children.push_back(&branch.then);
    }
    children.push_back(&k->else_expr);
    return walk_children(e, std::move(children), depth);
  }
  return {};  // reads the row, or a kind left as written
}

bool is_true_conjunct(const Expr& e) {
  const auto* lit = e.as<Expr::Literal>();
  const bool* value = lit != nullptr ? std::get_if<bool>(&lit->value) : nullptr;
  return value != nullptr && *value;
}

// Folds each conjunct of the AND chain in place (a chain of any length is walked with a stack),
// then drops the conjuncts that became `true`, rebuilding the chain only when there was one.
void fold_predicate(Expr& predicate) {
  bool any_true = false;
  std::vector<Expr*> stack{&predicate};
  while (!stack.empty()) {
    Expr* cur = stack.back();
    stack.pop_back();
    auto* b = cur->as<Expr::Binary>();
    if (b != nullptr && b->op == parser::BinaryOp::And && b->lhs && b->rhs) {
      stack.push_back(b->rhs.get());
      stack.push_back(b->lhs.get());
      continue;
    }
    fold_constant_parts(*cur);
    any_true = any_true || is_true_conjunct(*cur);
  }
  if (!any_true) return;
  std::vector<Expr> terms;
  split_conjuncts(predicate, terms);
  std::vector<Expr> kept;
  for (Expr& term : terms) {
    if (!is_true_conjunct(term)) kept.push_back(std::move(term));
  }
  std::optional<Expr> joined = join_conjuncts(std::move(kept));
  predicate =
      joined ? std::move(*joined) : Expr{Expr::Node(Literal::boolean(true)), predicate.span};
}

// Out of line: the recursion over the plan then costs a small frame per level.
[[gnu::noinline]] LogicalPlan fold_constant_plan(LogicalPlan plan) {
  rewrite_inputs(plan, InputScope::AllButForeachBody,
                 [](LogicalPlan child) { return fold_constant_plan(std::move(child)); });
  if (auto* each = plan.as<LogicalPlan::Foreach>()) {
    if (each->body) each->body = PlanBox(fold_constant_plan(take(each->body)));
  }
  if (auto* f = plan.as<LogicalPlan::Filter>()) fold_predicate(f->predicate);
  return plan;
}

}  // namespace

void fold_constant_parts(parser::Expr& e) {
  const Constness c = walk_constant_parts(e, 0);
  if (c.constant && !c.literal) fold_here(e);
}

LogicalPlan fold_constant_filters(LogicalPlan plan) {
  if (!constant_fold_enabled()) return plan;
  return fold_constant_plan(std::move(plan));
}

}  // namespace zelkra::query::optimize
