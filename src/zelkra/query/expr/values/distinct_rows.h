// Row de-duplication of DISTINCT and UNION: a row survives exactly when no earlier row has the
// same identity text; survivors keep their order and are moved, never copied.
//
// Identity text: for each binding in name order, the name's byte length, ":", the name, "=",
// the value's group key, ";" (a=1, b='x' gives "1:a=I1;;1:b=S1:x;"). The length prefix keeps
// names that hold "=" or ";" from imitating the boundary between two bindings.
#pragma once

#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelkra/core/ids/keyed_hash.h"
#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::query::exec {

void append_row_identity(std::string& out, const Row& row);

std::vector<Row> distinct_rows(std::vector<Row> rows);

// The de-duplication of distinct_rows for rows given as values before they are built: a row of
// the values of `aliases` (in that order, as a Row built from them with insert_or_assign) is
// first exactly when distinct_rows would keep it. Lets a caller build only the rows that stay.
class DistinctValues {
 public:
  explicit DistinctValues(const std::vector<std::string>& aliases);

  // Whether no earlier row had the identity of `values` (one per alias); remembers it.
  bool first(std::span<const RuntimeValue> values);

 private:
  // (a binding's opening text, value index) in the order a Row holds its bindings; a repeated
  // name binds its last value.
  std::vector<std::pair<std::string, size_t>> order_;
  // Randomly keyed, so no input can steer collisions; its order is never observed.
  std::unordered_set<std::string, core::KeyedHash> seen_;
  std::string identity_;
};

}  // namespace zelkra::query::exec
