/*
 * Simplifies Filter operators from the leaves up and supplies the splitting and joining of AND
 * terms that this needs. Each call of normalize() first rebuilds the plan's first input, so
 * tidy_filter meets a child that is already tidy and has to look just one level down. tidy_filter
 * then hands back the filter's input, merges two stacked filters, or returns the plan as it came.
 */
#include "zelkra/query/optimize/rewrite/normalize.h"

#include <string_view>

#include "zelkra/query/optimize/analysis/plan_rebuild.h"

namespace zelkra::query::optimize {

using parser::BinaryOp;
using parser::Expr;

void split_conjuncts(const Expr& e, std::vector<Expr>& out) {
  // Left operands are split first; a left-leaning chain is walked in a loop.
  std::vector<const Expr*> stack{&e};
  while (!stack.empty()) {
    const Expr* cur = stack.back();
    stack.pop_back();
    const auto* b = cur->as<Expr::Binary>();
    // An AND that lacks an operand is kept whole as one term, so the dereferences below never meet
    // a null box.
    if (b != nullptr && b->op == BinaryOp::And && b->lhs && b->rhs) {
      // The stack gives back the last push first, so the right operand goes in before the left: (a
      // AND b) AND c comes out as a, b, c.
      stack.push_back(b->rhs.get());
      stack.push_back(b->lhs.get());
    } else {
      out.push_back(*cur);
    }
  }
}

std::optional<Expr> join_conjuncts(std::vector<Expr> terms) {
  if (terms.empty()) return std::nullopt;
  Expr out = std::move(terms.front());
  const uint64_t start = out.span.start;
  for (size_t i = 1; i < terms.size(); ++i) {
    // Read before terms[i] is moved into its box below.
    parser::Span span{start, terms[i].span.end};
    Expr::Binary b{BinaryOp::And, parser::ExprBox(std::move(out)),
                   parser::ExprBox(std::move(terms[i]))};
    out = Expr{Expr::Node(std::move(b)), span};
  }
  return out;
}

namespace {

bool is_true_literal(const Expr& e) {
  const auto* lit = e.as<Expr::Literal>();
  // Only a boolean literal counts. `true AND true` is a Binary, so it is not recognised here.
  const bool* value = lit != nullptr ? std::get_if<bool>(&lit->value) : nullptr;
  return value != nullptr && *value;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The label test __label_eq(variable, 'Label') that lowering makes: the variable and the label.
bool label_test(const Expr& e, const std::string*& variable, const std::string*& label) {
  const auto* call = e.as<Expr::FunctionCall>();
  if (call == nullptr || call->name.empty() || call->args.size() != 2) return false;
  if (!ascii_iequals(call->name.front().name, "__label_eq")) return false;
  const auto* v = call->args[0] ? call->args[0]->as<Expr::Variable>() : nullptr;
  const auto* lit = call->args[1] ? call->args[1]->as<Expr::Literal>() : nullptr;
  const std::string* text = lit != nullptr ? std::get_if<std::string>(&lit->value) : nullptr;
  if (v == nullptr || text == nullptr) return false;
  // Both pointers lead into `e` and hold only while it stays in place; they are set only when the
  // whole test matches.
  variable = &v->name;
  label = text;
  return true;
}

bool expand_guarantees(const LogicalPlan::Expand& expand, const Expr& predicate) {
  const std::string* variable = nullptr;
  const std::string* label = nullptr;
  if (!label_test(predicate, variable, label) || *variable != expand.target) return false;
  for (const std::string& l : expand.target_labels) {
    if (l == *label) return true;
  }
  return false;
}

// Out of line: the recursion in normalize() then costs a small frame per plan level.
[[gnu::noinline]] LogicalPlan tidy_filter(LogicalPlan plan) {
  auto* f = plan.as<LogicalPlan::Filter>();
  if (f == nullptr) return plan;
  if (is_true_literal(f->predicate)) return take(f->input);
  if (const auto* e = f->input->as<LogicalPlan::Expand>()) {
    if (expand_guarantees(*e, f->predicate)) return take(f->input);
  }
  if (auto* inner = f->input->as<LogicalPlan::Filter>()) {
    std::vector<Expr> terms;
    split_conjuncts(inner->predicate, terms);
    split_conjuncts(f->predicate, terms);
    // Each split adds at least one term, so the list is never empty and the dereference is sound.
    LogicalPlan::Filter fused{std::move(inner->input), *join_conjuncts(std::move(terms))};
    return LogicalPlan{std::move(fused)};
  }
  return plan;
}

}  // namespace

LogicalPlan normalize(LogicalPlan plan) {
  // The input has to be finished first: with p1, p2 and p3 stacked, p1 and p2 are already one
  // Filter when p3 is tidied, so a single fusion is enough.
  rewrite_inputs(plan, InputScope::First,
                 [](LogicalPlan child) { return normalize(std::move(child)); });
  return tidy_filter(std::move(plan));
}

}  // namespace zelkra::query::optimize
