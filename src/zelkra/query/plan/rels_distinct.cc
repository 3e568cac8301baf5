/*
 * Recognises a predicate in layers: rels_distinct_groups splits it with and_terms and passes each
 * term to rels_distinct_names. One unrecognised term makes the whole answer none, so a caller
 * never acts on part of a predicate. The terms point into the given expression, which must outlive
 * them, while the names are copies.
 */
#include "zelkra/query/plan/rels_distinct.h"

#include <utility>

namespace zelkra::query::plan {

std::vector<const parser::Expr*> and_terms(const parser::Expr& e) {
  // Right operands are pushed first so that terms come out left to right; a stack rather than
  // recursion so that no chain length can overflow.
  std::vector<const parser::Expr*> out;
  std::vector<const parser::Expr*> stack{&e};
  while (!stack.empty()) {
    const parser::Expr* term = stack.back();
    stack.pop_back();
    const auto* b = term->as<parser::Expr::Binary>();
    // An AND that lacks an operand is kept whole as a term, so no null pointer reaches the stack.
    if (b != nullptr && b->op == parser::BinaryOp::And && b->lhs && b->rhs) {
      stack.push_back(b->rhs.get());
      stack.push_back(b->lhs.get());
    } else {
      out.push_back(term);
    }
  }
  return out;
}

std::optional<std::vector<std::string>> rels_distinct_names(const parser::Expr& e) {
  const auto* call = e.as<parser::Expr::FunctionCall>();
  if (call == nullptr || call->name.size() != 1 || call->name.front().name != "__rels_distinct") {
    return std::nullopt;
  }
  // A call without arguments gives an empty list, which is not the same as none.
  std::vector<std::string> names;
  for (const parser::ExprBox& arg : call->args) {
    const auto* v = arg->as<parser::Expr::Variable>();
    if (v == nullptr) return std::nullopt;
    names.push_back(v->name);
  }
  return names;
}

std::optional<std::vector<std::vector<std::string>>> rels_distinct_groups(const parser::Expr& e) {
  std::vector<std::vector<std::string>> groups;
  for (const parser::Expr* term : and_terms(e)) {
    std::optional<std::vector<std::string>> names = rels_distinct_names(*term);
    if (!names) return std::nullopt;
    groups.push_back(std::move(*names));
  }
  return groups;
}

}  // namespace zelkra::query::plan
