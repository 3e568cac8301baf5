/*
 * exposes_rows follows trailing CALL subqueries down through their branches and stops at the first
 * list that yields no rows. returned_columns does not descend, so a list ending in a subquery can
 * pass the first test and still have no columns to compare.
 */
#include "zelkra/query/plan/union_checks.h"

namespace zelkra::query::plan {

using parser::Clause;

bool exposes_rows(const parser::ClauseList& clauses) {
  // A CALL subquery's answer depends on its own branches; nested subqueries are walked from a
  // work list of clause lists that must all expose rows.
  std::vector<const parser::ClauseList*> pending{&clauses};
  while (!pending.empty()) {
    const parser::ClauseList* list = pending.back();
    pending.pop_back();
    // Also catches an empty list inside a subquery, since those come through the same work list.
    if (list->empty()) return false;
    const Clause& last = list->back();
    if (last.as<Clause::Return>() != nullptr || last.as<Clause::CallProcedure>() != nullptr) {
      // Settles this list only; others still pending may fail.
      continue;
    }
    const auto* sub = last.as<Clause::CallSubquery>();
    if (sub == nullptr || !sub->query) return false;
    pending.push_back(&sub->query->clauses);
    for (const parser::UnionPart& part : sub->query->unions) pending.push_back(&part.clauses);
  }
  return true;
}

std::optional<std::vector<std::string>> returned_columns(const parser::ClauseList& clauses) {
  if (clauses.empty()) return std::nullopt;
  const Clause& last = clauses.back();
  if (const auto* ret = last.as<Clause::Return>()) {
    std::vector<std::string> columns;
    for (const parser::ProjectionItem& item : ret->items) {
      if (item.alias) {
        columns.push_back(item.alias->name);
      } else if (item.expr) {
        columns.push_back(item.expr->to_text());
      } else {
        // An item with neither alias nor expression still gets an empty name, so columns stay
        // aligned with the items.
        columns.emplace_back();
      }
    }
    return columns;
  }
  if (const auto* call = last.as<Clause::CallProcedure>()) {
    // No list means the columns are unknown here, whereas a RETURN without items gives a known,
    // empty list.
    if (call->yield_items.empty()) return std::nullopt;
    std::vector<std::string> columns;
    for (const parser::YieldItem& item : call->yield_items) {
      columns.push_back(item.alias ? item.alias->name : item.name.name);
    }
    return columns;
  }
  return std::nullopt;
}

}  // namespace zelkra::query::plan
