// Cells: one property value of a column batch (LabelColumns) read in place, whatever the
// column's kind (Arrow buffers, tagged cells or decoded values), with Cypher equality and order
// over them; and CellPredicates, which narrows a batch's selection by a scan's pushed-down
// predicates with the same answers as scan_predicate_holds on the node's value. The column
// roads (column_scan_answers.h, column_filtered_scan.h, the pipeline's scan_cells.h) share these
// definitions, so that every road compares values alike.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "zelkra/core/runtime/profile_registry.h"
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

// Narrows a batch's selection by a scan's pushed-down predicates. A leaf keeps the nodes it is
// true for; a boolean tree (And, Or, Xor, Not) is evaluated as two masks over the selection,
// t (true) and n (Null), false being neither: AND gives t = t1 & t2, n = (n1 | n2) & ~f1 & ~f2;
// OR t = t1 | t2, n = (n1 | n2) & ~t; XOR n = n1 | n2, t = (t1 ^ t2) & ~n; NOT swaps t and f.
// The tree keeps t. Two bounds on one number property (`a > 1 AND a <= 9`) run as one pass.
// Each leaf has the three values scan_predicate_value gives it. Parameters must be resolved.
class CellPredicates {
 public:
  CellPredicates(const std::vector<PropertyPredicate>& predicates,
                 const std::vector<std::string>& properties) {
    for (const PropertyPredicate& p : predicates) predicates_.push_back(bound_of(p, properties));
    fuse_ranges();
    const char* marks = std::getenv("ZELKRA_CELL_NULL_MARKS");
    null_marks_ = marks == nullptr || std::string_view(marks) != "0";
    // The cells point into the values, which stay put from here on.
    for (Bound& bound : predicates_) point_cells(bound);
  }

  // Narrows `selected` (positions in the batch, ascending) to the nodes that satisfy every
  // predicate, one predicate at a time over the batch: a comparison of a number column with a
  // number runs over the column's values, IS NULL and IS NOT NULL over the null marks, any other
  // predicate reads cells.
  void select(const LabelColumns& batch, std::vector<uint32_t>& selected) const {
    std::vector<uint8_t> t;
    std::vector<uint8_t> n;
    for (const Bound& p : predicates_) {
      if (selected.empty()) return;
      if (!p.terms.empty()) {
        truth(p, batch, selected, t, n);
        size_t out = 0;
        for (size_t i = 0; i < selected.size(); ++i) {
          if (t[i] != 0) selected[out++] = selected[i];
        }
        selected.resize(out);
        continue;
      }
      const ColumnCells& column = batch.columns[p.column];
      if (null_marks_ && select_nulls(p, column, batch.rows, selected)) continue;
      if (p.upper && select_range(p, column, batch.rows, selected)) continue;
      if (!p.upper && select_numbers(p, column, batch.rows, selected)) continue;
      std::erase_if(selected,
                    [&](uint32_t k) { return !holds(p, cell_at(column, batch.rows[k])); });
    }
  }

  static size_t column_of(const std::vector<std::string>& properties, const std::string& name) {
    return static_cast<size_t>(std::find(properties.begin(), properties.end(), name) -
                               properties.begin());
  }

 private:
  enum Truth : uint8_t { False = 0, True = 1, Null = 2 };
  // Counted once per batch whose IS NULL or IS NOT NULL read the null marks alone.
  static constexpr std::string_view kNullMarksEvent = "Columnar.null_marks";

  struct Bound {
    PropertyPredicate::Op op = PropertyPredicate::Op::Eq;
    size_t column = 0;
    std::vector<RuntimeValue> values;
    std::vector<Cell> cells;
    bool has_null = false;
    std::vector<Bound> terms;  // a boolean tree's
    // An IN list's texts, for one lookup per text cell, and its other elements.
    std::unordered_set<std::string_view> texts;
    std::vector<Cell> others;
    // A fused range: this lower bound and an upper bound (Lt or Le) on the same column.
    std::optional<PropertyPredicate::Op> upper;
    Cell upper_cell;
    RuntimeValue upper_value;
  };

  static Bound bound_of(const PropertyPredicate& p, const std::vector<std::string>& properties) {
    if (!p.parameter.empty()) throw std::logic_error("cell predicate with an unresolved parameter");
    Bound bound;
    bound.op = p.op;
    bound.column = p.is_tree() ? 0 : column_of(properties, p.property);
    bound.has_null = p.has_null;
    for (const catalog::StatScalar& s : p.values) bound.values.push_back(scalar_value(s));
    for (const PropertyPredicate& t : p.terms) bound.terms.push_back(bound_of(t, properties));
    return bound;
  }

  static void point_cells(Bound& bound) {
    for (const RuntimeValue& v : bound.values) bound.cells.push_back(cell_of(v));
    if (bound.op == PropertyPredicate::Op::In) {
      for (const Cell& c : bound.cells) {
        if (c.kind == CellKind::Text) {
          bound.texts.insert(c.s);
        } else {
          bound.others.push_back(c);
        }
      }
    }
    if (bound.upper) bound.upper_cell = cell_of(bound.upper_value);
    for (Bound& t : bound.terms) point_cells(t);
  }

  static bool number_bound(const Bound& p) {
    return p.terms.empty() && p.values.size() == 1 && !p.upper &&
           (p.values.front().kind() == RuntimeValue::Kind::Integer ||
            p.values.front().kind() == RuntimeValue::Kind::Float);
  }

  // Joins a lower bound with an upper bound of the same number kind on the same column.
  void fuse_ranges() {
    using Op = PropertyPredicate::Op;
    for (size_t i = 0; i < predicates_.size(); ++i) {
      Bound& lower = predicates_[i];
      if (!number_bound(lower) || (lower.op != Op::Gt && lower.op != Op::Ge)) continue;
      for (size_t j = i + 1; j < predicates_.size(); ++j) {
        Bound& upper = predicates_[j];
        if (!number_bound(upper) || (upper.op != Op::Lt && upper.op != Op::Le) ||
            upper.column != lower.column ||
            upper.values.front().kind() != lower.values.front().kind()) {
          continue;
        }
        lower.upper = upper.op;
        lower.upper_value = upper.values.front();
        predicates_.erase(predicates_.begin() + static_cast<std::ptrdiff_t>(j));
        break;
      }
    }
  }

  static bool holds(const Bound& p, const Cell& c) { return truth_of(p, c) == True; }

  // A leaf's three-valued truth for one cell.
  static Truth truth_of(const Bound& p, const Cell& c) {
    using Op = PropertyPredicate::Op;
    const auto of = [](bool b) { return b ? True : False; };
    switch (p.op) {
      case Op::IsNull:
        return of(c.kind == CellKind::Null);
      case Op::IsNotNull:
        return of(c.kind != CellKind::Null);
      case Op::In:
        // Nothing is in the empty list, Null included.
        if (p.cells.empty() && !p.has_null) return False;
        if (c.kind == CellKind::Null) return Null;
        // A text equals only a text of the same bytes.
        if (c.kind == CellKind::Text
                ? p.texts.count(c.s) != 0
                : std::any_of(p.others.begin(), p.others.end(),
                              [&](const Cell& v) { return cells_equal(c, v); })) {
          return True;
        }
        return p.has_null ? Null : False;
      case Op::StartsWith:
      case Op::EndsWith:
      case Op::Contains:
        // A non-text cell or operand gives Null.
        if (c.kind != CellKind::Text || p.cells.empty() || p.cells.front().kind != CellKind::Text) {
          return Null;
        }
        return of(text_matches(p.op, c.s, p.cells.front().s));
      default:
        break;
    }
    if (p.cells.empty() || c.kind == CellKind::Null) return Null;
    Truth first = False;
    if (p.op == Op::Eq) {
      first = of(cells_equal(c, p.cells.front()));
    } else {
      const std::optional<int> o = cells_order(c, p.cells.front());
      if (!o) return Null;
      first = of(ordered(p.op, *o));
    }
    if (!p.upper || first != True) return first;
    const std::optional<int> o = cells_order(c, p.upper_cell);
    if (!o) return Null;
    return of(ordered(*p.upper, *o));
  }

  static bool ordered(PropertyPredicate::Op op, int o) {
    using Op = PropertyPredicate::Op;
    switch (op) {
      case Op::Lt:
        return o < 0;
      case Op::Le:
        return o <= 0;
      case Op::Gt:
        return o > 0;
      default:
        return o >= 0;
    }
  }

  // The masks t and n of `p` over the selected positions (sized to them).
  static void truth(const Bound& p, const LabelColumns& batch,
                    const std::vector<uint32_t>& selected, std::vector<uint8_t>& t,
                    std::vector<uint8_t>& n) {
    using Op = PropertyPredicate::Op;
    const size_t size = selected.size();
    t.assign(size, 0);
    n.assign(size, 0);
    if (p.terms.empty()) {
      const ColumnCells& column = batch.columns[p.column];
      if (truth_numbers(p, column, batch.rows, selected, t, n)) return;
      for (size_t i = 0; i < size; ++i) {
        const Truth v = truth_of(p, cell_at(column, batch.rows[selected[i]]));
        t[i] = v == True;
        n[i] = v == Null;
      }
      return;
    }
    if (p.op == Op::Not) {
      truth(p.terms.front(), batch, selected, t, n);
      for (size_t i = 0; i < size; ++i) t[i] = static_cast<uint8_t>(~(t[i] | n[i]) & 1);
      return;
    }
    truth(p.terms.front(), batch, selected, t, n);
    std::vector<uint8_t> t2;
    std::vector<uint8_t> n2;
    for (size_t k = 1; k < p.terms.size(); ++k) {
      truth(p.terms[k], batch, selected, t2, n2);
      for (size_t i = 0; i < size; ++i) {
        const uint8_t t1 = t[i], n1 = n[i];
        if (p.op == Op::And) {
          const uint8_t f1 = ~(t1 | n1) & 1, f2 = ~(t2[i] | n2[i]) & 1;
          t[i] = t1 & t2[i];
          n[i] = (n1 | n2[i]) & ~f1 & ~f2 & 1;
        } else if (p.op == Op::Or) {
          t[i] = t1 | t2[i];
          n[i] = (n1 | n2[i]) & ~t[i] & 1;
        } else {
          n[i] = n1 | n2[i];
          t[i] = (t1 ^ t2[i]) & ~n[i] & 1;
        }
      }
    }
  }

  // truth() of a comparison of a number column with a number, over the column's values: a Null
  // cell is Null, an unordered pair (NaN) Null for <, <=, >, >= and false for =. False
  // (nothing done) where it does not apply.
  static bool truth_numbers(const Bound& p, const ColumnCells& column,
                            std::span<const int64_t> rows, const std::vector<uint32_t>& selected,
                            std::vector<uint8_t>& t, std::vector<uint8_t>& n) {
    using K = ColumnCells::Kind;
    if (!number_bound(p) || p.op > PropertyPredicate::Op::Ge) return false;
    const Cell& bound = p.cells.front();
    const bool int_bound = bound.kind == CellKind::Int;
    switch (column.kind) {
      case K::Int64:
        if (int_bound) return truth_compared<int64_t>(p.op, bound.i, column, rows, selected, t, n);
        return truth_compared<int64_t>(p.op, bound.f, column, rows, selected, t, n);
      case K::Int32:
        if (int_bound) return truth_compared<int32_t>(p.op, bound.i, column, rows, selected, t, n);
        return truth_compared<int32_t>(p.op, bound.f, column, rows, selected, t, n);
      case K::Float64:
        return truth_compared<double>(p.op, as_double(bound), column, rows, selected, t, n);
      case K::Float32:
        return truth_compared<float>(p.op, as_double(bound), column, rows, selected, t, n);
      default:
        return false;
    }
  }

  // Calls `run` with the test against `bound` that `op` (=, <, <=, >, >=) names.
  template <class C, class Run>
  static bool with_comparison(PropertyPredicate::Op op, C bound, Run&& run) {
    using Op = PropertyPredicate::Op;
    switch (op) {
      case Op::Eq:
        return run([bound](C v) { return v == bound; });
      case Op::Lt:
        return run([bound](C v) { return v < bound; });
      case Op::Le:
        return run([bound](C v) { return v <= bound; });
      case Op::Gt:
        return run([bound](C v) { return v > bound; });
      default:
        return run([bound](C v) { return v >= bound; });
    }
  }

  template <class T, class C>
  static bool truth_compared(PropertyPredicate::Op op, C bound, const ColumnCells& column,
                             std::span<const int64_t> rows, const std::vector<uint32_t>& selected,
                             std::vector<uint8_t>& t, std::vector<uint8_t>& n) {
    using Op = PropertyPredicate::Op;
    const T* values = static_cast<const T*>(column.values);
    const auto fill = [&](auto&& test) {
      for (size_t i = 0; i < selected.size(); ++i) {
        const int64_t at = column.offset + rows[selected[i]];
        if (column.validity != nullptr && !bit_at(column.validity, at)) {
          n[i] = 1;
          continue;
        }
        const C v = static_cast<C>(values[at]);
        if constexpr (std::is_floating_point_v<C>) {
          if (op != Op::Eq && (std::isnan(v) || std::isnan(bound))) {
            n[i] = 1;
            continue;
          }
        }
        t[i] = test(v) ? 1 : 0;
      }
      return true;
    };
    return with_comparison<C>(op, bound, fill);
  }

  // cells_equal and cells_order against a number, as value comparisons: integers with an integer
  // exactly, any other pair as doubles (NaN compares false, where cells_order gives no order);
  // a Null cell passes no comparison. False (nothing done) where they do not apply.
  // IS NULL and IS NOT NULL read the cells' null marks alone (validity bits, tags, decoded
  // kinds) instead of each cell. False (nothing done) for any other predicate.
  static bool select_nulls(const Bound& p, const ColumnCells& column, std::span<const int64_t> rows,
                           std::vector<uint32_t>& selected) {
    using Op = PropertyPredicate::Op;
    using K = ColumnCells::Kind;
    if (p.op != Op::IsNull && p.op != Op::IsNotNull) return false;
    core::profile::record(kNullMarksEvent, 0);
    const bool want_null = p.op == Op::IsNull;
    const auto keep = [&](auto&& is_null) {
      size_t out = 0;
      for (const uint32_t k : selected) {
        if (is_null(rows[k]) == want_null) selected[out++] = k;
      }
      selected.resize(out);
    };
    switch (column.kind) {
      case K::Absent:
        if (!want_null) selected.clear();
        return true;
      case K::Values:
        keep([&](int64_t row) {
          return (*column.decoded)[static_cast<size_t>(row)].kind() == core::Value::Kind::Null;
        });
        return true;
      case K::Tagged:
        keep([&](int64_t row) {
          using Tag = core::TaggedCell::Tag;
          const core::TaggedCell& t = column.tagged[row];
          return t.tag == Tag::Null ||
                 (t.tag == Tag::Other && t.other->kind() == core::Value::Kind::Null);
        });
        return true;
      default:
        if (column.validity == nullptr) {
          if (want_null) selected.clear();
          return true;
        }
        keep([&](int64_t row) { return !bit_at(column.validity, column.offset + row); });
        return true;
    }
  }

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

  // Keeps the selected positions whose valid value, read as a C, passes `test`.
  template <class T, class C, class Test>
  static bool keep_where(const ColumnCells& column, std::span<const int64_t> rows,
                         std::vector<uint32_t>& selected, Test&& test) {
    const T* values = static_cast<const T*>(column.values);
    size_t out = 0;
    for (const uint32_t k : selected) {
      const int64_t at = column.offset + rows[k];
      if (column.validity != nullptr && !bit_at(column.validity, at)) continue;
      if (test(static_cast<C>(values[at]))) selected[out++] = k;
    }
    selected.resize(out);
    return true;
  }

  // Keeps the positions whose valid value, read as a C, compares to `bound` as `op` says.
  template <class T, class C>
  static bool keep_compared(PropertyPredicate::Op op, C bound, const ColumnCells& column,
                            std::span<const int64_t> rows, std::vector<uint32_t>& selected) {
    const auto keep = [&](auto&& test) { return keep_where<T, C>(column, rows, selected, test); };
    return with_comparison<C>(op, bound, keep);
  }

  // A fused range over a number column in one pass, as its two bounds would keep one after the
  // other. False (nothing done) where the column is no number column.
  static bool select_range(const Bound& p, const ColumnCells& column, std::span<const int64_t> rows,
                           std::vector<uint32_t>& selected) {
    using K = ColumnCells::Kind;
    const Cell& lo = p.cells.front();
    const Cell& hi = p.upper_cell;
    const bool ints = lo.kind == CellKind::Int;
    switch (column.kind) {
      case K::Int64:
        if (ints) return keep_range<int64_t>(p, lo.i, hi.i, column, rows, selected);
        return keep_range<int64_t>(p, lo.f, hi.f, column, rows, selected);
      case K::Int32:
        if (ints) return keep_range<int32_t>(p, lo.i, hi.i, column, rows, selected);
        return keep_range<int32_t>(p, lo.f, hi.f, column, rows, selected);
      case K::Float64:
        return keep_range<double>(p, as_double(lo), as_double(hi), column, rows, selected);
      case K::Float32:
        return keep_range<float>(p, as_double(lo), as_double(hi), column, rows, selected);
      default:
        return false;
    }
  }

  template <class T, class C>
  static bool keep_range(const Bound& p, C lo, C hi, const ColumnCells& column,
                         std::span<const int64_t> rows, std::vector<uint32_t>& selected) {
    using Op = PropertyPredicate::Op;
    const auto keep = [&](auto&& test) { return keep_where<T, C>(column, rows, selected, test); };
    // NaN on either side fails both forms, as the two comparisons would.
    const bool open_lo = p.op == Op::Gt;
    const bool open_hi = *p.upper == Op::Lt;
    if (open_lo && open_hi) return keep([&](C v) { return v > lo && v < hi; });
    if (open_lo) return keep([&](C v) { return v > lo && v <= hi; });
    if (open_hi) return keep([&](C v) { return v >= lo && v < hi; });
    return keep([&](C v) { return v >= lo && v <= hi; });
  }

  std::vector<Bound> predicates_;
  // IS NULL and IS NOT NULL read null marks alone, unless ZELKRA_CELL_NULL_MARKS is exactly "0"
  // (read when the predicates are bound).
  bool null_marks_ = true;
};

// The properties `predicates` read, as each adds them (PropertyPredicate::add_properties).
std::vector<std::string> predicate_properties(
    const std::vector<plan::PropertyPredicate>& predicates);

}  // namespace zelkra::query::exec::cells
