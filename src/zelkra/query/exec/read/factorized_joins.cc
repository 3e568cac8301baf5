/*
 * Joins two finished tables by changing only the probe table: a hash join appends entries under
 * its leaves, a semi join just narrows its leaf list. Both sides are flattened so that the
 * row-based matching can be reused. Match results are indexed by probe row, which works because
 * rows are materialised in leaf order.
 */
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/query/exec/read/factorized_steps.h"
#include "zelkra/query/exec/row_joins.h"
#include "zelkra/query/expr/query_limit_checks.h"

namespace zelkra::query::exec {
namespace {

// The build side's rows, held to the row cap before any key is computed.
std::vector<Row> build_rows(const FactorTable& table) {
  std::vector<Row> rows = factor::materialize_rows(table);
  check_row_count(rows.size());
  return rows;
}

std::vector<Row> leaf_rows(const FactorTable& table) { return factor::materialize_rows(table); }

}  // namespace

FactorTable factor_hash_join(const plan::LogicalPlan::HashJoin& join,
                             const FactorTable& build_table, FactorTable probe,
                             const Params& params) {
  const std::vector<Row> build = build_rows(build_table);
  const std::vector<Row> probe_rows = leaf_rows(probe);
  const std::vector<std::vector<size_t>> matches =
      hash_join_matches(build, probe_rows, join.keys, join.residual, params);
  // Holds one shared string per build name, so entries for many matches do not each store a copy.
  std::map<std::string, BindingName, std::less<>> names;
  std::vector<uint32_t> leaves;
  for (size_t i = 0; i < probe_rows.size(); ++i) {
    // A probe leaf with two matches gets two children; one with none gets no child and drops out
    // of the result.
    for (const size_t k : matches[i]) {
      // The probe row's own binding wins a name both sides bind (executor_rules.h).
      FactorEntry entry{{}, probe.leaves[i]};
      for (const auto& [name, value] : build[k]) {
        if (probe_rows[i].count(name) != 0) continue;
        BindingName& shared = names[name];
        if (!shared) shared = std::make_shared<const std::string>(name);
        entry.bindings.emplace_back(value, shared);
      }
      leaves.push_back(probe.append(std::move(entry)));
    }
  }
  // Replaced only after the loop, which still reads the old leaves as parents.
  probe.leaves = std::move(leaves);
  return probe;
}

FactorTable factor_hash_semi_join(const plan::LogicalPlan::HashSemiJoin& join,
                                  const FactorTable& build_table, FactorTable probe,
                                  const Params& params) {
  const std::vector<Row> build = build_rows(build_table);
  const std::vector<bool> matched =
      hash_semi_join_matches(leaf_rows(probe), build, join.keys, join.residual, params);
  std::vector<uint32_t> kept;
  for (size_t i = 0; i < probe.leaves.size(); ++i) {
    // With matches {false, true}, a semi join keeps the second leaf and an anti join the first.
    if (matched[i] != join.anti) kept.push_back(probe.leaves[i]);
  }
  probe.leaves = std::move(kept);
  return probe;
}

}  // namespace zelkra::query::exec
