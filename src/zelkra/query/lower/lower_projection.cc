/*
 * Turns the projection of a WITH or RETURN into plan operators stacked on an incoming plan. Items
 * are expanded and freed of comprehensions and aggregates, then an optional Aggregate, a TopN and
 * a Project are placed in an order that depends on DISTINCT, SKIP/LIMIT and aggregation. The item
 * list and the vectors parallel to it share one index, so nothing may reorder them. The context's
 * scope and kinds describe the incoming rows until the end, when they are replaced by those of the
 * output columns; the projection's WHERE is lowered only after that.
 */
#include "zelkra/query/lower/lower_projection.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "zelkra/query/lower/lower_match.h"
#include "zelkra/query/lower/projection_rewrites.h"

namespace zelkra::query::lower {
namespace {

using LP = LogicalPlan;

struct Item {
  Expr expr;
  std::string column;  // set at step 4
  bool has_alias = false;
  std::string alias;
};

// Step 1: every `*` item becomes one item per visible name (not "__anon...").
std::vector<Item> expand_star(const std::vector<parser::ProjectionItem>& written,
                              const NameSet& scope) {
  std::vector<Item> items;
  for (const parser::ProjectionItem& w : written) {
    if (w.expr->as<Expr::CountStar>() == nullptr) {
      Item item{*w.expr, {}, w.alias.has_value(), w.alias ? w.alias->name : std::string()};
      items.push_back(std::move(item));
      continue;
    }
    const Span star = w.expr->span;
    if (w.alias) throw invalid_pattern("`*` projection cannot carry an alias", star);
    bool any = false;
    for (const std::string& name : scope) {
      if (name.rfind("__anon", 0) == 0) continue;
      any = true;
      // The explicit alias makes the column the bare variable name. The span of the `*` is reused,
      // so an error about such an item points at the star.
      items.push_back(Item{Expr{parser::Identifier{name, star, false}, star}, {}, true, name});
    }
    if (!any)
      throw invalid_pattern("`*` projection requires at least one named binding in scope", star);
  }
  return items;
}

// Gives the first number for new comprehension names: with one "__pc" name already in scope,
// numbering starts at "__pc1".
size_t pc_names_in_scope(const NameSet& scope) {
  size_t n = 0;
  for (const std::string& name : scope) n += name.size() >= 4 && name.compare(0, 4, "__pc") == 0;
  return n;
}

// Step 2: a top-level pattern comprehension becomes a PatternList below the projection.
PlanBox hoist_comprehensions(std::vector<Item>& items, PlanBox plan, LowerContext& ctx) {
  size_t next = pc_names_in_scope(ctx.scope);
  for (Item& item : items) {
    const auto* pc = item.expr.as<Expr::PatternComprehension>();
    if (pc == nullptr) {
      check_pattern_comprehension_position(item.expr);
      continue;
    }
    std::string name = "__pc" + std::to_string(next++);
    LowerContext sub{ctx.scope, 0, ctx.kinds, ctx.retired};
    PlanBox subplan = lower_pattern_subplan(pc->pattern, sub);
    // The comprehension's WHERE filters inside the subplan, so rejected matches never reach the
    // list.
    if (pc->predicate) subplan = plan::box(LP::Filter{std::move(subplan), *pc->predicate});
    plan = plan::box(LP::PatternList{std::move(plan), std::move(subplan), *pc->projection, name});
    // The item now reads this name, so it must be in scope before lower_projection checks the
    // items.
    ctx.scope.insert(name);
    const Span span = item.expr.span;
    item.expr = Expr{parser::Identifier{name, span, false}, span};
  }
  return plan;
}

}  // namespace

// An absent expression gives nullopt, which the caller turns into skip 0 or no limit. A
// parameter's value is not checked here.
std::optional<plan::CountValue> lower_skip_limit(const Expr* expr) {
  if (expr == nullptr) return std::nullopt;
  if (const auto* p = expr->as<Expr::Parameter>()) return plan::CountValue::parameter(p->name);
  if (const auto* lit = expr->as<parser::Literal>()) {
    // The sign is tested before the cast to unsigned, where -1 would become a huge count. Zero is
    // accepted.
    if (const auto* n = std::get_if<int64_t>(&lit->value); n != nullptr && *n >= 0) {
      return plan::CountValue::literal(static_cast<uint64_t>(*n));
    }
  }
  throw invalid_pattern("SKIP / LIMIT must be a non-negative integer literal or a $parameter",
                        expr->span);
}

PlanBox lower_projection(const ProjectionClause& clause, PlanBox plan, LowerContext& ctx) {
  std::vector<Item> items = expand_star(*clause.items, ctx.scope);
  plan = hoist_comprehensions(items, std::move(plan), ctx);
  for (const Item& item : items) check_expr_in_scope(item.expr, ctx.scope);
  // Column names are taken before aggregates are extracted, so an unaliased item is named after
  // its own text and not after an internal aggregate alias.
  for (Item& item : items) item.column = item.has_alias ? item.alias : item.expr.to_text();

  std::vector<plan::AggregateItem> aggregates;
  std::vector<Expr> rewritten;
  for (const Item& item : items) rewritten.push_back(extract_aggregates(item.expr, aggregates));
  // Recorded now because `aggregates` is moved into the plan below and can't be asked later.
  const bool aggregating = !aggregates.empty();
  std::vector<bool> grouping(items.size(), false);
  std::set<std::string> keep;
  // What a sort after the aggregation sees: grouping columns and aggregate results.
  NameSet after_aggregate;
  if (aggregating) {
    std::vector<plan::GroupKey> keys;
    for (size_t i = 0; i < items.size(); ++i) {
      // Items without an aggregate are the grouping keys. In `RETURN a.x, count(*)` only `a.x`
      // becomes one; `RETURN count(*)` has no keys.
      if (references_aggregate(rewritten[i])) continue;
      grouping[i] = true;
      keep.insert(items[i].column);
      keys.push_back(plan::GroupKey{rewritten[i], items[i].column});
    }
    after_aggregate.insert(keep.begin(), keep.end());
    for (const plan::AggregateItem& a : aggregates) after_aggregate.insert(a.alias);
    plan = plan::box(LP::Aggregate{std::move(plan), std::move(keys), std::move(aggregates)});
  }

  std::map<std::string, Expr> aliases;
  // If two items share a column name, the later expression wins.
  for (size_t i = 0; i < items.size(); ++i) aliases.insert_or_assign(items[i].column, rewritten[i]);
  // A sort key written as an item's expression reads that item once the sort runs above the
  // projection: `RETURN a.x, count(*) ORDER BY a.x` sorts on the column `a.x`.
  const auto column_of = [&](size_t i) {
    const Span span = items[i].expr.span;
    return Expr{parser::Identifier{items[i].column, span, false}, span};
  };
  // Builds the sort keys for either place the sort can run. `kept` names the columns already
  // computed below it. `clause.order_by` is dereferenced on every path and so must be set; an
  // empty list yields no keys.
  const auto sort_keys = [&](const std::set<std::string>& kept, bool after_projection) {
    std::map<std::string, Expr> projected;
    if (after_projection) {
      for (size_t i = 0; i < items.size(); ++i) {
        // Above an Aggregate, a grouping item can be read as its column, but an item with an
        // aggregate has no column until the final Project, so its rewritten expression is used.
        projected.emplace(items[i].expr.to_text(),
                          grouping[i] || !aggregating ? column_of(i) : rewritten[i]);
      }
    }
    const NameSet visible = aggregating ? after_aggregate : NameSet(kept.begin(), kept.end());
    std::vector<plan::SortKey> keys;
    for (const parser::SortItem& s : *clause.order_by) {
      Expr key = resolve_sort_expr(*s.expr, aliases, kept, projected);
      if (after_projection) check_sort_key_projected(key, visible);
      keys.push_back(plan::SortKey{std::move(key), s.descending});
    }
    return keys;
  };

  const plan::CountValue skip =
      lower_skip_limit(clause.skip).value_or(plan::CountValue::literal(0));
  const std::optional<plan::CountValue> limit = lower_skip_limit(clause.limit);
  // SKIP 0 counts as no skip, while LIMIT 0 still counts as a limit.
  const bool has_skip_limit = skip != plan::CountValue::literal(0) || limit.has_value();

  std::vector<plan::ProjectItem> finals;
  std::vector<std::string> columns;
  for (size_t i = 0; i < items.size(); ++i) {
    columns.push_back(items[i].column);
    // After an Aggregate, a grouping item reads the computed column, since the variables it was
    // built from are no longer there.
    finals.push_back(plan::ProjectItem{grouping[i] ? column_of(i) : rewritten[i], items[i].column});
  }

  const auto top_n = [&](PlanBox input, std::vector<plan::SortKey> keys) {
    LP::TopN t;
    t.input = std::move(input);
    t.keys = std::move(keys);
    t.skip = skip;
    t.limit = limit.value_or(plan::CountValue::no_limit());
    return plan::box(std::move(t));
  };
  // Duplicates must go before rows are cut: for values 1, 1, 2 with LIMIT 2 the answer is 1, 2,
  // but cutting first would leave only 1. Aggregated rows need no such order, because every
  // grouping key is also an output column and so no two rows are equal.
  if (clause.distinct && has_skip_limit && !aggregating) {
    plan = plan::box(LP::Project{std::move(plan), std::move(finals), true, true});
    const std::set<std::string> all(columns.begin(), columns.end());
    plan = top_n(std::move(plan), sort_keys(all, true));
  } else {
    // Without aggregation the sort runs below the Project and may use variables that are not
    // returned, as in `RETURN a.x ORDER BY a.y`.
    std::vector<plan::SortKey> keys = sort_keys(keep, aggregating);
    if (!keys.empty() || has_skip_limit) plan = top_n(std::move(plan), std::move(keys));
    plan = plan::box(LP::Project{std::move(plan), std::move(finals), clause.distinct, true});
  }

  // A column keeps the kind of the variable it passes on; a literal is a plain value.
  std::map<std::string, BindingKind> kinds;
  // Kinds let a later MATCH refuse a column that can't be a node. Other expressions, and a null
  // literal, get no entry, which leaves the kind unknown.
  for (size_t i = 0; i < items.size(); ++i) {
    const Expr& e = items[i].expr;
    if (const auto* v = e.as<Expr::Variable>()) {
      auto found = ctx.kinds.find(v->name);
      if (found != ctx.kinds.end()) kinds.insert_or_assign(items[i].column, found->second);
    } else if (const auto* l = e.as<parser::Literal>();
               l != nullptr && l->kind() != parser::Literal::Kind::Null) {
      kinds.insert_or_assign(items[i].column, BindingKind::Value);
    } else if (e.as<Expr::List>() != nullptr || e.as<Expr::Map>() != nullptr) {
      kinds.insert_or_assign(items[i].column, BindingKind::Value);
    }
  }
  ctx.kinds = std::move(kinds);
  NameSet scope(columns.begin(), columns.end());
  // Must run while ctx.scope still holds the incoming names, to record the "__anon" ones that the
  // projection drops.
  for (const std::string& name : ctx.scope) {
    if (scope.count(name) == 0 && name.rfind("__anon", 0) == 0) ctx.retired.insert(name);
  }
  ctx.scope = std::move(scope);
  // The predicate sees only the output columns, and it filters after SKIP and LIMIT have been
  // applied: after `WITH a.x AS v`, `v` is visible and `a` is not.
  if (clause.where != nullptr) {
    check_expr_in_scope(*clause.where, ctx.scope);
    plan = lower_where(std::move(plan), *clause.where, ctx);
  }
  return plan;
}

}  // namespace zelkra::query::lower
