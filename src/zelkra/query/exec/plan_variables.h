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
//   MATCH (a)-->(b) RETURN b.k, labels(b)  b read through b.k and labels: the target carries
//                                           its identity, labels and k alone
//
// Names that an expression binds locally (list comprehension, quantifier, reduce variables) are
// collected like any other; pattern predicates, EXISTS and pattern comprehensions contribute
// nothing (they run as their own plan operators).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

// Adds the names that `expr` reads to `out`; iterative, so no nesting depth exhausts the stack.
void collect_expr_variables(const parser::Expr& expr, std::set<std::string>& out);

// Adds the names that the grouping keys and aggregate arguments of `a` read to `out`.
void collect_aggregate_variables(const plan::LogicalPlan::Aggregate& a, std::set<std::string>& out);

struct PlanVariables {
  std::set<std::string> referenced;        // every use, DELETE targets and count arguments too
  std::set<std::string> value_referenced;  // without the plain DELETE targets
  std::set<std::string> count_only;        // read only as count(v) or count(id(v))
  std::set<std::string> zero_hop_sources;  // sources of variable-length Expands from 0 hops
  std::set<std::string> path_nodes;        // end nodes of Expands that bind a path variable
  bool writes_node_state = false;          // writes anything beyond relationships
  // Names read as a whole value anywhere: bare, in a list or map, passed to any function but
  // id() and count(), written or deleted. Every other use of a node variable reads its
  // identity, its labels or `v.k` properties (`properties_read`).
  std::set<std::string> whole_reads;
  std::map<std::string, std::set<std::string>> properties_read;
  bool reads_patterns = false;  // an expression holds a pattern, EXISTS or pattern comprehension
  // Names a projection item or grouping key passes on whole under their own name (`WITH v`,
  // `RETURN v`, `WITH v, count(*)`): they are not in `whole_reads`.
  std::set<std::string> carried;
  // Carried names read no other way whole, in a plan whose rows leave through a LIMIT: the read
  // executor binds them with their identity, labels and `properties_read` alone and reads the
  // whole nodes only for the rows it returns (grouping and DISTINCT key on ids).
  std::set<std::string> deferred_whole;
  // Names read through labels(v), or tested for labels as an Expand's bound target.
  std::set<std::string> label_reads;
  // Carried names the plan does not return and reads only by identity (no property, no label,
  // not whole): an Expand binds them as stubs, after the existence test alone, instead of
  // reading their nodes (ZELKRA_CARRIED_IDENTITY=0 reads them as deferred_whole ones).
  std::set<std::string> identity_only;

  // 0: nothing reads the relationship; 1: an expression or a path reads it; 2: only a DELETE
  // names it.
  uint8_t relationship_mode(const std::optional<std::string>& rel,
                            const std::optional<std::string>& path) const;

  // Whether an Expand may bind its target without reading the node. `max_hops` is the resolved
  // upper bound of a variable-length range, none for a single hop.
  bool target_can_be_stub(const std::string& target, const std::optional<std::string>& path,
                          std::optional<uint32_t> max_hops, bool target_bound) const;

  // The properties an Expand's unbound target must carry, ascending, when nothing reads it
  // whole (its identity, labels and those properties are all the plan reads of it); none when
  // the whole node is needed.
  std::optional<std::vector<std::string>> target_projection(const std::string& target,
                                                            const std::optional<std::string>& path,
                                                            bool target_bound) const;
  // The properties read of `name` as `name.k`, ascending.
  std::vector<std::string> read_properties(const std::string& name) const;
};

PlanVariables analyze_plan_variables(const plan::LogicalPlan& plan);

}  // namespace zelkra::query::exec
