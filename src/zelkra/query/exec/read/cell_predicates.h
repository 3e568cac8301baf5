// Cells: one property value of a column batch (LabelColumns) read in place, whatever the
// column's kind (Arrow buffers, tagged cells or decoded values), with Cypher equality and order
// over them; and CellPredicates, which narrows a batch's selection by a scan's pushed-down
// predicates with the same answers as scan_predicate_holds on the node's value. The column
// roads (column_scan_answers.h, column_filtered_scan.h) share these definitions, so that every
// road compares values alike.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/value/column_cells.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/exec/label_columns.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::cells {

using plan::PropertyPredicate;

enum class CellKind : uint8_t { Null, Bool, Int, Float, Text, Other };

// One cell read in place: a scalar, a text pointing into the batch, or another value (a stored
// value or a runtime value) read through the runtime values.
struct Cell {
  CellKind kind = CellKind::Null;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string_view s;
  const core::Value* stored = nullptr;
  const RuntimeValue* runtime = nullptr;
};

bool bit_at(const void* bits, int64_t i);
Cell cell_of(const core::Value& value);
Cell cell_of(const RuntimeValue& value);
Cell cell_of(const core::TaggedCell& t);
Cell cell_at(const ColumnCells& column, int64_t row);
// The runtime value of a cell, as the row road reads the property.
RuntimeValue value_of(const Cell& c);

inline bool numeric(const Cell& c) { return c.kind == CellKind::Int || c.kind == CellKind::Float; }
inline double as_double(const Cell& c) {
  return c.kind == CellKind::Int ? static_cast<double>(c.i) : c.f;
}
template <class T>
int sign_of(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// RuntimeValue::equals over cells.
bool cells_equal(const Cell& a, const Cell& b);
// RuntimeValue::cmp_order over cells, as -1, 0 or 1.
std::optional<int> cells_order(const Cell& a, const Cell& b);

class CellPredicates {
 public:
  CellPredicates(const std::vector<PropertyPredicate>& predicates,
                 const std::vector<std::string>& properties) {
    for (const PropertyPredicate& p : predicates) {
      Bound bound{p.op, column_of(properties, p.property), {}, {}};
      for (const catalog::StatScalar& s : p.values) bound.values.push_back(scalar_value(s));
      predicates_.push_back(std::move(bound));
    }
    // The cells point into the values, which stay put from here on.
    for (Bound& bound : predicates_) {
      for (const RuntimeValue& v : bound.values) bound.cells.push_back(cell_of(v));
    }
  }

  // Narrows `selected` (positions in the batch, ascending) to the nodes that satisfy every
  // predicate, one predicate at a time over the batch: a comparison of a number column with a
  // number runs over the column's values, any other predicate reads cells.
  void select(const LabelColumns& batch, std::vector<uint32_t>& selected) const {
    for (const Bound& p : predicates_) {
      if (selected.empty()) return;
      const ColumnCells& column = batch.columns[p.column];
      if (select_numbers(p, column, batch.rows, selected)) continue;
      std::erase_if(selected,
                    [&](uint32_t k) { return !holds(p, cell_at(column, batch.rows[k])); });
    }
  }

  static size_t column_of(const std::vector<std::string>& properties, const std::string& name) {
    return static_cast<size_t>(std::find(properties.begin(), properties.end(), name) -
                               properties.begin());
  }

 private:
  struct Bound {
    PropertyPredicate::Op op;
    size_t column;
    std::vector<RuntimeValue> values;
    std::vector<Cell> cells;
  };

  static bool holds(const Bound& p, const Cell& c) {
    using Op = PropertyPredicate::Op;
    switch (p.op) {
      case Op::IsNull:
        return c.kind == CellKind::Null;
      case Op::IsNotNull:
        return c.kind != CellKind::Null;
      case Op::In:
        return std::any_of(p.cells.begin(), p.cells.end(),
                           [&](const Cell& v) { return cells_equal(c, v); });
      case Op::StartsWith:
      case Op::EndsWith:
      case Op::Contains:
        // A non-text cell or operand gives Null, which keeps no node.
        return c.kind == CellKind::Text && !p.cells.empty() &&
               p.cells.front().kind == CellKind::Text && text_matches(p.op, c.s, p.cells.front().s);
      default:
        break;
    }
    if (p.cells.empty()) return false;
    if (p.op == Op::Eq) return cells_equal(c, p.cells.front());
    const std::optional<int> o = cells_order(c, p.cells.front());
    if (!o) return false;
    switch (p.op) {
      case Op::Lt:
        return *o < 0;
      case Op::Le:
        return *o <= 0;
      case Op::Gt:
        return *o > 0;
      default:
        return *o >= 0;
    }
  }

  // cells_equal and cells_order against a number, as value comparisons: integers with an integer
  // exactly, any other pair as doubles (NaN compares false, where cells_order gives no order);
  // a Null cell passes no comparison. False (nothing done) where they do not apply.
  static bool select_numbers(const Bound& p, const ColumnCells& column,
                             std::span<const int64_t> rows, std::vector<uint32_t>& selected) {
    using Op = PropertyPredicate::Op;
    using K = ColumnCells::Kind;
    if (p.cells.empty() || !numeric(p.cells.front())) return false;
    if (p.op != Op::Eq && p.op != Op::Lt && p.op != Op::Le && p.op != Op::Gt && p.op != Op::Ge) {
      return false;
    }
    const Cell& bound = p.cells.front();
    const bool int_bound = bound.kind == CellKind::Int;
    switch (column.kind) {
      case K::Int64:
        if (int_bound) return keep_compared<int64_t>(p.op, bound.i, column, rows, selected);
        return keep_compared<int64_t>(p.op, bound.f, column, rows, selected);
      case K::Int32:
        if (int_bound) return keep_compared<int32_t>(p.op, bound.i, column, rows, selected);
        return keep_compared<int32_t>(p.op, bound.f, column, rows, selected);
      case K::Float64:
        return keep_compared<double>(p.op, as_double(bound), column, rows, selected);
      case K::Float32:
        return keep_compared<float>(p.op, as_double(bound), column, rows, selected);
      default:
        return false;
    }
  }

  // Keeps the positions whose valid value, read as a C, compares to `bound` as `op` says.
  template <class T, class C>
  static bool keep_compared(PropertyPredicate::Op op, C bound, const ColumnCells& column,
                            std::span<const int64_t> rows, std::vector<uint32_t>& selected) {
    using Op = PropertyPredicate::Op;
    const auto keep = [&](auto&& test) {
      const T* values = static_cast<const T*>(column.values);
      size_t out = 0;
      for (const uint32_t k : selected) {
        const int64_t at = column.offset + rows[k];
        if (column.validity != nullptr && !bit_at(column.validity, at)) continue;
        if (test(static_cast<C>(values[at]))) selected[out++] = k;
      }
      selected.resize(out);
      return true;
    };
    switch (op) {
      case Op::Eq:
        return keep([&](C v) { return v == bound; });
      case Op::Lt:
        return keep([&](C v) { return v < bound; });
      case Op::Le:
        return keep([&](C v) { return v <= bound; });
      case Op::Gt:
        return keep([&](C v) { return v > bound; });
      default:
        return keep([&](C v) { return v >= bound; });
    }
  }

  std::vector<Bound> predicates_;
};

}  // namespace zelkra::query::exec::cells
