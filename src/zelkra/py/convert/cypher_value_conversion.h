// Cypher values between Python and the system: query parameters in, result values and rows out.
//
// Python to RuntimeValue (a parameter), first matching rule wins; the scalar rules are those of
// property values (property_conversion.h):
//   None -> Null; bool (or numpy bool) -> Bool; int or __index__ fitting 64 bits -> Integer;
//   a larger one -> ValueError "unsupported Python value for Cypher parameter: {type name}
//   outside the 64-bit integer range"; anything with a float conversion -> Float; str -> String;
//   bytes -> Bytes; datetime.datetime with tzinfo equal to timezone.utc -> DateTime;
//   any other datetime.date (a naive or non-UTC datetime too: its calendar date) -> Date;
//   list -> List; dict with str keys -> Map;
//   otherwise ValueError "unsupported Python value for Cypher parameter: {type name}".
// Vector parameters are lists of floats and arrive as List values of Float.
//
// RuntimeValue to Python: the scalars as property values convert; List list; Map dict in name
// order; Node {"_kind": "node", "id", "label" (first label or ""), "labels", "properties"};
// Rel {"_kind": "rel", "edge_type", "src", "dst", "properties"}; Vector and Vector8 lists of
// float; Path the list of its elements.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::py {

namespace nb = nanobind;

query::exec::RuntimeValue py_to_cypher_param(nb::handle object);

// Keys must be str (TypeError of the text conversion otherwise); the first failing entry ends
// the conversion with its error.
query::exec::Params py_dict_to_cypher_params(nb::handle dict);

nb::object runtime_value_to_py(const query::exec::RuntimeValue& value);

// One entry per column, in column order: the row's binding, or None when it has none.
nb::dict row_to_dict(const query::exec::Row& row, const std::vector<std::string>& columns);

// The column names as the str keys of row_to_dict, made once for every row of a result: a dict
// keyed by the same str objects skips making and hashing each name again for every row.
std::vector<nb::object> column_keys(const std::vector<std::string>& columns);
// row_to_dict with the keys column_keys(columns) made.
nb::dict row_to_dict(const query::exec::Row& row, const std::vector<std::string>& columns,
                     const std::vector<nb::object>& keys);

}  // namespace zelkra::py
