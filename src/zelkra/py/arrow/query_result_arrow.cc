/*
 * Turns the rows of a query result into a pyarrow table in two passes. The first pass classifies
 * the columns with direct_kind and keeps the answers in column order. The second builds arrays
 * from those answers, so the builders rely on the kind found earlier and do not check it again. If
 * each column was classified, the table is built in C++ with the interpreter lock released;
 * otherwise the columns are converted one at a time with the lock held.
 */
#include "zelkra/py/arrow/query_result_arrow.h"

#include <arrow/api.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "zelkra/py/arrow/arrow_output.h"
#include "zelkra/py/calls/errors.h"
#include "zelkra/py/client/client_call.h"
#include "zelkra/py/convert/cypher_value_conversion.h"

namespace zelkra::py {

namespace {

using query::exec::Row;
using query::exec::RuntimeValue;
using Kind = RuntimeValue::Kind;

// Folds a missing column and a stored null into nullptr, so callers handle one empty case. The
// pointer refers into the row and lasts only while the row is unchanged.
const RuntimeValue* cell(const Row& row, const std::string& column) {
  const auto found = row.find(column);
  return found == row.end() || found->second.is_null() ? nullptr : &found->second;
}

// The one kind of the column's non-null values when pyarrow types it without doubt; Null when
// every value is null; none otherwise.
std::optional<Kind> direct_kind(const std::vector<Row>& rows, const std::string& column) {
  // Null doubles as "no value seen yet": the first non-null value sets the kind and a later one of
  // another kind ends the scan. Values null, 3, null give Integer; 3, 4.5 give none, since no
  // widening is tried here.
  Kind kind = Kind::Null;
  uint64_t text_bytes = 0;
  for (const Row& row : rows) {
    const RuntimeValue* value = cell(row, column);
    if (value == nullptr) continue;
    if (kind == Kind::Null) kind = value->kind();
    if (value->kind() != kind) return std::nullopt;
    if (const auto* s = value->get_if<std::string>()) text_bytes += s->size();
  }
  switch (kind) {
    case Kind::Null:
    case Kind::Bool:
    case Kind::Integer:
    case Kind::Float:
      return kind;
    case Kind::String:
      // pyarrow splits larger text into chunks; leave that to it.
      if (text_bytes >= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        // The total covers the whole column, not one value: a StringBuilder array addresses its
        // text with signed 32-bit offsets, so the sum must fit them.
        return std::nullopt;
      }
      return kind;
    default:
      return std::nullopt;
  }
}

// Value must be the type held by each non-null cell, because the get_if result is dereferenced
// unchecked. direct_kind establishes this, provided the rows do not change in between.
template <class Builder, class Value>
std::shared_ptr<arrow::Array> build_column(const std::vector<Row>& rows,
                                           const std::string& column) {
  Builder builder;
  auto check = [](const arrow::Status& status) {
    if (!status.ok())
      throw std::runtime_error("zelkra: building a result column: " + status.ToString());
  };
  check(builder.Reserve(static_cast<int64_t>(rows.size())));
  for (const Row& row : rows) {
    const RuntimeValue* value = cell(row, column);
    check(value == nullptr ? builder.AppendNull() : builder.Append(*value->get_if<Value>()));
  }
  std::shared_ptr<arrow::Array> out;
  check(builder.Finish(&out));
  return out;
}

std::shared_ptr<arrow::Array> direct_column(Kind kind, const std::vector<Row>& rows,
                                            const std::string& column) {
  switch (kind) {
    case Kind::Bool:
      return build_column<arrow::BooleanBuilder, bool>(rows, column);
    case Kind::Integer:
      return build_column<arrow::Int64Builder, int64_t>(rows, column);
    case Kind::Float:
      return build_column<arrow::DoubleBuilder, double>(rows, column);
    case Kind::String:
      return build_column<arrow::StringBuilder, std::string>(rows, column);
    // Reached with Kind::Null: the array has no values to build, only a length equal to the row
    // count.
    default:
      return std::make_shared<arrow::NullArray>(static_cast<int64_t>(rows.size()));
  }
}

// Creates Python objects, so it must run with the interpreter lock held.
nb::object python_column(const nb::module_& pyarrow, const std::vector<Row>& rows,
                         const std::string& column) {
  nb::list values;
  for (const Row& row : rows) {
    const auto found = row.find(column);
    values.append(found == row.end() ? nb::none() : runtime_value_to_py(found->second));
  }
  return pyarrow.attr("array")(values);
}

nb::list names_list(const std::vector<std::string>& columns) {
  nb::list names;
  // Passing the size keeps a name that contains NUL characters whole.
  for (const std::string& name : columns) names.append(nb::str(name.data(), name.size()));
  return names;
}

}  // namespace

nb::object query_result_to_arrow(const std::vector<std::string>& columns,
                                 const std::vector<Row>& rows) {
  const nb::module_ pyarrow = import_pyarrow();
  std::vector<std::optional<Kind>> kinds;
  bool all_direct = true;
  for (const std::string& column : columns) {
    kinds.push_back(direct_kind(rows, column));
    all_direct = all_direct && kinds.back().has_value();
  }
  // With no columns all_direct is still true, so the second test sends that case to from_arrays
  // with two empty lists.
  if (all_direct && !columns.empty()) {
    // The lambda reads only C++ values; the pyarrow import comes before it and the handover after
    // it, both under the lock.
    std::shared_ptr<arrow::Table> table = without_gil([&] {
      arrow::FieldVector fields;
      arrow::ArrayVector arrays;
      for (size_t i = 0; i < columns.size(); ++i) {
        arrays.push_back(direct_column(*kinds[i], rows, columns[i]));
        fields.push_back(arrow::field(columns[i], arrays.back()->type()));
      }
      return arrow::Table::Make(arrow::schema(fields), arrays, static_cast<int64_t>(rows.size()));
    });
    return table_to_pyarrow(pyarrow, std::move(table));
  }
  nb::list arrays;
  for (size_t i = 0; i < columns.size(); ++i) {
    arrays.append(kinds[i] ? array_to_pyarrow(pyarrow, direct_column(*kinds[i], rows, columns[i]))
                           : python_column(pyarrow, rows, columns[i]));
  }
  return pyarrow.attr("Table").attr("from_arrays")(arrays, names_list(columns));
}

}  // namespace zelkra::py
