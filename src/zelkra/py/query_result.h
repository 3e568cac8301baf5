// The class QueryResult (`__module__` "zelkra"): the columns and rows of one Cypher result,
// converted to Python on each request (rows, first, columns, to_arrow, to_pandas, to_polars,
// len, repr). Only the Cypher methods make one; calling the type raises TypeError "No
// constructor defined for QueryResult". It holds no handle to the client or to storage.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::py {

namespace nb = nanobind;

struct QueryResultData {
  std::vector<std::string> columns;
  std::vector<query::exec::Row> rows;
};

void register_query_result_type(nb::module_& module);

// A new QueryResult object taking over `data`. Needs the interpreter lock.
nb::object make_query_result(QueryResultData data);

}  // namespace zelkra::py
