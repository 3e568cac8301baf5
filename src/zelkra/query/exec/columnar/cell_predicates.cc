/*
 * Reduces stored, runtime, tagged and columnar property values to one small Cell, then compares
 * cells by the rules of the runtime values. Scalars are copied into the cell, but text is a view
 * and an Other cell is a pointer, so the source must outlive the cell. Equality and order handle
 * scalars and text directly; they rebuild runtime values through value_of only when an Other cell
 * is involved.
 */
#include "zelkra/query/exec/columnar/cell_predicates.h"

#include <cmath>

#include "zelkra/query/expr/values/value_conversions.h"

namespace zelkra::query::exec::cells {

// Bits are numbered from the lowest of each byte: i = 10 reads byte 1, shifted right by 2.
bool bit_at(const void* bits, int64_t i) {
  return ((static_cast<const uint8_t*>(bits)[i >> 3] >> (i & 7)) & 1) != 0;
}

Cell cell_of(const core::Value& value) {
  Cell c;
  switch (value.kind()) {
    case core::Value::Kind::Null:
      // The default Cell is already Null.
      break;
    case core::Value::Kind::Bool:
      c.kind = CellKind::Bool;
      c.b = *value.get_if<bool>();
      break;
    case core::Value::Kind::I64:
      c.kind = CellKind::Int;
      c.i = *value.get_if<int64_t>();
      break;
    case core::Value::Kind::F64:
      c.kind = CellKind::Float;
      c.f = *value.get_if<double>();
      break;
    case core::Value::Kind::Str:
      c.kind = CellKind::Text;
      c.s = *value.get_if<std::string>();
      break;
    default:
      c.kind = CellKind::Other;
      c.stored = &value;
  }
  return c;
}

Cell cell_of(const RuntimeValue& value) {
  Cell c;
  switch (value.kind()) {
    case RuntimeValue::Kind::Null:
      break;
    case RuntimeValue::Kind::Bool:
      c.kind = CellKind::Bool;
      c.b = *value.get_if<bool>();
      break;
    case RuntimeValue::Kind::Integer:
      c.kind = CellKind::Int;
      c.i = *value.get_if<int64_t>();
      break;
    case RuntimeValue::Kind::Float:
      c.kind = CellKind::Float;
      c.f = *value.get_if<double>();
      break;
    case RuntimeValue::Kind::String:
      c.kind = CellKind::Text;
      c.s = *value.get_if<std::string>();
      break;
    default:
      c.kind = CellKind::Other;
      // Kept by address in `runtime`, not `stored`; value_of tests `runtime` first to tell the two
      // apart.
      c.runtime = &value;
  }
  return c;
}

Cell cell_of(const core::TaggedCell& t) {
  using Tag = core::TaggedCell::Tag;
  Cell c;
  switch (t.tag) {
    case Tag::Null:
      break;
    case Tag::Bool:
      c.kind = CellKind::Bool;
      c.b = t.b;
      break;
    case Tag::Int:
      c.kind = CellKind::Int;
      c.i = t.i;
      break;
    case Tag::Float:
      c.kind = CellKind::Float;
      c.f = t.f;
      break;
    case Tag::Text:
      c.kind = CellKind::Text;
      c.s = std::string_view(t.text, t.length);
      break;
    case Tag::Other:
      // The boxed value is classified afresh, so a cell tagged Other can still come out as Null or
      // a scalar.
      return cell_of(*t.other);
  }
  return c;
}

Cell cell_at(const ColumnCells& column, int64_t row) {
  using K = ColumnCells::Kind;
  Cell c;
  if (column.kind == K::Absent) return c;
  if (column.kind == K::Values) return cell_of((*column.decoded)[static_cast<size_t>(row)]);
  if (column.kind == K::Tagged) return cell_of(column.tagged[row]);
  // The offset applies to the validity bits, values and text offsets alike: offset 2 and row 3
  // read slot 5 in each. The decoded and tagged forms above are indexed by the row alone.
  const int64_t at = column.offset + row;
  // Validity is tested before the slot is read, because Arrow leaves the value under a null
  // unspecified.
  if (column.validity != nullptr && !bit_at(column.validity, at)) return c;
  switch (column.kind) {
    case K::Bool:
      c.kind = CellKind::Bool;
      c.b = bit_at(column.values, at);
      break;
    case K::Int32:
      c.kind = CellKind::Int;
      c.i = static_cast<const int32_t*>(column.values)[at];
      break;
    case K::Int64:
      c.kind = CellKind::Int;
      c.i = static_cast<const int64_t*>(column.values)[at];
      break;
    case K::Float32:
      c.kind = CellKind::Float;
      // Widening is exact, so a stored 0.1f does not equal the double 0.1.
      c.f = static_cast<double>(static_cast<const float*>(column.values)[at]);
      break;
    case K::Float64:
      c.kind = CellKind::Float;
      c.f = static_cast<const double*>(column.values)[at];
      break;
    case K::Utf8: {
      const auto* offsets = static_cast<const int32_t*>(column.offsets);
      c.kind = CellKind::Text;
      // Text `at` ends where the next one starts: with offsets 0, 3, 7, slot 1 is the 4 bytes from
      // position 3.
      c.s = std::string_view(column.text + offsets[at],
                             static_cast<size_t>(offsets[at + 1] - offsets[at]));
      break;
    }
    case K::LargeUtf8: {
      const auto* offsets = static_cast<const int64_t*>(column.offsets);
      c.kind = CellKind::Text;
      c.s = std::string_view(column.text + offsets[at],
                             static_cast<size_t>(offsets[at + 1] - offsets[at]));
      break;
    }
    default:
      break;
  }
  return c;
}

RuntimeValue value_of(const Cell& c) {
  switch (c.kind) {
    case CellKind::Null:
      return RuntimeValue::null();
    case CellKind::Bool:
      return RuntimeValue::boolean(c.b);
    case CellKind::Int:
      return RuntimeValue::integer(c.i);
    case CellKind::Float:
      return RuntimeValue::floating(c.f);
    case CellKind::Text:
      return RuntimeValue::string(std::string(c.s));
    case CellKind::Other:
      break;
  }
  // An Other cell needs one of its two pointers set, since `stored` is dereferenced whenever
  // `runtime` is null.
  return c.runtime != nullptr ? *c.runtime : runtime_value_from_value(*c.stored);
}

bool cells_equal(const Cell& a, const Cell& b) {
  // Null equals nothing, not even Null. The result cannot tell unknown from unequal, so a caller
  // that needs three values must test for Null first.
  if (a.kind == CellKind::Null || b.kind == CellKind::Null) return false;
  if (a.kind == CellKind::Other || b.kind == CellKind::Other) {
    return RuntimeValue::equals(value_of(a), value_of(b));
  }
  if (numeric(a) && numeric(b)) {
    // Two integers compare exactly, since as doubles 9007199254740993 and 9007199254740992 would
    // be equal. A mixed pair does compare as doubles and has that rounding.
    if (a.kind == CellKind::Int && b.kind == CellKind::Int) return a.i == b.i;
    return as_double(a) == as_double(b);
  }
  if (a.kind != b.kind) return false;
  return a.kind == CellKind::Bool ? a.b == b.b : a.s == b.s;
}

std::optional<int> cells_order(const Cell& a, const Cell& b) {
  if (a.kind == CellKind::Other || b.kind == CellKind::Other) {
    const auto o = RuntimeValue::cmp_order(value_of(a), value_of(b));
    if (!o) return std::nullopt;
    return *o < 0 ? -1 : (*o > 0 ? 1 : 0);
  }
  if (a.kind == CellKind::Int && b.kind == CellKind::Int) return sign_of(a.i, b.i);
  if (numeric(a) && numeric(b)) {
    const double x = as_double(a);
    const double y = as_double(b);
    // Without this test sign_of would return 0 for NaN, as neither side is less, and `<=` and `>=`
    // would hold.
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return sign_of(x, y);
  }
  // Two Nulls share a kind, so they need their own test; otherwise they would reach the text
  // comparison as empty views and come out equal.
  if (a.kind != b.kind || a.kind == CellKind::Null) return std::nullopt;
  if (a.kind == CellKind::Bool) return sign_of(a.b, b.b);
  // Text orders by unsigned bytes, so "Z" sorts before "a". Only the sign of compare is
  // meaningful, hence the reduction to -1, 0 or 1.
  const int c = a.s.compare(b.s);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::vector<std::string> predicate_properties(
    const std::vector<plan::PropertyPredicate>& predicates) {
  std::vector<std::string> names;
  for (const plan::PropertyPredicate& p : predicates) p.add_properties(names);
  return names;
}

}  // namespace zelkra::query::exec::cells
