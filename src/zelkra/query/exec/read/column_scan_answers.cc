#include "zelkra/query/exec/read/column_scan_answers.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/exec/aggregation.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/plan/column_scan_shape.h"

namespace zelkra::query::exec {
namespace {

using LP = plan::LogicalPlan;
using plan::AggregateCall;
using plan::PropertyPredicate;

// Thrown while visiting a batch when the row road must answer; the visitor then declines.
struct ColumnAnswerDeclined {};

// ---- cells ----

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

bool bit_at(const void* bits, int64_t i) {
  return ((static_cast<const uint8_t*>(bits)[i >> 3] >> (i & 7)) & 1) != 0;
}

Cell cell_of(const core::Value& value) {
  Cell c;
  switch (value.kind()) {
    case core::Value::Kind::Null:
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
      c.runtime = &value;
  }
  return c;
}

Cell cell_at(const ColumnCells& column, int64_t row) {
  using K = ColumnCells::Kind;
  Cell c;
  if (column.kind == K::Absent) return c;
  if (column.kind == K::Values) return cell_of((*column.decoded)[static_cast<size_t>(row)]);
  const int64_t at = column.offset + row;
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
      c.f = static_cast<double>(static_cast<const float*>(column.values)[at]);
      break;
    case K::Float64:
      c.kind = CellKind::Float;
      c.f = static_cast<const double*>(column.values)[at];
      break;
    case K::Utf8: {
      const auto* offsets = static_cast<const int32_t*>(column.offsets);
      c.kind = CellKind::Text;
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

// The runtime value of a cell, as the row road reads the property.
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
  return c.runtime != nullptr ? *c.runtime : runtime_value_from_value(*c.stored);
}

bool numeric(const Cell& c) { return c.kind == CellKind::Int || c.kind == CellKind::Float; }
double as_double(const Cell& c) { return c.kind == CellKind::Int ? static_cast<double>(c.i) : c.f; }
template <class T>
int sign_of(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// RuntimeValue::equals over cells.
bool cells_equal(const Cell& a, const Cell& b) {
  if (a.kind == CellKind::Null || b.kind == CellKind::Null) return false;
  if (a.kind == CellKind::Other || b.kind == CellKind::Other) {
    return RuntimeValue::equals(value_of(a), value_of(b));
  }
  if (numeric(a) && numeric(b)) {
    if (a.kind == CellKind::Int && b.kind == CellKind::Int) return a.i == b.i;
    return as_double(a) == as_double(b);
  }
  if (a.kind != b.kind) return false;
  return a.kind == CellKind::Bool ? a.b == b.b : a.s == b.s;
}

// RuntimeValue::cmp_order over cells, as -1, 0 or 1.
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
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return sign_of(x, y);
  }
  if (a.kind != b.kind || a.kind == CellKind::Null) return std::nullopt;
  if (a.kind == CellKind::Bool) return sign_of(a.b, b.b);
  const int c = a.s.compare(b.s);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---- scan predicates (scan_predicate_holds over cells) ----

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

  bool hold(const LabelColumns& batch, int64_t row) const {
    for (const Bound& p : predicates_) {
      if (!holds(p, cell_at(batch.columns[p.column], row))) return false;
    }
    return true;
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

  std::vector<Bound> predicates_;
};

// ---- aggregation ----

// The running state of one aggregate of one group, as the row aggregation keeps it.
struct CellAggregate {
  int64_t count = 0;
  int64_t int_total = 0;
  std::optional<double> float_total;
  std::optional<RuntimeValue> best;

  // Integers add exactly until the first Float; a non-number or an overflow is the row road's
  // error to report.
  void add_to_sum(const Cell& c) {
    if (c.kind == CellKind::Int) {
      if (float_total) {
        *float_total += static_cast<double>(c.i);
      } else if (__builtin_add_overflow(int_total, c.i, &int_total)) {
        throw ColumnAnswerDeclined{};
      }
    } else if (c.kind == CellKind::Float) {
      float_total = float_total ? *float_total + c.f : static_cast<double>(int_total) + c.f;
    } else {
      throw ColumnAnswerDeclined{};
    }
    ++count;
  }

  // Of equal values min keeps the first and max the last.
  void add_extreme(const Cell& c, bool max) {
    if (best) {
      const std::weak_ordering o = order_against(*best, c);
      if (max ? o > 0 : o <= 0) return;
    }
    best = value_of(c);
  }

  // cypher_value_order(best, c), numbers and texts compared in place.
  static std::weak_ordering order_against(const RuntimeValue& best, const Cell& c) {
    const Cell b = cell_of(best);
    if (numeric(b) && numeric(c)) {
      if (b.kind == CellKind::Int && c.kind == CellKind::Int) return b.i <=> c.i;
      const double x = as_double(b);
      const double y = as_double(c);
      const bool nx = std::isnan(x);
      const bool ny = std::isnan(y);
      if (nx || ny) return static_cast<int>(nx) <=> static_cast<int>(ny);
      return x < y ? std::weak_ordering::less
                   : (y < x ? std::weak_ordering::greater : std::weak_ordering::equivalent);
    }
    if (b.kind == CellKind::Text && c.kind == CellKind::Text) {
      const int o = b.s.compare(c.s);
      return o < 0 ? std::weak_ordering::less
                   : (o > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
    }
    return cypher_value_order(best, value_of(c));
  }

  RuntimeValue finish(const AggregateCall& call) && {
    if (std::holds_alternative<AggregateCall::Count>(call.call))
      return RuntimeValue::integer(count);
    if (std::holds_alternative<AggregateCall::Sum>(call.call)) {
      return float_total ? RuntimeValue::floating(*float_total) : RuntimeValue::integer(int_total);
    }
    if (std::holds_alternative<AggregateCall::Avg>(call.call)) {
      if (count == 0) return RuntimeValue::null();
      const double total = float_total ? *float_total : static_cast<double>(int_total);
      return RuntimeValue::floating(total / static_cast<double>(count));
    }
    return best ? std::move(*best) : RuntimeValue::null();
  }
};

// What one aggregate item reads and how it adds a row.
struct AggregateInput {
  enum class Op : uint8_t { CountRows, Count, Sum, Min, Max };
  Op op = Op::CountRows;
  size_t column = 0;
};

AggregateInput aggregate_input(const AggregateCall& call, const std::string& variable,
                               const std::vector<std::string>& properties) {
  using Op = AggregateInput::Op;
  const auto column = [&](const parser::Expr& e) {
    return CellPredicates::column_of(properties, *plan::scanned_property(e, variable));
  };
  if (const auto* c = std::get_if<AggregateCall::Count>(&call.call)) {
    if (!c->argument || c->argument->as<parser::Expr::Variable>() != nullptr) {
      return {Op::CountRows, 0};
    }
    return {Op::Count, column(*c->argument)};
  }
  if (const auto* c = std::get_if<AggregateCall::Sum>(&call.call))
    return {Op::Sum, column(c->argument)};
  if (const auto* c = std::get_if<AggregateCall::Avg>(&call.call))
    return {Op::Sum, column(c->argument)};
  if (const auto* c = std::get_if<AggregateCall::Min>(&call.call))
    return {Op::Min, column(c->argument)};
  const auto& c = std::get<AggregateCall::Max>(call.call);
  return {Op::Max, column(c.argument)};
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// The ids of one grouping key's values: equal ids for values of one canonical key text. Texts,
// integers and floats are looked up by their bytes, so that a row of a known value encodes
// nothing.
class KeyValueIds {
 public:
  uint32_t id_of(const Cell& c) {
    switch (c.kind) {
      case CellKind::Text: {
        if (auto it = texts_.find(c.s); it != texts_.end()) return it->second;
        const uint32_t id = by_encoding(c);
        texts_.emplace(std::string(c.s), id);
        return id;
      }
      case CellKind::Int: {
        if (auto it = ints_.find(c.i); it != ints_.end()) return it->second;
        const uint32_t id = by_encoding(c);
        ints_.emplace(c.i, id);
        return id;
      }
      case CellKind::Float: {
        uint64_t bits = 0;
        std::memcpy(&bits, &c.f, sizeof bits);
        if (auto it = floats_.find(bits); it != floats_.end()) return it->second;
        const uint32_t id = by_encoding(c);
        floats_.emplace(bits, id);
        return id;
      }
      default:
        return by_encoding(c);
    }
  }
  const std::string& encoding(uint32_t id) const { return encodings_[id]; }

 private:
  uint32_t by_encoding(const Cell& c) {
    scratch_.clear();
    RuntimeValue::group_key(scratch_, value_of(c));
    if (auto it = ids_.find(std::string_view(scratch_)); it != ids_.end()) return it->second;
    const auto id = static_cast<uint32_t>(encodings_.size());
    encodings_.push_back(scratch_);
    ids_.emplace(scratch_, id);
    return id;
  }

  TextMap<uint32_t> texts_;
  std::unordered_map<int64_t, uint32_t> ints_;
  std::unordered_map<uint64_t, uint32_t> floats_;
  TextMap<uint32_t> ids_;
  std::vector<std::string> encodings_;
  std::string scratch_;
};

class CellAggregation {
 public:
  CellAggregation(const LP::Aggregate& aggregate, const plan::ColumnScanShape& shape)
      : aggregate_(aggregate), key_ids_(aggregate.group_keys.size()) {
    for (const plan::GroupKey& key : aggregate.group_keys) {
      key_columns_.push_back(CellPredicates::column_of(
          shape.properties, *plan::scanned_property(key.expr, shape.scan->variable)));
    }
    for (const plan::AggregateItem& item : aggregate.aggregates) {
      inputs_.push_back(aggregate_input(item.call, shape.scan->variable, shape.properties));
    }
  }

  void add(const LabelColumns& batch, int64_t row) {
    Group& group = groups_[group_of(batch, row)];
    for (size_t a = 0; a < inputs_.size(); ++a) {
      const AggregateInput& input = inputs_[a];
      CellAggregate& state = group.states[a];
      if (input.op == AggregateInput::Op::CountRows) {
        ++state.count;
        continue;
      }
      const Cell c = cell_at(batch.columns[input.column], row);
      if (c.kind == CellKind::Null) continue;
      switch (input.op) {
        case AggregateInput::Op::Count:
          ++state.count;
          break;
        case AggregateInput::Op::Sum:
          state.add_to_sum(c);
          break;
        case AggregateInput::Op::Min:
          state.add_extreme(c, false);
          break;
        default:
          state.add_extreme(c, true);
      }
    }
  }

  std::vector<Row> finish() && {
    std::vector<Row> out;
    if (key_columns_.empty() && groups_.empty()) {
      Row row;
      for (const plan::AggregateItem& item : aggregate_.aggregates) {
        row.insert_or_assign(item.alias, CellAggregate().finish(item.call));
      }
      out.push_back(std::move(row));
      return out;
    }
    std::vector<Group*> ordered;
    ordered.reserve(groups_.size());
    for (Group& group : groups_) ordered.push_back(&group);
    std::sort(ordered.begin(), ordered.end(),
              [](const Group* a, const Group* b) { return a->encoded < b->encoded; });
    out.reserve(ordered.size());
    for (Group* group : ordered) {
      Row row;
      for (size_t k = 0; k < key_columns_.size(); ++k) {
        row.insert_or_assign(aggregate_.group_keys[k].alias, std::move(group->key_values[k]));
      }
      for (size_t a = 0; a < inputs_.size(); ++a) {
        row.insert_or_assign(aggregate_.aggregates[a].alias,
                             std::move(group->states[a]).finish(aggregate_.aggregates[a].call));
      }
      out.push_back(std::move(row));
    }
    return out;
  }

 private:
  struct Group {
    std::string encoded;  // each key's canonical text and "|"
    std::vector<RuntimeValue> key_values;
    std::vector<CellAggregate> states;
  };

  uint32_t group_of(const LabelColumns& batch, int64_t row) {
    if (key_columns_.empty()) {
      if (groups_.empty()) add_group(batch, row, {});
      return 0;
    }
    if (key_columns_.size() == 1) {
      const uint32_t id = key_ids_[0].id_of(cell_at(batch.columns[key_columns_[0]], row));
      if (id >= by_single_key_.size()) by_single_key_.resize(id + 1, kNoGroup);
      if (by_single_key_[id] == kNoGroup) by_single_key_[id] = add_group(batch, row, {id});
      return by_single_key_[id];
    }
    ids_.clear();
    for (size_t k = 0; k < key_columns_.size(); ++k) {
      ids_.push_back(key_ids_[k].id_of(cell_at(batch.columns[key_columns_[k]], row)));
    }
    const std::string_view packed(reinterpret_cast<const char*>(ids_.data()), ids_.size() * 4);
    if (auto it = by_keys_.find(packed); it != by_keys_.end()) return it->second;
    const uint32_t group = add_group(batch, row, ids_);
    by_keys_.emplace(std::string(packed), group);
    return group;
  }

  // A new group whose key values are this row's.
  uint32_t add_group(const LabelColumns& batch, int64_t row, const std::vector<uint32_t>& ids) {
    Group group;
    for (size_t k = 0; k < key_columns_.size(); ++k) {
      group.encoded += key_ids_[k].encoding(ids[k]);
      group.encoded += '|';
      group.key_values.push_back(value_of(cell_at(batch.columns[key_columns_[k]], row)));
    }
    group.states.resize(inputs_.size());
    groups_.push_back(std::move(group));
    return static_cast<uint32_t>(groups_.size() - 1);
  }

  static constexpr uint32_t kNoGroup = 0xFFFFFFFFu;
  const LP::Aggregate& aggregate_;
  std::vector<size_t> key_columns_;
  std::vector<AggregateInput> inputs_;
  std::vector<KeyValueIds> key_ids_;
  std::vector<Group> groups_;
  std::vector<uint32_t> by_single_key_;
  TextMap<uint32_t> by_keys_;
  std::vector<uint32_t> ids_;
};

// ---- TopN ----

// The order of one sort key's values: two Nulls equal, Null after every value ascending (before
// descending), else the value order, reversed descending.
int key_order(const Cell& a, const Cell& b, bool descending) {
  int r = 0;
  if (a.kind == CellKind::Null || b.kind == CellKind::Null) {
    if (a.kind == b.kind) return 0;
    r = a.kind == CellKind::Null ? 1 : -1;
  } else {
    const std::optional<int> o = cells_order(a, b);
    if (!o) throw ColumnAnswerDeclined{};  // no total order across these values
    r = *o;
  }
  return descending ? -r : r;
}

// The kinds each sort key has met: the road answers only while they keep one total order
// (numbers without NaN and without integers past 2^53 among floats, texts, or booleans).
class SortKeyKinds {
 public:
  void see(const Cell& c) {
    switch (c.kind) {
      case CellKind::Null:
        return;
      case CellKind::Int:
        if (c.i > kExact || c.i < -kExact) wide_int_ = true;
        join(Family::Number);
        ints_ = true;
        break;
      case CellKind::Float:
        if (std::isnan(c.f)) throw ColumnAnswerDeclined{};
        join(Family::Number);
        floats_ = true;
        break;
      case CellKind::Text:
        join(Family::Text);
        break;
      case CellKind::Bool:
        join(Family::Bool);
        break;
      default:
        throw ColumnAnswerDeclined{};
    }
    if (wide_int_ && floats_ && ints_) throw ColumnAnswerDeclined{};
  }

 private:
  enum class Family : uint8_t { None, Number, Text, Bool };
  static constexpr int64_t kExact = int64_t{1} << 53;
  void join(Family f) {
    if (family_ != Family::None && family_ != f) throw ColumnAnswerDeclined{};
    family_ = f;
  }
  Family family_ = Family::None;
  bool ints_ = false;
  bool floats_ = false;
  bool wide_int_ = false;
};

class CellTopN {
 public:
  CellTopN(const LP::TopN& top_n, const plan::ColumnScanShape& shape, uint64_t n)
      : shape_(shape), n_(n), kinds_(top_n.keys.size()) {
    for (const plan::SortKey& key : top_n.keys) {
      key_columns_.push_back(CellPredicates::column_of(
          shape.properties, *plan::scanned_property(key.expr, shape.scan->variable)));
      descending_.push_back(key.descending);
    }
    for (const std::string& name : *shape.scan->projection) {
      projected_.push_back(CellPredicates::column_of(shape.properties, name));
    }
  }

  void offer(const LabelColumns& batch, size_t k) {
    const int64_t row = batch.rows[k];
    cells_.clear();
    for (size_t i = 0; i < key_columns_.size(); ++i) {
      cells_.push_back(cell_at(batch.columns[key_columns_[i]], row));
      kinds_[i].see(cells_.back());
    }
    // Rows arrive in ascending id order: a row that ties the worst kept one comes after it.
    if (kept_.size() >= n_ && compare_to(kept_.front()) >= 0) return;
    Candidate candidate;
    candidate.id = batch.ids[k];
    for (const Cell& c : cells_) candidate.keys.push_back(value_of(c));
    NodeValue node;
    node.id = batch.ids[k];
    node.labels.insert(batch.labels[k]->begin(), batch.labels[k]->end());
    for (size_t p = 0; p < projected_.size(); ++p) {
      const Cell c = cell_at(batch.columns[projected_[p]], row);
      if (c.kind != CellKind::Null) {
        node.properties.insert_or_assign((*shape_.scan->projection)[p], value_of(c));
      }
    }
    candidate.node = std::move(node);
    const auto worse = [&](const Candidate& a, const Candidate& b) { return before(a, b); };
    if (kept_.size() >= n_) {
      std::pop_heap(kept_.begin(), kept_.end(), worse);
      kept_.back() = std::move(candidate);
    } else {
      kept_.push_back(std::move(candidate));
    }
    std::push_heap(kept_.begin(), kept_.end(), worse);
  }

  // The kept nodes in scan order, as the scan's rows.
  std::vector<Row> finish() && {
    std::sort(kept_.begin(), kept_.end(),
              [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
    std::vector<Row> out;
    out.reserve(kept_.size());
    for (Candidate& c : kept_) {
      out.push_back(Row{{shape_.scan->variable, RuntimeValue::node(std::move(c.node))}});
    }
    return out;
  }

 private:
  struct Candidate {
    std::vector<RuntimeValue> keys;
    core::NodeId id;
    NodeValue node;
  };

  // The order of the row in `cells_` against a kept candidate (the row comes later in scan
  // order, so a tie puts it after).
  int compare_to(const Candidate& kept) const {
    for (size_t i = 0; i < cells_.size(); ++i) {
      const int o = key_order(cells_[i], cell_of(kept.keys[i]), descending_[i]);
      if (o != 0) return o;
    }
    return 1;
  }

  // Whether `a` sorts before `b`: by the keys, then by id.
  bool before(const Candidate& a, const Candidate& b) const {
    for (size_t i = 0; i < a.keys.size(); ++i) {
      const int o = key_order(cell_of(a.keys[i]), cell_of(b.keys[i]), descending_[i]);
      if (o != 0) return o < 0;
    }
    return a.id < b.id;
  }

  const plan::ColumnScanShape& shape_;
  const uint64_t n_;
  std::vector<size_t> key_columns_;
  std::vector<bool> descending_;
  std::vector<size_t> projected_;
  std::vector<SortKeyKinds> kinds_;
  std::vector<Cell> cells_;
  std::vector<Candidate> kept_;  // a heap whose front sorts last
};

// Runs the column road over the scan of `shape`: `each(batch, k)` for every node k of a batch
// that satisfies the scan's predicates. False when the road declined. Throws ExecError, and the
// row cap's error when more nodes pass than the cap allows.
template <class Each>
bool scan_passing(const plan::ColumnScanShape& shape, bool with_identity, const GraphReads& reads,
                  Each&& each) {
  const CellPredicates predicates(shape.scan->predicates, shape.properties);
  uint64_t passed = 0;
  const bool answered = reads.scan_label_columns(
      *shape.scan->label, shape.properties, with_identity, [&](const LabelColumns& batch) {
        try {
          for (size_t k = 0; k < batch.rows.size(); ++k) {
            if (!predicates.hold(batch, batch.rows[k])) continue;
            ++passed;
            each(batch, k);
          }
        } catch (const ColumnAnswerDeclined&) {
          return false;
        }
        return true;
      });
  if (answered) check_row_count(passed);
  return answered;
}

}  // namespace

std::optional<std::vector<Row>> column_aggregate_answer(const LP::Aggregate& aggregate,
                                                        const GraphReads& reads,
                                                        const Params& params) {
  (void)params;
  const std::optional<plan::ColumnScanShape> shape = plan::column_aggregate_shape(aggregate);
  if (!shape) return std::nullopt;
  return run_query_step([&]() -> std::optional<std::vector<Row>> {
    CellAggregation aggregation(aggregate, *shape);
    const bool answered = scan_passing(
        *shape, false, reads,
        [&](const LabelColumns& batch, size_t k) { aggregation.add(batch, batch.rows[k]); });
    if (!answered) return std::nullopt;
    core::profile::record(kColumnScanAnswerEvent, 0);
    return std::move(aggregation).finish();
  });
}

std::optional<std::vector<Row>> column_top_n_rows(const LP::TopN& top_n, uint64_t n,
                                                  const GraphReads& reads) {
  const std::optional<plan::ColumnScanShape> shape = plan::column_top_n_shape(top_n);
  if (!shape || n == 0) return std::nullopt;
  return run_query_step([&]() -> std::optional<std::vector<Row>> {
    CellTopN best(top_n, *shape, n);
    const bool answered = scan_passing(
        *shape, true, reads, [&](const LabelColumns& batch, size_t k) { best.offer(batch, k); });
    if (!answered) return std::nullopt;
    core::profile::record(kColumnScanAnswerEvent, 0);
    return std::move(best).finish();
  });
}

}  // namespace zelkra::query::exec
