// Row de-duplication of DISTINCT and UNION: a row survives exactly when no earlier row has the
// same identity text; survivors keep their order and are moved, never copied.
//
// Identity text: for each binding in name order, the name's byte length, ":", the name, "=",
// the value's group key, ";" (a=1, b='x' gives "1:a=I1;;1:b=S1:x;"). The length prefix keeps
// names that hold "=" or ";" from imitating the boundary between two bindings.
#pragma once

#include <string>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::query::exec {

void append_row_identity(std::string& out, const Row& row);

std::vector<Row> distinct_rows(std::vector<Row> rows);

}  // namespace zelkra::query::exec
