// QueryResult.to_arrow: the pyarrow.Table of a Cypher result.
//
// The table is `pyarrow.Table.from_arrays([pyarrow.array(values) for each column], names)` over
// the Python values of the rows (runtime_value_to_py; None where a row lacks the column), so the
// column types are pyarrow's inference. A column that pyarrow would type without doubt is built
// here instead, straight from the values: all Integers (int64), all Floats (double), all Bools
// (bool) or all Strings (string, below 2 GiB of text), None allowed among them, or nothing but
// None (null). When every column is such a one, the whole table crosses through the Arrow C
// stream interface; otherwise those columns cross as arrays and the others go to pyarrow.array.
// pyarrow's exceptions pass unchanged.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::py {

namespace nb = nanobind;

nb::object query_result_to_arrow(const std::vector<std::string>& columns,
                                 const std::vector<query::exec::Row>& rows);

}  // namespace zelkra::py
