/*
 * Answers which columns a procedure has from a fixed table, evaluates call arguments, and binds a
 * result table to the call's YIELD items. The binding functions all start with selected_columns,
 * which turns the items into pairs of column position and binding name and throws on an unknown
 * column before any value is touched. From those pairs they build either rows or renamed columns.
 * The variants that own their table also note the last use of each column, so that a value is
 * copied for earlier uses and moved only at the last one.
 */
#include "zelkra/query/exec/procedures/procedure_results.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cstdint>
#include <utility>

#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"

namespace zelkra::query::exec::procedures {
namespace {

// The views point at string literals in the table below, so an entry owns nothing. Slots without
// an initializer are empty views, which is how a shorter list ends. Four slots are just enough for
// algo.degree; a procedure with five columns needs a larger array.
struct ColumnsEntry {
  std::string_view namespace_name;
  std::string_view name;
  std::array<std::string_view, 4> columns;  // empty names end the list
};

// Every procedure with its columns; an `algo` name is also reached without a namespace.
constexpr std::array<ColumnsEntry, 20> kColumns{{
    {"db", "labels", {"label"}},
    {"db", "relationshipTypes", {"relationshipType"}},
    {"db", "propertyKeys", {"propertyKey"}},
    {"db.schema", "visualization", {"nodes", "relationships"}},
    {"db.index.vector", "queryNodes", {"node", "score"}},
    {"search", "bm25", {"node", "score"}},
    {"search", "vector", {"node", "score"}},
    {"search", "hybrid", {"node", "score"}},
    {"algo", "wcc", {"node_id", "component"}},
    {"algo", "scc", {"node_id", "component"}},
    {"algo", "pagerank", {"node_id", "score"}},
    {"algo", "betweenness", {"node_id", "score"}},
    {"algo", "degree", {"node_id", "in_degree", "out_degree", "degree"}},
    {"algo", "triangle_count", {"node_id", "triangles", "coefficient"}},
    {"algo", "label_propagation", {"node_id", "community"}},
    {"algo", "louvain", {"node_id", "community"}},
    {"algo", "shortest_path", {"node_id", "distance", "hops"}},
    {"algo", "fastRP", {"node_id", "embedding"}},
    {"algo", "fastrp", {"node_id", "embedding"}},
    {"algo", "fast_rp", {"node_id", "embedding"}},
}};

}  // namespace

plan::ExecError procedure_error(std::string message) {
  return plan::ExecError::argument(std::move(message));
}

RuntimeValue evaluate_procedure_argument(const parser::Expr& argument, const Params& params) {
  // Constant and without bindings, so concurrent calls can share it; an argument that names a
  // variable finds nothing here.
  static const Row kNoBindings;
  try {
    return evaluate(argument, kNoBindings, params);
  } catch (const plan::EvalError& e) {
    // Only an EvalError is converted; any other exception leaves with its own type.
    throw into_query_error(e);
  }
}

namespace {

// (position of the column, binding name) per selected column, in binding order; a missing
// column fails the call.
std::vector<std::pair<size_t, const std::string*>> selected_columns(
    std::string_view display_name, const std::vector<std::string>& columns,
    const std::vector<plan::YieldColumn>& yields) {
  // The pairs point into `columns` and `yields` instead of copying names, so both must outlive the
  // result and stay unmodified while it is used.
  std::vector<std::pair<size_t, const std::string*>> selected;
  // Without items every column is selected in table order, and the loop over the items below does
  // nothing.
  if (yields.empty()) {
    for (size_t i = 0; i < columns.size(); ++i) selected.emplace_back(i, &columns[i]);
  }
  for (const plan::YieldColumn& item : yields) {
    size_t position = 0;
    while (position < columns.size() && columns[position] != item.column) ++position;
    // The search ran off the end, so no column has exactly this name; the comparison is
    // case-sensitive.
    if (position == columns.size()) {
      throw procedure_error(fmt::format("procedure `{}` has no output column `{}` (available: {})",
                                        display_name, item.column, fmt::join(columns, ", ")));
    }
    selected.emplace_back(position, &item.alias);
  }
  return selected;
}

}  // namespace

std::vector<Row> check_yield_columns(std::string_view display_name,
                                     const std::vector<std::string>& columns,
                                     const std::vector<std::vector<RuntimeValue>>& rows,
                                     const std::vector<plan::YieldColumn>& yields) {
  const auto selected = selected_columns(display_name, columns, yields);
  std::vector<Row> out;
  out.reserve(rows.size());
  // The input is const, so values are copied. Each row needs a value at every selected position,
  // as the index is not checked.
  for (const std::vector<RuntimeValue>& values : rows) {
    Row row;
    for (const auto& [position, binding] : selected)
      row.insert_or_assign(*binding, values[position]);
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<Row> check_yield_columns(std::string_view display_name,
                                     const std::vector<std::string>& columns,
                                     std::vector<std::vector<RuntimeValue>>&& rows,
                                     const std::vector<plan::YieldColumn>& yields) {
  const auto selected = selected_columns(display_name, columns, yields);
  // SIZE_MAX marks a column that no item selects. For columns (node, score) and YIELD score, node,
  // score AS s the selected positions are 1, 0, 1, so last_use becomes {1, 2}: score is copied at
  // item 0 and moved at item 2.
  std::vector<size_t> last_use(columns.size(), SIZE_MAX);
  for (size_t i = 0; i < selected.size(); ++i) last_use[selected[i].first] = i;
  std::vector<Row> out;
  out.reserve(rows.size());
  for (std::vector<RuntimeValue>& values : rows) {
    Row row;
    for (size_t i = 0; i < selected.size(); ++i) {
      const auto& [position, binding] = selected[i];
      // Moving any earlier would leave a moved-from value for a later item that reads the same
      // position.
      if (last_use[position] == i) {
        row.insert_or_assign(*binding, std::move(values[position]));
      } else {
        row.insert_or_assign(*binding, values[position]);
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<Row> bind_yield_columns(std::string_view display_name, ProcedureColumns table,
                                    const std::vector<plan::YieldColumn>& yields) {
  const auto selected = selected_columns(display_name, table.names, yields);
  // A column bound twice is copied into all but its last binding; the last takes it.
  std::vector<size_t> last_use(table.names.size(), SIZE_MAX);
  for (size_t i = 0; i < selected.size(); ++i) last_use[selected[i].first] = i;
  const size_t rows = table.row_count();
  // All rows exist, still empty, before the first column is read, because the table is walked
  // column by column and every item adds one binding to each row.
  std::vector<Row> out(rows);
  for (size_t i = 0; i < selected.size(); ++i) {
    const auto& [position, binding] = selected[i];
    std::vector<RuntimeValue>& column = table.values[position];
    const bool last = last_use[position] == i;
    for (size_t r = 0; r < rows; ++r) {
      // The conditional creates a new value, by move or by copy, and that value is then stored in
      // the row.
      out[r].insert_or_assign(*binding, last ? std::move(column[r]) : column[r]);
    }
  }
  return out;
}

CallColumns select_yield_columns(std::string_view display_name, ProcedureColumns table,
                                 const std::vector<plan::YieldColumn>& yields) {
  const auto selected = selected_columns(display_name, table.names, yields);
  // Every column once, in order, under its own name (YIELD node, score): the table as it is.
  bool whole = selected.size() == table.names.size();
  // The size check matters as well as the names: a column the procedure left empty has to be
  // dropped, so such a table takes the slow path.
  for (size_t i = 0; i < selected.size() && whole; ++i) {
    whole = selected[i].first == i && *selected[i].second == table.names[i] &&
            table.values[i].size() == table.row_count();
  }
  if (whole) return table;
  std::vector<size_t> last_use(table.names.size(), SIZE_MAX);
  for (size_t i = 0; i < selected.size(); ++i) last_use[selected[i].first] = i;
  // The row count is taken before any column is moved out, and it stays even when no column is
  // left in the result.
  CallColumns out{{}, {}, table.row_count()};
  for (size_t i = 0; i < selected.size(); ++i) {
    const auto& [position, binding] = selected[i];
    // A later item binding the same name replaces this one.
    bool rebound = false;
    // Unlike a row, where insert_or_assign overwrites, a column list would hold the name twice, so
    // the earlier item has to be skipped.
    for (size_t j = i + 1; j < selected.size(); ++j)
      rebound = rebound || *selected[j].second == *binding;
    std::vector<RuntimeValue>& column = table.values[position];
    // A table of zero rows keeps its empty columns, since 0 equals 0. An earlier item that was
    // rebound stays out even if the later column turns out empty; the name is then missing
    // altogether.
    if (rebound || column.size() != out.rows) continue;
    out.names.push_back(*binding);
    // If a column's last use was itself skipped as rebound, its earlier uses are still copied:
    // that costs a copy but never reads a moved-from column.
    out.values.push_back(last_use[position] == i ? std::move(column) : column);
  }
  return out;
}

std::optional<std::vector<std::string>> procedure_columns(
    const std::optional<std::string>& namespace_name, const std::string& name) {
  // Only an absent namespace means `algo`; an empty string is compared as it is and matches no
  // entry.
  const std::string_view space = namespace_name ? std::string_view(*namespace_name) : "algo";
  // Names match exactly, case included, which is why fastRP, fastrp and fast_rp each have an entry
  // of their own.
  for (const ColumnsEntry& entry : kColumns) {
    if (entry.namespace_name != space || entry.name != name) continue;
    std::vector<std::string> out;
    for (const std::string_view column : entry.columns) {
      if (!column.empty()) out.emplace_back(column);
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace zelkra::query::exec::procedures
