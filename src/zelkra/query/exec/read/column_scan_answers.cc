#include "zelkra/query/exec/read/column_scan_answers.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/query/exec/aggregation.h"
#include "zelkra/query/exec/aggregation_top_n.h"
#include "zelkra/query/exec/columnar/cell_predicates.h"
#include "zelkra/query/exec/columnar/group_key_cells.h"
#include "zelkra/query/exec/columnar/hash_places.h"
#include "zelkra/query/exec/columnar/scan_cells.h"
#include "zelkra/query/exec/columnar/typed_cells.h"
#include "zelkra/query/exec/read/top_n_bound.h"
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

// Whether the switch `name` is on: unless it is exactly "0".
bool switched_on(const char* name) {
  const char* text = core::env_value(name);
  return text == nullptr || std::string_view(text) != "0";
}

// A scan of every node numbers each label's parts after the earlier labels' parts: the label's
// index in the bits above those of a label scan's own part numbers (which give row groups read
// side by side bits from 32 up), so that no two parts of any labels share a number. Parts of one
// label follow each other in id order; those of two labels interleave in id order, so what
// depends on the order of rows is settled within one label only.
constexpr size_t kLabelShift = 48;
size_t label_of_part(size_t part) { return part >> kLabelShift; }

// The profile event counted once per scan of every node read through every label's columns.
constexpr std::string_view kEveryLabelEvent = "LabelColumnScan.every_label";
// Counted once per such scan whose labels' scans handed over only the nodes each label owns
// (GraphReads::scan_owned_label_columns), unless ZELKRA_OWNED_LABEL_SCANS is exactly "0".
constexpr std::string_view kOwnedLabelsEvent = "LabelColumnScan.owned_labels";
// One scan of every node under predicates declines once, of kDenseProbeRows or more tested rows,
// more than one in kDenseShare passes: on 1M nodes, a passing share of 0.2% took a quarter of
// the time of each label's scan warm, 62% and 86% took a fifth and a third more.
constexpr uint64_t kDenseProbeRows = 1 << 10;
constexpr uint64_t kDenseShare = 4;
// A filtered aggregate over every node answered by one scan of every node.
constexpr std::string_view kEveryNodeScanEvent = "LabelColumnScan.every_node";
// An aggregation over every node whose labels' parts merged in id order.
constexpr std::string_view kEveryLabelIdOrderEvent = "LabelColumnScan.every_label_id_order";

// An aggregation whose typed loops (add_typed) added the cells of some column.
constexpr std::string_view kTypedAggregateEvent = "LabelColumnScan.typed_aggregate";

// The profile event counted once per grouping whose parts kept only the groups a TopN right
// above can keep (GroupBound).
constexpr std::string_view kBoundGroupsEvent = "LabelColumnScan.bound_groups";

using cells::as_double;
using cells::bit_at;
using cells::Cell;
using cells::cell_at;
using cells::cell_of;
using cells::CellKind;
using cells::CellPredicates;
using cells::cells_equal;
using cells::cells_order;
using cells::numeric;
using cells::sign_of;
using cells::value_of;

// ---- sort keys ----

// The order of one sort key's values: two Nulls equal, Null after every value ascending (before
// descending), else the value order, reversed descending.
int key_order(const Cell& a, const Cell& b, bool descending) {
  int r = 0;
  // Two integers or two floats, the common case, without an optional order in between.
  if (a.kind == b.kind && (a.kind == CellKind::Int || a.kind == CellKind::Float)) {
    if (a.kind == CellKind::Int) {
      r = sign_of(a.i, b.i);
    } else {
      if (std::isnan(a.f) || std::isnan(b.f)) throw ColumnAnswerDeclined{};
      r = sign_of(a.f, b.f);
    }
    return descending ? -r : r;
  }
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

  // The kinds of a later part met as well.
  void merge(const SortKeyKinds& other) {
    if (other.family_ != Family::None) join(other.family_);
    ints_ = ints_ || other.ints_;
    floats_ = floats_ || other.floats_;
    wide_int_ = wide_int_ || other.wide_int_;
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

// ---- aggregation ----

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// Distinct texts in one open-addressing table over one buffer of their bytes, at most half
// full: a text met again costs a probe and a compare, a new one an append, and the set frees in
// two blocks however many texts it holds (a grouped count(DISTINCT) holds a set per group).
class TextSet {
 public:
  void add(std::string_view s) { add_hashed(s, TextHash()(s)); }
  void merge(const TextSet& other) {
    for (const Slot& slot : other.slots_) {
      if (slot.length != kFree) add_hashed(other.text(slot), slot.hash);
    }
  }
  size_t size() const { return size_; }

 private:
  static constexpr uint64_t kFree = ~uint64_t{0};  // the length of a free slot
  struct Slot {
    uint64_t hash = 0;
    uint64_t offset = 0;
    uint64_t length = kFree;
  };
  std::string_view text(const Slot& slot) const {
    return std::string_view(bytes_).substr(slot.offset, slot.length);
  }
  void add_hashed(std::string_view s, uint64_t hash) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.length == kFree) {
        slot = Slot{hash, bytes_.size(), s.size()};
        bytes_.append(s);
        ++size_;
        return;
      }
      if (slot.hash == hash && text(slot) == s) return;
    }
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(8, old.size() * 2), Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.length == kFree) continue;
      size_t at = slot.hash & mask;
      while (slots_[at].length != kFree) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }
  std::vector<Slot> slots_;
  std::string bytes_;
  size_t size_ = 0;
};

// Distinct 64-bit payloads in one open-addressing table, at most half full: no node per value,
// and a repeat costs a probe.
class PayloadSet {
 public:
  void add(uint64_t v) {
    if (v == kEmpty) {
      holds_empty_ = true;
      return;
    }
    if ((size_ + 1) * 2 > slots_.size()) grow();
    place(v);
  }
  void merge(const PayloadSet& other) {
    holds_empty_ = holds_empty_ || other.holds_empty_;
    for (const uint64_t v : other.slots_) {
      if (v != kEmpty) add(v);
    }
  }
  size_t size() const { return size_ + (holds_empty_ ? 1 : 0); }

 private:
  static constexpr uint64_t kEmpty = 0x5A17E5A17E5A17E5ull;  // a free slot; held by a flag
  void place(uint64_t v) {
    const size_t mask = slots_.size() - 1;
    for (size_t at = columnar::mix_hash(v) & mask;; at = (at + 1) & mask) {
      if (slots_[at] == v) return;
      if (slots_[at] == kEmpty) {
        slots_[at] = v;
        ++size_;
        return;
      }
    }
  }
  void grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(std::max<size_t>(8, old.size() * 2), kEmpty);
    size_ = 0;
    for (const uint64_t v : old) {
      if (v != kEmpty) place(v);
    }
  }
  std::vector<uint64_t> slots_;
  size_t size_ = 0;
  bool holds_empty_ = false;
};

// The distinct values count(DISTINCT ...) has met, apart as their group_key texts are (Integer 1
// and Float 1.0 apart, 0.0 with -0.0), each kind among its own payloads.
struct DistinctValues {
  PayloadSet ints;
  PayloadSet floats;  // bits, -0.0 as 0.0
  TextSet texts;
  uint8_t bools = 0;  // bit 0: false met, bit 1: true met
  TextSet others;     // group_key texts

  void add(const Cell& c) {
    switch (c.kind) {
      case CellKind::Null:
        return;
      case CellKind::Bool:
        bools |= c.b ? 2 : 1;
        return;
      case CellKind::Int:
        ints.add(static_cast<uint64_t>(c.i));
        return;
      case CellKind::Float: {
        uint64_t bits = 0;
        if (c.f != 0) std::memcpy(&bits, &c.f, sizeof bits);
        floats.add(bits);
        return;
      }
      case CellKind::Text:
        texts.add(c.s);
        return;
      default: {
        std::string text;
        RuntimeValue::group_key(text, value_of(c));
        others.add(text);
      }
    }
  }
  void merge(const DistinctValues& part) {
    ints.merge(part.ints);
    floats.merge(part.floats);
    texts.merge(part.texts);
    others.merge(part.others);
    bools |= part.bools;
  }
  int64_t size() const {
    return static_cast<int64_t>(ints.size() + floats.size() + texts.size() + others.size() +
                                (bools & 1) + (bools >> 1));
  }
};

// The state of one aggregate of one group over one part of the scan. The parts follow each
// other in scan order and are merged in that order (AggregateTotal), so that every answer is
// the row aggregation's over the whole scan.
struct CellAggregate {
  int64_t count = 0;
  // A sum: the integers before the part's first Float added exactly, with the lowest and the
  // highest running total they reach (a total carried in from earlier parts overflows exactly
  // when one of these does), then every value from the first Float on, in order, since float
  // addition must run in scan order.
  int64_t head = 0;
  int64_t head_low = 0;
  int64_t head_high = 0;
  int64_t head_count = 0;
  std::vector<double> tail;
  std::optional<RuntimeValue> best;
  std::shared_ptr<DistinctValues> distinct;  // count(DISTINCT ...): made at its first value

  void add_distinct(const Cell& c) {
    if (!distinct) distinct = std::make_shared<DistinctValues>();
    distinct->add(c);
  }

  // A non-number or an overflow is the row road's error to report.
  void add_to_sum(const Cell& c) {
    if (c.kind == CellKind::Int) {
      if (!tail.empty()) {
        tail.push_back(static_cast<double>(c.i));
      } else {
        if (__builtin_add_overflow(head, c.i, &head)) throw ColumnAnswerDeclined{};
        head_low = std::min(head_low, head);
        head_high = std::max(head_high, head);
        ++head_count;
      }
    } else if (c.kind == CellKind::Float) {
      tail.push_back(c.f);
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
    if (c.kind == CellKind::Int) {
      if (const int64_t* i = best.get_if<int64_t>()) return *i <=> c.i;
    }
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
};

// One aggregate of one group over the whole scan: the parts' states added in scan order, as
// the row aggregation adds rows (integers exactly until the first Float, then floats).
struct AggregateTotal {
  int64_t count = 0;
  int64_t int_total = 0;
  std::optional<double> float_total;
  std::optional<RuntimeValue> best;
  std::shared_ptr<DistinctValues> distinct;  // shared by copies only once merged
  // Over the parts of a scan of every node (CellAggregation::check_label_order): the label of
  // the first value a sum took, or of the value min / max keeps; for a sum, whether two labels'
  // integers were added, and the sums of each part's highest and lowest running total.
  size_t source = ~size_t{0};
  bool mixed = false;
  __int128 highs = 0;
  __int128 lows = 0;

  void merge(CellAggregate&& part, bool extreme_max) {
    count += part.count;
    if (part.distinct) {
      // The smaller set goes into the larger.
      if (distinct && distinct->size() < part.distinct->size()) std::swap(distinct, part.distinct);
      if (!distinct) {
        distinct = std::move(part.distinct);
      } else {
        distinct->merge(*part.distinct);
      }
    }
    if (part.head_count != 0) {
      // Integers after a Float of an earlier part add one by one as floats: their exact sum
      // does not give those roundings, so the row road answers.
      if (float_total) throw ColumnAnswerDeclined{};
      int64_t low = 0;
      int64_t high = 0;
      if (__builtin_add_overflow(int_total, part.head_low, &low) ||
          __builtin_add_overflow(int_total, part.head_high, &high)) {
        throw ColumnAnswerDeclined{};
      }
      int_total += part.head;
    }
    for (const double f : part.tail) {
      float_total = float_total ? *float_total + f : static_cast<double>(int_total) + f;
    }
    if (part.best) {
      if (best) {
        const std::weak_ordering o = CellAggregate::order_against(*best, cell_of(*part.best));
        if (extreme_max ? o > 0 : o <= 0) return;
      }
      best = std::move(part.best);
    }
  }

  RuntimeValue finish(const AggregateCall& call) && {
    if (const auto* c = std::get_if<AggregateCall::Count>(&call.call)) {
      if (c->distinct) return RuntimeValue::integer(distinct ? distinct->size() : 0);
      return RuntimeValue::integer(count);
    }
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
  enum class Op : uint8_t { CountRows, Count, CountDistinct, Sum, Min, Max };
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
    return {c->distinct ? Op::CountDistinct : Op::Count, column(*c->argument)};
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

// ---- typed loops ----

// Runs `body(V{}, each)` when `column` holds numbers of one kind at the selected rows (an Arrow
// integer or float array, or tagged cells that are all Int or all Float besides Nulls): `each(f)`
// calls `f(j, v)` for the j-th selected row whose cell is not null, with `v` its value as V
// (int64_t or double), in order. True when every cell is null as well (`body` then not called);
// false, calling nothing, when the cells mix kinds or are not numbers.
template <class Body>
bool over_numbers(const ColumnCells& column, std::span<const int64_t> rows,
                  std::span<const uint32_t> selected, Body&& body) {
  using K = ColumnCells::Kind;
  using Tag = core::TaggedCell::Tag;
  const auto fixed = [&]<class T, class V>() {
    body(V{}, [&](auto&& f) {
      size_t j = 0;
      if (column.validity == nullptr) {
        const T* values = static_cast<const T*>(column.values) + column.offset;
        for (const uint32_t k : selected) f(j++, static_cast<V>(values[rows[k]]));
        return;
      }
      const T* values = static_cast<const T*>(column.values) + column.offset;
      for (const uint32_t k : selected) {
        const int64_t row = rows[k];
        if (columnar::bitmap_bit(column.validity, column.offset + row)) {
          f(j, static_cast<V>(values[row]));
        }
        ++j;
      }
    });
  };
  switch (column.kind) {
    case K::Absent:
      return true;
    case K::Int64:
      fixed.template operator()<int64_t, int64_t>();
      return true;
    case K::Int32:
      fixed.template operator()<int32_t, int64_t>();
      return true;
    case K::Float64:
      fixed.template operator()<double, double>();
      return true;
    case K::Float32:
      fixed.template operator()<float, double>();
      return true;
    case K::Tagged: {
      const uint32_t met =
          columnar::tags_met(column, rows, selected) & ~columnar::tag_bit(Tag::Null);
      if (met == 0) return true;
      const auto tagged = [&]<class V>(Tag tag) {
        body(V{}, [&](auto&& f) {
          size_t j = 0;
          for (const uint32_t k : selected) {
            const core::TaggedCell& t = column.tagged[rows[k]];
            if (t.tag == tag) {
              if constexpr (std::is_same_v<V, int64_t>) {
                f(j, t.i);
              } else {
                f(j, t.f);
              }
            }
            ++j;
          }
        });
      };
      if (met == columnar::tag_bit(Tag::Int)) {
        tagged.template operator()<int64_t>(Tag::Int);
        return true;
      }
      if (met == columnar::tag_bit(Tag::Float)) {
        tagged.template operator()<double>(Tag::Float);
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// The count of non-null cells at the selected rows, read from the validity or the tags alone;
// none for decoded values.
std::optional<int64_t> count_present(const ColumnCells& column, std::span<const int64_t> rows,
                                     std::span<const uint32_t> selected) {
  using K = ColumnCells::Kind;
  switch (column.kind) {
    case K::Absent:
      return 0;
    case K::Values:
      return std::nullopt;
    case K::Tagged: {
      int64_t n = 0;
      for (const uint32_t k : selected) {
        n += column.tagged[rows[k]].tag != core::TaggedCell::Tag::Null ? 1 : 0;
      }
      return n;
    }
    default: {
      if (column.validity == nullptr) return static_cast<int64_t>(selected.size());
      int64_t n = 0;
      for (const uint32_t k : selected) {
        n += columnar::bitmap_bit(column.validity, column.offset + rows[k]) ? 1 : 0;
      }
      return n;
    }
  }
}

// Whether float `x` orders after `y` as order_against orders two floats: NaN after every number.
inline bool float_after(double x, double y) {
  if (std::isnan(x)) return !std::isnan(y);
  return !std::isnan(y) && x > y;
}

// Adds the selected rows' cells of `column` to one state with a loop over its typed memory, as
// CellAggregate adds them cell by cell; false, adding nothing, when the column is not of one
// number kind (count(x) takes any kind).
bool add_typed(AggregateInput::Op op, CellAggregate& state, const ColumnCells& column,
               std::span<const int64_t> rows, std::span<const uint32_t> selected) {
  using Op = AggregateInput::Op;
  if (op == Op::Count) {
    const std::optional<int64_t> n = count_present(column, rows, selected);
    if (n) state.count += *n;
    return n.has_value();
  }
  if (op == Op::CountDistinct) return false;
  return over_numbers(column, rows, selected, [&](auto zero, auto&& each) {
    using V = decltype(zero);
    if (op == Op::Sum) {
      if (std::is_same_v<V, double> || !state.tail.empty()) {
        // From the first Float on, every value is kept to be added in scan order.
        const size_t old = state.tail.size();
        state.tail.resize(old + selected.size());
        double* out = state.tail.data() + old;
        size_t n = 0;
        each([&](size_t, V v) { out[n++] = static_cast<double>(v); });
        state.tail.resize(old + n);
        state.count += static_cast<int64_t>(n);
        return;
      }
      int64_t head = state.head;
      int64_t low = state.head_low;
      int64_t high = state.head_high;
      int64_t n = 0;
      each([&](size_t, V v) {
        if (__builtin_add_overflow(head, static_cast<int64_t>(v), &head)) {
          throw ColumnAnswerDeclined{};
        }
        low = std::min(low, head);
        high = std::max(high, head);
        ++n;
      });
      state.head = head;
      state.head_low = low;
      state.head_high = high;
      state.head_count += n;
      state.count += n;
      return;
    }
    // Of equal values min keeps the first and max the last (integers equal only when alike).
    const bool max = op == Op::Max;
    bool any = false;
    V best{};
    each([&](size_t, V v) {
      if (!any) {
        best = v;
        any = true;
      } else if constexpr (std::is_same_v<V, int64_t>) {
        if (max ? v > best : v < best) best = v;
      } else {
        if (max ? !float_after(best, v) : float_after(best, v)) best = v;
      }
    });
    if (!any) return;
    Cell c;
    if constexpr (std::is_same_v<V, int64_t>) {
      c.kind = CellKind::Int;
      c.i = best;
    } else {
      c.kind = CellKind::Float;
      c.f = best;
    }
    state.add_extreme(c, max);
  });
}

// Whether two cells are values of one group (their group_key texts are equal): the same kind
// and payload, 0.0 with -0.0.
bool same_group_value(const Cell& a, const Cell& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case CellKind::Null:
      return true;
    case CellKind::Bool:
      return a.b == b.b;
    case CellKind::Int:
      return a.i == b.i;
    case CellKind::Float:
      return (a.f == 0 && b.f == 0) || std::memcmp(&a.f, &b.f, sizeof a.f) == 0;
    case CellKind::Text:
      return a.s == b.s;
    default: {
      std::string x;
      std::string y;
      RuntimeValue::group_key(x, value_of(a));
      RuntimeValue::group_key(y, value_of(b));
      return x == y;
    }
  }
}

// same_group_value of a row's cell and a group's key value, numbers and texts read in place.
bool same_key_value(const Cell& c, const RuntimeValue& v) {
  switch (c.kind) {
    case CellKind::Int: {
      const int64_t* i = v.get_if<int64_t>();
      return i != nullptr && *i == c.i;
    }
    case CellKind::Float: {
      const double* f = v.get_if<double>();
      return f != nullptr && ((c.f == 0 && *f == 0) || std::memcmp(f, &c.f, sizeof c.f) == 0);
    }
    case CellKind::Text: {
      const std::string* s = v.get_if<std::string>();
      return s != nullptr && *s == c.s;
    }
    default:
      return same_group_value(c, cell_of(v));
  }
}

// A hash of the group a cell's value falls in: equal for the cells same_group_value holds
// equal. Numbers, texts and booleans hash their kind and payload in place; other values hash
// their group_key text (written to `scratch`).
uint64_t kind_payload_hash(CellKind kind, uint64_t payload) {
  constexpr uint64_t kStep = 0x9E3779B97F4A7C15ull;
  return columnar::mix_hash(payload + static_cast<uint64_t>(kind) * kStep);
}
uint64_t group_hash(const Cell& c, std::string& scratch) {
  const auto tagged = [&](uint64_t payload) { return kind_payload_hash(c.kind, payload); };
  switch (c.kind) {
    case CellKind::Null:
      return tagged(0);
    case CellKind::Bool:
      return tagged(c.b ? 1 : 0);
    case CellKind::Int:
      return tagged(static_cast<uint64_t>(c.i));
    case CellKind::Float:
      return tagged(c.f == 0 ? uint64_t{0} : std::bit_cast<uint64_t>(c.f));  // -0.0 with 0.0
    case CellKind::Text:
      return tagged(std::hash<std::string_view>()(c.s));
    default:
      scratch.clear();
      RuntimeValue::group_key(scratch, value_of(c));
      return tagged(std::hash<std::string_view>()(scratch));
  }
}

// Mixes the group hash of one more key cell into `h` (a key's hash starts at kKeyHashSeed).
constexpr uint64_t kKeyHashSeed = 0x84222325CBF29CE4ull;
uint64_t mix_key_cell(uint64_t h, const Cell& c, std::string& scratch) {
  return columnar::mix_hash(h ^ group_hash(c, scratch));
}

// Each key value's group_key text followed by "|": the text whose byte order orders the groups.
void encode_key(const std::vector<RuntimeValue>& values, std::string& out) {
  for (const RuntimeValue& v : values) {
    RuntimeValue::group_key(out, v);
    out += '|';
  }
}

// The groups a TopN right above keeps when every one of its sort items is a grouping key: its
// order over groups is the sort items' order, ties by the encoded key text (as best_groups
// breaks them), so it is a strict order on the group key alone. A part keeps the best `n`
// groups it has met, best first; a row of a group after the `n`-th kept one is dropped, as is
// the worst kept group when a better one comes. A dropped group never returns (the `n` groups
// before it stay before it), and a group among the best `n` of the whole scan is among the best
// `n` of each part that meets it, so every row of a group the TopN keeps is added, and the
// parts' kept groups merged hold the scan's best `n`.
struct GroupBound {
  uint64_t n = 0;
  std::vector<size_t> sort_keys;  // the grouping key each sort item reads
  std::vector<bool> descending;
};

// The groups of one part of the scan: every group met, or (with a GroupBound) the best ones.
class PartAggregation {
 public:
  struct Group {
    std::string encoded;  // each key's canonical text and "|", written when needed
    std::vector<RuntimeValue> key_values;
    std::vector<CellAggregate> states;
    uint64_t hash = 0;  // of the key values (group_hash, mixed key after key)
  };

  // `typed`: aggregates over number columns run typed loops (add_typed).
  PartAggregation(const std::vector<size_t>& key_columns, const std::vector<AggregateInput>& inputs,
                  const GroupBound* bound, bool typed)
      : key_columns_(key_columns),
        inputs_(inputs),
        bound_(bound),
        typed_(typed),
        kinds_(bound != nullptr ? bound->sort_keys.size() : 0) {}

  void add(const LabelColumns& batch, int64_t row) {
    if (bound_ != nullptr) {
      add_bounded(batch, row);
      return;
    }
    add_states(groups_[group_of(batch, row)].states, batch, row);
  }

  // Adds the rows `selected` of a batch (positions in its rows, ascending). Without grouping
  // keys, one aggregate at a time over the rows.
  void add_rows(const LabelColumns& batch, std::span<const uint32_t> selected) {
    if (selected.empty()) return;
    if (!batch.ids.empty()) {
      saw(batch.ids[selected.front()]);
      saw(batch.ids[selected.back()]);
    } else if (batch.id_bounds) {
      // The batch's bounds hold the selected rows' ids: ranges taken so never overlap where
      // the rows' own would not.
      saw(batch.id_bounds->first);
      saw(batch.id_bounds->second);
    }
    if (bound_ == nullptr && !key_columns_.empty() && typed_) {
      add_grouped(batch, selected);
      return;
    }
    if (bound_ != nullptr || !key_columns_.empty()) {
      for (const uint32_t k : selected) add(batch, batch.rows[k]);
      return;
    }
    if (groups_.empty()) {
      Group& group = groups_.emplace_back();
      group.states.resize(inputs_.size());
      group.hash = kKeyHashSeed;
    }
    std::vector<CellAggregate>& states = groups_.front().states;
    for (size_t a = 0; a < inputs_.size(); ++a) {
      const AggregateInput& input = inputs_[a];
      CellAggregate& state = states[a];
      if (input.op == AggregateInput::Op::CountRows) {
        state.count += static_cast<int64_t>(selected.size());
        continue;
      }
      const ColumnCells& column = batch.columns[input.column];
      if (typed_ && add_typed(input.op, state, column, batch.rows, selected)) {
        ran_typed_ = true;
        continue;
      }
      const auto each_value = [&](auto&& add_one) {
        for (const uint32_t k : selected) {
          const Cell c = cell_at(column, batch.rows[k]);
          if (c.kind != CellKind::Null) add_one(c);
        }
      };
      switch (input.op) {
        case AggregateInput::Op::Count:
          each_value([&](const Cell&) { ++state.count; });
          break;
        case AggregateInput::Op::CountDistinct:
          each_value([&](const Cell& c) { state.add_distinct(c); });
          break;
        case AggregateInput::Op::Sum:
          each_value([&](const Cell& c) { state.add_to_sum(c); });
          break;
        case AggregateInput::Op::Min:
          each_value([&](const Cell& c) { state.add_extreme(c, false); });
          break;
        default:
          each_value([&](const Cell& c) { state.add_extreme(c, true); });
      }
    }
  }

  // Notes the id of a node added; a part's nodes come in id order.
  void saw(const core::NodeId& id) {
    if (!seen_) {
      first_id_ = id;
      seen_ = true;
    }
    last_id_ = id;
  }
  // The ids of the first and the last node added, when the scan gave them.
  std::optional<std::pair<core::NodeId, core::NodeId>> id_range() const {
    if (!seen_) return std::nullopt;
    return std::make_pair(first_id_, last_id_);
  }

  // The part's groups (a bound part's best first), each with its hash.
  std::vector<Group>& groups() {
    if (bound_ != nullptr) {
      for (Group& group : groups_) {
        group.hash = kKeyHashSeed;
        for (const RuntimeValue& v : group.key_values) {
          group.hash = mix_key_cell(group.hash, cell_of(v), row_text_);
        }
      }
    }
    return groups_;
  }

  // Whether a typed loop added cells of this part.
  bool ran_typed() const { return ran_typed_; }

  // A bound part: the kinds its sort keys met in every row, and the sum of the magnitudes of the
  // integers its sums met (no running total of any group passes it).
  std::vector<SortKeyKinds>& kinds() { return kinds_; }
  unsigned __int128 magnitude() const { return magnitude_; }

 private:
  // The rows `selected` of a batch into their groups: each row's group first, then one aggregate
  // at a time over the rows, with a typed loop where the column holds numbers of one kind. Each
  // state still meets its rows in scan order.
  void add_grouped(const LabelColumns& batch, std::span<const uint32_t> selected) {
    row_groups_.resize(selected.size());
    if (key_columns_.size() != 1 || !group_typed_keys(batch, selected)) {
      for (size_t j = 0; j < selected.size(); ++j) {
        row_groups_[j] = group_of(batch, batch.rows[selected[j]]);
      }
    }
    for (size_t a = 0; a < inputs_.size(); ++a) {
      const AggregateInput& input = inputs_[a];
      const auto state = [&](size_t j) -> CellAggregate& {
        return groups_[row_groups_[j]].states[a];
      };
      if (input.op == AggregateInput::Op::CountRows) {
        for (size_t j = 0; j < selected.size(); ++j) ++state(j).count;
        continue;
      }
      const ColumnCells& column = batch.columns[input.column];
      if (add_typed_grouped(a, column, batch.rows, selected)) {
        ran_typed_ = true;
        continue;
      }
      for (size_t j = 0; j < selected.size(); ++j) {
        const Cell c = cell_at(column, batch.rows[selected[j]]);
        if (c.kind != CellKind::Null) add_state(input.op, state(j), c);
      }
    }
  }

  // The groups of the selected rows by one key column of texts or integers, read in place: the
  // same groups and hashes as group_of (a null key goes through it). False for other columns.
  bool group_typed_keys(const LabelColumns& batch, std::span<const uint32_t> selected) {
    using K = ColumnCells::Kind;
    const ColumnCells& column = batch.columns[key_columns_.front()];
    const auto each = [&](auto&& group_at) {
      for (size_t j = 0; j < selected.size(); ++j) {
        const int64_t row = batch.rows[selected[j]];
        const int64_t at = column.offset + row;
        row_groups_[j] = column.validity != nullptr && !columnar::bitmap_bit(column.validity, at)
                             ? group_of(batch, row)
                             : group_at(at);
      }
    };
    const auto text_at = [&]<class Offset>(int64_t at) {
      const auto* offsets = static_cast<const Offset*>(column.offsets);
      return text_group(std::string_view(column.text + offsets[at],
                                         static_cast<size_t>(offsets[at + 1] - offsets[at])));
    };
    switch (column.kind) {
      case K::Utf8:
        each([&](int64_t at) { return text_at.template operator()<int32_t>(at); });
        return true;
      case K::LargeUtf8:
        each([&](int64_t at) { return text_at.template operator()<int64_t>(at); });
        return true;
      case K::Int64:
        each([&](int64_t at) { return int_group(static_cast<const int64_t*>(column.values)[at]); });
        return true;
      case K::Int32:
        each([&](int64_t at) { return int_group(static_cast<const int32_t*>(column.values)[at]); });
        return true;
      default:
        return false;
    }
  }

  uint32_t text_group(std::string_view text) {
    const uint64_t h = columnar::mix_hash(
        kKeyHashSeed ^ kind_payload_hash(CellKind::Text, std::hash<std::string_view>()(text)));
    Cell c;
    c.kind = CellKind::Text;
    c.s = text;
    const auto [place, added] = places_.find_or_add(
        h, [&](uint32_t g) { return key_cells_.same(g, 0, c, [](const Cell&) { return false; }); });
    if (added) {
      key_cells_.add({&c, 1});
      add_group(RuntimeValue::string(std::string(text)), h);
    }
    return place;
  }

  uint32_t int_group(int64_t i) {
    const uint64_t h = columnar::mix_hash(
        kKeyHashSeed ^ kind_payload_hash(CellKind::Int, static_cast<uint64_t>(i)));
    Cell c;
    c.kind = CellKind::Int;
    c.i = i;
    const auto [place, added] = places_.find_or_add(
        h, [&](uint32_t g) { return key_cells_.same(g, 0, c, [](const Cell&) { return false; }); });
    if (added) {
      key_cells_.add({&c, 1});
      add_group(RuntimeValue::integer(i), h);
    }
    return place;
  }

  void add_group(RuntimeValue key, uint64_t hash) {
    Group& group = groups_.emplace_back();
    group.key_values.push_back(std::move(key));
    group.states.resize(inputs_.size());
    group.hash = hash;
  }

  // add_typed for aggregate `a`, row j of `selected` adding to the state of group row_groups_[j].
  bool add_typed_grouped(size_t a, const ColumnCells& column, std::span<const int64_t> rows,
                         std::span<const uint32_t> selected) {
    using Op = AggregateInput::Op;
    const Op op = inputs_[a].op;
    const auto state = [&](size_t j) -> CellAggregate& {
      return groups_[row_groups_[j]].states[a];
    };
    if (op == Op::CountDistinct) return false;
    return over_numbers(column, rows, selected, [&](auto zero, auto&& each) {
      using V = decltype(zero);
      if (op == Op::Count) {
        each([&](size_t j, V) { ++state(j).count; });
        return;
      }
      if (op == Op::Sum) {
        each([&](size_t j, V v) {
          CellAggregate& s = state(j);
          ++s.count;
          if (std::is_same_v<V, double> || !s.tail.empty()) {
            s.tail.push_back(static_cast<double>(v));
            return;
          }
          if (__builtin_add_overflow(s.head, static_cast<int64_t>(v), &s.head)) {
            throw ColumnAnswerDeclined{};
          }
          s.head_low = std::min(s.head_low, s.head);
          s.head_high = std::max(s.head_high, s.head);
          ++s.head_count;
        });
        return;
      }
      // Each group's best of the batch, then into its state (as add_typed does for one state).
      const bool max = op == Op::Max;
      std::vector<V>& best = best_of<V>();
      if (best.size() < groups_.size()) {
        best.resize(groups_.size());
        best_met_.resize(groups_.size(), 0);
      }
      touched_.clear();
      each([&](size_t j, V v) {
        const uint32_t g = row_groups_[j];
        if (best_met_[g] == 0) {
          best_met_[g] = 1;
          touched_.push_back(g);
          best[g] = v;
        } else if constexpr (std::is_same_v<V, int64_t>) {
          if (max ? v > best[g] : v < best[g]) best[g] = v;
        } else {
          if (max ? !float_after(best[g], v) : float_after(best[g], v)) best[g] = v;
        }
      });
      for (const uint32_t g : touched_) {
        best_met_[g] = 0;
        Cell c;
        if constexpr (std::is_same_v<V, int64_t>) {
          c.kind = CellKind::Int;
          c.i = best[g];
        } else {
          c.kind = CellKind::Float;
          c.f = best[g];
        }
        groups_[g].states[a].add_extreme(c, max);
      }
    });
  }

  template <class V>
  std::vector<V>& best_of() {
    if constexpr (std::is_same_v<V, int64_t>) {
      return best_ints_;
    } else {
      return best_floats_;
    }
  }

  static void add_state(AggregateInput::Op op, CellAggregate& state, const Cell& c) {
    switch (op) {
      case AggregateInput::Op::Count:
        ++state.count;
        break;
      case AggregateInput::Op::CountDistinct:
        state.add_distinct(c);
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

  void add_states(std::vector<CellAggregate>& states, const LabelColumns& batch, int64_t row) {
    for (size_t a = 0; a < inputs_.size(); ++a) {
      const AggregateInput& input = inputs_[a];
      CellAggregate& state = states[a];
      if (input.op == AggregateInput::Op::CountRows) {
        ++state.count;
        continue;
      }
      const Cell c = cell_at(batch.columns[input.column], row);
      if (c.kind == CellKind::Null) continue;
      add_state(input.op, state, c);
    }
  }

  // What the row road would fail on in any group, dropped ones too, declines here: a sum over a
  // value that is not a number, or integers whose magnitudes could carry some group's sum past
  // 64 bits (CellAggregation::finish checks the scan's total).
  void check_sums(const LabelColumns& batch, int64_t row) {
    for (const AggregateInput& input : inputs_) {
      if (input.op != AggregateInput::Op::Sum) continue;
      const Cell c = cell_at(batch.columns[input.column], row);
      if (c.kind == CellKind::Int) {
        magnitude_ += c.i < 0 ? static_cast<unsigned __int128>(-static_cast<__int128>(c.i))
                              : static_cast<unsigned __int128>(c.i);
      } else if (c.kind != CellKind::Null && c.kind != CellKind::Float) {
        throw ColumnAnswerDeclined{};
      }
    }
  }

  void add_bounded(const LabelColumns& batch, int64_t row) {
    cells_.clear();
    for (const size_t column : key_columns_) cells_.push_back(cell_at(batch.columns[column], row));
    for (size_t i = 0; i < kinds_.size(); ++i) kinds_[i].see(cells_[bound_->sort_keys[i]]);
    check_sums(batch, row);
    row_text_.clear();
    if (groups_.size() >= bound_->n && order_against(groups_.back()) > 0) return;
    size_t lo = 0;
    size_t hi = groups_.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const int o = order_against(groups_[mid]);
      if (o == 0) {
        add_states(groups_[mid].states, batch, row);
        return;
      }
      if (o > 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // A new group at `lo`, in the storage of the worst one when it drops out.
    Group group;
    if (groups_.size() >= bound_->n) {
      group = std::move(groups_.back());
      groups_.pop_back();
    }
    group.key_values.clear();
    for (const Cell& c : cells_) group.key_values.push_back(value_of(c));
    group.encoded = row_text_;
    group.states.assign(inputs_.size(), CellAggregate{});
    add_states(group.states, batch, row);
    groups_.insert(groups_.begin() + static_cast<std::ptrdiff_t>(lo), std::move(group));
  }

  // The row in `cells_` against a kept group: below 0 before it, 0 in it, above 0 after it.
  int order_against(Group& group) {
    for (size_t i = 0; i < bound_->sort_keys.size(); ++i) {
      const size_t k = bound_->sort_keys[i];
      const int o = key_order(cells_[k], cell_of(group.key_values[k]), bound_->descending[i]);
      if (o != 0) return o;
    }
    bool same = true;
    for (size_t k = 0; k < cells_.size() && same; ++k) {
      same = same_group_value(cells_[k], cell_of(group.key_values[k]));
    }
    if (same) return 0;
    if (row_text_.empty()) {
      for (const Cell& c : cells_) {
        RuntimeValue::group_key(row_text_, value_of(c));
        row_text_ += '|';
      }
    }
    if (group.encoded.empty()) encode_key(group.key_values, group.encoded);
    return row_text_ < group.encoded ? -1 : 1;
  }

  uint32_t group_of(const LabelColumns& batch, int64_t row) {
    // The row's key cells, hashed and compared in place: a group costs its key values once,
    // a row of a known group no text and no allocation.
    cells_.clear();
    uint64_t h = kKeyHashSeed;
    for (const size_t column : key_columns_) {
      cells_.push_back(cell_at(batch.columns[column], row));
      h = mix_key_cell(h, cells_.back(), row_text_);  // row_text_ as scratch: unbound
    }
    const auto [place, added] = places_.find_or_add(h, [&](uint32_t g) {
      for (size_t k = 0; k < cells_.size(); ++k) {
        const auto other = [&](const Cell& c) {
          return same_key_value(c, groups_[g].key_values[k]);
        };
        if (!key_cells_.same(g, k, cells_[k], other)) return false;
      }
      return true;
    });
    if (added) {
      key_cells_.add(cells_);
      Group group;
      for (const Cell& c : cells_) group.key_values.push_back(value_of(c));
      group.states.resize(inputs_.size());
      group.hash = h;
      groups_.push_back(std::move(group));
    }
    return place;
  }

  const std::vector<size_t>& key_columns_;
  const std::vector<AggregateInput>& inputs_;
  const GroupBound* bound_;
  const bool typed_;
  std::vector<Group> groups_;
  columnar::HashPlaces places_{64};                         // an unbound part's groups by key
  columnar::GroupKeyCells key_cells_{key_columns_.size()};  // an unbound part's groups' keys
  // The row's key cells (both kinds of part), and a bound part's checks.
  std::vector<Cell> cells_;
  std::string row_text_;  // the row's encoded key, written when a tie needs it
  std::vector<SortKeyKinds> kinds_;
  unsigned __int128 magnitude_ = 0;
  // add_grouped's scratch: each selected row's group; each group's best of the batch so far.
  std::vector<uint32_t> row_groups_;
  std::vector<int64_t> best_ints_;
  std::vector<double> best_floats_;
  std::vector<uint8_t> best_met_;
  std::vector<uint32_t> touched_;
  bool ran_typed_ = false;
  bool seen_ = false;
  core::NodeId first_id_;
  core::NodeId last_id_;
};

// The partial states of the parts a scan visits, made as each part first shows up; parts are
// numbered in scan order.
template <class Part>
class ScanParts {
 public:
  template <class Make>
  Part& at(size_t part, Make&& make) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<Part>& held = parts_[part];
    if (!held) held = make();
    return *held;
  }
  // In scan order.
  std::map<size_t, std::unique_ptr<Part>>& ordered() { return parts_; }

 private:
  std::mutex mutex_;
  std::map<size_t, std::unique_ptr<Part>> parts_;
};

class CellAggregation {
 public:
  CellAggregation(const LP::Aggregate& aggregate, const plan::ColumnScanShape& shape,
                  const GroupTopN* top)
      : aggregate_(aggregate) {
    for (const plan::GroupKey& key : aggregate.group_keys) {
      key_columns_.push_back(CellPredicates::column_of(
          shape.properties, *plan::scanned_property(key.expr, shape.scan->variable)));
    }
    for (const plan::AggregateItem& item : aggregate.aggregates) {
      inputs_.push_back(aggregate_input(item.call, shape.scan->variable, shape.properties));
    }
    if (top != nullptr) bound_ = group_bound(*top);
  }

  PartAggregation& part(size_t part) {
    return parts_.at(part, [&] {
      return std::make_unique<PartAggregation>(key_columns_, inputs_, bound_ ? &*bound_ : nullptr,
                                               typed_);
    });
  }

  // Whether a typed loop added cells of some part.
  bool ran_typed() {
    for (auto& [_, part] : parts_.ordered()) {
      if (part->ran_typed()) return true;
    }
    return false;
  }

  // The groups of every part merged in scan order: a group keeps the key values of its first
  // row. With `top`, when its sort items name output values of a total order, only the rows of
  // its first groups, in its order. Throws ColumnAnswerDeclined where only the row road can give
  // the answer.
  std::vector<Row> finish(const GroupTopN* top) && {
    if (bound_) {
      // The parts kept their best groups only: the checks of every row they made must hold
      // over the whole scan.
      std::vector<SortKeyKinds> kinds(bound_->sort_keys.size());
      unsigned __int128 magnitude = 0;
      for (auto& [_, part] : parts_.ordered()) {
        for (size_t i = 0; i < kinds.size(); ++i) kinds[i].merge(part->kinds()[i]);
        magnitude += part->magnitude();
      }
      if (magnitude > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
        throw ColumnAnswerDeclined{};
      }
    }
    std::vector<Total> totals;
    // The groups of every part by key: the parts' own hashes, the key values compared in place.
    columnar::HashPlaces places(64);
    const std::optional<std::vector<PartAggregation*>> by_id = parts_in_id_order();
    std::vector<std::pair<size_t, PartAggregation*>> visited;
    if (by_id) {
      for (PartAggregation* part : *by_id) visited.emplace_back(0, part);
    } else {
      for (auto& [number, part] : parts_.ordered()) {
        visited.emplace_back(label_of_part(number), part.get());
      }
    }
    // The totals' keys kept flat, compared with each part's group keys in place.
    columnar::GroupKeyCells total_keys(key_columns_.size());
    std::vector<Cell> cells;
    for (auto [label, part] : visited) {
      for (PartAggregation::Group& group : part->groups()) {
        cells.clear();
        for (const RuntimeValue& v : group.key_values) cells.push_back(cell_of(v));
        const auto [place, added] = places.find_or_add(group.hash, [&](uint32_t t) {
          for (size_t k = 0; k < cells.size(); ++k) {
            const auto other = [&](const Cell& c) {
              return same_group_value(c, cell_of(totals[t].key_values[k]));
            };
            if (!total_keys.same(t, k, cells[k], other)) return false;
          }
          return true;
        });
        if (added) {
          total_keys.add(cells);
          totals.push_back(Total{std::move(group.encoded), std::move(group.key_values),
                                 std::vector<AggregateTotal>(inputs_.size()), label});
        }
        Total& total = totals[place];
        // A group met in the scan of an earlier label keeps that label's key values; the row
        // road keeps those of the first row in id order, so they must not differ.
        if (!added && label != total.label && !same_values(total.key_values, group.key_values)) {
          throw ColumnAnswerDeclined{};
        }
        for (size_t a = 0; a < inputs_.size(); ++a) {
          check_label_order(total, a, group.states[a], label);
          total.states[a].merge(std::move(group.states[a]),
                                inputs_[a].op == AggregateInput::Op::Max);
        }
      }
    }
    std::vector<Row> out;
    if (key_columns_.empty() && totals.empty()) {
      Row row;
      for (const plan::AggregateItem& item : aggregate_.aggregates) {
        row.insert_or_assign(item.alias, AggregateTotal().finish(item.call));
      }
      out.push_back(std::move(row));
      return out;
    }
    if (top != nullptr && !key_columns_.empty()) {
      if (std::optional<std::vector<Row>> best = top_rows(totals, *top)) {
        if (bound_) core::profile::record(kBoundGroupsEvent, 0);
        return std::move(*best);
      }
    }
    if (bound_) throw ColumnAnswerDeclined{};  // the groups kept are not every group
    for (Total& total : totals) {
      if (total.encoded.empty()) encode_key(total.key_values, total.encoded);
    }
    std::sort(totals.begin(), totals.end(),
              [](const Total& a, const Total& b) { return a.encoded < b.encoded; });
    out.reserve(totals.size());
    for (Total& total : totals) {
      Row row;
      for (size_t k = 0; k < key_columns_.size(); ++k) {
        row.insert_or_assign(aggregate_.group_keys[k].alias, std::move(total.key_values[k]));
      }
      for (size_t a = 0; a < inputs_.size(); ++a) {
        row.insert_or_assign(aggregate_.aggregates[a].alias,
                             std::move(total.states[a]).finish(aggregate_.aggregates[a].call));
      }
      out.push_back(std::move(row));
    }
    return out;
  }

 private:
  static constexpr size_t kNoLabel = ~size_t{0};
  // Beyond this many groups kept, inserting into a part's ordered groups costs more than
  // hashing every group.
  static constexpr uint64_t kMostBoundGroups = 4096;

  // The bound of a TopN whose sort items all read grouping keys, unless
  // ZELKRA_BOUND_GROUP_TOP_N is exactly "0".
  std::optional<GroupBound> group_bound(const GroupTopN& top) const {
    if (key_columns_.empty() || top.n == 0 || top.n > kMostBoundGroups) return std::nullopt;
    const char* text = core::env_value("ZELKRA_BOUND_GROUP_TOP_N");
    if (text != nullptr && std::string_view(text) == "0") return std::nullopt;
    const std::optional<std::vector<GroupSortSource>> sources =
        group_sort_sources(*top.items, aggregate_.group_keys, aggregate_.aggregates);
    if (!sources) return std::nullopt;
    GroupBound bound{top.n, {}, {}};
    for (size_t i = 0; i < sources->size(); ++i) {
      if ((*sources)[i].aggregate) return std::nullopt;
      bound.sort_keys.push_back((*sources)[i].index);
      bound.descending.push_back((*top.items)[i].descending);
    }
    return bound;
  }

  struct Total {
    std::string encoded;
    std::vector<RuntimeValue> key_values;
    std::vector<AggregateTotal> states;
    size_t label = 0;  // the label whose scan met the group first
  };

  // Over a scan of every node, which reads each label's parts in turn: the parts that added
  // nodes in the order of their ids, when no two parts' id ranges overlap. That is the order in
  // which the row road meets their nodes, so the parts of several labels then merge as one scan,
  // with float sums added and first key values kept as the row road does. None otherwise (one
  // label, or ranges that interleave): the labels' parts merge in turn under the label checks.
  std::optional<std::vector<PartAggregation*>> parts_in_id_order() {
    if (!switched_on("ZELKRA_EVERY_LABEL_ID_ORDER")) return std::nullopt;
    std::vector<std::pair<std::pair<core::NodeId, core::NodeId>, PartAggregation*>> ranged;
    size_t labels = 0;
    size_t last_label = kNoLabel;
    for (auto& [number, part] : parts_.ordered()) {
      if (label_of_part(number) != last_label) {
        last_label = label_of_part(number);
        ++labels;
      }
      if (part->groups().empty()) continue;
      const std::optional<std::pair<core::NodeId, core::NodeId>> range = part->id_range();
      if (!range) return std::nullopt;
      ranged.emplace_back(*range, part.get());
    }
    if (labels < 2) return std::nullopt;
    std::sort(ranged.begin(), ranged.end(),
              [](const auto& a, const auto& b) { return a.first.first < b.first.first; });
    std::vector<PartAggregation*> out;
    for (size_t i = 0; i < ranged.size(); ++i) {
      if (i > 0 && !(ranged[i - 1].first.second < ranged[i].first.first)) return std::nullopt;
      out.push_back(ranged[i].second);
    }
    core::profile::record(kEveryLabelIdOrderEvent, 0);
    return out;
  }

  // Whether two values are the same value, not only equal in order (1 and 1.0, 0.0 and -0.0
  // are not): scalars compared by kind and bits; other values are taken to differ.
  static bool same_value(const RuntimeValue& a, const RuntimeValue& b) {
    const Cell x = cell_of(a);
    const Cell y = cell_of(b);
    if (x.kind != y.kind) return false;
    switch (x.kind) {
      case CellKind::Null:
        return true;
      case CellKind::Bool:
        return x.b == y.b;
      case CellKind::Int:
        return x.i == y.i;
      case CellKind::Float:
        return std::memcmp(&x.f, &y.f, sizeof x.f) == 0;
      case CellKind::Text:
        return x.s == y.s;
      default:
        return false;
    }
  }
  static bool same_values(const std::vector<RuntimeValue>& a, const std::vector<RuntimeValue>& b) {
    for (size_t k = 0; k < a.size(); ++k) {
      if (!same_value(a[k], b[k])) return false;
    }
    return true;
  }

  // Before a part of `label` merges into aggregate `a` of `total`: the parts of two labels do not
  // come in id order, so where the answer depends on that order (a float sum over values of two
  // labels; min / max between two different values of equal order from two labels) the road
  // declines. Records the label the merged state then comes from.
  void check_label_order(Total& total, size_t a, const CellAggregate& part, size_t label) const {
    AggregateTotal& state = total.states[a];
    size_t& source = state.source;
    const AggregateInput::Op op = inputs_[a].op;
    if (op == AggregateInput::Op::Sum) {
      if (part.count == 0) return;
      if (source != kNoLabel && source != label) {
        if (!part.tail.empty() || state.float_total) throw ColumnAnswerDeclined{};
        state.mixed = true;
      }
      if (source == kNoLabel) source = label;
      // Integers: every running total of any interleaving of the parts lies between the sums
      // of their lowest and of their highest running totals; within those bounds no order
      // overflows, so the row road's order does not either.
      state.highs += part.head_high;
      state.lows += part.head_low;
      if (state.mixed && (state.highs > std::numeric_limits<int64_t>::max() ||
                          state.lows < std::numeric_limits<int64_t>::min())) {
        throw ColumnAnswerDeclined{};
      }
      return;
    }
    if (op != AggregateInput::Op::Min && op != AggregateInput::Op::Max) return;
    if (!part.best) return;
    if (!state.best) {
      source = label;
      return;
    }
    const std::weak_ordering o = CellAggregate::order_against(*state.best, cell_of(*part.best));
    if (o == 0 && source != label && !same_value(*state.best, *part.best)) {
      throw ColumnAnswerDeclined{};
    }
    const bool kept = op == AggregateInput::Op::Max ? o > 0 : o <= 0;
    if (!kept) source = label;
  }

  // The rows of the groups `top` keeps, in its order, chosen by best_groups before any row is
  // built (groups tie in the order of their encoded keys, as the full answer gives them); none
  // when a sort item is not an output name or its values are not totally ordered.
  std::optional<std::vector<Row>> top_rows(std::vector<Total>& totals, const GroupTopN& top) {
    const std::optional<std::vector<GroupSortSource>> sources =
        group_sort_sources(*top.items, aggregate_.group_keys, aggregate_.aggregates);
    if (!sources) return std::nullopt;
    // Every group is an output row of the aggregation, held to the row cap as such.
    check_row_count(totals.size());
    const size_t width = inputs_.size();
    std::vector<RuntimeValue> finished;
    finished.reserve(totals.size() * width);
    for (const Total& total : totals) {
      for (size_t a = 0; a < width; ++a) {
        // A copy: the full answer still finishes the states when no order is chosen.
        finished.push_back(AggregateTotal(total.states[a]).finish(aggregate_.aggregates[a].call));
      }
    }
    std::vector<RuntimeValue> values;
    values.reserve(totals.size() * sources->size());
    for (size_t g = 0; g < totals.size(); ++g) {
      for (const GroupSortSource& source : *sources) {
        values.push_back(source.aggregate ? finished[g * width + source.index]
                                          : totals[g].key_values[source.index]);
      }
    }
    std::optional<std::vector<uint32_t>> best =
        best_groups(values, *top.items, top.n, [&](uint32_t g, std::string& out) {
          if (totals[g].encoded.empty()) encode_key(totals[g].key_values, out);
          out += totals[g].encoded;
        });
    if (!best) return std::nullopt;
    core::profile::record("LabelColumnScan.group_top_n", 0);
    std::vector<Row> out;
    out.reserve(best->size());
    for (const uint32_t g : *best) {
      Row row;
      for (size_t k = 0; k < key_columns_.size(); ++k) {
        row.insert_or_assign(aggregate_.group_keys[k].alias, std::move(totals[g].key_values[k]));
      }
      for (size_t a = 0; a < width; ++a) {
        row.insert_or_assign(aggregate_.aggregates[a].alias, std::move(finished[g * width + a]));
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  const LP::Aggregate& aggregate_;
  std::vector<size_t> key_columns_;
  std::vector<AggregateInput> inputs_;
  std::optional<GroupBound> bound_;
  // Typed loops over number columns, unless ZELKRA_TYPED_COLUMN_AGGREGATES is exactly "0".
  bool typed_ = switched_on("ZELKRA_TYPED_COLUMN_AGGREGATES");
  ScanParts<PartAggregation> parts_;
};

// ---- TopN ----

// The best nodes of one part of the scan.
class PartTopN {
 public:
  struct Candidate {
    std::vector<RuntimeValue> keys;
    core::NodeId id;
    NodeValue node;
  };

  PartTopN(const plan::ColumnScanShape& shape, const std::vector<size_t>& key_columns,
           const std::vector<bool>& descending, const std::vector<size_t>& projected, uint64_t n,
           TopNBound* bound, size_t part)
      : shape_(shape),
        key_columns_(key_columns),
        descending_(descending),
        projected_(projected),
        n_(n),
        bound_(bound),
        part_(part),
        kinds_(key_columns.size()) {}

  // A passing node of the batch: it stays among the batch's best by position alone until the
  // batch is done (batch_done), so that only those few become node values.
  void offer(const LabelColumns& batch, size_t k) {
    const int64_t row = batch.rows[k];
    cells_.clear();
    for (size_t i = 0; i < key_columns_.size(); ++i) {
      cells_.push_back(cell_at(batch.columns[key_columns_[i]], row));
      kinds_[i].see(cells_.back());
    }
    // Rows arrive in ascending id order: a row that ties the worst kept one comes after it.
    if (kept_.size() >= n_ && compare_to(kept_.front()) >= 0) return;
    const auto later = [&](size_t a, size_t b) { return row_before(batch, a, b); };
    // Nor does one that does not sort before the worst of the batch's best so far.
    if (pending_.size() >= n_ && !cells_before(cells_, front_cells_)) return;
    pending_.push_back(k);
    std::push_heap(pending_.begin(), pending_.end(), later);
    if (pending_.size() > n_) {
      std::pop_heap(pending_.begin(), pending_.end(), later);
      pending_.pop_back();
    }
    front_cells_.clear();
    for (const size_t column : key_columns_) {
      front_cells_.push_back(cell_at(batch.columns[column], batch.rows[pending_.front()]));
    }
  }

  // The batch's best nodes join the kept ones.
  void batch_done(const LabelColumns& batch) {
    const auto worse = [&](const Candidate& a, const Candidate& b) {
      return before(descending_, a, b);
    };
    for (const size_t k : pending_) {
      Candidate candidate = candidate_of(batch, k);
      if (kept_.size() >= n_) {
        if (!worse(candidate, kept_.front())) continue;
        std::pop_heap(kept_.begin(), kept_.end(), worse);
        kept_.back() = std::move(candidate);
      } else {
        kept_.push_back(std::move(candidate));
      }
      std::push_heap(kept_.begin(), kept_.end(), worse);
    }
    pending_.clear();
    if (bound_ != nullptr && kept_.size() >= n_) {
      worst_cells_.clear();
      for (const RuntimeValue& key : kept_.front().keys) worst_cells_.push_back(cell_of(key));
      bound_->offer(worst_cells_, part_);
    }
  }

  // Whether `a` sorts before `b`: by the keys, then by id.
  static bool before(const std::vector<bool>& descending, const Candidate& a, const Candidate& b) {
    for (size_t i = 0; i < a.keys.size(); ++i) {
      const int o = key_order(cell_of(a.keys[i]), cell_of(b.keys[i]), descending[i]);
      if (o != 0) return o < 0;
    }
    return a.id < b.id;
  }

  std::vector<SortKeyKinds>& kinds() { return kinds_; }
  std::vector<Candidate>& kept() { return kept_; }

 private:
  Candidate candidate_of(const LabelColumns& batch, size_t k) const {
    const int64_t row = batch.rows[k];
    Candidate candidate;
    candidate.id = batch.ids[k];
    for (const size_t column : key_columns_) {
      candidate.keys.push_back(value_of(cell_at(batch.columns[column], row)));
    }
    NodeValue node;
    node.id = batch.ids[k];
    if (batch.labels[k] != nullptr)
      node.labels.insert(batch.labels[k]->begin(), batch.labels[k]->end());
    for (size_t p = 0; p < projected_.size(); ++p) {
      const Cell c = cell_at(batch.columns[projected_[p]], row);
      if (c.kind != CellKind::Null) {
        node.properties.insert_or_assign((*shape_.scan->projection)[p], value_of(c));
      }
    }
    candidate.node = std::move(node);
    return candidate;
  }

  // Whether node a of the batch sorts before node b: by the keys, then by position.
  bool row_before(const LabelColumns& batch, size_t a, size_t b) const {
    for (size_t i = 0; i < key_columns_.size(); ++i) {
      const ColumnCells& column = batch.columns[key_columns_[i]];
      const int o =
          key_order(cell_at(column, batch.rows[a]), cell_at(column, batch.rows[b]), descending_[i]);
      if (o != 0) return o < 0;
    }
    return a < b;
  }

  // Whether keys `a` sort strictly before keys `b`.
  bool cells_before(const std::vector<Cell>& a, const std::vector<Cell>& b) const {
    for (size_t i = 0; i < a.size(); ++i) {
      const int o = key_order(a[i], b[i], descending_[i]);
      if (o != 0) return o < 0;
    }
    return false;
  }

  // The order of the row in `cells_` against a kept candidate (the row comes later in scan
  // order, so a tie puts it after).
  int compare_to(const Candidate& kept) const {
    for (size_t i = 0; i < cells_.size(); ++i) {
      const int o = key_order(cells_[i], cell_of(kept.keys[i]), descending_[i]);
      if (o != 0) return o;
    }
    return 1;
  }

  const plan::ColumnScanShape& shape_;
  const std::vector<size_t>& key_columns_;
  const std::vector<bool>& descending_;
  const std::vector<size_t>& projected_;
  const uint64_t n_;
  TopNBound* const bound_;  // shared by the parts; none when the scan is not narrowed by it
  const size_t part_;
  std::vector<SortKeyKinds> kinds_;
  std::vector<Cell> cells_;
  std::vector<Cell> front_cells_;  // the keys of pending_.front()
  std::vector<Cell> worst_cells_;  // the keys of kept_.front(), offered to the bound
  std::vector<Candidate> kept_;    // a heap whose front sorts last
  std::vector<size_t> pending_;    // the current batch's best positions, a heap likewise
};

class CellTopN {
 public:
  CellTopN(const LP::TopN& top_n, const plan::ColumnScanShape& shape, uint64_t n, bool bounded)
      : shape_(shape), n_(n) {
    for (const plan::SortKey& key : top_n.keys) {
      key_columns_.push_back(CellPredicates::column_of(
          shape.properties, *plan::scanned_property(key.expr, shape.scan->variable)));
      descending_.push_back(key.descending);
    }
    for (const std::string& name : *shape.scan->projection) {
      projected_.push_back(CellPredicates::column_of(shape.properties, name));
    }
    if (bounded && !key_columns_.empty()) {
      const bool later_keys = switched_on("ZELKRA_TOP_N_BOUND_KEYS");
      bound_.emplace(
          descending_, switched_on("ZELKRA_TYPED_TOP_N_BOUND"),
          (key_columns_.size() == 1 || later_keys) && switched_on("ZELKRA_TOP_N_BOUND_TIES"),
          later_keys, switched_on("ZELKRA_TOP_N_BOUND_KEYS_TRIAL"));
    }
  }

  PartTopN& part(size_t part) {
    return parts_.at(part, [&] {
      return std::make_unique<PartTopN>(shape_, key_columns_, descending_, projected_, n_,
                                        bound_ ? &*bound_ : nullptr, part);
    });
  }

  // Narrows `selected` to the rows of the batch whose sort keys may still enter (all of them
  // without a bound).
  void narrow(const LabelColumns& batch, std::vector<uint32_t>& selected) const {
    if (bound_) bound_->narrow(batch, key_columns_, selected);
  }
  bool bounded() const { return bound_.has_value(); }
  uint64_t dropped() const { return bound_ ? bound_->dropped() : 0; }
  bool ran_typed() const { return bound_ && bound_->ran_typed(); }
  bool left_ties() const { return bound_ && bound_->left_ties(); }
  bool left_by_later_keys() const { return bound_ && bound_->left_by_later_keys(); }
  uint64_t later_keys_stopped_after() const { return bound_ ? bound_->later_stopped_after() : 0; }

  // The best nodes of every part, in scan order, as the scan's rows. Throws
  // ColumnAnswerDeclined when the parts' keys together have no total order.
  std::vector<Row> finish() && {
    std::vector<SortKeyKinds> kinds(key_columns_.size());
    std::vector<PartTopN::Candidate> all;
    for (auto& [_, part] : parts_.ordered()) {
      for (size_t i = 0; i < kinds.size(); ++i) kinds[i].merge(part->kinds()[i]);
      for (PartTopN::Candidate& c : part->kept()) all.push_back(std::move(c));
    }
    // The values a Null bound left out count as met.
    for (size_t key = 0; bound_ && key < kinds.size(); ++key) {
      const uint8_t dropped = bound_->dropped_kinds(key);
      for (const auto& [bit, kind] : {std::pair{TopNBound::kDroppedInts, CellKind::Int},
                                      std::pair{TopNBound::kDroppedFloats, CellKind::Float},
                                      std::pair{TopNBound::kDroppedTexts, CellKind::Text},
                                      std::pair{TopNBound::kDroppedBools, CellKind::Bool}}) {
        Cell met;
        met.kind = kind;
        if ((dropped & bit) != 0) kinds[key].see(met);
      }
    }
    const auto first = [&](const PartTopN::Candidate& a, const PartTopN::Candidate& b) {
      return PartTopN::before(descending_, a, b);
    };
    if (all.size() > n_) {
      std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n_), all.end(),
                       first);
      all.resize(n_);
    }
    std::sort(
        all.begin(), all.end(),
        [](const PartTopN::Candidate& a, const PartTopN::Candidate& b) { return a.id < b.id; });
    std::vector<Row> out;
    out.reserve(all.size());
    for (PartTopN::Candidate& c : all) {
      out.push_back(Row{{shape_.scan->variable, RuntimeValue::node(std::move(c.node))}});
    }
    return out;
  }

 private:
  const plan::ColumnScanShape& shape_;
  const uint64_t n_;
  std::vector<size_t> key_columns_;
  std::vector<bool> descending_;
  std::vector<size_t> projected_;
  std::optional<TopNBound> bound_;
  ScanParts<PartTopN> parts_;
};

// ---- DISTINCT ----

// The payload bits of a scalar cell that tell two cells of one kind apart as DistinctValues does:
// a Float's as its identity text writes them (0.0 and -0.0 alike).
uint64_t distinct_payload(const Cell& c) {
  switch (c.kind) {
    case CellKind::Bool:
      return c.b ? 1 : 0;
    case CellKind::Int:
      return static_cast<uint64_t>(c.i);
    case CellKind::Float:
      return c.f == 0 ? uint64_t{0} : std::bit_cast<uint64_t>(c.f);
    default:
      return 0;
  }
}

bool same_distinct_cell(const Cell& a, const Cell& b) {
  if (a.kind != b.kind) return false;
  return a.kind == CellKind::Text ? a.s == b.s : distinct_payload(a) == distinct_payload(b);
}

// Where a distinct tuple was first seen: its node's id (a scan of every node, whose labels' parts
// interleave in id order), or its part and its place among the part's passing nodes (a label
// scan, whose parts follow each other in id order and need no ids).
struct FirstSeen {
  core::NodeId id;
  size_t part = 0;
  uint64_t seq = 0;
};

// The distinct tuples of cells met in one part of the scan (or in all of them, merged), each with
// where it was first seen. Tuples are told apart by kind and payload as DistinctValues tells
// their values apart by identity text (Integer 1 apart from Float 1.0, texts byte for byte); a
// cell of another kind (a list, a map) declines.
class DistinctTuples {
 public:
  explicit DistinctTuples(size_t width) : width_(width) {}

  // Adds `row` (width cells) seen at `seen`; `owned` copies the texts of a new tuple (the batch's
  // bytes do not outlive its visit). A tuple met again keeps the earlier of the two places when
  // `by_id`, else its first.
  void add(std::span<const Cell> row, const FirstSeen& seen, bool owned, bool by_id) {
    uint64_t h = 0x6A09E667F3BCC909ull;
    for (const Cell& c : row) {
      if (c.kind == CellKind::Other) throw ColumnAnswerDeclined{};
      const uint64_t part =
          c.kind == CellKind::Text ? std::hash<std::string_view>()(c.s) : distinct_payload(c);
      h = columnar::mix_hash(h ^ (part + static_cast<uint64_t>(c.kind) * 0x9E3779B97F4A7C15ull));
    }
    const auto [t, added] = places_.find_or_add(h, [&](uint32_t at) {
      for (size_t i = 0; i < width_; ++i) {
        if (!same_distinct_cell(kept_[at * width_ + i], row[i])) return false;
      }
      return true;
    });
    if (!added) {
      if (by_id && seen.id < first_[t].id) first_[t] = seen;
      return;
    }
    for (const Cell& c : row) {
      Cell& kept = kept_.emplace_back(c);
      if (owned && c.kind == CellKind::Text) kept.s = texts_.emplace_back(c.s);
    }
    first_.push_back(seen);
  }

  size_t size() const { return first_.size(); }
  std::span<const Cell> tuple(size_t t) const {
    return std::span<const Cell>(kept_).subspan(t * width_, width_);
  }
  const FirstSeen& first(size_t t) const { return first_[t]; }

 private:
  size_t width_;
  std::vector<Cell> kept_;  // the tuples, one after the other
  std::vector<FirstSeen> first_;
  std::deque<std::string> texts_;  // the copied texts: a deque never moves its strings
  columnar::HashPlaces places_{256};
};

// The passing nodes of one part, as distinct tuples of the projected cells.
class PartDistinct {
 public:
  PartDistinct(size_t part, const std::vector<size_t>& columns, bool by_id)
      : part_(part),
        columns_(columns),
        by_id_(by_id),
        tuples_(columns.size()),
        row_(columns.size()) {}

  void add(const LabelColumns& batch, size_t k) {
    const int64_t at = batch.rows[k];
    for (size_t i = 0; i < columns_.size(); ++i) row_[i] = cell_at(batch.columns[columns_[i]], at);
    FirstSeen seen;
    if (by_id_) seen.id = batch.ids[k];
    seen.part = part_;
    seen.seq = seq_++;
    tuples_.add(row_, seen, true, false);
  }

  const DistinctTuples& tuples() const { return tuples_; }

 private:
  size_t part_;
  const std::vector<size_t>& columns_;
  bool by_id_;
  uint64_t seq_ = 0;
  DistinctTuples tuples_;
  std::vector<Cell> row_;
};

// DISTINCT property reads of the scanned node, right over the scan: each part keeps its distinct
// tuples, and the parts' tuples are merged, each at its first node in scan order.
class CellDistinct {
 public:
  CellDistinct(const LP::Project& project, const plan::ColumnScanShape& shape)
      : by_id_(!shape.scan->label) {
    for (const plan::ProjectItem& item : project.items) {
      columns_.push_back(CellPredicates::column_of(
          shape.properties, *plan::scanned_property(item.expr, shape.scan->variable)));
      aliases_.push_back(item.alias);
    }
  }

  PartDistinct& part(size_t part) {
    return parts_.at(part, [&] { return std::make_unique<PartDistinct>(part, columns_, by_id_); });
  }

  // The distinct rows in the order of their first nodes.
  std::vector<Row> finish() && {
    DistinctTuples all(columns_.size());
    for (auto& [_, part] : parts_.ordered()) {
      const DistinctTuples& tuples = part->tuples();
      for (size_t t = 0; t < tuples.size(); ++t) {
        all.add(tuples.tuple(t), tuples.first(t), false, by_id_);
      }
    }
    std::vector<size_t> order(all.size());
    std::iota(order.begin(), order.end(), size_t{0});
    if (by_id_) {
      std::sort(order.begin(), order.end(),
                [&](size_t a, size_t b) { return all.first(a).id < all.first(b).id; });
    }
    std::vector<Row> out;
    out.reserve(order.size());
    for (const size_t t : order) {
      Row row;
      const std::span<const Cell> cells = all.tuple(t);
      for (size_t i = 0; i < aliases_.size(); ++i) {
        row.insert_or_assign(aliases_[i], value_of(cells[i]));
      }
      out.push_back(std::move(row));
    }
    return out;
  }

 private:
  bool by_id_;
  std::vector<size_t> columns_;
  std::vector<std::string> aliases_;
  ScanParts<PartDistinct> parts_;
};

// ---- DISTINCT under a TopN ----

// The places of the tuples a part keeps, by hash: open addressing with tombstones, at most half
// full, so that a repeat costs a probe and a tuple put out frees its entry.
class KeptPlaces {
 public:
  // The place of the tuple of hash `h` for which `same(place)` holds, if any.
  template <class Same>
  std::optional<uint32_t> find(uint64_t h, Same&& same) const {
    if (slots_.empty()) return std::nullopt;
    const size_t mask = slots_.size() - 1;
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      const uint32_t slot = slots_[at];
      if (slot == kEmpty) return std::nullopt;
      if (slot != kGone && hashes_[at] == h && same(slot - 1)) return slot - 1;
    }
  }

  void add(uint64_t h, uint32_t place) {
    if ((used_ + 1) * 2 > slots_.size()) rebuild();
    const size_t mask = slots_.size() - 1;
    size_t at = h & mask;
    while (slots_[at] != kEmpty && slots_[at] != kGone) at = (at + 1) & mask;
    if (slots_[at] == kEmpty) ++used_;
    slots_[at] = place + 1;
    hashes_[at] = h;
    ++live_;
  }

  void remove(uint64_t h, uint32_t place) {
    const size_t mask = slots_.size() - 1;
    for (size_t at = h & mask; slots_[at] != kEmpty; at = (at + 1) & mask) {
      if (slots_[at] == place + 1) {
        slots_[at] = kGone;
        --live_;
        return;
      }
    }
  }

 private:
  static constexpr uint32_t kEmpty = 0;
  static constexpr uint32_t kGone = ~uint32_t{0};

  // A table of four times the live entries (at least 64), without tombstones.
  void rebuild() {
    size_t size = 64;
    while (size < (live_ + 1) * 4) size *= 2;
    std::vector<uint32_t> slots(size, kEmpty);
    std::vector<uint64_t> hashes(size, 0);
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i] == kEmpty || slots_[i] == kGone) continue;
      size_t at = hashes_[i] & (size - 1);
      while (slots[at] != kEmpty) at = (at + 1) & (size - 1);
      slots[at] = slots_[i];
      hashes[at] = hashes_[i];
    }
    slots_ = std::move(slots);
    hashes_ = std::move(hashes);
    used_ = live_;
  }

  std::vector<uint32_t> slots_;  // a place + 1, kEmpty or kGone
  std::vector<uint64_t> hashes_;
  size_t used_ = 0;  // entries live or gone
  size_t live_ = 0;
};

// The best distinct tuples of one part under the sort keys of a TopN right above the DISTINCT:
// a heap of at most `n` tuples, best by the keys and then by first place in the part, and a hash
// of the kept tuples so that a repeat of a kept one is skipped. A tuple's repeat has its keys
// and comes later, so once its first was left out or put out, the repeat is too: the part never
// remembers more than `n` tuples.
//
//   MATCH (a) RETURN DISTINCT a.age, a.title, a.id AS c2 ORDER BY c2 DESC LIMIT 1
//     1M distinct tuples kept, 1M rows built and sorted  ->  one tuple kept per part
//
// Over 1M nodes (warm, a loaded host, runs alternating in one process) that query took 5.2 s
// with every tuple kept against 0.41 s here; with few distinct tuples (fewer than the limit)
// both take the same time.
class PartDistinctTopN {
 public:
  struct Candidate {
    std::vector<Cell> cells;  // the tuple; its texts view `texts`
    std::vector<std::string> texts;
    FirstSeen seen;
    uint64_t hash = 0;
  };

  PartDistinctTopN(size_t part, const std::vector<size_t>& columns, const std::vector<size_t>& keys,
                   const std::vector<bool>& descending, uint64_t n, bool by_id)
      : part_(part),
        columns_(columns),
        keys_(keys),
        descending_(descending),
        n_(n),
        by_id_(by_id),
        kinds_(keys.size()),
        row_(columns.size()) {}

  void add(const LabelColumns& batch, size_t k) {
    const int64_t at = batch.rows[k];
    for (size_t i = 0; i < columns_.size(); ++i) row_[i] = cell_at(batch.columns[columns_[i]], at);
    for (size_t i = 0; i < keys_.size(); ++i) kinds_[i].see(row_[keys_[i]]);
    const uint64_t seq = seq_++;
    // Rows arrive in scan order: a row that ties the worst kept one comes after it.
    if (heap_.size() >= n_ && !row_before(pool_[heap_.front()])) return;
    const uint64_t h = tuple_hash(row_);
    if (places_.find(h, [&](uint32_t place) { return same_tuple(pool_[place].cells, row_); })) {
      return;
    }
    // The heap's front is the kept tuple that sorts last.
    const auto order = [this](uint32_t a, uint32_t b) { return sorts_before(a, b); };
    uint32_t slot = 0;
    if (heap_.size() >= n_) {
      std::pop_heap(heap_.begin(), heap_.end(), order);
      slot = heap_.back();
      heap_.pop_back();
      places_.remove(pool_[slot].hash, slot);
    } else {
      slot = static_cast<uint32_t>(pool_.size());
      pool_.emplace_back();
    }
    Candidate& c = pool_[slot];
    c.texts.resize(row_.size());
    c.cells = row_;
    for (size_t i = 0; i < row_.size(); ++i) {
      if (row_[i].kind == CellKind::Text) c.cells[i].s = c.texts[i].assign(row_[i].s);
    }
    c.seen = FirstSeen{by_id_ ? batch.ids[k] : core::NodeId{}, part_, seq};
    c.hash = h;
    places_.add(h, slot);
    heap_.push_back(slot);
    std::push_heap(heap_.begin(), heap_.end(), order);
  }

  std::vector<SortKeyKinds>& kinds() { return kinds_; }
  std::deque<Candidate>& kept() { return pool_; }

  static uint64_t tuple_hash(std::span<const Cell> row) {
    uint64_t h = 0x6A09E667F3BCC909ull;
    for (const Cell& c : row) {
      if (c.kind == CellKind::Other) throw ColumnAnswerDeclined{};
      const uint64_t part =
          c.kind == CellKind::Text ? std::hash<std::string_view>()(c.s) : distinct_payload(c);
      h = columnar::mix_hash(h ^ (part + static_cast<uint64_t>(c.kind) * 0x9E3779B97F4A7C15ull));
    }
    return h;
  }

  static bool same_tuple(std::span<const Cell> a, std::span<const Cell> b) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_distinct_cell(a[i], b[i])) return false;
    }
    return true;
  }

 private:
  // Whether kept tuple `a` sorts before `b`: by the keys, then by place.
  bool sorts_before(uint32_t a, uint32_t b) const {
    const Candidate& x = pool_[a];
    const Candidate& y = pool_[b];
    for (size_t i = 0; i < keys_.size(); ++i) {
      const int o = key_order(x.cells[keys_[i]], y.cells[keys_[i]], descending_[i]);
      if (o != 0) return o < 0;
    }
    return x.seen.seq < y.seen.seq;
  }

  // Whether the row in `row_` sorts strictly before `kept` by the keys.
  bool row_before(const Candidate& kept) const {
    for (size_t i = 0; i < keys_.size(); ++i) {
      const int o = key_order(row_[keys_[i]], kept.cells[keys_[i]], descending_[i]);
      if (o != 0) return o < 0;
    }
    return false;
  }

  size_t part_;
  const std::vector<size_t>& columns_;
  const std::vector<size_t>& keys_;  // per sort key, its column among `columns_`
  const std::vector<bool>& descending_;
  uint64_t n_;
  bool by_id_;
  uint64_t seq_ = 0;
  std::vector<SortKeyKinds> kinds_;
  std::vector<Cell> row_;
  std::deque<Candidate> pool_;  // a deque never moves its candidates, whose cells view their texts
  std::vector<uint32_t> heap_;  // places in pool_
  KeptPlaces places_;
};

// DISTINCT property reads of the scanned node under a TopN's keys that each name one of the
// projection's aliases: each part keeps its best `n` distinct tuples (PartDistinctTopN); the parts'
// tuples are merged at each tuple's first node, and the best `n` of them come out in the order of
// their first nodes, for the TopN to order as it orders every distinct row. A tuple among the best
// `n` overall is among the best `n` of the part holding its first node, since every tuple before
// it there is before it overall.
class CellDistinctTopN {
 public:
  CellDistinctTopN(const LP::Project& project, const plan::ColumnScanShape& shape,
                   const std::vector<size_t>& keys, const std::vector<bool>& descending, uint64_t n)
      : by_id_(!shape.scan->label), keys_(keys), descending_(descending), n_(n) {
    for (const plan::ProjectItem& item : project.items) {
      columns_.push_back(CellPredicates::column_of(
          shape.properties, *plan::scanned_property(item.expr, shape.scan->variable)));
      aliases_.push_back(item.alias);
    }
  }

  PartDistinctTopN& part(size_t part) {
    return parts_.at(part, [&] {
      return std::make_unique<PartDistinctTopN>(part, columns_, keys_, descending_, n_, by_id_);
    });
  }

  // The best distinct rows in the order of their first nodes. Throws ColumnAnswerDeclined when
  // the parts' keys together have no total order.
  std::vector<Row> finish() && {
    std::vector<SortKeyKinds> kinds(keys_.size());
    std::vector<const PartDistinctTopN::Candidate*> all;
    for (auto& [_, part] : parts_.ordered()) {
      for (size_t i = 0; i < kinds.size(); ++i) kinds[i].merge(part->kinds()[i]);
      for (const PartDistinctTopN::Candidate& c : part->kept()) all.push_back(&c);
    }
    const auto earlier = [&](const PartDistinctTopN::Candidate* a,
                             const PartDistinctTopN::Candidate* b) {
      if (by_id_) return a->seen.id < b->seen.id;
      return a->seen.part != b->seen.part ? a->seen.part < b->seen.part : a->seen.seq < b->seen.seq;
    };
    // Each tuple at its first place over all parts.
    std::sort(all.begin(), all.end(), earlier);
    std::vector<const PartDistinctTopN::Candidate*> firsts;
    std::unordered_multimap<uint64_t, size_t> by_hash;
    for (const PartDistinctTopN::Candidate* c : all) {
      bool repeat = false;
      for (auto [it, end] = by_hash.equal_range(c->hash); it != end && !repeat; ++it) {
        repeat = PartDistinctTopN::same_tuple(firsts[it->second]->cells, c->cells);
      }
      if (repeat) continue;
      by_hash.emplace(c->hash, firsts.size());
      firsts.push_back(c);
    }
    // The best `n` by the keys, ties by first place (a stable sort of the first-place order).
    std::stable_sort(
        firsts.begin(), firsts.end(),
        [&](const PartDistinctTopN::Candidate* a, const PartDistinctTopN::Candidate* b) {
          for (size_t i = 0; i < keys_.size(); ++i) {
            const int o = key_order(a->cells[keys_[i]], b->cells[keys_[i]], descending_[i]);
            if (o != 0) return o < 0;
          }
          return false;
        });
    if (firsts.size() > n_) firsts.resize(n_);
    std::sort(firsts.begin(), firsts.end(), earlier);
    std::vector<Row> out;
    out.reserve(firsts.size());
    for (const PartDistinctTopN::Candidate* c : firsts) {
      Row row;
      for (size_t i = 0; i < aliases_.size(); ++i) {
        row.insert_or_assign(aliases_[i], value_of(c->cells[i]));
      }
      out.push_back(std::move(row));
    }
    return out;
  }

 private:
  bool by_id_;
  const std::vector<size_t>& keys_;
  const std::vector<bool>& descending_;
  uint64_t n_;
  std::vector<size_t> columns_;
  std::vector<std::string> aliases_;
  ScanParts<PartDistinctTopN> parts_;
};

// The scan under a DISTINCT projection whose items each read a property of the scanned node
// under its own alias, with the properties it reads; none for another shape.
std::optional<plan::ColumnScanShape> column_distinct_shape(const LP::Project& project) {
  if (!project.distinct || !project.drop_input_bindings || project.items.empty()) {
    return std::nullopt;
  }
  const auto* scan = project.input->as<LP::NodeScan>();
  if (scan == nullptr) return std::nullopt;
  plan::ColumnScanShape shape{scan, {}};
  const auto add = [&](const std::string& name) {
    if (std::find(shape.properties.begin(), shape.properties.end(), name) ==
        shape.properties.end()) {
      shape.properties.push_back(name);
    }
  };
  for (const PropertyPredicate& p : scan->predicates) {
    if (p.has_parameter()) return std::nullopt;  // resolved by the row road's scan
    std::vector<std::string> names;
    p.add_properties(names);
    for (const std::string& name : names) add(name);
  }
  std::vector<std::string_view> aliases;
  for (const plan::ProjectItem& item : project.items) {
    const std::string* name = plan::scanned_property(item.expr, scan->variable);
    if (name == nullptr || std::find(aliases.begin(), aliases.end(), item.alias) != aliases.end()) {
      return std::nullopt;
    }
    aliases.push_back(item.alias);
    add(*name);
  }
  return shape;
}

// A scan of every node under an aggregation is read as every label's column scan unless
// ZELKRA_EVERY_LABEL_GROUPING is exactly "0"; under a TopN, unless ZELKRA_EVERY_LABEL_TOP_N is.
bool every_label_road(const plan::ColumnScanShape& shape, const char* name) {
  return shape.scan->label || switched_on(name);
}

// The most rows a bounded TopN's part takes from one batch before its bound is tightened by
// them and the batch's later rows are narrowed again (ZELKRA_TOP_N_BOUND_STEPS).
constexpr size_t kBoundStepRows = 4096;

// Runs the column road over the scan of `shape`: `each(state, batch, k)` for every node k of a
// batch that satisfies the scan's predicates, with `state` the part's own (`part_of(part)`, taken
// once per batch), parts possibly side by side. False when the road declined. Throws ExecError,
// and the row cap's error when more nodes pass than the cap allows. A scan of every node visits
// each label's parts in turn (numbered by label_of_part's rule).
// With `every_node` (a scan of every node under predicates), one scan of every node whatever its
// labels in id order, the row road's order, instead: it tests the cells before it reads ids and
// labels, where each label's scan reads every row's labels to find the nodes it owns; its parts
// are numbered as one label's.
//
// With `narrow` (which must keep every passing row that `each` could still keep, and which is
// given only where the row cap cannot be exceeded, since the rows it drops are not counted), the
// scan tests the cells first, `narrow` then the predicates, and reads the ids and labels only of
// the rows that are left; the page screen leaves out the pages where no row passes. A scan of
// every node is then one scan of every node whatever its labels (unless ZELKRA_EVERY_NODE_SCAN is
// `0`).
//
// With `steps` too, a batch of more than kBoundStepRows rows left is given to `each` in steps of
// that many, each step done (batch_done) and the rows after it narrowed again, so that the bound
// a step tightens leaves rows of the same batch out (the parts read side by side each meet the
// bound they set themselves before their batch ends); `steps` counts the steps after the first.
template <class PartOf, class Each>
bool scan_passing(const plan::ColumnScanShape& shape, bool with_identity, const GraphReads& reads,
                  PartOf&& part_of, Each&& each, bool every_node = false,
                  const LabelColumnsFilter* narrow = nullptr,
                  std::atomic<uint64_t>* steps = nullptr) {
  const CellPredicates predicates(shape.scan->predicates, shape.properties);
  std::atomic<uint64_t> passed{0};
  // Where `narrow` is given, a label's scan and one scan of every node number their parts in id
  // order, and `narrow` is told the part (each label's scan in turn does not: its labels' ids
  // interleave).
  const bool parts_in_id_order =
      narrow != nullptr && (shape.scan->label || columnar::every_node_scan_on());
  // The nodes of `selected` that satisfy the predicates, each to `each` with the state of part
  // `number`; false when the road declines.
  const auto take = [&](size_t number, const LabelColumns& batch, std::vector<uint32_t>& selected) {
    uint64_t here = 0;
    try {
      auto& state = part_of(number);
      predicates.select(batch, selected);
      std::optional<LabelColumns> told;
      const auto narrowed = [&](std::vector<uint32_t>& rows) {
        if (parts_in_id_order) {
          if (!told) {
            told.emplace(batch);
            told->part = number;
          }
          (*narrow)(*told, rows);
        } else if (narrow != nullptr) {
          (*narrow)(batch, rows);
        }
      };
      narrowed(selected);
      if constexpr (requires { state.batch_done(batch); }) {
        if (steps != nullptr && narrow != nullptr && selected.size() > kBoundStepRows) {
          std::vector<uint32_t> rest(selected.begin() + kBoundStepRows, selected.end());
          selected.resize(kBoundStepRows);
          while (true) {
            for (const uint32_t k : selected) each(state, batch, k);
            here += selected.size();
            state.batch_done(batch);
            if (rest.empty()) break;
            steps->fetch_add(1, std::memory_order_relaxed);
            narrowed(rest);
            const size_t step = std::min(rest.size(), kBoundStepRows);
            selected.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(step));
            rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(step));
          }
          passed.fetch_add(here, std::memory_order_relaxed);
          return true;
        }
      }
      if constexpr (requires { state.add_rows(batch, std::span<const uint32_t>(selected)); }) {
        here = selected.size();
        state.add_rows(batch, selected);
      } else {
        for (const uint32_t k : selected) {
          ++here;
          each(state, batch, k);
        }
      }
      if constexpr (requires { state.batch_done(batch); }) state.batch_done(batch);
    } catch (const ColumnAnswerDeclined&) {
      return false;
    }
    passed.fetch_add(here, std::memory_order_relaxed);
    return true;
  };
  const auto visit = [&](size_t part, const LabelColumns& batch) {
    std::vector<uint32_t> selected(batch.rows.size());
    std::iota(selected.begin(), selected.end(), uint32_t{0});
    return take(part, batch, selected);
  };
  if (narrow != nullptr) {
    const LabelColumnsFilter first = [&](const LabelColumns& batch,
                                         std::vector<uint32_t>& selected) {
      // The bound first: once it holds, it leaves few rows for the predicates.
      (*narrow)(batch, selected);
      predicates.select(batch, selected);
    };
    const bool resolved =
        std::none_of(shape.scan->predicates.begin(), shape.scan->predicates.end(),
                     [](const PropertyPredicate& p) { return p.has_parameter(); });
    ScanScreen screen{resolved && !shape.scan->predicates.empty() ? &shape.scan->predicates
                                                                  : nullptr};
    ScanScreen* const screened = screen.predicates != nullptr ? &screen : nullptr;
    if (shape.scan->label) {
      return reads.scan_label_columns(*shape.scan->label, shape.properties, with_identity, visit,
                                      first, {}, screened);
    }
    if (columnar::every_node_scan_on()) {
      return reads.scan_every_node_columns(shape.properties, with_identity, visit, first, {},
                                           screened);
    }
  }
  // The same test first, on the cells alone, so that the scan reads the ids and labels of the
  // rows that pass only.
  LabelColumnsFilter first;
  if (!shape.scan->predicates.empty()) {
    first = [&](const LabelColumns& batch, std::vector<uint32_t>& selected) {
      predicates.select(batch, selected);
    };
  }
  if (shape.scan->label) {
    const bool answered =
        reads.scan_label_columns(*shape.scan->label, shape.properties, with_identity, visit, first);
    if (answered) check_row_count(passed.load());
    return answered;
  }
  if (every_node) {
    // The columns the predicates read: the others are decoded only where a row passes.
    std::vector<size_t> tested;
    for (const std::string& name : cells::predicate_properties(shape.scan->predicates)) {
      const auto it = std::find(shape.properties.begin(), shape.properties.end(), name);
      if (it != shape.properties.end()) {
        tested.push_back(static_cast<size_t>(it - shape.properties.begin()));
      }
    }
    // Where many nodes pass, each label's scan answers faster (it keeps the live rows it picked
    // between scans, a scan of every node picks them again): once kDenseProbeRows rows are tested,
    // a share above one in kDenseShare passing makes this road decline.
    std::atomic<uint64_t> tested_rows{0};
    std::atomic<uint64_t> kept_rows{0};
    std::atomic<bool> dense{false};
    const auto test = [&](const LabelColumns& batch, std::vector<uint32_t>& selected) {
      // Once declined, one row of the batch is handed on, which the visitor declines: the scan
      // stops there, and what it visited is thrown away.
      if (dense.load(std::memory_order_relaxed)) {
        selected.resize(std::min<size_t>(selected.size(), 1));
        return;
      }
      const uint64_t rows = selected.size();
      predicates.select(batch, selected);
      const uint64_t all = tested_rows.fetch_add(rows, std::memory_order_relaxed) + rows;
      const uint64_t kept =
          kept_rows.fetch_add(selected.size(), std::memory_order_relaxed) + selected.size();
      if (all >= kDenseProbeRows && kept * kDenseShare > all) {
        dense.store(true, std::memory_order_relaxed);
      }
    };
    const auto visit_one = [&](size_t part, const LabelColumns& batch) {
      if (part >> kLabelShift != 0) return false;  // more parts than the numbering holds
      if (dense.load(std::memory_order_relaxed)) return false;
      return visit(part, batch);
    };
    if (!reads.scan_every_node_columns(shape.properties, with_identity, visit_one, test, tested) ||
        dense.load()) {
      return false;
    }
    core::profile::record(kEveryNodeScanEvent, 0);
    check_row_count(passed.load());
    return true;
  }
  // Every node: each label's scan in turn, its parts numbered after the earlier labels' (the
  // label's index above the bits of a label scan's own part numbers). A node of several labels is
  // read in the scan of the least of them only; a node without a label is in no scan, and the road
  // then declines.
  const std::vector<std::string> names = reads.label_names();
  if (names.empty()) return false;
  std::atomic<uint64_t> owned{0};
  const bool owned_scans = switched_on("ZELKRA_OWNED_LABEL_SCANS");
  for (size_t l = 0; l < names.size(); ++l) {
    const std::string& label = names[l];
    if (owned_scans) {
      // Each label's scan hands over the nodes it owns alone, reading ids and labels only where
      // the answer needs them.
      const auto visit_owned = [&](size_t part, const LabelColumns& batch) {
        if (part >> kLabelShift != 0) return false;  // more row groups than the numbering holds
        std::vector<uint32_t> selected(batch.rows.size());
        std::iota(selected.begin(), selected.end(), uint32_t{0});
        owned.fetch_add(selected.size(), std::memory_order_relaxed);
        return take((l << kLabelShift) | part, batch, selected);
      };
      if (!reads.scan_owned_label_columns(label, shape.properties, with_identity, visit_owned)) {
        return false;
      }
      continue;
    }
    const auto owner = [&](const std::vector<std::string>* labels) {
      return labels == nullptr || labels->size() <= 1 ||
             *std::min_element(labels->begin(), labels->end()) == label;
    };
    const auto visit_owned = [&](size_t part, const LabelColumns& batch) {
      if (part >> kLabelShift != 0) return false;  // more row groups than the numbering holds
      std::vector<uint32_t> selected;
      selected.reserve(batch.rows.size());
      for (uint32_t k = 0; k < batch.rows.size(); ++k) {
        if (owner(batch.labels[k])) selected.push_back(k);
      }
      owned.fetch_add(selected.size(), std::memory_order_relaxed);
      return take((l << kLabelShift) | part, batch, selected);
    };
    if (!reads.scan_label_columns(label, shape.properties, true, visit_owned)) return false;
  }
  if (owned.load() != reads.count_nodes(std::nullopt)) return false;
  core::profile::record(kEveryLabelEvent, 0);
  if (owned_scans) core::profile::record(kOwnedLabelsEvent, 0);
  check_row_count(passed.load());
  return true;
}

}  // namespace

std::optional<std::vector<Row>> column_aggregate_answer(const LP::Aggregate& aggregate,
                                                        const GraphReads& reads,
                                                        const Params& params,
                                                        const GroupTopN* top) {
  (void)params;
  const std::optional<plan::ColumnScanShape> shape = plan::column_aggregate_shape(aggregate);
  if (!shape || !every_label_road(*shape, "ZELKRA_EVERY_LABEL_GROUPING")) return std::nullopt;
  // A filtered scan of every node: one scan of every node first, each label's scan where it
  // declines.
  const bool every_node = !shape->scan->label && !shape->scan->predicates.empty() &&
                          switched_on("ZELKRA_EVERY_NODE_AGGREGATES");
  return run_query_step([&]() -> std::optional<std::vector<Row>> {
    std::optional<CellAggregation> aggregation;
    const auto scan = [&](bool one_scan) {
      aggregation.emplace(aggregate, *shape, top);
      return scan_passing(
          *shape, false, reads,
          [&](size_t part) -> PartAggregation& { return aggregation->part(part); },
          [](PartAggregation&, const LabelColumns&, size_t) {},  // PartAggregation::add_rows
          one_scan);
    };
    const bool answered = (every_node && scan(true)) || scan(false);
    if (!answered) return std::nullopt;
    std::vector<Row> rows;
    const bool typed = aggregation->ran_typed();
    try {
      rows = std::move(*aggregation).finish(top);
    } catch (const ColumnAnswerDeclined&) {
      return std::nullopt;
    }
    core::profile::record(kColumnScanAnswerEvent, 0);
    if (typed) core::profile::record(kTypedAggregateEvent, 0);
    return rows;
  });
}

namespace {

// The rows `best` finishes with, recorded under `event`; none when it declines the answer.
template <class Best>
std::optional<std::vector<Row>> finished_rows(Best&& best, std::string_view event) {
  std::vector<Row> rows;
  try {
    rows = std::forward<Best>(best).finish();
  } catch (const ColumnAnswerDeclined&) {
    return std::nullopt;
  }
  core::profile::record(event, 0);
  return rows;
}

}  // namespace

std::optional<std::vector<Row>> column_top_n_rows(const LP::TopN& top_n, uint64_t n,
                                                  const GraphReads& reads) {
  const std::optional<plan::ColumnScanShape> shape = plan::column_top_n_shape(top_n);
  if (!shape || n == 0 || !every_label_road(*shape, "ZELKRA_EVERY_LABEL_TOP_N")) {
    return std::nullopt;
  }
  return run_query_step([&]() -> std::optional<std::vector<Row>> {
    // The bound drops rows uncounted: only where the row cap cannot be met by all the nodes.
    const std::optional<uint64_t> cap = installed_row_cap();
    if (switched_on("ZELKRA_TOP_N_BOUND") &&
        (!cap || reads.count_nodes(shape->scan->label) <= *cap)) {
      CellTopN best(top_n, *shape, n, true);
      const LabelColumnsFilter narrow = [&](const LabelColumns& batch,
                                            std::vector<uint32_t>& selected) {
        best.narrow(batch, selected);
      };
      std::atomic<uint64_t> steps{0};
      if (best.bounded() &&
          scan_passing(
              *shape, true, reads, [&](size_t part) -> PartTopN& { return best.part(part); },
              [](PartTopN& part, const LabelColumns& batch, size_t k) { part.offer(batch, k); },
              false, &narrow, switched_on("ZELKRA_TOP_N_BOUND_STEPS") ? &steps : nullptr)) {
        core::profile::record(kColumnScanTopNBoundEvent, 0);
        core::profile::record(kColumnScanTopNDroppedEvent, best.dropped());
        if (best.ran_typed()) core::profile::record(kColumnScanTypedTopNBoundEvent, 0);
        if (best.left_ties()) core::profile::record(kColumnScanTopNTiesEvent, 0);
        if (best.left_by_later_keys()) core::profile::record(kColumnScanTopNLaterKeysEvent, 0);
        if (const uint64_t tried = best.later_keys_stopped_after(); tried > 0) {
          core::profile::record(kColumnScanTopNLaterKeysStoppedEvent, tried);
        }
        if (steps.load() > 0) core::profile::record(kColumnScanTopNStepsEvent, steps.load());
        return finished_rows(std::move(best), kColumnScanAnswerEvent);
      }
    }
    CellTopN best(top_n, *shape, n, false);
    const bool answered = scan_passing(
        *shape, true, reads, [&](size_t part) -> PartTopN& { return best.part(part); },
        [](PartTopN& part, const LabelColumns& batch, size_t k) { part.offer(batch, k); });
    if (!answered) return std::nullopt;
    return finished_rows(std::move(best), kColumnScanAnswerEvent);
  });
}

std::optional<std::vector<Row>> column_distinct_rows(const LP::Project& project,
                                                     const GraphReads& reads) {
  if (!switched_on("ZELKRA_COLUMN_SCAN_DISTINCT")) return std::nullopt;
  const std::optional<plan::ColumnScanShape> shape = column_distinct_shape(project);
  if (!shape || !every_label_road(*shape, "ZELKRA_EVERY_LABEL_GROUPING")) return std::nullopt;
  return run_query_step([&]() -> std::optional<std::vector<Row>> {
    CellDistinct distinct(project, *shape);
    const bool answered = scan_passing(
        *shape, !shape->scan->label.has_value(), reads,
        [&](size_t part) -> PartDistinct& { return distinct.part(part); },
        [](PartDistinct& part, const LabelColumns& batch, size_t k) { part.add(batch, k); });
    if (!answered) return std::nullopt;
    std::vector<Row> rows = std::move(distinct).finish();
    core::profile::record(kColumnScanDistinctEvent, 0);
    return rows;
  });
}

std::optional<std::vector<Row>> column_distinct_top_n_rows(const LP::TopN& top_n, uint64_t n,
                                                           const GraphReads& reads) {
  if (n == 0 || !switched_on("ZELKRA_COLUMN_SCAN_DISTINCT") ||
      !switched_on("ZELKRA_DISTINCT_TOP_N")) {
    return std::nullopt;
  }
  const auto* project = top_n.input->as<LP::Project>();
  if (project == nullptr || top_n.keys.empty()) return std::nullopt;
  const std::optional<plan::ColumnScanShape> shape = column_distinct_shape(*project);
  if (!shape || !every_label_road(*shape, "ZELKRA_EVERY_LABEL_GROUPING")) return std::nullopt;
  // Each sort item names one alias of the projection (the last one of that name binds).
  std::vector<size_t> keys;
  std::vector<bool> descending;
  for (const plan::SortKey& key : top_n.keys) {
    const auto* v = key.expr.as<parser::Expr::Variable>();
    if (v == nullptr) return std::nullopt;
    size_t column = project->items.size();
    for (size_t i = 0; i < project->items.size(); ++i) {
      if (project->items[i].alias == v->name) column = i;
    }
    if (column == project->items.size()) return std::nullopt;
    keys.push_back(column);
    descending.push_back(key.descending);
  }
  return run_query_step([&]() -> std::optional<std::vector<Row>> {
    CellDistinctTopN best(*project, *shape, keys, descending, n);
    const bool answered = scan_passing(
        *shape, !shape->scan->label.has_value(), reads,
        [&](size_t part) -> PartDistinctTopN& { return best.part(part); },
        [](PartDistinctTopN& part, const LabelColumns& batch, size_t k) { part.add(batch, k); });
    if (!answered) return std::nullopt;
    return finished_rows(std::move(best), kColumnScanDistinctTopNEvent);
  });
}

}  // namespace zelkra::query::exec
