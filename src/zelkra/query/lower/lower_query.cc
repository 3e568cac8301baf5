/*
 * Builds the plan upwards, clause by clause: the plan so far becomes the input of the next
 * clause's operators. A null PlanBox means that nothing has produced an operator yet, and clauses
 * differ in whether they take it as it is, start from Empty or refuse. The LowerContext passed
 * along carries the names in scope, which clauses check and extend. lower_query compares the UNION
 * branches before lowering them one by one, and a CALL subquery re-enters either lower_query or
 * lower_clauses, depending on whether it imports outer names.
 */
#include "zelkra/query/lower/lower_query.h"

#include <string>
#include <utility>
#include <vector>

#include "zelkra/query/lower/lower_match.h"
#include "zelkra/query/lower/lower_projection.h"
#include "zelkra/query/lower/lower_write.h"
#include "zelkra/query/plan/union_checks.h"

namespace zelkra::query::lower {
namespace {

using LP = LogicalPlan;
using parser::Clause;

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

void check_union(const parser::Query& query) {
  const bool rows = plan::exposes_rows(query.clauses);
  for (const parser::UnionPart& part : query.unions) {
    if (plan::exposes_rows(part.clauses) != rows) {
      throw LowerError("UNION branches must either all expose result rows or all be write-only",
                       query.span, LowerErrorKind::InvalidUnion);
    }
  }
  if (!rows) return;
  const auto first = plan::returned_columns(query.clauses);
  for (const parser::UnionPart& part : query.unions) {
    const auto cols = plan::returned_columns(part.clauses);
    // Columns are compared as ordered lists, so [a, b] against [b, a] is an error. If either list
    // is null, the pair is not compared.
    if (!first || !cols || *first == *cols) continue;
    throw LowerError(
        "UNION branches must return the same column names in the same order: first branch "
        "returns [" +
            joined(*first) + "], a later branch returns [" + joined(*cols) + "]",
        part.span, LowerErrorKind::InvalidUnion);
  }
}

// With no plan yet, Empty becomes the leaf, so that a leading RETURN or CREATE still has an input
// operator.
PlanBox or_empty(PlanBox plan) { return plan ? std::move(plan) : plan::box(LP::Empty{}); }

std::string_view schema_command_name(const Clause& clause) {
  switch (clause.kind()) {
    case parser::ClauseKind::CreateVectorIndex:
      return "CREATE VECTOR INDEX";
    case parser::ClauseKind::CreateFulltextIndex:
      return "CREATE FULLTEXT INDEX";
    case parser::ClauseKind::DropVectorIndex:
      return "DROP VECTOR INDEX";
    case parser::ClauseKind::DropIndex:
      return "DROP INDEX";
    case parser::ClauseKind::CreateConstraint:
      return "CREATE CONSTRAINT";
    case parser::ClauseKind::CreateIndex:
      return "CREATE INDEX";
    case parser::ClauseKind::Show:
      return "SHOW CONSTRAINTS / SHOW INDEXES";
    default:
      return {};
  }
}

// The null test comes first because callers dereference item.expr once this has returned true.
bool is_bare_variable(const parser::ProjectionItem& item) {
  return item.expr && item.expr->as<Expr::Variable>() != nullptr;
}

// The names a subquery hands to the outer query: its RETURN columns as bound by its plan.
std::vector<std::string> returned_bindings(const parser::ClauseList& clauses, const LP& plan) {
  // Only a final RETURN hands names over; a subquery that ends in another clause gives the outer
  // query none.
  if (clauses.empty() || clauses.back().as<Clause::Return>() == nullptr) return {};
  const NameSet bound = plan.bound_variables();
  return {bound.begin(), bound.end()};
}

// A subquery is correlated when its leading WITH names an outer variable: the rest of it is
// lowered over an Argument leaf and joined by Apply. Otherwise lower_query handles it with a scope
// of its own and CrossProduct joins it. Either way its returned names are then bound in ctx.
PlanBox lower_call_subquery(const Clause::CallSubquery& call, PlanBox outer, LowerContext& ctx) {
  const parser::Query& sub = *call.query;
  const auto* with = sub.clauses.empty() ? nullptr : sub.clauses.front().as<Clause::With>();
  bool correlated = false;
  if (with != nullptr && !with->items.empty() && !ctx.scope.empty()) {
    for (const parser::ProjectionItem& item : with->items) {
      // One match is enough: with x bound outside, WITH x, y counts as correlated, and the unbound
      // y is rejected further down instead of being taken for a local name.
      correlated = correlated || (is_bare_variable(item) &&
                                  ctx.scope.count(item.expr->as<Expr::Variable>()->name) != 0);
    }
  }
  PlanBox subplan;
  std::vector<std::string> imports;
  if (correlated) {
    if (!sub.unions.empty()) {
      throw LowerError("a correlated CALL subquery (importing WITH) cannot use UNION yet",
                       call.span, LowerErrorKind::UnsupportedFeature);
    }
    // The importing WITH gets no operator of its own, since the Argument leaf replaces it.
    // Whatever it would filter, sort, cut or rename would be lost, so it is refused.
    bool plain = !with->where_clause && with->order_by.empty() && !with->skip && !with->limit &&
                 !with->distinct;
    for (const parser::ProjectionItem& item : with->items) {
      plain = plain && is_bare_variable(item) && !item.alias;
    }
    if (!plain) {
      throw LowerError(
          "the importing WITH of a correlated CALL subquery may only list already-bound variables "
          "(no aliases, WHERE, ORDER BY, SKIP, LIMIT or DISTINCT)",
          with->span, LowerErrorKind::UnsupportedFeature);
    }
    for (const parser::ProjectionItem& item : with->items) {
      imports.push_back(item.expr->as<Expr::Variable>()->name);
      if (ctx.scope.count(imports.back()) == 0) {
        throw LowerError("CALL subquery imports a variable that is not bound in the outer query",
                         with->span, LowerErrorKind::InvalidPattern);
      }
    }
    // Only the imported names are visible inside. What the subquery binds stays in inner, apart
    // from the returned names bound in ctx below.
    LowerContext inner{NameSet(imports.begin(), imports.end()), 0, {}, ctx.retired};
    const parser::ClauseList rest(sub.clauses.begin() + 1, sub.clauses.end());
    subplan = lower_clauses(rest, inner, plan::box(LP::Argument{imports}), call.span);
  } else {
    // Passing false keeps DiscardResult off, because this plan becomes part of a larger one and is
    // not the top of the query.
    subplan = PlanBox(lower_query(sub, false));
  }
  // A returned name that the outer rows already carry would be bound twice (imports excepted).
  const NameSet imported(imports.begin(), imports.end());
  for (const std::string& name : returned_bindings(sub.clauses, *subplan)) {
    if (imported.count(name) != 0) continue;
    bind_new(ctx, name, call.span);
  }
  if (!outer) return subplan;
  if (correlated) return plan::box(LP::Apply{std::move(outer), std::move(subplan)});
  return plan::box(LP::CrossProduct{std::move(outer), std::move(subplan)});
}

// The current plan is only tested, not consumed: it has to be null, since the operator built here
// takes no input.
PlanBox lower_call_procedure(const Clause::CallProcedure& call, const PlanBox& current,
                             LowerContext& ctx) {
  if (current) {
    throw LowerError("CALL must be the first clause in a query", call.span,
                     LowerErrorKind::InvalidPattern);
  }
  LP::CallProcedure out;
  out.namespace_name = call.namespace_name;
  out.name = call.name;
  for (const parser::ExprBox& a : call.args) out.arguments.push_back(*a);
  for (const parser::YieldItem& y : call.yield_items) {
    // YIELD a AS b keeps both names: a is the yielded column and b the name bound in scope.
    // Without AS both are a.
    plan::YieldColumn column{y.name.name, y.alias ? y.alias->name : y.name.name};
    bind_new(ctx, column.alias, call.span);
    out.yields.push_back(std::move(column));
  }
  return plan::box(std::move(out));
}

}  // namespace

PlanBox lower_clauses(const parser::ClauseList& clauses, LowerContext& ctx, PlanBox initial,
                      Span span) {
  PlanBox plan = std::move(initial);
  for (const Clause& clause : clauses) {
    if (const auto* match = clause.as<Clause::Match>()) {
      // MATCH receives a null plan as it is, where RETURN, WITH or CREATE would get Empty.
      plan = lower_match(*match, std::move(plan), ctx);
    } else if (const auto* ret = clause.as<Clause::Return>()) {
      const ProjectionClause p{&ret->items,     ret->distinct,    &ret->order_by,
                               ret->skip.get(), ret->limit.get(), nullptr};
      plan = lower_projection(p, or_empty(std::move(plan)), ctx);
    } else if (const auto* with = clause.as<Clause::With>()) {
      const ProjectionClause p{&with->items,     with->distinct,    &with->order_by,
                               with->skip.get(), with->limit.get(), with->where_clause.get()};
      plan = lower_projection(p, or_empty(std::move(plan)), ctx);
    } else if (const auto* unwind = clause.as<Clause::Unwind>()) {
      // Checked before the alias is bound, so in UNWIND [x] AS x the inner x does not count as
      // bound by its own clause.
      check_expr_in_scope(*unwind->expr, ctx.scope);
      bind_new(ctx, unwind->alias.name, unwind->alias.span);
      plan = plan::box(LP::Unwind{or_empty(std::move(plan)), *unwind->expr, unwind->alias.name});
    } else if (const auto* create = clause.as<Clause::Create>()) {
      plan = lower_create(*create, or_empty(std::move(plan)), ctx);
    } else if (const auto* merge = clause.as<Clause::Merge>()) {
      plan = lower_merge(*merge, or_empty(std::move(plan)), ctx);
    } else if (const auto* each = clause.as<Clause::Foreach>()) {
      plan = lower_foreach(*each, or_empty(std::move(plan)), ctx);
    } else if (clause.as<Clause::Set>() != nullptr || clause.as<Clause::Remove>() != nullptr ||
               clause.as<Clause::Delete>() != nullptr) {
      // These clauses change what earlier clauses bound, so Empty is no substitute. The helpers
      // below can therefore count on a non-null input.
      if (!plan) {
        throw LowerError("this clause requires a preceding MATCH/WITH/UNWIND", clause.span(),
                         LowerErrorKind::InvalidPattern);
      }
      if (const auto* set = clause.as<Clause::Set>()) {
        plan = lower_set(*set, std::move(plan), ctx);
      } else if (const auto* remove = clause.as<Clause::Remove>()) {
        plan = lower_remove(*remove, std::move(plan), ctx);
      } else {
        plan = lower_delete(*clause.as<Clause::Delete>(), std::move(plan), ctx);
      }
    } else if (const auto* sub = clause.as<Clause::CallSubquery>()) {
      plan = lower_call_subquery(*sub, std::move(plan), ctx);
    } else if (const auto* proc = clause.as<Clause::CallProcedure>()) {
      plan = lower_call_procedure(*proc, plan, ctx);
    } else {
      throw LowerError(std::string(schema_command_name(clause)) +
                           " is a schema command and must be the sole statement; it cannot be "
                           "lowered to a query plan",
                       clause.span(), LowerErrorKind::UnsupportedFeature);
    }
  }
  // An empty clause list with no initial plan ends here, which is why callers may dereference the
  // result without a test.
  if (!plan) throw LowerError("query produced no operators", span, LowerErrorKind::InvalidPattern);
  return plan;
}

LogicalPlan lower_query(const parser::Query& query, bool wrap_write_only) {
  check_union(query);
  LowerContext first;
  PlanBox plan = lower_clauses(query.clauses, first, PlanBox(), query.clauses_span);
  bool distinct = false;
  for (const parser::UnionPart& part : query.unions) {
    // A fresh context keeps the variables of one branch out of the others. The unions nest to the
    // left: branches a, b, c give Union(Union(a, b), c).
    LowerContext ctx;
    PlanBox branch = lower_clauses(part.clauses, ctx, PlanBox(), part.clauses_span);
    plan = plan::box(LP::Union{std::move(plan), std::move(branch), part.all});
    distinct = distinct || !part.all;
  }
  if (distinct) plan = plan::box(LP::Distinct{std::move(plan)});
  // Looking at the first branch is enough, because check_union has made all branches agree on
  // whether they expose rows.
  if (wrap_write_only && !plan::exposes_rows(query.clauses) && plan->contains_write()) {
    plan = plan::box(LP::DiscardResult{std::move(plan)});
  }
  return std::move(*plan);
}

}  // namespace zelkra::query::lower
