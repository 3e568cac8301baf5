// The factorised executor's steps that work on tables rather than flattening them: node
// lookups by property value, TopN and the hash joins. Each takes its inputs already run (or a
// way to run them) and returns the result table; all throw ExecError.
#pragma once

#include <cstdint>
#include <optional>

#include "zelkra/query/exec/factor_table.h"
#include "zelkra/query/exec/read/read_executor.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

// For each input leaf, the nodes whose property equals the leaf's value, one new entry under the
// leaf per node (storage order), leaves grouped by input leaf. Every value is computed before
// the first read, so the string values of all leaves go to storage in one batch.
FactorTable factor_node_by_property_value(FactorTable input,
                                          const plan::LogicalPlan::NodeByPropertyValue& lookup,
                                          const ReadContext& context);

// A TopN's resolved SKIP and LIMIT (CountValue::kNoLimit: no limit).
struct TopNCounts {
  uint64_t skip = 0;
  uint64_t limit = 0;
};

TopNCounts resolve_top_n_counts(const plan::LogicalPlan::TopN& top_n, const Params& params);

// The TopN's input served already limited, when a shortcut applies: the ordered-index answer of
// ORDER BY ... LIMIT, the best nodes by counted hops (counted_expansion_top_n.h), or a node scan
// stopped at SKIP + LIMIT rows. None: run the input.
std::optional<FactorTable> top_n_shortcut(const plan::LogicalPlan::TopN& top_n, TopNCounts counts,
                                          const ReadContext& context);

// ORDER BY / SKIP / LIMIT over the input table: sort keys from a row of only the names the keys
// read, a heap of at most SKIP + LIMIT candidates when that is fewer than the input rows, and
// full rows built only for the rows returned.
FactorTable factor_top_n(const plan::LogicalPlan::TopN& top_n, const FactorTable& input,
                         TopNCounts counts, const Params& params);

// HashJoin: `build` (the left input, run first) is flattened into the hash table (held to the
// row cap), `probe` stays a table; each match is one new entry under the probe leaf holding the
// build bindings the probe row lacks.
FactorTable factor_hash_join(const plan::LogicalPlan::HashJoin& join, const FactorTable& build,
                             FactorTable probe, const Params& params);

// HashSemiJoin / AntiHashSemiJoin: `build` (the right input, run first) is flattened, `probe`
// (the left input) keeps its entries and only the leaves that match (that do not, when anti).
FactorTable factor_hash_semi_join(const plan::LogicalPlan::HashSemiJoin& join,
                                  const FactorTable& build, FactorTable probe,
                                  const Params& params);

}  // namespace zelkra::query::exec
