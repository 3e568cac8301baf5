#include "zelkra/query/lower/lower_match.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelkra::query::lower {
namespace {

using LP = LogicalPlan;
using parser::ExprBox;
using parser::Identifier;
using parser::NodePattern;
using parser::PatternProperties;
using parser::RelationshipPattern;
using plan::ShortestPathKind;

LowerError unsupported(std::string message, Span span) {
  return LowerError(std::move(message), span, LowerErrorKind::UnsupportedFeature);
}

LowerError param_spread_error(Span span) {
  return unsupported(
      "$params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE",
      span);
}

LowerError id_lookup_label_error(Span span) {
  return unsupported("_id-lookup requires an explicit label (e.g. `MATCH (n:Label {_id: $x})`)",
                     span);
}

PlanBox filter(PlanBox input, Expr predicate) {
  return plan::box(LP::Filter{std::move(input), std::move(predicate)});
}

// One Filter per entry of a written map, in order (every entry, "_id" included); a parameter
// map is refused.
PlanBox property_filters(PlanBox plan, const std::string& alias,
                         const std::optional<PatternProperties>& props, Span span) {
  if (!props) return plan;
  if (const auto* p = std::get_if<PatternProperties::Parameter>(&props->value)) {
    throw param_spread_error(p->span);
  }
  for (const parser::MapEntry& e : std::get<PatternProperties::Map>(props->value).entries) {
    plan = filter(std::move(plan), property_eq_predicate(alias, e.key.name, *e.value, span));
  }
  return plan;
}

// Label filters of a node that is not scanned by its first label: one disjunction, or one
// filter per label.
PlanBox all_label_filters(PlanBox plan, const std::string& alias, const NodePattern& node) {
  if (node.labels.empty()) return plan;
  if (node.labels_any_of) {
    return filter(std::move(plan), lower_label_disjunction(alias, node.labels, node.span));
  }
  for (const Identifier& label : node.labels) {
    plan = filter(std::move(plan), label_predicate(alias, label.name, node.span));
  }
  return plan;
}

// S4: the label filters after a scan by the first label.
PlanBox apply_label_filters(PlanBox plan, const std::string& alias, const NodePattern& node) {
  if (node.labels.size() < 2) return plan;
  if (node.labels_any_of) {
    return filter(std::move(plan), lower_label_disjunction(alias, node.labels, node.span));
  }
  for (size_t i = 1; i < node.labels.size(); ++i) {
    plan = filter(std::move(plan), label_predicate(alias, node.labels[i].name, node.span));
  }
  return plan;
}

// The leaf of an unbound start node, joined to `input`.
PlanBox lower_start_scan(const NodePattern& start, const std::string& alias, PlanBox input) {
  std::optional<std::string> scan_label;
  if (!start.labels.empty() && !start.labels_any_of) scan_label = start.labels.front().name;
  const parser::MapEntry* id_entry = nullptr;
  if (start.properties) {
    if (const auto* p = std::get_if<PatternProperties::Parameter>(&start.properties->value)) {
      throw param_spread_error(p->span);
    }
    for (const auto& e : std::get<PatternProperties::Map>(start.properties->value).entries) {
      if (e.key.name == "_id") {
        id_entry = &e;
        break;
      }
    }
  }
  if (id_entry == nullptr) {
    PlanBox plan =
        combine_with_input(std::move(input), plan::box(LP::NodeScan{scan_label, alias, {}, {}}));
    plan = property_filters(std::move(plan), alias, start.properties, start.span);
    return apply_label_filters(std::move(plan), alias, start);
  }
  if (!scan_label) throw id_lookup_label_error(start.span);
  if (!input) input = plan::box(LP::Empty{});
  PlanBox plan = plan::box(LP::NodeById{std::move(input), scan_label, alias, *id_entry->value});
  for (const auto& e : std::get<PatternProperties::Map>(start.properties->value).entries) {
    if (e.key.name == "_id") continue;
    plan = filter(std::move(plan), property_eq_predicate(alias, e.key.name, *e.value, start.span));
  }
  for (size_t i = 1; i < start.labels.size(); ++i) {
    plan = filter(std::move(plan), label_predicate(alias, start.labels[i].name, start.span));
  }
  return plan;
}

const char* kind_text(BindingKind kind) {
  switch (kind) {
    case BindingKind::Relationship:
      return "a relationship";
    case BindingKind::Path:
      return "a path";
    default:
      return "a value";
  }
}

// A node pattern naming a bound variable: refused when the variable is known not to hold a
// node.
void check_bound_node(const Identifier& v, const LowerContext& ctx) {
  auto found = ctx.kinds.find(v.name);
  if (found == ctx.kinds.end() || found->second == BindingKind::Node) return;
  throw invalid_pattern(
      "`" + v.name + "` is " + kind_text(found->second) + " and cannot be used as a node", v.span);
}

// Whether two hops may follow one relationship: they share an edge type, or one of them takes
// any type.
bool types_may_meet(const RelationshipPattern& a, const RelationshipPattern& b) {
  if (a.types.empty() || b.types.empty()) return true;
  for (const Identifier& x : a.types) {
    for (const Identifier& y : b.types) {
      if (x.name == y.name) return true;
    }
  }
  return false;
}

// The hops of one MATCH (or one pattern predicate) that may follow the same relationship as
// another of its hops: each gets a name (unnamed ones a fresh "__anonrel{}" one, not yet in
// scope)
// so that __rels_distinct can keep them apart. Returns those names in pattern order; none when
// no two hops may meet. Shortest paths take no part.
std::vector<std::string> name_meeting_hops(std::vector<parser::PatternElement*> elements,
                                           const NameSet& scope) {
  std::vector<RelationshipPattern*> hops;
  for (parser::PatternElement* element : elements) {
    for (parser::PatternSegment& s : element->segments) hops.push_back(&s.relationship);
  }
  NameSet taken = scope;
  std::vector<std::string> names;
  for (size_t i = 0; i < hops.size(); ++i) {
    bool meets = false;
    for (size_t j = 0; j < hops.size() && !meets; ++j) {
      meets = j != i && types_may_meet(*hops[i], *hops[j]);
    }
    if (!meets) continue;
    for (uint64_t n = 0; !hops[i]->variable; ++n) {
      // Apart from the "__anon{n}" names that lowering gives unnamed nodes later.
      std::string name = "__anonrel" + std::to_string(n);
      if (taken.count(name) == 0)
        hops[i]->variable = Identifier{std::move(name), hops[i]->span, false};
    }
    taken.insert(hops[i]->variable->name);
    names.push_back(hops[i]->variable->name);
  }
  return names;
}

// Keeps the rows whose relationships named `names` are pairwise distinct.
PlanBox distinct_relationships(PlanBox plan, const std::vector<std::string>& names, Span span) {
  if (names.size() < 2) return plan;
  Expr::FunctionCall call;
  call.name.push_back(Identifier{"__rels_distinct", span, false});
  call.name_span = span;
  for (const std::string& name : names) {
    call.args.push_back(parser::box(Identifier{name, span, false}, span));
  }
  return filter(std::move(plan), Expr{std::move(call), span});
}

// The same pattern walked the other way: the last node first, every hop reversed.
parser::PatternElement reversed(const parser::PatternElement& element) {
  parser::PatternElement out;
  out.span = element.span;
  const size_t n = element.segments.size();
  out.start = n == 0 ? element.start : element.segments[n - 1].node;
  for (size_t i = n; i-- > 0;) {
    parser::PatternSegment s;
    s.relationship = element.segments[i].relationship;
    if (s.relationship.direction == parser::Direction::Right) {
      s.relationship.direction = parser::Direction::Left;
    } else if (s.relationship.direction == parser::Direction::Left) {
      s.relationship.direction = parser::Direction::Right;
    }
    s.node = i == 0 ? element.start : element.segments[i - 1].node;
    out.segments.push_back(std::move(s));
  }
  return out;
}

// Records the path variable on the topmost Expand, looking through Filters.
void bind_path_alias(LP& plan, const std::string& path) {
  LP* cur = &plan;
  while (auto* f = cur->as<LP::Filter>()) cur = f->input.get();
  if (auto* e = cur->as<LP::Expand>()) e->path_variable = path;
}

// Names every unnamed node and relationship of a named path " anon{n}" from the counter.
parser::PatternElement name_path_elements(const parser::PatternElement& element,
                                          LowerContext& ctx) {
  parser::PatternElement named = element;
  const auto name = [&](std::optional<Identifier>& v, Span span) {
    if (!v) v = Identifier{" anon" + std::to_string(ctx.anon_counter++), span, false};
  };
  name(named.start.variable, named.start.span);
  for (parser::PatternSegment& s : named.segments) {
    name(s.relationship.variable, s.relationship.span);
    name(s.node.variable, s.node.span);
  }
  return named;
}

// __path(start, r1, n1, ...); a variable-length segment gives its own path (`segment_paths`)
// in place of its relationship and end node, and __path splices it in.
Expr path_call(const parser::PatternElement& element,
               const std::vector<std::optional<std::string>>& segment_paths, Span span) {
  Expr::FunctionCall call;
  call.name.push_back(Identifier{"__path", span, false});
  call.name_span = span;
  const auto arg = [&](const std::string& name) {
    call.args.push_back(parser::box(Identifier{name, span, false}, span));
  };
  arg(element.start.variable->name);
  for (size_t i = 0; i < element.segments.size(); ++i) {
    const parser::PatternSegment& s = element.segments[i];
    if (segment_paths[i]) {
      arg(*segment_paths[i]);
    } else {
      arg(s.relationship.variable->name);
      arg(s.node.variable->name);
    }
  }
  return Expr{std::move(call), span};
}

void check_shortest(const parser::PathPattern& pattern, const LowerContext& ctx) {
  if (!pattern.variable) {
    throw unsupported(
        "shortestPath / allShortestPaths require a path variable (e.g. `MATCH p = "
        "shortestPath(...)`)",
        pattern.span);
  }
  const parser::PatternElement& el = pattern.element;
  if (el.segments.size() != 1) {
    throw unsupported(
        "shortestPath accepts a single relationship hop; split multi-leg paths across separate "
        "MATCH clauses",
        pattern.span);
  }
  const RelationshipPattern& rel = el.segments[0].relationship;
  const auto* max =
      rel.length ? std::get_if<parser::RangeBound::Literal>(&rel.length->max.value) : nullptr;
  if (max == nullptr || max->hops == parser::RangeBound::kUnbounded) {
    throw unsupported(
        "shortestPath requires a finite upper bound (e.g. `*..15` or `*1..5`); unbounded `*` is "
        "rejected",
        rel.span);
  }
  if (!el.start.variable) {
    throw unsupported(
        "shortestPath source must reference a previously bound node (e.g. `MATCH (a:Person ...) "
        "MATCH p = shortestPath((a)-[*..15]-(b))`)",
        el.start.span);
  }
  const NodePattern& end = el.segments[0].node;
  if (!end.variable) {
    throw unsupported("shortestPath target must reference a previously bound node", end.span);
  }
  for (const Identifier* v : {&*el.start.variable, &*end.variable}) {
    if (ctx.scope.count(v->name) == 0) {
      throw unsupported("shortestPath endpoint `" + v->name +
                            "` must be bound by a previous MATCH in v0 (e.g. `MATCH (a:...), "
                            "(b:...) MATCH p = shortestPath((a)-[*..15]-(b))`)",
                        v->span);
    }
  }
}

// A pattern whose rows start from the outer row alone (no input: a pattern predicate, an
// EXISTS body or a pattern comprehension) and whose first node is new while a later one is
// bound starts at that bound node instead: the part after it is walked forward, the part
// before it backward, so every bound node is matched against the outer row.
PlanBox lower_from_bound_node(const parser::PatternElement& element, PlanBox input, bool optional,
                              LowerContext& ctx) {
  const auto bound = [&](const NodePattern& n) {
    return n.variable && ctx.scope.count(n.variable->name) != 0;
  };
  size_t k = 0;
  if (!input && !bound(element.start)) {
    for (size_t i = 0; i < element.segments.size() && k == 0; ++i) {
      if (bound(element.segments[i].node)) k = i + 1;
    }
  }
  if (k == 0) {
    return lower_match_pattern(element, std::move(input), optional, ShortestPathKind::None, ctx);
  }
  parser::PatternElement after;
  after.span = element.span;
  after.start = element.segments[k - 1].node;
  after.segments.assign(element.segments.begin() + static_cast<std::ptrdiff_t>(k),
                        element.segments.end());
  parser::PatternElement before;
  before.span = element.span;
  before.start = element.start;
  before.segments.assign(element.segments.begin(),
                         element.segments.begin() + static_cast<std::ptrdiff_t>(k));
  before = reversed(before);
  // The joint node's labels and properties are tested by the part after it.
  before.start.labels.clear();
  before.start.labels_any_of = false;
  before.start.properties.reset();
  PlanBox plan = lower_match_pattern(after, PlanBox(), optional, ShortestPathKind::None, ctx);
  return lower_match_pattern(before, std::move(plan), optional, ShortestPathKind::None, ctx);
}

PlanBox lower_path_pattern(const parser::PathPattern& pattern, PlanBox plan, bool optional,
                           LowerContext& ctx) {
  if (pattern.variable) ctx.kinds.insert_or_assign(pattern.variable->name, BindingKind::Path);
  if (pattern.shortest != parser::ShortestPathKind::None) {
    check_shortest(pattern, ctx);
    bind_new(ctx, pattern.variable->name, pattern.variable->span);
    plan = lower_match_pattern(pattern.element, std::move(plan), optional,
                               plan::shortest_path_kind(pattern.shortest), ctx);
    bind_path_alias(*plan, pattern.variable->name);
    return plan;
  }
  if (!pattern.variable) {
    return lower_from_bound_node(pattern.element, std::move(plan), optional, ctx);
  }
  const parser::PatternElement named = name_path_elements(pattern.element, ctx);
  const Identifier& p = *pattern.variable;
  bool var_length = false;
  for (const auto& s : named.segments) var_length = var_length || s.relationship.length;
  if (var_length && named.segments.size() == 1) {
    // The one segment's path is the whole path.
    plan = lower_match_pattern(named, std::move(plan), optional, ShortestPathKind::None, ctx);
    bind_new(ctx, p.name, p.span);
    bind_path_alias(*plan, p.name);
    return plan;
  }
  std::vector<std::optional<std::string>> segment_paths(named.segments.size());
  if (var_length) {
    // Each variable-length segment binds its own path under a hidden name (left out of `*`);
    // __path splices those pieces between the single hops, in pattern order.
    parser::PatternElement piece;
    piece.start = named.start;
    for (size_t i = 0; i < named.segments.size(); ++i) {
      if (i > 0) {
        // The joint node is bound by the piece before; its labels and properties were tested.
        piece.start = parser::NodePattern{};
        piece.start.variable = named.segments[i - 1].node.variable;
        piece.start.span = named.segments[i - 1].node.span;
      }
      piece.segments = {named.segments[i]};
      plan = lower_match_pattern(piece, std::move(plan), optional, ShortestPathKind::None, ctx);
      if (named.segments[i].relationship.length) {
        segment_paths[i] = fresh_anon_alias(ctx);
        ctx.scope.insert(*segment_paths[i]);
        bind_path_alias(*plan, *segment_paths[i]);
      }
    }
  } else {
    plan = lower_match_pattern(named, std::move(plan), optional, ShortestPathKind::None, ctx);
  }
  bind_new(ctx, p.name, p.span);
  std::vector<plan::ProjectItem> items;
  items.push_back(plan::ProjectItem{path_call(named, segment_paths, p.span), p.name});
  return plan::box(LP::Project{std::move(plan), std::move(items), false, false});
}

// The elements of the patterns that are not shortest paths.
std::vector<parser::PatternElement*> pattern_elements(std::vector<parser::PathPattern>& patterns) {
  std::vector<parser::PatternElement*> out;
  for (parser::PathPattern& p : patterns) {
    if (p.shortest == parser::ShortestPathKind::None) out.push_back(&p.element);
  }
  return out;
}

// Whether an OPTIONAL MATCH needs the subplan form. Only one plain hop from a bound node, with
// no WHERE and no inline filter, is exactly an optional Expand; with more hops or patterns a
// partial match must not survive, and a scan finding nothing must not drop the row.
bool needs_optional_subplan(const parser::MatchClause& clause, const NameSet& scope) {
  if (clause.where_clause || clause.patterns.size() != 1) return true;
  const parser::PathPattern& p = clause.patterns.front();
  if (p.variable || p.shortest != parser::ShortestPathKind::None) return true;
  const NodePattern& start = p.element.start;
  if (!start.variable || scope.count(start.variable->name) == 0) return true;
  if (!start.labels.empty() || start.properties || p.element.segments.size() > 1) return true;
  for (const parser::PatternSegment& s : p.element.segments) {
    if (s.relationship.properties || s.node.properties) return true;
  }
  return false;
}

void check_optional_targets(const parser::MatchClause& clause) {
  for (const parser::PathPattern& p : clause.patterns) {
    for (const parser::PatternSegment& s : p.element.segments) {
      if (s.node.labels_any_of) {
        throw unsupported(
            "a `|` label disjunction on the target of an OPTIONAL MATCH is not supported yet",
            s.node.span);
      }
    }
  }
}

PlanBox lower_optional_subplan(const parser::MatchClause& clause, PlanBox current,
                               LowerContext& ctx) {
  const NameSet before = ctx.scope;
  const std::vector<std::string> imports(before.begin(), before.end());
  // With nothing in scope the subplan starts from the one empty row.
  const auto start = [&] {
    return imports.empty() ? plan::box(LP::Empty{}) : plan::box(LP::Argument{imports});
  };
  PlanBox sub = start();
  std::vector<parser::PathPattern> patterns = clause.patterns;
  const std::vector<std::string> hops =
      name_meeting_hops(pattern_elements(patterns), taken_names(ctx));
  for (const parser::PathPattern& p : patterns) {
    sub = lower_path_pattern(p, std::move(sub), false, ctx);
  }
  sub = distinct_relationships(std::move(sub), hops, clause.span);
  if (clause.where_clause) {
    check_expr_in_scope(*clause.where_clause, ctx.scope);
    sub = lower_where(std::move(sub), *clause.where_clause, ctx);
  }
  std::vector<plan::ProjectItem> nulls;
  for (const std::string& name : ctx.scope) {
    if (before.count(name) != 0) continue;
    nulls.push_back(plan::ProjectItem{Expr{parser::Literal::null(), clause.span}, name});
  }
  PlanBox missing = plan::box(LP::SemiApply{start(), sub, true});
  PlanBox padded = plan::box(LP::Project{std::move(missing), std::move(nulls), false, false});
  PlanBox either = plan::box(LP::Union{std::move(sub), std::move(padded), true});
  if (!current) current = plan::box(LP::Empty{});
  return plan::box(LP::Apply{std::move(current), std::move(either)});
}

}  // namespace

PlanBox combine_with_input(PlanBox input, PlanBox leaf) {
  if (!input || input->as<LP::Empty>() != nullptr) return leaf;
  if (leaf->as<LP::Empty>() != nullptr) return input;
  return plan::box(LP::CrossProduct{std::move(input), std::move(leaf)});
}

Expr property_eq_predicate(const std::string& alias, const std::string& key, const Expr& value,
                           Span span) {
  ExprBox base = parser::box(Identifier{alias, span, false}, span);
  ExprBox access =
      parser::box(parser::PropertyAccess{std::move(base), {key, span, false}, span}, span);
  return Expr{Expr::Binary{parser::BinaryOp::Eq, std::move(access), ExprBox(value)}, span};
}

Expr label_predicate(const std::string& alias, const std::string& label, Span span) {
  Expr::FunctionCall call;
  call.name.push_back(Identifier{"__label_eq", span, false});
  call.name_span = span;
  call.args.push_back(parser::box(Identifier{alias, span, false}, span));
  call.args.push_back(parser::box(parser::Literal::string(label), span));
  return Expr{std::move(call), span};
}

Expr lower_label_disjunction(const std::string& alias, const std::vector<Identifier>& labels,
                             Span span) {
  assert(!labels.empty() && "a label disjunction has at least one label");
  Expr out = label_predicate(alias, labels.front().name, span);
  for (size_t i = 1; i < labels.size(); ++i) {
    Expr next{Expr::Binary{parser::BinaryOp::Or, ExprBox(std::move(out)),
                           ExprBox(label_predicate(alias, labels[i].name, span))},
              span};
    out = std::move(next);
  }
  return out;
}

PlanBox lower_match_pattern(const parser::PatternElement& element, PlanBox input, bool optional,
                            ShortestPathKind shortest, LowerContext& ctx) {
  const NodePattern& start = element.start;
  PlanBox plan;
  std::string source;
  if (start.variable && ctx.scope.count(start.variable->name) != 0) {
    source = start.variable->name;
    check_bound_node(*start.variable, ctx);
    plan = input ? std::move(input) : plan::box(LP::Argument{{source}});
    if (element.segments.empty() && ctx.kinds.count(source) == 0) {
      // No Expand checks this node: its value is checked here.
      Expr::FunctionCall call;
      call.name.push_back(Identifier{"__bound_node", start.span, false});
      call.name_span = start.span;
      call.args.push_back(parser::box(Identifier{source, start.span, false}, start.span));
      call.args.push_back(parser::box(parser::Literal::string(source), start.span));
      plan = filter(std::move(plan), Expr{std::move(call), start.span});
    }
    plan = property_filters(std::move(plan), source, start.properties, start.span);
    plan = all_label_filters(std::move(plan), source, start);
  } else {
    source = start.variable ? start.variable->name : fresh_anon_alias(ctx);
    ctx.scope.insert(source);
    ctx.kinds.insert_or_assign(source, BindingKind::Node);
    plan = lower_start_scan(start, source, std::move(input));
  }

  for (const parser::PatternSegment& seg : element.segments) {
    const RelationshipPattern& rel = seg.relationship;
    const NodePattern& node = seg.node;
    std::optional<std::vector<std::string>> edge_types;
    for (const Identifier& t : rel.types) {
      if (!edge_types) edge_types.emplace();
      bool seen = false;
      for (const std::string& have : *edge_types) seen = seen || have == t.name;
      if (!seen) edge_types->push_back(t.name);
    }
    std::optional<std::string> rel_alias;
    if (rel.variable) {
      bind_new(ctx, rel.variable->name, rel.span);
      rel_alias = rel.variable->name;
      ctx.kinds.insert_or_assign(*rel_alias, BindingKind::Relationship);
    }
    if (rel.properties && !optional) {
      if (const auto* p = std::get_if<PatternProperties::Parameter>(&rel.properties->value)) {
        throw param_spread_error(p->span);
      }
      if (rel.length) {
        throw unsupported(
            "inline properties on a variable-length relationship are not supported yet; test "
            "them in WHERE",
            rel.span);
      }
      if (!rel_alias) {
        rel_alias = fresh_anon_alias(ctx);
        ctx.scope.insert(*rel_alias);
      }
    }
    const std::string target = node.variable ? node.variable->name : fresh_anon_alias(ctx);
    const bool target_bound = ctx.scope.count(target) != 0;
    if (target_bound) {
      check_bound_node(*node.variable, ctx);
    } else {
      ctx.scope.insert(target);
      ctx.kinds.insert_or_assign(target, BindingKind::Node);
    }
    if (optional && node.labels_any_of) {
      throw unsupported(
          "a `|` label disjunction on the target of an OPTIONAL MATCH is not supported yet",
          node.span);
    }
    std::vector<std::string> target_labels;
    if (!node.labels_any_of) {
      for (const Identifier& l : node.labels) target_labels.push_back(l.name);
    }
    LP::Expand expand;
    expand.input = std::move(plan);
    expand.source = source;
    expand.edge_types = std::move(edge_types);
    expand.direction = rel.direction;
    expand.rel_variable = rel_alias;
    expand.target = target;
    expand.target_labels = std::move(target_labels);
    if (rel.length) expand.var_length = plan::VarLength::from_range(*rel.length);
    expand.shortest_path = shortest;
    expand.optional = optional;
    expand.target_bound = target_bound;
    plan = plan::box(std::move(expand));
    if (!optional) {
      if (rel.properties)
        plan = property_filters(std::move(plan), *rel_alias, rel.properties, rel.span);
      plan = property_filters(std::move(plan), target, node.properties, node.span);
      if (node.labels_any_of && node.labels.size() >= 2) {
        plan = filter(std::move(plan), lower_label_disjunction(target, node.labels, node.span));
      }
    }
    source = target;
  }
  return plan;
}

PlanBox lower_pattern_subplan(const parser::PatternElement& element, LowerContext& ctx) {
  std::vector<parser::PathPattern> patterns(1);
  patterns.front().element = element;
  const std::vector<std::string> hops =
      name_meeting_hops(pattern_elements(patterns), taken_names(ctx));
  PlanBox plan = lower_from_bound_node(patterns.front().element, PlanBox(), false, ctx);
  return distinct_relationships(std::move(plan), hops, element.span);
}

PlanBox lower_match(const parser::MatchClause& clause, PlanBox current, LowerContext& ctx) {
  if (clause.optional) {
    check_optional_targets(clause);
    if (needs_optional_subplan(clause, ctx.scope)) {
      return lower_optional_subplan(clause, std::move(current), ctx);
    }
  }
  PlanBox plan = std::move(current);
  // Within one MATCH no relationship is matched twice, across hops and pattern parts alike.
  std::vector<parser::PathPattern> patterns = clause.patterns;
  const std::vector<std::string> hops =
      name_meeting_hops(pattern_elements(patterns), taken_names(ctx));
  for (const parser::PathPattern& p : patterns) {
    plan = lower_path_pattern(p, std::move(plan), clause.optional, ctx);
  }
  plan = distinct_relationships(std::move(plan), hops, clause.span);
  if (!clause.where_clause) return plan;
  check_expr_in_scope(*clause.where_clause, ctx.scope);
  return lower_where(std::move(plan), *clause.where_clause, ctx);
}

namespace {

void split_conjuncts(const Expr& e, std::vector<const Expr*>& out) {
  // AND chains are left-deep as parsed: walk the left spine with a loop, so a long chain cannot
  // exhaust the stack; right operands recurse (bounded by the parser's nesting limit).
  std::vector<const Expr*> rights;
  const Expr* cur = &e;
  while (const auto* b = cur->as<Expr::Binary>()) {
    if (b->op != parser::BinaryOp::And) break;
    rights.push_back(b->rhs.get());
    cur = b->lhs.get();
  }
  out.push_back(cur);
  for (auto it = rights.rbegin(); it != rights.rend(); ++it) split_conjuncts(**it, out);
}

// The outer row of an EXISTS body, when its first pattern does not begin from it (it names no
// node bound outside, or is a named path that starts at a new node): an Argument of the bound
// node names of its patterns, so that a later position finds them; none when it names none.
PlanBox exists_input(const parser::MatchClause& body, const NameSet& scope) {
  const auto bound = [&](const NodePattern& n) {
    return n.variable && scope.count(n.variable->name) != 0;
  };
  std::vector<std::string> names;
  const auto add = [&](const NodePattern& n) {
    if (bound(n) && std::find(names.begin(), names.end(), n.variable->name) == names.end()) {
      names.push_back(n.variable->name);
    }
  };
  for (const parser::PathPattern& p : body.patterns) {
    add(p.element.start);
    for (const parser::PatternSegment& s : p.element.segments) add(s.node);
  }
  if (names.empty() || body.patterns.empty()) return PlanBox();
  const parser::PathPattern& first = body.patterns.front();
  if (bound(first.element.start)) return PlanBox();
  if (!first.variable && first.shortest == parser::ShortestPathKind::None) {
    for (const parser::PatternSegment& s : first.element.segments) {
      if (bound(s.node)) return PlanBox();  // it starts at that node
    }
  }
  return plan::box(LP::Argument{std::move(names)});
}

// The subplan of an EXISTS body or pattern predicate, in a copy of the scope; null otherwise.
PlanBox semi_subplan(const Expr& e, const LowerContext& ctx) {
  LowerContext sub{ctx.scope, 0, ctx.kinds, ctx.retired};
  if (const auto* ex = e.as<Expr::ExistsSubquery>()) {
    return lower_match(ex->body, exists_input(ex->body, ctx.scope), sub);
  }
  if (const auto* pp = e.as<Expr::PatternPredicate>())
    return lower_pattern_subplan(pp->pattern, sub);
  return PlanBox();
}

}  // namespace

PlanBox lower_where(PlanBox input, const Expr& predicate, LowerContext& ctx) {
  std::vector<const Expr*> conjuncts;
  split_conjuncts(predicate, conjuncts);
  std::vector<const Expr*> residuals;
  for (const Expr* c : conjuncts) {
    bool anti = false;
    const Expr* target = c;
    if (const auto* u = c->as<Expr::Unary>(); u != nullptr && u->op == parser::UnaryOp::Not) {
      const Expr* operand = u->operand.get();
      if (operand->as<Expr::ExistsSubquery>() != nullptr ||
          operand->as<Expr::PatternPredicate>() != nullptr) {
        anti = true;
        target = operand;
      }
    }
    PlanBox sub = semi_subplan(*target, ctx);
    if (!sub) {
      residuals.push_back(c);
      continue;
    }
    input = plan::box(LP::SemiApply{std::move(input), std::move(sub), anti});
  }
  if (residuals.empty()) return input;
  Expr combined = *residuals.front();
  for (size_t i = 1; i < residuals.size(); ++i) {
    const Span span{residuals.front()->span.start, residuals[i]->span.end};
    Expr next{Expr::Binary{parser::BinaryOp::And, parser::ExprBox(std::move(combined)),
                           parser::ExprBox(*residuals[i])},
              span};
    combined = std::move(next);
  }
  return plan::box(LP::Filter{std::move(input), std::move(combined)});
}

}  // namespace zelkra::query::lower
