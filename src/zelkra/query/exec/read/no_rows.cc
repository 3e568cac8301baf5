/*
 * Tells from a plan's shape alone that it can give no row, by walking down one input per operator.
 * yields_no_rows looks for a Filter on the literal false and asks quiet_input whether skipping
 * what lies below it could hide an error. An operator the walk does not know ends it, and a result
 * of false means only that nothing was proven.
 */
#include "zelkra/query/exec/read/no_rows.h"

#include <variant>

namespace zelkra::query::exec {
namespace {

using LP = plan::LogicalPlan;

bool is_false(const parser::Expr& e) {
  const auto* literal = e.as<parser::Literal>();
  return literal != nullptr && literal->kind() == parser::Literal::Kind::Bool &&
         !std::get<bool>(literal->value);
}

// A leaf that cannot raise an error, under single hops (which cannot either).
bool quiet_input(const LP& plan) {
  const LP* p = &plan;
  size_t depth = 0;
  while (const auto* e = p->as<LP::Expand>()) {
    if (++depth > kNoRowsDepth) return false;
    if (e->var_length || e->shortest_path != plan::ShortestPathKind::None) return false;
    p = e->input.get();
    if (p == nullptr) return false;
  }
  if (p->as<LP::Empty>() != nullptr || p->as<LP::Argument>() != nullptr) return true;
  const auto* scan = p->as<LP::NodeScan>();
  if (scan == nullptr) return false;
  // A predicate that takes a parameter may fail when it runs, so such a scan does not count as
  // quiet.
  for (const plan::PropertyPredicate& p : scan->predicates) {
    if (p.has_parameter()) return false;
  }
  return true;
}

bool literal_count(const plan::CountValue& count) {
  return std::holds_alternative<uint64_t>(count.value);
}

}  // namespace

bool yields_no_rows(const LP& plan) {
  const LP* p = &plan;
  // The bound is inclusive, so at 64 the walk looks at up to 65 operators; quiet_input counts its
  // own hops from zero.
  for (size_t depth = 0; depth <= kNoRowsDepth; ++depth) {
    if (const auto* f = p->as<LP::Filter>()) {
      // A false above a noisier input does not end the walk: in Filter false, Unwind, Filter
      // false, Empty, the second Filter still proves the plan empty.
      if (is_false(f->predicate) && quiet_input(*f->input)) return true;
      p = f->input.get();
    } else if (const auto* e = p->as<LP::Expand>()) {
      p = e->input.get();
    } else if (const auto* pr = p->as<LP::Project>()) {
      p = pr->input.get();
    } else if (const auto* d = p->as<LP::Distinct>()) {
      p = d->input.get();
    } else if (const auto* u = p->as<LP::Unwind>()) {
      p = u->input.get();
    } else if (const auto* n = p->as<LP::NodeById>()) {
      p = n->input.get();
    } else if (const auto* n = p->as<LP::NodeByPropertyValue>()) {
      p = n->input.get();
    } else if (const auto* n = p->as<LP::NodeByPropertyTuple>()) {
      p = n->input.get();
    } else if (const auto* t = p->as<LP::TopN>()) {
      if (!literal_count(t->skip) || !literal_count(t->limit)) return false;
      p = t->input.get();
    } else if (const auto* a = p->as<LP::Aggregate>()) {
      if (a->group_keys.empty()) return false;
      p = a->input.get();
    } else if (const auto* s = p->as<LP::SemiApply>()) {
      p = s->left.get();
    } else if (const auto* s = p->as<LP::Apply>()) {
      p = s->left.get();
    } else if (const auto* l = p->as<LP::PatternList>()) {
      p = l->input.get();
    } else {
      return false;
    }
    if (p == nullptr) return false;
  }
  return false;
}

}  // namespace zelkra::query::exec
