/*
 * Gathers names by letting walk_expr reach each node and reading from the node itself the names
 * that are not Variable children. Names used in pattern property values or WHERE parts arrive as
 * ordinary Variable nodes, so only the binding constructs need cases of their own.
 * partition_by_variables runs the same collection on each term.
 */
#include "zelkra/query/optimize/analysis/expression_variables.h"

#include "zelkra/query/optimize/analysis/expression_walk.h"

namespace zelkra::query::optimize {

void expr_variables(const Expr& root, NameSet& out) {
  // pattern_names appends to a vector, so its names are gathered here and merged into the set at
  // the end, where duplicates vanish.
  std::vector<std::string> names;
  walk_expr(root, [&](const Expr& e) {
    if (const auto* v = e.as<Expr::Variable>()) {
      out.insert(v->name);
    } else if (const auto* lc = e.as<Expr::ListComprehension>()) {
      out.insert(lc->variable.name);
    } else if (const auto* q = e.as<Expr::Quantifier>()) {
      out.insert(q->variable.name);
    } else if (const auto* r = e.as<Expr::Reduce>()) {
      out.insert(r->accumulator.name);
      out.insert(r->variable.name);
    } else if (const auto* pp = e.as<Expr::PatternPredicate>()) {
      pattern_names(pp->pattern, names);
    } else if (const auto* ex = e.as<Expr::ExistsSubquery>()) {
      for (const parser::PathPattern& p : ex->body.patterns) pattern_names(p.element, names);
    } else if (const auto* pc = e.as<Expr::PatternComprehension>()) {
      if (pc->path_variable) out.insert(pc->path_variable->name);
      pattern_names(pc->pattern, names);
    }
    // Always descend: a binding construct also has children that mention further names.
    return true;
  });
  out.insert(names.begin(), names.end());
}

NameSet expr_variables(const Expr& e) {
  NameSet out;
  expr_variables(e, out);
  return out;
}

std::pair<std::vector<Expr>, std::vector<Expr>> partition_by_variables(std::vector<Expr> terms,
                                                                       const NameSet& names) {
  std::pair<std::vector<Expr>, std::vector<Expr>> out;
  for (Expr& term : terms) {
    bool touches = false;
    for (const std::string& v : expr_variables(term)) {
      if (names.count(v) != 0) {
        touches = true;
        break;
      }
    }
    (touches ? out.second : out.first).push_back(std::move(term));
  }
  return out;
}

}  // namespace zelkra::query::optimize
