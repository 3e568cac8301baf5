// The one-line texts of plan operators that EXPLAIN writes after each line's indentation, and
// the texts of the pieces they are made of. Expressions appear in their text form (Expr::fmt);
// strings are written as they are; lists are joined with ", ", edge-type lists with "|".
//
//   NodeScan label=Person alias=n projection=[name] predicates=[n.age > 30]
//   Expand source=a edge_type=KNOWS|LIKES dir=-> rel=r target=b length=1..3
//   Aggregate group=[k=n.city] aggs=[c=count(*)]
//   TopN keys=[n.name DESC] skip=5 limit=$n
//   Merge [(a:P {name: 'x'})] ON CREATE [a.created = true]
//   MultiwayJoin vars=[a:P, b:P] edges=[a-[:KNOWS]->-b]
//
// Fields an operator text does not name (an Expand's target labels, path variable, shortest-path
// code and target_bound, a lookup's non_unique, a vector search's query and filter, a multiway
// join's factorize_required and predicates, and every input) are not shown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelkra/catalog/tables/stat_scalar.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::plan::explain {

// Appends the operator's text, without indentation, annotations or newline.
void operator_text(const LogicalPlan& plan, std::string& out);
std::string operator_text(const LogicalPlan& plan);

// (a:L {k: v} spread=$p) or (a)-[r:T {k: v}]->(b), (a)<-[:T]-(b), (a)-[:T]-(b).
void pattern_text(const CreatePatternPart& part, std::string& out);
// [a.k = v, a = m, a += m, a:L:M]
void set_item_text(const std::vector<SetItem>& items, std::string& out);
// A statistics value: true, -3, 2.5, "text", 0x0aff, date(19000), timestamp(1700000000000000).
void literal_text(const catalog::StatScalar& value, std::string& out);
// A pushed-down scan predicate on `variable`: n.age >= 3, n.x IS NULL, n.k IN [1, 2].
void predicate_text(std::string_view variable, const PropertyPredicate& predicate,
                    std::string& out);
// count(*), count(DISTINCT n.x), stdevp(n.x), percentileCont(n.x, 0.5), ...
void aggregate_call_text(const AggregateCall& call, std::string& out);

std::string_view direction_text(Direction direction);  // "->", "<-", "--"
std::string_view metric_text(VectorMetric metric);     // "cosine_similarity", ...

}  // namespace zelkra::query::plan::explain
