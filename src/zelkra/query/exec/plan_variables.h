// The variable analysis of a plan, computed once per query before execution and lent to the
// executors: which names the plan's expressions read, and from that, how much of each
// relationship and target an Expand must build.
//
//   MATCH (a:L)-[r]->(b) RETURN count(b)   b only counted: the target may stay a stub;
//                                           r unread: relationship mode 0
//   MATCH (a)-[r]->(b) DELETE r            r named only by DELETE: mode 2
//   MATCH p = (a)-[r]->(b) RETURN a        a path: mode 1, b must be fetched
//   MATCH (a)-->(b) MATCH p = (b)-[*]->(c) an Expand binding b must fetch it: the later path
//                                           holds b whole
//
// Names that an expression binds locally (list comprehension, quantifier, reduce variables) are
// collected like any other; pattern predicates, EXISTS and pattern comprehensions contribute
// nothing (they run as their own plan operators).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

// Adds the names that `expr` reads to `out`; iterative, so no nesting depth exhausts the stack.
void collect_expr_variables(const parser::Expr& expr, std::set<std::string>& out);

struct PlanVariables {
  std::set<std::string> referenced;        // every use, DELETE targets and count arguments too
  std::set<std::string> value_referenced;  // without the plain DELETE targets
  std::set<std::string> count_only;        // read only as count(v) or count(id(v))
  std::set<std::string> zero_hop_sources;  // sources of variable-length Expands from 0 hops
  std::set<std::string> path_nodes;        // end nodes of Expands that bind a path variable
  bool writes_node_state = false;          // writes anything beyond relationships

  // 0: nothing reads the relationship; 1: an expression or a path reads it; 2: only a DELETE
  // names it.
  uint8_t relationship_mode(const std::optional<std::string>& rel,
                            const std::optional<std::string>& path) const;

  // Whether an Expand may bind its target without reading the node. `max_hops` is the resolved
  // upper bound of a variable-length range, none for a single hop.
  bool target_can_be_stub(const std::string& target, const std::optional<std::string>& path,
                          std::optional<uint32_t> max_hops, bool target_bound) const;
};

PlanVariables analyze_plan_variables(const plan::LogicalPlan& plan);

}  // namespace zelkra::query::exec
