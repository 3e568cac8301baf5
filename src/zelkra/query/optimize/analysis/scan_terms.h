// What the index passes share about a node scan: whether it is plain, and its pushed-down scan
// predicates written back as Filter terms.
//
// After the first optimiser iteration, pushdown has moved the literal comparisons of a scanned
// node onto its scan and the projection step has narrowed what the scan fetches. The index
// passes (unique lookup, index expand start) still take such a scan: its predicates read as the
// equivalent terms (an Eq predicate on a unique or indexed property is then as good as the
// equality written in a Filter), the terms a lookup does not consume stay in a Filter above it,
// and the projection is dropped, since a lookup fetches its node whole.
//
//   NodeScan alias=n label=P predicates=[n.email = "a", n.age > 3]
//     reads as   Filter ((n.email = 'a') AND (n.age > 3)) over the plain NodeScan alias=n label=P
#pragma once

#include <vector>

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

// No scan predicates and no projection.
bool is_plain_scan(const plan::LogicalPlan::NodeScan& scan);

// The scan's predicates as terms on its variable, in their order. The terms are made up, so they
// carry the empty span at 0; a rewrite that uses them happens once, which keeps the fixed point.
std::vector<parser::Expr> scan_predicate_terms(const plan::LogicalPlan::NodeScan& scan);

// The literal of a scan predicate's value.
parser::Literal literal_of_scalar(const catalog::StatScalar& value);

}  // namespace zelkra::query::optimize
