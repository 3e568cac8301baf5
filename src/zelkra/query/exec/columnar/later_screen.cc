#include "zelkra/query/exec/columnar/later_screen.h"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/exec/columnar/switches.h"
#include "zelkra/query/exec/plan_variables.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/plan/rels_distinct.h"

namespace zelkra::query::exec::columnar {
namespace {

using parser::BinaryOp;
using parser::Expr;
using plan::LogicalPlan;
using LP = LogicalPlan;

// Whether `e` never raises an error: comparisons, boolean operators, Null tests, text matches
// and IN a list over literals, given parameters and the properties of the nodes and
// relationships named in `entities`, and the uniqueness test over relationships.
bool later_never_fails(const Expr& e, const Params& params, const std::set<std::string>& entities) {
  const auto safe = [&](const Expr& x) { return later_never_fails(x, params, entities); };
  if (e.as<Expr::Literal>() != nullptr || e.as<Expr::Variable>() != nullptr) return true;
  if (const auto* p = e.as<Expr::Parameter>()) return params.contains(p->name);
  if (const auto* p = e.as<Expr::Property>()) {
    const auto* base = p->base->as<Expr::Variable>();
    return p->key.name != "_id" && base != nullptr && entities.contains(base->name);
  }
  if (const auto* b = e.as<Expr::Binary>()) {
    const bool logical = b->op == BinaryOp::And || b->op == BinaryOp::Or || b->op == BinaryOp::Xor;
    return (logical || parser::is_comparison(b->op)) && safe(*b->lhs) && safe(*b->rhs);
  }
  if (const auto* u = e.as<Expr::Unary>()) {
    return u->op == parser::UnaryOp::Not && safe(*u->operand);
  }
  if (const auto* n = e.as<Expr::IsNull>()) return safe(*n->operand);
  if (const auto* m = e.as<Expr::StringMatch>()) return safe(*m->lhs) && safe(*m->rhs);
  if (const auto* in = e.as<Expr::In>()) {
    const auto* list = in->list->as<Expr::List>();
    return list != nullptr && safe(*in->lhs) &&
           std::all_of(list->items.begin(), list->items.end(),
                       [&](const parser::ExprBox& item) { return safe(*item); });
  }
  if (const std::optional<std::vector<std::string>> rels = plan::rels_distinct_names(e)) {
    return std::all_of(rels->begin(), rels->end(),
                       [&](const std::string& r) { return entities.contains(r); });
  }
  return false;
}

bool predicates_resolve(const std::vector<plan::PropertyPredicate>& predicates,
                        const Params& params) {
  return std::all_of(predicates.begin(), predicates.end(), [&](const plan::PropertyPredicate& p) {
    return (p.parameter.empty() || params.contains(p.parameter)) &&
           predicates_resolve(p.terms, params);
  });
}

// Whether running `p` can raise no error; `entities` gets the names of the nodes and
// relationships its rows bind. Scans, one-hop expansions, Filters, projections and aggregates
// whose expressions never fail (later_never_fails), and counts, min, max and collect.
bool runs_without_error(const LP& p, const Params& params, std::set<std::string>& entities) {
  if (const auto* scan = p.as<LP::NodeScan>()) {
    entities.insert(scan->variable);
    return predicates_resolve(scan->predicates, params);
  }
  if (const auto* e = p.as<LP::Expand>()) {
    if (e->var_length || e->shortest_path != plan::ShortestPathKind::None || e->path_variable ||
        !runs_without_error(*e->input, params, entities) || !entities.contains(e->source)) {
      return false;
    }
    entities.insert(e->target);
    if (e->rel_variable) entities.insert(*e->rel_variable);
    return true;
  }
  if (const auto* f = p.as<LP::Filter>()) {
    return runs_without_error(*f->input, params, entities) &&
           later_never_fails(f->predicate, params, entities);
  }
  const auto renamed = [&](const std::vector<plan::ProjectItem>& items, bool keep) {
    std::set<std::string> out = keep ? entities : std::set<std::string>{};
    for (const plan::ProjectItem& item : items) {
      if (!later_never_fails(item.expr, params, entities)) return false;
      const auto* v = item.expr.as<Expr::Variable>();
      if (v != nullptr && entities.contains(v->name)) {
        out.insert(item.alias);
      } else {
        out.erase(item.alias);
      }
    }
    entities = std::move(out);
    return true;
  };
  if (const auto* pr = p.as<LP::Project>()) {
    return runs_without_error(*pr->input, params, entities) &&
           renamed(pr->items, !pr->drop_input_bindings);
  }
  if (const auto* a = p.as<LP::Aggregate>()) {
    if (!runs_without_error(*a->input, params, entities)) return false;
    for (const plan::AggregateItem& item : a->aggregates) {
      const bool safe = std::visit(
          [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, plan::AggregateCall::Count>) {
              return !c.argument || later_never_fails(*c.argument, params, entities);
            } else if constexpr (std::is_same_v<C, plan::AggregateCall::Min> ||
                                 std::is_same_v<C, plan::AggregateCall::Max> ||
                                 std::is_same_v<C, plan::AggregateCall::Collect>) {
              return later_never_fails(c.argument, params, entities);
            } else {
              return false;
            }
          },
          item.call.call);
      if (!safe) return false;
    }
    return renamed(a->group_keys, false);
  }
  return false;
}

// The name that binds node `name` of the rows of `p` below its projections (through renames
// and Filters), when `p`'s rows bind a node there; empty otherwise.
std::string later_node_binding(const LP& p, const std::string& name) {
  if (const auto* scan = p.as<LP::NodeScan>()) return scan->variable == name ? name : "";
  if (const auto* e = p.as<LP::Expand>()) {
    if (e->target == name) return e->var_length || e->path_variable ? "" : name;
    if (e->rel_variable == name || e->path_variable == name) return "";
    return later_node_binding(*e->input, name);
  }
  if (const auto* f = p.as<LP::Filter>()) return later_node_binding(*f->input, name);
  const auto through = [&](const std::vector<plan::ProjectItem>& items, const LP& input,
                           bool keep) -> std::string {
    for (const plan::ProjectItem& item : items) {
      if (item.alias != name) continue;
      const auto* v = item.expr.as<Expr::Variable>();
      return v == nullptr ? "" : later_node_binding(input, v->name);
    }
    return keep ? later_node_binding(input, name) : "";
  };
  if (const auto* pr = p.as<LP::Project>()) {
    return through(pr->items, *pr->input, !pr->drop_input_bindings);
  }
  if (const auto* a = p.as<LP::Aggregate>()) return through(a->group_keys, *a->input, false);
  return "";
}

// The property `v.k` reads of variable `v`, when `e` is one.
const std::string* later_property_of(const Expr& e, const std::string& v) {
  const auto* p = e.as<Expr::Property>();
  if (p == nullptr) return nullptr;
  const auto* base = p->base->as<Expr::Variable>();
  return base != nullptr && base->name == v ? &p->key.name : nullptr;
}

// Whether `e` reads no name but `v` (and literals and parameters).
bool reads_only(const Expr& e, const std::string& v) {
  std::set<std::string> names;
  collect_expr_variables(e, names);
  return names.size() == 1 && names.contains(v);
}

// Whether relationship `rel` is read in `e` (a term later_never_fails takes) only as one
// property, `property` (set by the first read).
bool reads_one_property(const Expr& e, const std::string& rel, std::string& property) {
  const auto same = [&](const Expr& x) { return reads_one_property(x, rel, property); };
  if (const std::string* key = later_property_of(e, rel)) {
    if (property.empty()) property = *key;
    return *key == property;
  }
  if (const auto* v = e.as<Expr::Variable>()) return v->name != rel;
  if (const auto* b = e.as<Expr::Binary>()) return same(*b->lhs) && same(*b->rhs);
  if (const auto* u = e.as<Expr::Unary>()) return same(*u->operand);
  if (const auto* n = e.as<Expr::IsNull>()) return same(*n->operand);
  if (const auto* m = e.as<Expr::StringMatch>()) return same(*m->lhs) && same(*m->rhs);
  if (const auto* in = e.as<Expr::In>()) {
    const auto* list = in->list->as<Expr::List>();
    return list != nullptr && same(*in->lhs) &&
           std::all_of(list->items.begin(), list->items.end(),
                       [&](const parser::ExprBox& item) { return same(*item); });
  }
  return e.as<Expr::Literal>() != nullptr || e.as<Expr::Parameter>() != nullptr;
}

// The far nodes some term of `terms` lets through at most: those of the hop's first target
// label equal to one value of an equality or IN list term on one of their properties. None
// when no such term is there, or more than kLaterFarMost nodes pass.
std::optional<std::vector<core::NodeId>> far_candidates(const LP::Expand& e,
                                                        const std::vector<const Expr*>& terms,
                                                        const GraphReads& reads,
                                                        const Params& params, bool scans) {
  for (const Expr* term : terms) {
    const std::string* key = nullptr;
    const Expr* values = nullptr;
    bool listed = false;
    if (const auto* b = term->as<Expr::Binary>(); b != nullptr && b->op == BinaryOp::Eq) {
      if ((key = later_property_of(*b->lhs, e.target)) != nullptr) {
        values = b->rhs.get();
      } else if ((key = later_property_of(*b->rhs, e.target)) != nullptr) {
        values = b->lhs.get();
      }
    } else if (const auto* in = term->as<Expr::In>()) {
      if ((key = later_property_of(*in->lhs, e.target)) != nullptr) values = in->list.get();
      listed = true;
    }
    if (values == nullptr ||
        (values->as<Expr::Literal>() == nullptr && values->as<Expr::Parameter>() == nullptr &&
         values->as<Expr::List>() == nullptr)) {
      continue;
    }
    const RuntimeValue value = evaluate(*values, Row{}, params);
    std::vector<RuntimeValue> wanted;
    if (listed) {
      const auto* list = value.get_if<RuntimeValue::List>();
      if (list == nullptr) continue;
      wanted = *list;
    } else {
      wanted.push_back(value);
    }
    const std::string label = e.target_labels.empty() ? "" : e.target_labels.front();
    std::vector<core::NodeId> out;
    bool plain = true;
    for (const RuntimeValue& v : wanted) {
      if (v.is_null()) continue;  // equal to nothing
      if (v.get_if<int64_t>() == nullptr && v.get_if<double>() == nullptr &&
          v.get_if<std::string>() == nullptr && v.get_if<bool>() == nullptr) {
        plain = false;
        break;
      }
      // The index first, which tells too many from few without reading them; else the label's
      // nodes, never every label's (the scan would cost more than the rows it spares).
      if (const std::optional<core::Value> stored = runtime_scalar_to_value(v)) {
        const GraphReads::IndexSeek seek = reads.indexed_node_ids_by_property_value(
            label, *key, *stored, kLaterFarMost + 1, kLaterFarMost);
        if (std::holds_alternative<GraphReads::CandidatesOverBudget>(seek)) return std::nullopt;
        if (const auto* found = std::get_if<GraphReads::IndexedIds>(&seek)) {
          out.insert(out.end(), found->ids.begin(), found->ids.end());
          if (out.size() > kLaterFarMost) return std::nullopt;
          continue;
        }
      }
      if (label.empty() || !scans) return std::nullopt;
      for (const NodeValue& node :
           reads.nodes_by_properties_projected(label, {*key}, {v}, std::vector<std::string>{})) {
        out.push_back(node.id);
      }
      if (out.size() > kLaterFarMost) return std::nullopt;
    }
    if (!plain) continue;
    return out;
  }
  return std::nullopt;
}

// Whether the rows of `p` cost more than a scan of a label's column or a read of a property's
// values from the edge tables: its chain of one-input operators expands two hops or more from a
// scan without an equality or IN list among its predicates, or scans every node of a label (or
// the graph) with no predicate. Rows from a lookup, from a scan of few nodes or from one hop over
// a filtered scan cost less: for them only an index and values kept from an earlier query are
// asked.
bool rows_cost_a_scan(const LP& p) {
  size_t hops = 0;
  const LP* at = &p;
  while (at->as<LP::NodeScan>() == nullptr) {
    if (at->as<LP::Expand>() != nullptr) ++hops;
    if (at->children().size() != 1 || at->as<LP::NodeById>() != nullptr ||
        at->as<LP::NodeByPropertyValue>() != nullptr) {
      return false;
    }
    at = at->children()[0];
  }
  const std::vector<plan::PropertyPredicate>& predicates = at->as<LP::NodeScan>()->predicates;
  const bool anchored = std::any_of(predicates.begin(), predicates.end(),
                                    [](const plan::PropertyPredicate& predicate) {
                                      return predicate.op == plan::PropertyPredicate::Op::Eq ||
                                             predicate.op == plan::PropertyPredicate::Op::In;
                                    });
  return !anchored && (hops >= 2 || predicates.empty());
}

// Whether no edge of `types` passes the terms on relationship `rel` alone: they read one
// property, and none of the distinct values the types' edges hold of it passes them all. With
// `kept_only`, only from values the reads keep.
bool no_edge_passes(const LP::Expand& e, const std::vector<std::string>& types,
                    const std::vector<const Expr*>& terms, const GraphReads& reads,
                    const Params& params, bool kept_only) {
  if (!e.rel_variable) return false;
  const std::string& rel = *e.rel_variable;
  std::vector<const Expr*> own;
  std::string property;
  for (const Expr* term : terms) {
    if (!reads_only(*term, rel)) continue;
    if (!reads_one_property(*term, rel, property)) return false;
    own.push_back(term);
  }
  if (own.empty() || property.empty()) return false;
  for (const std::string& type : types) {
    const std::optional<std::vector<RuntimeValue>> values =
        reads.edge_property_values(type, property, 64, kept_only);
    if (!values) return false;
    for (const RuntimeValue& v : *values) {
      RelValue edge{type, {}, {}, {}};
      if (!v.is_null()) edge.properties.emplace(property, v);
      Row row{{rel, RuntimeValue::rel(std::move(edge))}};
      const bool passes = std::all_of(own.begin(), own.end(), [&](const Expr* term) {
        const RuntimeValue truth = evaluate(*term, row, params);
        const bool* b = truth.get_if<bool>();
        return b != nullptr && *b;
      });
      if (passes) return false;
    }
  }
  return true;
}

}  // namespace

bool later_screen_on(const core::EnvLookup& env) { return switch_on(env, "ZELKRA_LATER_SCREEN"); }

PlanParents plan_parents(const LogicalPlan& root) {
  PlanParents out;
  std::vector<const LogicalPlan*> open{&root};
  while (!open.empty()) {
    const LogicalPlan* p = open.back();
    open.pop_back();
    for (const LogicalPlan* child : p->children()) {
      out.emplace(child, p);
      open.push_back(child);
    }
  }
  return out;
}

bool LaterScreen::keeps(const core::NodeId& id) const {
  return std::binary_search(ids.begin(), ids.end(), id);
}

std::optional<LaterScreen> later_screen(const LogicalPlan& input, const PlanParents& parents,
                                        const GraphReads& reads, const Params& params,
                                        const core::EnvLookup& env) {
  if (!later_screen_on(env) || input.as<LP::Argument>() != nullptr) return std::nullopt;
  const auto parent = [&](const LogicalPlan* p) -> const LogicalPlan* {
    const auto it = parents.find(p);
    return it == parents.end() ? nullptr : it->second;
  };
  const LogicalPlan* above = parent(&input);
  const auto* e = above != nullptr ? above->as<LP::Expand>() : nullptr;
  if (e == nullptr || e->input.get() != &input || e->optional || e->target_bound || e->var_length ||
      e->shortest_path != plan::ShortestPathKind::None || e->path_variable) {
    return std::nullopt;
  }
  std::string bound = later_node_binding(input, e->source);
  if (bound.empty()) return std::nullopt;
  // The Filters right above the hop: every match the plan above reads passes all their terms.
  std::vector<const Expr*> terms;
  for (const LogicalPlan* p = parent(above); p != nullptr && p->as<LP::Filter>() != nullptr;
       p = parent(p)) {
    for (const Expr* term : plan::and_terms(p->as<LP::Filter>()->predicate)) terms.push_back(term);
  }
  if (terms.empty()) return std::nullopt;
  // The terms may read what the plan below binds too: its nodes and relationships, when it is
  // known to bind them.
  std::set<std::string> entities;
  const bool below_safe = runs_without_error(input, params, entities);
  if (!below_safe) entities.clear();
  entities.insert({e->source, e->target});
  if (e->rel_variable) entities.insert(*e->rel_variable);
  if (!std::all_of(terms.begin(), terms.end(),
                   [&](const Expr* t) { return later_never_fails(*t, params, entities); })) {
    return std::nullopt;
  }
  const std::vector<std::string> types = e->edge_types ? *e->edge_types : reads.edge_type_names();
  LaterScreen screen{e->source, std::move(bound), {}, false};
  const bool scans = rows_cost_a_scan(input);
  if (!no_edge_passes(*e, types, terms, reads, params, !scans)) {
    std::vector<const Expr*> far;
    for (const Expr* term : terms) {
      if (reads_only(*term, e->target)) far.push_back(term);
    }
    std::optional<std::vector<core::NodeId>> passing =
        far_candidates(*e, far, reads, params, scans);
    if (!passing) return std::nullopt;
    // A leaving hop reaches a far node by an edge arriving at it, and the other way round.
    for (const core::NodeId& p : *passing) {
      for (const std::string& type : types) {
        for (const bool incoming : {true, false}) {
          if (incoming ? e->direction == parser::Direction::Left
                       : e->direction == parser::Direction::Right) {
            continue;
          }
          const PartnerList list = reads.sorted_partners(p, type, incoming);
          screen.ids.insert(screen.ids.end(), list->begin(), list->end());
        }
      }
    }
    std::sort(screen.ids.begin(), screen.ids.end());
    screen.ids.erase(std::unique(screen.ids.begin(), screen.ids.end()), screen.ids.end());
  }
  screen.unrun = screen.ids.empty() && below_safe;
  core::profile::record(screen.unrun ? kLaterEmptyEvent : kLaterScreenEvent, 0);
  return screen;
}

void drop_screened_rows(const LaterScreen& screen, std::vector<Row>& rows) {
  std::erase_if(rows, [&](const Row& row) {
    const auto it = row.find(screen.variable);
    if (it == row.end()) return false;
    const NodeValue* node = it->second.as_node();
    return node != nullptr && !screen.keeps(node->id);
  });
}

}  // namespace zelkra::query::exec::columnar
