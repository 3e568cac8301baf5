#include "zelkra/query/exec/columnar/group_kernels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/query/exec/aggregation.h"
#include "zelkra/query/exec/columnar/group_key_bound.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/query_limit_checks.h"

namespace zelkra::query::exec::columnar {
namespace {

using Kind = RuntimeValue::Kind;
using plan::AggregateCall;

// Beyond this many groups held under a TopN's bound, inserting into the held ones in order costs
// more than hashing every group.
constexpr uint64_t kMostBoundKeyGroups = 4096;

// A value as the kernel compares it: its kind and payload. Two values have equal group_key
// texts exactly when their views are equal: the text of each kind is a one-to-one function of
// (kind, bits, text) as filled here.
struct CellView {
  Kind kind = Kind::Null;
  uint64_t bits = 0;
  uint64_t extra = 0;  // a node id's second half
  std::string_view text;
  bool operator==(const CellView&) const = default;
};

// The view of `v`; the kinds without a payload of their own are viewed through their key text,
// written to `scratch`.
CellView view_of(const RuntimeValue& v, std::string& scratch) {
  CellView c;
  c.kind = v.kind();
  switch (c.kind) {
    case Kind::Null:
      break;
    case Kind::Bool:
      c.bits = *v.get_if<bool>() ? 1 : 0;
      break;
    case Kind::Integer:
      c.bits = static_cast<uint64_t>(*v.get_if<int64_t>());
      break;
    case Kind::Float: {
      const double d = *v.get_if<double>();
      c.bits = d == 0 ? uint64_t{0} : std::bit_cast<uint64_t>(d);  // 0.0 and -0.0 together
      break;
    }
    case Kind::String:
      c.text = *v.get_if<std::string>();
      break;
    case Kind::Node: {
      // Held in the payload itself, so that a group keyed by nodes owns no text.
      const auto& bytes = v.as_node()->id.bytes;
      std::memcpy(&c.bits, bytes.data(), 8);
      std::memcpy(&c.extra, bytes.data() + 8, 8);
      break;
    }
    default:
      scratch.clear();
      RuntimeValue::group_key(scratch, v);
      c.text = scratch;
      break;
  }
  return c;
}

uint64_t hash_of(const CellView& c) {
  uint64_t h = mix_hash(c.bits + static_cast<uint64_t>(c.kind) * 0x9E3779B97F4A7C15ull);
  if (c.extra != 0) h = mix_hash(h ^ c.extra);
  if (!c.text.empty()) h ^= std::hash<std::string_view>()(c.text) + 0x632BE59BD9B4E019ull;
  return h;
}

// An owned view: the stored form of a group's key value or of a value taken under DISTINCT.
struct Cell {
  Kind kind = Kind::Null;
  uint64_t bits = 0;
  uint64_t extra = 0;
  std::string text;

  explicit Cell(const CellView& c) : kind(c.kind), bits(c.bits), extra(c.extra), text(c.text) {}
  CellView view() const { return CellView{kind, bits, extra, text}; }
};

struct CellHash {
  using is_transparent = void;
  size_t operator()(const Cell& c) const { return hash_of(c.view()); }
  size_t operator()(const CellView& c) const { return hash_of(c); }
};
struct CellEq {
  using is_transparent = void;
  bool operator()(const Cell& a, const Cell& b) const { return a.view() == b.view(); }
  bool operator()(const CellView& a, const Cell& b) const { return a == b.view(); }
  bool operator()(const Cell& a, const CellView& b) const { return a.view() == b; }
};
using CellSet = std::unordered_set<Cell, CellHash, CellEq>;

// Whether a view of this kind holds its value in `bits` and `extra` (no text).
bool held_whole(Kind kind) {
  return kind == Kind::Null || kind == Kind::Bool || kind == Kind::Integer || kind == Kind::Float ||
         kind == Kind::Node;
}

// The values every DISTINCT aggregate of the kernel has taken, as one open-addressing table of
// (set, value) pairs: each state that takes values under DISTINCT names a set of its own, and a
// value is first in its state when the pair is new. Each value seen is numbered once, in a
// table of the values (texts in one arena), and a pair is held as its set and number in 8
// bytes, so that a match costs a probe in a small table of values and one in a compact table
// of pairs, and a group no set, node or allocation of its own (a state holds the first 64
// numbers itself, as bits). Values are equal exactly when their views are, as CellSet compares
// them.
class DistinctPairs {
 public:
  // Whether the value of `number` is new to set `set` (> 0), remembering it.
  bool admit(uint32_t set, uint32_t number) {
    if ((pair_count_ + 1) * 2 > pairs_.size()) grow_pairs();
    const uint64_t key = (uint64_t{set} << 32) | number;
    const size_t mask = pairs_.size() - 1;
    for (size_t at = mix_hash(key) & mask;; at = (at + 1) & mask) {
      if (pairs_[at] == key) return false;
      if (pairs_[at] == 0) {
        pairs_[at] = key;
        ++pair_count_;
        return true;
      }
    }
  }

  // The number of `c` among the values seen (from 1), numbering it when new; none past the
  // values a kernel can number.
  std::optional<uint32_t> number_of(const CellView& c) {
    if ((value_count_ + 1) * 2 > values_.size()) grow_values();
    const uint64_t h = hash_of(c);
    const auto tag = static_cast<uint32_t>(h >> 32);
    const bool whole = held_whole(c.kind);
    const size_t mask = values_.size() - 1;
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      Value& slot = values_[at];
      if (slot.number == 0) {
        if (value_count_ == UINT32_MAX) return std::nullopt;
        slot.bits = c.bits;
        slot.number = static_cast<uint32_t>(++value_count_);
        slot.tag = tag;
        slot.kind = c.kind;
        if (whole) {
          slot.extra = c.extra;
        } else {
          slot.extra = texts_.size();
          slot.length = static_cast<uint32_t>(c.text.size());
          texts_.append(c.text);
        }
        return slot.number;
      }
      if (slot.tag == tag && slot.kind == c.kind && slot.bits == c.bits &&
          (whole ? slot.extra == c.extra : text_of(slot) == c.text)) {
        return slot.number;
      }
    }
  }

  // Forgets every pair (the sets named so far may be named again); the values stay numbered.
  void clear() {
    if (pair_count_ == 0) return;
    // A table grown by a large set is let go, not emptied slot by slot for a few pairs: a
    // clearing costs a few slots a pair held.
    if (pairs_.size() > kSmallest && pair_count_ * 8 < pairs_.size()) {
      std::vector<uint64_t>(kSmallest, 0).swap(pairs_);
    } else {
      std::fill(pairs_.begin(), pairs_.end(), 0);
    }
    pair_count_ = 0;
  }

 private:
  static constexpr size_t kSmallest = 256;

  struct Value {
    uint64_t bits = 0;
    uint64_t extra = 0;   // a whole value's second half, or where its text starts
    uint32_t number = 0;  // 1 for the first value numbered; 0: an empty slot
    uint32_t tag = 0;     // the hash's high half
    uint32_t length = 0;
    Kind kind = Kind::Null;
  };

  std::string_view text_of(const Value& slot) const {
    return std::string_view(texts_).substr(slot.extra, slot.length);
  }

  void grow_values() {
    std::vector<Value> bigger(std::max(kSmallest, values_.size() * 2));
    const size_t mask = bigger.size() - 1;
    for (const Value& slot : values_) {
      if (slot.number == 0) continue;
      const bool whole = held_whole(slot.kind);
      const CellView c{slot.kind, slot.bits, whole ? slot.extra : 0,
                       whole ? std::string_view() : text_of(slot)};
      size_t at = hash_of(c) & mask;
      while (bigger[at].number != 0) at = (at + 1) & mask;
      bigger[at] = slot;
    }
    values_ = std::move(bigger);
  }

  void grow_pairs() {
    std::vector<uint64_t> bigger(std::max(kSmallest, pairs_.size() * 2), 0);
    const size_t mask = bigger.size() - 1;
    for (const uint64_t key : pairs_) {
      if (key == 0) continue;
      size_t at = mix_hash(key) & mask;
      while (bigger[at] != 0) at = (at + 1) & mask;
      bigger[at] = key;
    }
    pairs_ = std::move(bigger);
  }

  std::vector<Value> values_;
  std::string texts_;
  size_t value_count_ = 0;
  std::vector<uint64_t> pairs_;  // (set << 32) | number, 0 for an empty slot
  size_t pair_count_ = 0;
};

// Whether DISTINCT aggregates take their values through one DistinctPairs for the kernel
// (else through a CellSet per state).
bool distinct_pairs_on() {
  const char* text = core::env_value("ZELKRA_GROUP_DISTINCT_PAIRS");
  return text == nullptr || std::string_view(text) != "0";
}

// A key value of a kind held whole in a fixed width (null, a boolean, an integer, a float): the
// kernel keeps such keys as these, not as a Cell and a RuntimeValue each, and builds the value
// only for the rows it returns. A float keeps its own bits in `raw` (the first value of the
// group, -0.0 kept apart from 0.0) beside the bits it is compared by.
struct TypedCell {
  uint64_t bits = 0;
  uint64_t raw = 0;
  Kind kind = Kind::Null;
};

bool typed_kind(Kind kind) {
  return kind == Kind::Null || kind == Kind::Bool || kind == Kind::Integer || kind == Kind::Float;
}

TypedCell typed_of(const CellView& c, const RuntimeValue& v) {
  TypedCell t{c.bits, 0, c.kind};
  if (c.kind == Kind::Float) t.raw = std::bit_cast<uint64_t>(*v.get_if<double>());
  return t;
}

RuntimeValue value_of(const TypedCell& t) {
  switch (t.kind) {
    case Kind::Bool:
      return RuntimeValue::boolean(t.bits != 0);
    case Kind::Integer:
      return RuntimeValue::integer(static_cast<int64_t>(t.bits));
    case Kind::Float:
      return RuntimeValue::floating(std::bit_cast<double>(t.raw));
    default:
      return RuntimeValue::null();
  }
}

CellView view_of(const TypedCell& t) { return CellView{t.kind, t.bits, 0, {}}; }

// Whether the kernel, once its groups are many, holds each match a few matches before adding
// it, prefetching its group's slot and then its key cells and states meanwhile.
bool group_batch_on() {
  const char* text = core::env_value("ZELKRA_GROUP_BATCH");
  return text == nullptr || std::string_view(text) != "0";
}

// From this many groups on, the group table and the states outgrow the caches a match's lookup
// meets them in, and holding matches back pays for their copies.
constexpr size_t kBatchFromGroups = size_t{1} << 15;

// Whether grouping keys of a fixed-width kind are kept as TypedCells.
bool typed_keys_on() {
  const char* text = core::env_value("ZELKRA_GROUP_TYPED_KEYS");
  return text == nullptr || std::string_view(text) != "0";
}

enum class Op : uint8_t { CountStar, Count, Sum, Avg, Min, Max, Collect };

struct Aggregate {
  Op op = Op::CountStar;
  bool distinct = false;
  const parser::Expr* argument = nullptr;
  size_t value = 0;  // index of the argument among the values of a match
};

// The running state of one aggregate over one group's matches, as RowAggregation keeps it, in
// one cache line: the value min or max keeps is held beside the states (Impl::extremes), so
// that the many groups of a count or a sum take no room for it.
struct State {
  int64_t count = 0;  // matches counted; values summed for avg
  int64_t int_total = 0;
  double float_total = 0;  // the total as a double, from the first Float summed (`floats`)
  bool floats = false;
  // Under DISTINCT with DistinctPairs: the first value taken of a kind held whole, kept here
  // and not among the pairs, so that a group taking one value, or repeats of its first, reads
  // no table; of the other values, those numbered 1 to 64 as bits of `low_numbers`, so that
  // values few in the whole kernel take no pair; then the set of the rest among the pairs (0
  // before any).
  bool first_held = false;
  Kind first_kind = Kind::Null;
  uint32_t distinct_set = 0;
  uint64_t first_bits = 0;
  uint64_t first_extra = 0;
  uint64_t low_numbers = 0;
  // Held apart, made by the first value taken, so that the state of a count, sum, avg, min or
  // max (of every group) holds no list or set of its own.
  struct Taken {
    std::vector<RuntimeValue> values;  // collect: the values collected
    CellSet seen;                      // DISTINCT: the values taken
  };
  std::unique_ptr<Taken> taken;

  Taken& taken_values() {
    if (!taken) taken = std::make_unique<Taken>();
    return *taken;
  }
};
static_assert(sizeof(State) <= 64, "a state fills at most one cache line");

// Integers add exactly until the first Float; from there on everything adds as a double.
// False where RowAggregation raises.
bool add_to_sum(State& s, const RuntimeValue& v) {
  if (const int64_t* i = v.get_if<int64_t>()) {
    if (s.floats) {
      s.float_total += static_cast<double>(*i);
    } else if (__builtin_add_overflow(s.int_total, *i, &s.int_total)) {
      return false;
    }
  } else if (const double* f = v.get_if<double>()) {
    s.float_total = s.floats ? s.float_total + *f : static_cast<double>(s.int_total) + *f;
    s.floats = true;
  } else {
    return false;
  }
  ++s.count;
  return true;
}

// Of equal values min keeps the first and max the last. `best` is null before the first value
// (min and max take no null).
void add_extreme(RuntimeValue& best, const RuntimeValue& v, bool max) {
  if (!best.is_null()) {
    const std::weak_ordering o = cypher_value_order(best, v);
    if (max ? o > 0 : o <= 0) return;
  }
  best = v;
}

// Whether `v` is the first of its kind and payload the DISTINCT aggregate sees.
bool admit_distinct(State& s, const RuntimeValue& v, std::string& scratch) {
  CellSet& seen = s.taken_values().seen;
  const CellView c = view_of(v, scratch);
  if (seen.find(c) != seen.end()) return false;
  seen.emplace(c);
  return true;
}

// The value finish_state gives, the state left as it is; only for the aggregates other than
// collect. `best` is the value min or max keeps (none for the other aggregates).
RuntimeValue peek_state(const Aggregate& a, const State& s, const RuntimeValue* best) {
  switch (a.op) {
    case Op::CountStar:
    case Op::Count:
      return RuntimeValue::integer(s.count);
    case Op::Sum:
      return s.floats ? RuntimeValue::floating(s.float_total) : RuntimeValue::integer(s.int_total);
    case Op::Avg: {
      if (s.count == 0) return RuntimeValue::null();
      const double total = s.floats ? s.float_total : static_cast<double>(s.int_total);
      return RuntimeValue::floating(total / static_cast<double>(s.count));
    }
    case Op::Min:
    case Op::Max:
      return best != nullptr ? *best : RuntimeValue::null();
    case Op::Collect:
      break;
  }
  return RuntimeValue::null();
}

// The aggregate's value; the state gives up what it holds (a kept value, the collected list).
RuntimeValue finish_state(const Aggregate& a, State& s, RuntimeValue* best) {
  if (a.op == Op::Collect) {
    std::vector<RuntimeValue> values;
    if (s.taken) values = std::move(s.taken->values);
    return bounded_container(RuntimeValue::list(std::move(values)), a.argument->span);
  }
  if ((a.op == Op::Min || a.op == Op::Max) && best != nullptr) return std::move(*best);
  return peek_state(a, s, best);
}

}  // namespace

struct GroupKernel::Impl {
  const std::vector<plan::GroupKey>& keys;
  const std::vector<plan::AggregateItem>& items;
  std::vector<Aggregate> aggregates;
  // The groups, first seen first, held flat: group g's key cells and first values at
  // [g * keys, (g + 1) * keys), its states at [g * aggregates, (g + 1) * aggregates).
  std::vector<uint64_t> hashes;
  std::vector<Cell> cells;
  std::vector<RuntimeValue> key_values;
  // While every key value seen is of a fixed-width kind: the keys as such, cells and
  // key_values left empty. The first other value moves the groups' keys to those.
  bool typed = true;
  std::vector<TypedCell> typed_cells;
  std::vector<State> states;
  // With a min or max among the aggregates: the value each state at the same place keeps
  // (null before its first), else empty.
  bool has_extremes = false;
  std::vector<RuntimeValue> extremes;
  // Open addressing: the high half of the group's hash, then its index + 1; 0 for an empty
  // slot. A probe compares the hash in the slot, reading a group's cells only on a match.
  std::vector<uint64_t> table;
  std::vector<CellView> views;  // per key: the match's
  std::vector<std::string> scratch;
  std::string distinct_scratch;
  bool failed = false;
  bool collect_top = false;          // a TopN may choose groups that collect
  bool collects_containers = false;  // a collect took a list, a map or a path
  // Under a TopN whose sort items read grouping keys only: the best groups held (their states
  // at their slots), the others dropped; with what the dropped matches would have added to the
  // checks RowAggregation makes (the magnitudes of integers summed, the matches counted).
  std::optional<GroupKeyBound> bound;
  bool bound_gave_up = false;
  unsigned __int128 bound_magnitude = 0;
  unsigned __int128 bound_times = 0;
  // Under run_groups: the open run's number, key values and sort values (its states at slot 0),
  // and the finished groups that may still be among the TopN's first.
  std::unique_ptr<FinishedGroupsTopN> runs;
  std::vector<GroupSortSource> run_sources;
  bool run_open = false;
  bool runs_gave_up = false;
  uint64_t run_at = 0;
  uint64_t runs_done = 0;
  std::vector<RuntimeValue> run_values;  // key values, then aggregate values once finished
  std::vector<RuntimeValue> run_sort;
  // With ZELKRA_GROUP_DISTINCT_PAIRS on: the values DISTINCT aggregates took, the sets named
  // so far, and whether any was.
  bool use_pairs = true;
  DistinctPairs pairs;
  uint32_t sets_named = 0;
  bool pairs_taken = false;

  // With ZELKRA_GROUP_BATCH on, once the groups are many: the matches add holds back, oldest
  // first, as copies of their values with their key's hash. A match is added kBatchDepth
  // matches after it came; its group's slot is prefetched when it comes, the cells and states
  // of the group in that slot halfway (a hint only: the table may have changed meanwhile).
  struct HeldMatch {
    uint64_t hash = 0;
    uint64_t times = 0;
    std::vector<RuntimeValue> values;
  };
  static constexpr size_t kBatchDepth = 16;
  bool use_batch = true;
  bool batched = false;
  std::array<HeldMatch, kBatchDepth> held;
  size_t held_first = 0;
  size_t held_count = 0;
  std::vector<const RuntimeValue*> held_values;

  size_t group_count() const { return hashes.size(); }

  // The hash of the match's key values, their views left in `views`.
  uint64_t key_hash(std::span<const RuntimeValue* const> values) {
    uint64_t h = 0x84222325CBF29CE4ull;
    for (size_t k = 0; k < keys.size(); ++k) {
      views[k] = view_of(*values[k], scratch[k]);
      h = mix_hash(h ^ hash_of(views[k]));
    }
    return h;
  }

  // The place of the match's group, added when new.
  size_t find_or_add(std::span<const RuntimeValue* const> values) {
    return find_or_add(values, key_hash(values));
  }

  // As above, the key's hash `h` and views given.
  size_t find_or_add(std::span<const RuntimeValue* const> values, uint64_t h) {
    const size_t width = keys.size();
    for (size_t k = 0; typed && k < width; ++k) {
      if (!typed_kind(views[k].kind)) untype();
    }
    if (group_count() * 2 >= table.size()) grow();
    const size_t mask = table.size() - 1;
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      const uint64_t slot = table[at];
      if (slot == 0) {
        const size_t g = group_count();
        table[at] = slot_of(h, g);
        hashes.push_back(h);
        for (size_t k = 0; k < width; ++k) {
          if (typed) {
            typed_cells.push_back(typed_of(views[k], *values[k]));
          } else {
            cells.emplace_back(views[k]);
            key_values.push_back(*values[k]);
          }
        }
        resize_states(states.size() + aggregates.size());
        return g;
      }
      if ((slot ^ h) >> 32 != 0) continue;
      const size_t g = (slot & 0xFFFFFFFFu) - 1;
      bool same = true;
      if (typed) {
        for (size_t k = 0; k < width && same; ++k) {
          const TypedCell& t = typed_cells[g * width + k];
          same = t.kind == views[k].kind && t.bits == views[k].bits;
        }
      } else {
        for (size_t k = 0; k < width && same; ++k) same = cells[g * width + k].view() == views[k];
      }
      if (same) return g;
    }
  }

  // Moves the groups' keys from typed_cells to cells and key_values; their hashes stay, as a
  // TypedCell hashes as its view.
  void untype() {
    typed = false;
    cells.reserve(typed_cells.size());
    key_values.reserve(typed_cells.size());
    for (const TypedCell& t : typed_cells) {
      cells.emplace_back(view_of(t));
      key_values.push_back(value_of(t));
    }
    std::vector<TypedCell>().swap(typed_cells);
  }

  // Group g's value of key k.
  RuntimeValue key_value(size_t g, size_t k) const {
    const size_t at = g * keys.size() + k;
    return typed ? value_of(typed_cells[at]) : key_values[at];
  }

  static uint64_t slot_of(uint64_t hash, size_t g) {
    return (hash & 0xFFFFFFFF00000000ull) | static_cast<uint32_t>(g + 1);
  }

  void grow() {
    std::vector<uint64_t> bigger(std::max<size_t>(64, table.size() * 2), 0);
    const size_t mask = bigger.size() - 1;
    for (size_t i = 0; i < group_count(); ++i) {
      size_t at = hashes[i] & mask;
      while (bigger[at] != 0) at = (at + 1) & mask;
      bigger[at] = slot_of(hashes[i], i);
    }
    table = std::move(bigger);
  }

  // Holds only the groups `top` may keep, when its sort items all read grouping keys.
  void bound_by(const GroupTopN& top) {
    if (keys.empty() || top.n == 0 || top.n > kMostBoundKeyGroups) return;
    const bool collects = std::any_of(aggregates.begin(), aggregates.end(),
                                      [](const Aggregate& a) { return a.op == Op::Collect; });
    if (collects && !collect_top) return;
    const std::optional<std::vector<GroupSortSource>> sources =
        group_sort_sources(*top.items, keys, items);
    if (!sources) return;
    std::vector<size_t> sort_keys;
    std::vector<bool> descending;
    for (size_t i = 0; i < sources->size(); ++i) {
      if ((*sources)[i].aggregate) return;
      sort_keys.push_back((*sources)[i].index);
      descending.push_back((*top.items)[i].descending);
    }
    bound.emplace(std::move(sort_keys), std::move(descending), keys.size(), top.n,
                  installed_row_cap());
  }

  // The slot of the match's group under the bound, or none for a dropped match; false where
  // the kernel gives up (bound_gave_up tells the bound's own giving up). The checks
  // RowAggregation makes on every match are made on the dropped ones too, or held to totals
  // within which none can fail.
  bool bounded_slot(std::span<const RuntimeValue* const> values, uint64_t times,
                    std::optional<size_t>& slot) {
    bound_times += times;
    bool gave_up = bound_times > static_cast<unsigned __int128>(INT64_MAX);
    for (const Aggregate& a : aggregates) {
      if (a.op == Op::CountStar) continue;
      const RuntimeValue& v = *values[a.value];
      if (a.op == Op::Collect) {
        gave_up =
            gave_up || v.kind() == Kind::List || v.kind() == Kind::Map || v.kind() == Kind::Path;
      } else if ((a.op == Op::Sum || a.op == Op::Avg) && !v.is_null()) {
        if (const int64_t* i = v.get_if<int64_t>()) {
          const uint64_t m = *i < 0 ? 0 - static_cast<uint64_t>(*i) : static_cast<uint64_t>(*i);
          bound_magnitude += static_cast<unsigned __int128>(m) * times;
          gave_up = gave_up || bound_magnitude > static_cast<unsigned __int128>(INT64_MAX);
        } else if (v.kind() != Kind::Float) {
          return fail();  // RowAggregation raises on this match, dropped or not
        }
      }
    }
    const GroupKeyBound::Place place = gave_up
                                           ? GroupKeyBound::Place{GroupKeyBound::Verdict::GaveUp, 0}
                                           : bound->admit(values.first(keys.size()));
    switch (place.verdict) {
      case GroupKeyBound::Verdict::GaveUp:
        bound_gave_up = true;
        return fail();
      case GroupKeyBound::Verdict::Dropped:
        slot.reset();
        return true;
      case GroupKeyBound::Verdict::Added: {
        const size_t first = place.slot * aggregates.size();
        if (states.size() < first + aggregates.size()) resize_states(first + aggregates.size());
        for (size_t i = 0; i < aggregates.size(); ++i) {
          states[first + i] = State{};
          if (has_extremes) extremes[first + i] = RuntimeValue::null();
        }
        break;
      }
      case GroupKeyBound::Verdict::Held:
        break;
    }
    slot = place.slot;
    return true;
  }

  bool add(std::span<const RuntimeValue* const> values, uint64_t times) {
    if (failed) return false;
    size_t g = 0;
    if (bound) {
      std::optional<size_t> slot;
      if (!bounded_slot(values, times, slot)) return false;
      if (!slot) return true;
      g = *slot;
    } else if (use_batch && group_count() >= kBatchFromGroups) {
      return hold(values, times);
    } else {
      g = find_or_add(values);
    }
    return add_states(g, values, times);
  }

  // Holds the match back (add under ZELKRA_GROUP_BATCH), adding the oldest held when full.
  bool hold(std::span<const RuntimeValue* const> values, uint64_t times) {
    batched = true;
    if (held_count == kBatchDepth && !add_oldest_held()) return false;
    HeldMatch& m = held[(held_first + held_count) % kBatchDepth];
    ++held_count;
    m.values.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) m.values[i] = *values[i];
    m.times = times;
    m.hash = key_hash(values);
    if (!table.empty()) __builtin_prefetch(&table[m.hash & (table.size() - 1)]);
    if (held_count > kBatchDepth / 2) {
      const HeldMatch& half = held[(held_first + held_count - 1 - kBatchDepth / 2) % kBatchDepth];
      const uint64_t slot = table[half.hash & (table.size() - 1)];
      if (slot != 0 && ((slot ^ half.hash) >> 32) == 0) {
        const size_t g = (slot & 0xFFFFFFFFu) - 1;
        if (typed) {
          __builtin_prefetch(&typed_cells[g * keys.size()]);
        } else {
          __builtin_prefetch(&cells[g * keys.size()]);
        }
        // A group's states span several cache lines.
        const char* first = reinterpret_cast<const char*>(&states[g * aggregates.size()]);
        const char* end = reinterpret_cast<const char*>(&states[(g + 1) * aggregates.size()]);
        for (const char* line = first; line < end; line += 64) __builtin_prefetch(line);
      }
    }
    return true;
  }

  bool add_oldest_held() {
    HeldMatch& m = held[held_first];
    held_first = (held_first + 1) % kBatchDepth;
    --held_count;
    held_values.resize(m.values.size());
    for (size_t i = 0; i < m.values.size(); ++i) held_values[i] = &m.values[i];
    for (size_t k = 0; k < keys.size(); ++k) views[k] = view_of(m.values[k], scratch[k]);
    const size_t g = find_or_add(held_values, m.hash);
    return add_states(g, held_values, m.times);
  }

  // Adds every match held back, oldest first; false as add.
  bool settle() {
    if (failed) return false;
    while (held_count > 0) {
      if (!add_oldest_held()) return false;
    }
    return true;
  }

  void resize_states(size_t n) {
    states.resize(n);
    if (has_extremes) extremes.resize(n);
  }

  // The value the min or max at state place `at` keeps, or none (not a min or max, or no value
  // taken yet).
  RuntimeValue* extreme(size_t at) {
    if (!has_extremes || extremes[at].is_null()) return nullptr;
    return &extremes[at];
  }
  const RuntimeValue* extreme(size_t at) const {
    if (!has_extremes || extremes[at].is_null()) return nullptr;
    return &extremes[at];
  }

  // Whether `v` is the first of its kind and payload the DISTINCT aggregate of `s` takes,
  // through the kernel's pairs; none past the sets a kernel can name.
  std::optional<bool> admit_pair(State& s, const RuntimeValue& v) {
    pairs_taken = true;
    const CellView c = view_of(v, distinct_scratch);
    if (s.first_held) {
      if (s.first_kind == c.kind && s.first_bits == c.bits && s.first_extra == c.extra &&
          held_whole(c.kind)) {
        return false;
      }
    } else if (held_whole(c.kind)) {
      s.first_held = true;
      s.first_kind = c.kind;
      s.first_bits = c.bits;
      s.first_extra = c.extra;
      return true;
    }
    const std::optional<uint32_t> number = pairs.number_of(c);
    if (!number) return std::nullopt;
    if (*number <= 64) {
      const uint64_t bit = uint64_t{1} << (*number - 1);
      if ((s.low_numbers & bit) != 0) return false;
      s.low_numbers |= bit;
      return true;
    }
    if (s.distinct_set == 0) {
      if (sets_named == UINT32_MAX) return std::nullopt;
      s.distinct_set = ++sets_named;
    }
    return pairs.admit(s.distinct_set, *number);
  }

  // Adds the match to the states of group (or held slot) g.
  bool add_states(size_t g, std::span<const RuntimeValue* const> values, uint64_t times) {
    for (size_t i = 0; i < aggregates.size(); ++i) {
      const Aggregate& a = aggregates[i];
      State& s = states[g * aggregates.size() + i];
      if (a.op == Op::CountStar) {
        if (__builtin_add_overflow(s.count, times, &s.count)) return fail();
        continue;
      }
      const RuntimeValue& v = *values[a.value];
      if (v.is_null()) continue;
      // Under DISTINCT only the first of a value counts, so its repeats add nothing.
      if (a.distinct) {
        if (!use_pairs) {
          if (!admit_distinct(s, v, distinct_scratch)) continue;
        } else {
          std::optional<bool> first = admit_pair(s, v);
          if (!first) return fail();
          if (!*first) continue;
        }
      }
      const uint64_t n = a.distinct ? 1 : times;
      switch (a.op) {
        case Op::Count:
          if (__builtin_add_overflow(s.count, n, &s.count)) return fail();
          break;
        case Op::Sum:
        case Op::Avg:
          for (uint64_t t = 0; t < n; ++t) {
            if (!add_to_sum(s, v)) return fail();
          }
          break;
        case Op::Min:
        case Op::Max:
          add_extreme(extremes[g * aggregates.size() + i], v, a.op == Op::Max);
          break;
        case Op::Collect:
          collects_containers = collects_containers || v.kind() == Kind::List ||
                                v.kind() == Kind::Map || v.kind() == Kind::Path;
          for (uint64_t t = 0; t < n; ++t) s.taken_values().values.push_back(v);
          break;
        case Op::CountStar:
          break;
      }
    }
    return true;
  }

  // The sort sources of a grouping run_groups holds under `top`, if it holds it.
  std::optional<std::vector<GroupSortSource>> run_sources_under(const GroupTopN& top) const {
    if (keys.empty() || bound || top.n == 0 || top.n > kMostBoundKeyGroups) return std::nullopt;
    if (std::any_of(aggregates.begin(), aggregates.end(),
                    [](const Aggregate& a) { return a.op == Op::Collect; })) {
      return std::nullopt;
    }
    std::optional<std::vector<GroupSortSource>> sources =
        group_sort_sources(*top.items, keys, items);
    if (!sources || sources->empty()) return std::nullopt;
    return sources;
  }

  bool run_groups(const GroupTopN& top) {
    std::optional<std::vector<GroupSortSource>> sources = run_sources_under(top);
    if (!sources) return false;
    run_sources = std::move(*sources);
    runs = std::make_unique<FinishedGroupsTopN>(*top.items, top.n, keys.size(),
                                                keys.size() + aggregates.size());
    run_values.resize(keys.size() + aggregates.size());
    run_sort.resize(run_sources.size());
    resize_states(aggregates.size());
    return true;
  }

  bool add_run(std::span<const RuntimeValue* const> values, uint64_t times, uint64_t run) {
    if (failed) return false;
    if (!run_open || run != run_at) {
      if (run_open && run < run_at) {
        runs_gave_up = true;
        return fail();
      }
      if (run_open && !end_run()) return false;
      run_open = true;
      run_at = run;
      for (size_t k = 0; k < keys.size(); ++k) run_values[k] = *values[k];
      for (RuntimeValue& best : extremes) best = RuntimeValue::null();
      for (State& s : states) {
        s.count = 0;
        s.int_total = 0;
        s.float_total = 0;
        s.floats = false;
        s.first_held = false;
        s.low_numbers = 0;
        s.distinct_set = 0;
        // A set grown by a large group is let go, not cleared bucket by bucket at every run.
        if (s.taken && s.taken->seen.bucket_count() > 64) {
          s.taken.reset();
        } else if (s.taken) {
          s.taken->seen.clear();
        }
      }
      // Every pair held is of the run just ended.
      pairs.clear();
      sets_named = 0;
    }
    return add_states(0, values, times);
  }

  // Offers the open run's group to the TopN's choice: its output values are built only where
  // it may be among the first. False where the sort values met are not totally ordered.
  bool end_run() {
    run_open = false;
    ++runs_done;
    for (size_t i = 0; i < run_sources.size(); ++i) {
      const GroupSortSource& source = run_sources[i];
      run_sort[i] = source.aggregate ? peek_state(aggregates[source.index], states[source.index],
                                                  extreme(source.index))
                                     : run_values[source.index];
    }
    if (!runs->admits(run_sort)) {
      if (!runs->gave_up()) return true;
      runs_gave_up = true;
      return fail();
    }
    for (size_t a = 0; a < aggregates.size(); ++a) {
      run_values[keys.size() + a] = finish_state(aggregates[a], states[a], extreme(a));
    }
    runs->keep(run_sort, run_values);
    return true;
  }

  std::vector<Row> finish_runs() {
    if (run_open && !end_run()) throw RunsGaveUp{};
    // Every group is an output row of the aggregation, held to the row cap as such.
    check_row_count(runs_done);
    std::optional<std::vector<RuntimeValue>> best = runs->take();
    if (!best) throw RunsGaveUp{};
    core::profile::record("Columnar.group_top_n", 0);
    core::profile::record("Columnar.group_runs", 0);
    const size_t width = keys.size() + aggregates.size();
    std::vector<Row> out;
    out.reserve(best->size() / width);
    for (size_t g = 0; g < best->size() / width; ++g) {
      Row row;
      for (size_t k = 0; k < keys.size(); ++k) {
        row.insert_or_assign(keys[k].alias, std::move((*best)[g * width + k]));
      }
      for (size_t a = 0; a < aggregates.size(); ++a) {
        row.insert_or_assign(items[a].alias, std::move((*best)[g * width + keys.size() + a]));
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  bool fail() {
    failed = true;
    return false;
  }

  // Group g's key texts, each followed by "|".
  void key_text(size_t g, std::string& out) const {
    for (size_t k = 0; k < keys.size(); ++k) {
      if (typed) {
        RuntimeValue::group_key(out, value_of(typed_cells[g * keys.size() + k]));
      } else {
        RuntimeValue::group_key(out, key_values[g * keys.size() + k]);
      }
      out += '|';
    }
  }

  // The places of the groups the TopN keeps, in its order; none when it cannot choose them
  // here (a collect could fail to finish, or a sort item does not read an output value that is
  // known before the rows are built). A collect of values that hold no list or map finishes
  // without error: only nesting past the limit fails it.
  std::optional<std::vector<uint32_t>> top_groups(const GroupTopN& top) const {
    if (keys.empty()) return std::nullopt;
    const bool collects = std::any_of(aggregates.begin(), aggregates.end(),
                                      [](const Aggregate& a) { return a.op == Op::Collect; });
    if (collects && (!collect_top || collects_containers)) return std::nullopt;
    const std::optional<std::vector<GroupSortSource>> sources =
        group_sort_sources(*top.items, keys, items);
    if (!sources) return std::nullopt;
    for (const GroupSortSource& source : *sources) {
      if (source.aggregate && aggregates[source.index].op == Op::Collect) return std::nullopt;
    }
    // Every group is an output row of the aggregation, held to the row cap as such.
    check_row_count(group_count());
    std::vector<RuntimeValue> values;
    values.reserve(group_count() * sources->size());
    for (size_t g = 0; g < group_count(); ++g) {
      for (const GroupSortSource& source : *sources) {
        const size_t at = g * aggregates.size() + source.index;
        values.push_back(source.aggregate
                             ? peek_state(aggregates[source.index], states[at], extreme(at))
                             : key_value(g, source.index));
      }
    }
    return best_groups(values, *top.items, top.n,
                       [&](uint32_t i, std::string& out) { key_text(i, out); });
  }

  Row row_of(size_t g) {
    Row row;
    for (size_t k = 0; k < keys.size(); ++k) {
      const size_t at = g * keys.size() + k;
      if (bound) {
        row.insert_or_assign(keys[k].alias, bound->key(static_cast<uint32_t>(g), k));
        continue;
      }
      row.insert_or_assign(keys[k].alias,
                           typed ? value_of(typed_cells[at]) : std::move(key_values[at]));
    }
    for (size_t a = 0; a < aggregates.size(); ++a) {
      row.insert_or_assign(items[a].alias,
                           finish_state(aggregates[a], states[g * aggregates.size() + a],
                                        extreme(g * aggregates.size() + a)));
    }
    return row;
  }

  std::vector<Row> finish(const GroupTopN* top, HavingTest* having) {
    std::vector<Row> out;
    if (pairs_taken) core::profile::record("Columnar.group_distinct_pairs", 0);
    if (batched) core::profile::record("Columnar.group_batch", 0);
    if (runs) return finish_runs();
    if (typed && !keys.empty() && group_count() > 0)
      core::profile::record("Columnar.group_typed_keys", 0);
    if (bound) {
      // The held groups are the TopN's first ones, in its order.
      core::profile::record("Columnar.group_top_n", 0);
      core::profile::record("Columnar.group_key_bound", 0);
      out.reserve(bound->order().size());
      for (const uint32_t slot : bound->order()) out.push_back(row_of(slot));
      return out;
    }
    if (top != nullptr) {
      if (std::optional<std::vector<uint32_t>> best = top_groups(*top)) {
        core::profile::record("Columnar.group_top_n", 0);
        if (std::any_of(aggregates.begin(), aggregates.end(),
                        [](const Aggregate& a) { return a.op == Op::Collect; })) {
          core::profile::record("Columnar.group_top_n_collect", 0);
        }
        out.reserve(best->size());
        for (const uint32_t i : *best) out.push_back(row_of(i));
        return out;
      }
    }
    if (keys.empty() && group_count() == 0) {
      Row row;
      for (size_t i = 0; i < aggregates.size(); ++i) {
        State empty;
        row.insert_or_assign(items[i].alias, finish_state(aggregates[i], empty, nullptr));
      }
      out.push_back(std::move(row));
      return out;
    }
    if (having != nullptr) {
      // Every group is an output row of the aggregation, held to the row cap as such.
      check_row_count(group_count());
      core::profile::record("Aggregate.having", 0);
    }
    std::vector<std::pair<std::string, size_t>> ordered;
    ordered.reserve(having != nullptr ? 0 : group_count());
    for (size_t i = 0; i < group_count(); ++i) {
      if (having != nullptr && !having->holds([&](size_t a) {
            return peek_state(aggregates[a], states[i * aggregates.size() + a],
                              extreme(i * aggregates.size() + a));
          })) {
        continue;
      }
      std::string encoded;
      key_text(i, encoded);
      ordered.emplace_back(std::move(encoded), i);
    }
    std::sort(ordered.begin(), ordered.end());
    out.reserve(group_count());
    for (const auto& [encoded, i] : ordered) out.push_back(row_of(i));
    return out;
  }
};

std::unique_ptr<GroupKernel> GroupKernel::make(const std::vector<plan::GroupKey>& keys,
                                               const std::vector<plan::AggregateItem>& aggregates,
                                               bool collect_top) {
  auto impl = std::make_unique<Impl>(Impl{keys, aggregates});
  size_t value = keys.size();
  for (const plan::AggregateItem& item : aggregates) {
    Aggregate a;
    const auto& call = item.call.call;
    if (const auto* c = std::get_if<AggregateCall::Count>(&call)) {
      if (c->argument) {
        a.op = Op::Count;
        a.argument = &*c->argument;
      }
      a.distinct = c->distinct;
    } else if (const auto* c = std::get_if<AggregateCall::Sum>(&call)) {
      a = Aggregate{Op::Sum, c->distinct, &c->argument, 0};
    } else if (const auto* c = std::get_if<AggregateCall::Avg>(&call)) {
      a = Aggregate{Op::Avg, c->distinct, &c->argument, 0};
    } else if (const auto* c = std::get_if<AggregateCall::Min>(&call)) {
      a = Aggregate{Op::Min, false, &c->argument, 0};
    } else if (const auto* c = std::get_if<AggregateCall::Max>(&call)) {
      a = Aggregate{Op::Max, false, &c->argument, 0};
    } else if (const auto* c = std::get_if<AggregateCall::Collect>(&call)) {
      a = Aggregate{Op::Collect, c->distinct, &c->argument, 0};
    } else {
      return nullptr;  // stdev and the percentiles stay with RowAggregation
    }
    if (a.argument != nullptr) a.value = value++;
    impl->aggregates.push_back(a);
  }
  impl->collect_top = collect_top;
  impl->typed = typed_keys_on();
  impl->use_pairs = distinct_pairs_on();
  impl->use_batch = group_batch_on();
  impl->has_extremes =
      std::any_of(impl->aggregates.begin(), impl->aggregates.end(),
                  [](const Aggregate& a) { return a.op == Op::Min || a.op == Op::Max; });
  impl->views.resize(keys.size());
  impl->scratch.resize(keys.size());
  return std::unique_ptr<GroupKernel>(new GroupKernel(std::move(impl)));
}

GroupKernel::GroupKernel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GroupKernel::~GroupKernel() = default;

const parser::Expr* GroupKernel::argument(size_t i) const { return impl_->aggregates[i].argument; }

void GroupKernel::bound_by(const GroupTopN& top) { impl_->bound_by(top); }

bool GroupKernel::bound_gave_up() const { return impl_->bound_gave_up; }

bool GroupKernel::may_run_groups(const GroupTopN& top) const {
  return impl_->run_sources_under(top).has_value();
}

bool GroupKernel::run_groups(const GroupTopN& top) { return impl_->run_groups(top); }

bool GroupKernel::add_run(std::span<const RuntimeValue* const> values, uint64_t times,
                          uint64_t run) {
  return impl_->add_run(values, times, run);
}

bool GroupKernel::runs_gave_up() const { return impl_->runs_gave_up; }

bool GroupKernel::add(std::span<const RuntimeValue* const> values, uint64_t times) {
  return impl_->add(values, times);
}

bool GroupKernel::settle() { return impl_->settle(); }

std::vector<Row> GroupKernel::finish(const GroupTopN* top, HavingTest* having) && {
  // A match still held back would be missing from its group's states.
  if (!impl_->settle()) throw std::logic_error("group kernel finished before settling");
  return impl_->finish(top, having);
}

}  // namespace zelkra::query::exec::columnar
