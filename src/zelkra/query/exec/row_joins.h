// Combining two row lists: the cross product and the hash joins.
//
// Join keys follow Cypher equality, as the `=` the join replaced does: Integer 1 meets
// Float 1.0. A row's hash key is the text of its key values with numbers in one numeric form
// (an Integer as the double it equals), and every candidate met under the same text is
// confirmed with RuntimeValue::equals pair by pair, so values that `=` never calls equal
// (Null, NaN, vectors, paths) never match, themselves included.
#pragma once

#include <optional>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

// Every left row with every right row, left-major; the right binding wins a name conflict.
// The caller holds the product to the row cap before calling.
std::vector<Row> cross_product(std::vector<Row> left, std::vector<Row> right);

// HashJoin: `left` is the build side. Output: right rows in order, each with its matching
// left rows in left order; the right binding wins a conflict. Throws ExecError.
std::vector<Row> hash_join(std::vector<Row> left, std::vector<Row> right,
                           const std::vector<plan::JoinKey>& keys,
                           const std::optional<parser::Expr>& residual, const Params& params);

// For each `right` row, the indices of the `left` rows that HashJoin pairs with it, in left
// order (the residual already applied). The factorised executor's join uses it directly.
std::vector<std::vector<size_t>> hash_join_matches(const std::vector<Row>& left,
                                                   const std::vector<Row>& right,
                                                   const std::vector<plan::JoinKey>& keys,
                                                   const std::optional<parser::Expr>& residual,
                                                   const Params& params);

// For each `left` row, whether HashSemiJoin finds it a matching `right` row.
std::vector<bool> hash_semi_join_matches(const std::vector<Row>& left,
                                         const std::vector<Row>& right,
                                         const std::vector<plan::JoinKey>& keys,
                                         const std::optional<parser::Expr>& residual,
                                         const Params& params);

// HashSemiJoin / AntiHashSemiJoin: keeps the `left` rows that match some `right` row (that
// match none, when `anti`), unchanged and in order. Each key pair's first expression reads
// `left` rows and the second `right` rows, as in JoinKey. The residual sees the right row with
// the left row's bindings inserted. Throws ExecError.
std::vector<Row> hash_semi_join(std::vector<Row> left, const std::vector<Row>& right,
                                const std::vector<plan::JoinKey>& keys,
                                const std::optional<parser::Expr>& residual, bool anti,
                                const Params& params);

}  // namespace zelkra::query::exec
