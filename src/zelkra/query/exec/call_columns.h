// The answer of a procedure call column by column, for calls of many rows: the column road of
// the read executor binds these columns to the operators above the call without building a
// row per result row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::query::exec {

// `values[c][r]` is row r's value in the column `names[c]`; every column holds `rows` values.
struct CallColumns {
  std::vector<std::string> names;
  std::vector<std::vector<RuntimeValue>> values;
  size_t rows = 0;

  size_t row_count() const { return rows; }
};

// How much of each result node a call's answer builds: nothing (no operator above reads the
// node; its column is left out), the node with its identity alone, the node with its identity
// and the properties the call's node projection names (no operator reads its labels, nor the
// node whole), or the node as stored. A call that builds no lighter node builds it whole.
enum class CallNodes : uint8_t { None, Ids, Properties, Whole };

}  // namespace zelkra::query::exec
