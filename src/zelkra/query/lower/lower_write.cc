/*
 * Lowers the writing clauses, each into one operator placed above the input plan it is given.
 * CREATE and MERGE share the pattern code, which flattens a path into an ordered list of node and
 * relationship parts and adds new names to the scope as it goes. SET, REMOVE and DELETE bind
 * nothing and only check that the names they use are in scope. FOREACH lowers its body with the
 * same functions, but over an Argument leaf, and so builds a separate subplan beside its input.
 */
#include "zelkra/query/lower/lower_write.h"

#include <string>
#include <utility>
#include <vector>

namespace zelkra::query::lower {
namespace {

using LP = LogicalPlan;
using parser::Identifier;
using parser::NodePattern;
using parser::PatternProperties;
using plan::CreatePatternPart;

// Fills one of two forms: a parameter such as $p becomes the spread expression, a literal map
// becomes entries in written order. Without properties both stay empty.
plan::PropertyMap property_map(const std::optional<PatternProperties>& props) {
  plan::PropertyMap out;
  if (!props) return out;
  if (const auto* p = std::get_if<PatternProperties::Parameter>(&props->value)) {
    out.spread = Expr{Expr::Parameter{p->name}, p->span};
    return out;
  }
  for (const parser::MapEntry& e : std::get<PatternProperties::Map>(props->value).entries) {
    out.entries.push_back(plan::PropertyEntry{e.key.name, *e.value});
  }
  return out;
}

std::vector<std::string> names(const std::vector<Identifier>& ids) {
  std::vector<std::string> out;
  for (const Identifier& i : ids) out.push_back(i.name);
  return out;
}

// The binding of one node of a CREATE / MERGE pattern; appends a part for a new node.
std::string lower_create_node(const NodePattern& node, bool alone, LowerContext& ctx,
                              std::vector<CreatePatternPart>& parts) {
  if (node.variable && ctx.scope.count(node.variable->name) != 0) {
    // The existing node: labels, properties or a pattern of it alone would bind it again.
    if (alone || !node.labels.empty() || node.properties) {
      throw double_binding(node.variable->name, node.variable->span);
    }
    return node.variable->name;
  }
  // An unnamed node still needs a name, because the relationship parts refer to their ends by
  // name.
  std::string name = node.variable ? node.variable->name : fresh_anon_alias(ctx.scope);
  // From here on the same name means this node: in CREATE (a:A)-[:R]->(a) the second a adds no
  // part and only returns the name.
  ctx.scope.insert(name);
  if (node.labels.empty())
    throw invalid_pattern("CREATE node must carry at least one label", node.span);
  parts.push_back(CreatePatternPart{
      CreatePatternPart::Node{name, names(node.labels), property_map(node.properties)}});
  return name;
}

void lower_create_pattern(const parser::PathPattern& pattern, const char* clause_word,
                          LowerContext& ctx, std::vector<CreatePatternPart>& parts) {
  if (pattern.variable) {
    throw LowerError(std::string("path bindings inside ") + clause_word + " are not yet supported",
                     pattern.span, LowerErrorKind::UnsupportedFeature);
  }
  const parser::PatternElement& el = pattern.element;
  std::string left = lower_create_node(el.start, el.segments.empty(), ctx, parts);
  for (const parser::PatternSegment& seg : el.segments) {
    // Remembers where the relationship belongs. For (a:A)-[:R]->(b:B) the parts are [a] and rel_at
    // is 1; lowering b gives [a, b], and the insert gives [a, R, b]. If the right node already
    // exists, the relationship simply goes last.
    const size_t rel_at = parts.size();
    std::string right = lower_create_node(seg.node, false, ctx, parts);
    const parser::RelationshipPattern& rel = seg.relationship;
    if (rel.variable) bind_new(ctx, rel.variable->name, rel.variable->span);
    // The front() call below also relies on this, since it needs a non-empty list.
    if (rel.types.size() != 1) {
      throw invalid_pattern("CREATE relationship must have exactly one type", rel.span);
    }
    if (rel.direction == parser::Direction::Undirected) {
      throw invalid_pattern("CREATE relationship must be directed (use `->` or `<-`)", rel.span);
    }
    if (rel.length)
      throw invalid_pattern("CREATE does not accept variable-length patterns", rel.span);
    CreatePatternPart::Relationship r;
    r.edge_type = rel.types.front().name;
    if (rel.variable) r.variable = rel.variable->name;
    // Left and right follow the written order even for an arrow pointing left; only direction
    // tells which way the relationship runs.
    r.left = left;
    r.right = right;
    r.direction = rel.direction;
    r.properties = property_map(rel.properties);
    // The relationship comes before the node written after it.
    parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(rel_at),
                 CreatePatternPart{std::move(r)});
    // The right node of this segment is the left node of the next.
    left = std::move(right);
  }
}

void require_bound(const Identifier& v, const LowerContext& ctx) {
  if (ctx.scope.count(v.name) == 0) throw binding_not_found(v.name, v.span);
}

LowerError set_target_error(Span span) {
  return LowerError("SET target must be a direct binding property (e.g. `a.prop = ...`)", span,
                    LowerErrorKind::UnsupportedFeature);
}

}  // namespace

// All patterns share one scope and one parts list, so CREATE (a:A), (b:B), (a)-[:R]->(b) gives two
// nodes and then a relationship between them.
PlanBox lower_create(const parser::Clause::Create& clause, PlanBox input, LowerContext& ctx) {
  std::vector<CreatePatternPart> parts;
  for (const parser::PathPattern& p : clause.patterns)
    lower_create_pattern(p, "CREATE", ctx, parts);
  return plan::box(LP::Create{std::move(input), std::move(parts)});
}

PlanBox lower_merge(const parser::Clause::Merge& clause, PlanBox input, LowerContext& ctx) {
  std::vector<CreatePatternPart> parts;
  // Lowered before the actions, so that ON CREATE and ON MATCH items can use the variables this
  // pattern binds.
  lower_create_pattern(clause.pattern, "MERGE", ctx, parts);
  std::vector<plan::SetItem> on_match;
  std::vector<plan::SetItem> on_create;
  for (const parser::MergeAction& action : clause.actions) {
    for (const parser::SetClauseItem& item : action.items) {
      (action.on_create ? on_create : on_match).push_back(lower_set_item(item, ctx));
    }
  }
  return plan::box(
      LP::Merge{std::move(input), std::move(parts), std::move(on_match), std::move(on_create)});
}

// Serves both SET and the actions of MERGE. In each form the target has to be bound already, and
// it is checked before the value.
plan::SetItem lower_set_item(const parser::SetClauseItem& item, const LowerContext& ctx) {
  using S = parser::SetClauseItem;
  if (const auto* p = std::get_if<S::Property>(&item.item)) {
    const Expr* base = p->target.base.get();
    const auto* v = base != nullptr ? base->as<Expr::Variable>() : nullptr;
    // The base must be a variable itself: a.x is accepted, but a target whose base is another
    // property access is not.
    if (v == nullptr) throw set_target_error(p->target.span);
    require_bound(*v, ctx);
    check_expr_in_scope(*p->value, ctx.scope);
    return plan::SetItem{plan::SetItem::Property{v->name, p->target.key.name, *p->value}};
  }
  if (const auto* r = std::get_if<S::Replace>(&item.item)) {
    require_bound(r->variable, ctx);
    check_expr_in_scope(*r->value, ctx.scope);
    return plan::SetItem{plan::SetItem::Replace{r->variable.name, *r->value}};
  }
  if (const auto* m = std::get_if<S::Merge>(&item.item)) {
    require_bound(m->variable, ctx);
    check_expr_in_scope(*m->value, ctx.scope);
    return plan::SetItem{plan::SetItem::Merge{m->variable.name, *m->value}};
  }
  const auto& l = std::get<S::Labels>(item.item);
  require_bound(l.variable, ctx);
  return plan::SetItem{plan::SetItem::Labels{l.variable.name, names(l.labels)}};
}

// The input must not be null: lower_clauses refuses a SET without a preceding plan, and
// lower_foreach supplies its Argument.
PlanBox lower_set(const parser::Clause::Set& clause, PlanBox input, LowerContext& ctx) {
  std::vector<plan::SetItem> items;
  for (const parser::SetClauseItem& item : clause.items) items.push_back(lower_set_item(item, ctx));
  return plan::box(LP::Set{std::move(input), std::move(items)});
}

PlanBox lower_remove(const parser::Clause::Remove& clause, PlanBox input, LowerContext& ctx) {
  using R = parser::RemoveClauseItem;
  std::vector<plan::RemoveItem> items;
  for (const R& item : clause.items) {
    if (const auto* l = std::get_if<R::Labels>(&item.item)) {
      require_bound(l->variable, ctx);
      items.push_back(
          plan::RemoveItem{plan::RemoveItem::Labels{l->variable.name, names(l->labels)}});
      continue;
    }
    const auto& p = std::get<R::Property>(item.item);
    const auto* v = p.target ? p.target->as<Expr::Variable>() : nullptr;
    if (v == nullptr) throw set_target_error(p.span);
    require_bound(*v, ctx);
    items.push_back(plan::RemoveItem{plan::RemoveItem::Property{v->name, p.key.name}});
  }
  return plan::box(LP::Remove{std::move(input), std::move(items)});
}

PlanBox lower_delete(const parser::Clause::Delete& clause, PlanBox input, LowerContext& ctx) {
  std::vector<Expr> targets;
  for (const parser::ExprBox& e : clause.exprs) {
    // Targets may be expressions of other kinds than variables; here only the names they use are
    // checked.
    check_expr_in_scope(*e, ctx.scope);
    targets.push_back(*e);
  }
  return plan::box(LP::Delete{std::move(input), std::move(targets), clause.detach});
}

PlanBox lower_foreach(const parser::Clause::Foreach& clause, PlanBox input, LowerContext& ctx) {
  // Checked before the loop variable is inserted, so the list cannot refer to the variable that
  // runs over it.
  check_expr_in_scope(*clause.list, ctx.scope);
  std::vector<std::string> bindings(ctx.scope.begin(), ctx.scope.end());
  bindings.push_back(clause.variable.name);
  PlanBox body = plan::box(LP::Argument{std::move(bindings)});
  // insert reports false in second when the name was there before. With x already in scope,
  // FOREACH (x IN ...) sets was_bound, and x must survive the erase after the loop.
  const bool was_bound = !ctx.scope.insert(clause.variable.name).second;
  for (const parser::Clause& c : *clause.body) {
    if (const auto* create = c.as<parser::Clause::Create>()) {
      body = lower_create(*create, std::move(body), ctx);
    } else if (const auto* merge = c.as<parser::Clause::Merge>()) {
      body = lower_merge(*merge, std::move(body), ctx);
    } else if (const auto* set = c.as<parser::Clause::Set>()) {
      body = lower_set(*set, std::move(body), ctx);
    } else if (const auto* remove = c.as<parser::Clause::Remove>()) {
      body = lower_remove(*remove, std::move(body), ctx);
    } else if (const auto* del = c.as<parser::Clause::Delete>()) {
      body = lower_delete(*del, std::move(body), ctx);
    } else if (const auto* each = c.as<parser::Clause::Foreach>()) {
      // The nested loop receives the same scope, so its list and body can use the outer loop
      // variable.
      body = lower_foreach(*each, std::move(body), ctx);
    } else {
      throw LowerError(
          "FOREACH body may only contain CREATE, SET, MERGE, REMOVE, DELETE, or a nested FOREACH",
          c.span(), LowerErrorKind::UnsupportedFeature);
    }
  }
  // Erasing without this test would take an outer variable of the same name away from the clauses
  // that follow.
  if (!was_bound) ctx.scope.erase(clause.variable.name);
  return plan::box(
      LP::Foreach{std::move(input), clause.variable.name, *clause.list, std::move(body)});
}

}  // namespace zelkra::query::lower
