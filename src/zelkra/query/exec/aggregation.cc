/*
 * Folds rows into per-group running states and turns those states into output rows. RowAggregation
 * encodes a row's grouping values into one key text, finds or creates the group under it and feeds
 * the row to one AggregateState per aggregate. Finishing goes in a fixed order: having drops
 * groups by peeking at their states, top may pick the groups to keep, otherwise they are sorted by
 * key text, and only then are the remaining states moved out. Peeking must come before that move
 * and must agree with the final value. The free functions run the same states over rows already
 * gathered.
 */
#include "zelkra/query/exec/aggregation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

using Kind = RuntimeValue::Kind;
using plan::AggregateCall;
using plan::ExecError;

// The text contains a run of 30 spaces before toFloat(), and anything that compares the message
// has to match it.
const std::string kSumOverflow = "integer overflow in sum(); cast an operand with" +
                                 std::string(30, ' ') +
                                 "toFloat() to aggregate beyond 64-bit range";

// Integer and Float share a rank so that they are compared by value, and so do Bytes and the two
// vector kinds. Null ranks above everything, though min and max never bring one here because
// admitted drops it.
int kind_rank(Kind kind) {
  switch (kind) {
    case Kind::Bytes:
    case Kind::Vector:
    case Kind::Vector8:
      return 0;
    case Kind::Map:
      return 1;
    case Kind::Node:
      return 2;
    case Kind::Rel:
      return 3;
    case Kind::List:
      return 4;
    case Kind::Path:
      return 5;
    case Kind::DateTime:
      return 6;
    case Kind::Date:
      return 7;
    case Kind::String:
      return 8;
    case Kind::Bool:
      return 9;
    case Kind::Integer:
    case Kind::Float:
      return 10;
    case Kind::Null:
      break;
  }
  return 11;
}

// Only a Float can be NaN; for every other kind get_if gives null and the answer is false.
bool is_nan(const RuntimeValue& v) {
  const double* f = v.get_if<double>();
  return f != nullptr && std::isnan(*f);
}

// Converts every value to double and throws at the first one that is not a number, naming the
// calling function. Integers beyond 2^53 may be rounded by the conversion.
std::vector<double> numbers(const std::vector<RuntimeValue>& values, std::string_view function) {
  std::vector<double> out;
  out.reserve(values.size());
  for (const RuntimeValue& v : values) {
    if (const int64_t* i = v.get_if<int64_t>()) {
      out.push_back(static_cast<double>(*i));
    } else if (const double* f = v.get_if<double>()) {
      out.push_back(*f);
    } else {
      throw ExecError::runtime(
          fmt::format("{}() requires numeric values, got {}", function, v.type_name()));
    }
  }
  return out;
}

// Takes two passes, one for the mean and one for the squared distances from it. For 2, 4, 6 the
// mean is 4 and the squares add up to 8, so stdev is sqrt(8 / 2) = 2 and stdevp is sqrt(8 / 3),
// about 1.63.
RuntimeValue stdev(const std::vector<RuntimeValue>& values, bool population) {
  const std::vector<double> xs = numbers(values, population ? "stdevp" : "stdev");
  if (xs.empty()) return RuntimeValue::null();
  // Without this the sample form would divide by n - 1 = 0. The value has already passed the
  // numeric check in numbers.
  if (xs.size() == 1) return RuntimeValue::floating(0.0);
  const double n = static_cast<double>(xs.size());
  // Negative zero is the exact identity of floating-point addition: adding x to it gives x, even
  // when x is itself -0.0.
  double sum = -0.0;
  for (const double x : xs) sum += x;
  const double mean = sum / n;
  double ss = -0.0;
  for (const double x : xs) ss += (x - mean) * (x - mean);
  return RuntimeValue::floating(std::sqrt(ss / (population ? n : n - 1)));
}

// Accepts an Integer or a Float, so both 1 and 1.0 are valid percentiles, and throws for any other
// kind.
double percentile_argument(const AggregateCall::Percentile& p, const Row& first,
                           const Params& params) {
  const RuntimeValue v = evaluate(p.percentile, first, params);
  double x = 0;
  if (const int64_t* i = v.get_if<int64_t>()) {
    x = static_cast<double>(*i);
  } else if (const double* f = v.get_if<double>()) {
    x = *f;
  } else {
    throw ExecError::runtime(
        fmt::format("percentile must be a number between 0.0 and 1.0, got {}", v.type_name()));
  }
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(x >= 0.0 && x <= 1.0)) {
    throw ExecError::runtime(
        fmt::format("percentile must be between 0.0 and 1.0, got {}", float_text(x)));
  }
  return x;
}

// percentileCont or percentileDisc of the non-Null argument values, the percentile evaluated
// against the group's first row.
RuntimeValue percentile(std::vector<RuntimeValue> values, const AggregateCall::Percentile& p,
                        const Row& first, const Params& params) {
  // Returning before the percentile is evaluated means that a group without values gives Null even
  // when its percentile is out of range.
  if (values.empty()) return RuntimeValue::null();
  const double at = percentile_argument(p, first, params);
  const char* name = p.continuous ? "percentileCont" : "percentileDisc";
  // The discrete form needs only the count from xs, but the conversion also makes sure that every
  // value is numeric before they are ordered.
  std::vector<double> xs = numbers(values, name);
  const double n = static_cast<double>(xs.size());
  if (p.continuous) {
    std::sort(xs.begin(), xs.end(), [](double a, double b) { return a < b; });
    // Interpolates between the two nearest ranks. For 10, 20, 30, 40 at 0.25, pos is 0.75, lo is 0
    // and hi is 1, which gives 10 + 10 * 0.75 = 17.5. A whole pos makes lo and hi equal and adds
    // nothing.
    const double pos = at * (n - 1);
    const auto lo = static_cast<size_t>(std::floor(pos));
    const auto hi = static_cast<size_t>(std::ceil(pos));
    return RuntimeValue::floating(xs[lo] + (xs[hi] - xs[lo]) * (pos - static_cast<double>(lo)));
  }
  // The original values are sorted, not their doubles, so the result keeps its kind and an Integer
  // stays an Integer. The stable sort leaves equal values, such as 1 and 1.0, in arrival order.
  std::stable_sort(values.begin(), values.end(), [](const RuntimeValue& a, const RuntimeValue& b) {
    const auto o = RuntimeValue::cmp_order(a, b);
    return o && *o < 0;
  });
  // The rank counts from 1: four values at 0.5 give k = 2, the second value. At 0.0 k is 0 and is
  // raised to 1, and min keeps the rank within the values.
  const auto k = static_cast<size_t>(std::ceil(at * n));
  const size_t i = k == 0 ? 1 : std::min(k, values.size());
  return std::move(values[i - 1]);
}

// The running state of one aggregate over one group's rows so far.
class AggregateState {
 public:
  // The variant's alternative selects the add_call overload, so a new kind of aggregate needs an
  // add_call and a finish_call, and a decision in peek.
  void add(const AggregateCall& call, const Row& row, const Params& params) {
    std::visit([&](const auto& c) { add_call(c, row, params); }, call.call);
  }

  // `times` (> 0) calls of add: a plain count counts the row once and adds `times`.
  void add_repeated(const AggregateCall& call, const Row& row, const Params& params,
                    uint64_t times) {
    const auto* count = std::get_if<AggregateCall::Count>(&call.call);
    // Other aggregates take the row one call at a time, since each repeat can matter: collect must
    // hold the value that often, and repeated double additions round differently from one
    // multiplication.
    if (count == nullptr || count->distinct) {
      for (uint64_t i = 0; i < times; ++i) add(call, row, params);
      return;
    }
    // add_call decides whether the row counts at all, and a change in count_ is the sign that it
    // did. With before = 5 and times = 3 the count goes to 6 and is then rewritten as 8; a Null
    // argument leaves it at 5.
    const int64_t before = count_;
    add_call(*count, row, params);
    // The builtin adds as if with unlimited precision and then checks the fit, so a times above
    // the signed range is caught as well.
    if (count_ != before && __builtin_add_overflow(before, times, &count_)) {
      throw ExecError::runtime("count() passed the 64-bit range");
    }
  }

  // The value finish gives for a count, sum, avg, min or max, the state left as it is; none for
  // the others, whose finishing may fail or needs their values moved.
  std::optional<RuntimeValue> peek(const AggregateCall& call) const {
    if (std::holds_alternative<AggregateCall::Count>(call.call)) {
      return RuntimeValue::integer(count_);
    }
    if (std::holds_alternative<AggregateCall::Sum>(call.call)) return sum();
    if (std::holds_alternative<AggregateCall::Avg>(call.call)) {
      // Has to give the same result as finish_call for Avg, because having and top choose groups
      // by this value while the output row shows the other.
      if (count_ == 0) return RuntimeValue::null();
      const double total = float_total_ ? *float_total_ : static_cast<double>(int_total_);
      return RuntimeValue::floating(total / static_cast<double>(count_));
    }
    if (std::holds_alternative<AggregateCall::Min>(call.call) ||
        std::holds_alternative<AggregateCall::Max>(call.call)) {
      return best_ ? *best_ : RuntimeValue::null();
    }
    return std::nullopt;
  }

  // Consumes the state, which may not be used afterwards. Only a percentile looks at first.
  RuntimeValue finish(const AggregateCall& call, const Row* first, const Params& params) && {
    return std::visit(
        [&](const auto& c) -> RuntimeValue {
          return std::move(*this).finish_call(c, first, params);
        },
        call.call);
  }

 private:
  // The argument's value for the row when it counts: not Null and, under DISTINCT, the first
  // of its key text. Read in place where it exists (a binding, a parameter or a property of
  // one), else evaluated into `scratch`.
  const RuntimeValue* admitted(const parser::Expr& argument, bool distinct, const Row& row,
                               const Params& params, RuntimeValue& scratch) {
    // The result may point into the row, the parameters or scratch, so it is good only while the
    // current add runs; whatever is to be kept must be copied or moved out.
    const RuntimeValue& v = evaluate_in_place(argument, row, params, scratch);
    if (v.is_null()) return nullptr;
    if (distinct) {
      std::string key;
      // Distinctness is decided by the key text, the same encoding that grouping uses, and not by
      // cypher_value_order.
      RuntimeValue::group_key(key, v);
      if (!seen_.insert(std::move(key)).second) return nullptr;
    }
    return &v;
  }

  // Integers add exactly until the first Float; from there on everything adds as a double.
  void add_to_sum(const RuntimeValue& v) {
    // Serves both sum and avg, so an avg over integers can also end in the sum() overflow error.
    if (const int64_t* i = v.get_if<int64_t>()) {
      if (float_total_) {
        *float_total_ += static_cast<double>(*i);
      } else if (__builtin_add_overflow(int_total_, *i, &int_total_)) {
        throw ExecError::runtime(kSumOverflow);
      }
    } else if (const double* f = v.get_if<double>()) {
      // The first Float takes over the integers added so far: with int_total_ at 3, adding 0.5
      // sets float_total_ to 3.5. From then on int_total_ is no longer read.
      float_total_ = float_total_ ? *float_total_ + *f : static_cast<double>(int_total_) + *f;
    } else {
      throw ExecError::runtime(
          fmt::format("sum/avg requires numeric values, got {}", v.type_name()));
    }
    // Reached only by values that were really added, which makes it the divisor for avg.
    ++count_;
  }

  // Of equal values min keeps the first and max the last.
  void add_extreme(const RuntimeValue& v, bool max) {
    // With best_ at 3 and a new 3.0 the order is equivalent: min returns and keeps 3, while max
    // returns only on greater and so takes 3.0.
    if (best_) {
      const std::weak_ordering o = cypher_value_order(*best_, v);
      if (max ? o > 0 : o <= 0) return;
    }
    best_ = v;
  }

  void add_call(const AggregateCall::Count& c, const Row& row, const Params& params) {
    RuntimeValue scratch;
    // Without an argument every row counts, whatever it holds; with one, only rows whose value is
    // admitted.
    if (!c.argument || admitted(*c.argument, c.distinct, row, params, scratch)) ++count_;
  }
  void add_call(const AggregateCall::Sum& c, const Row& row, const Params& params) {
    RuntimeValue scratch;
    if (const auto* v = admitted(c.argument, c.distinct, row, params, scratch)) add_to_sum(*v);
  }
  void add_call(const AggregateCall::Avg& c, const Row& row, const Params& params) {
    RuntimeValue scratch;
    if (const auto* v = admitted(c.argument, c.distinct, row, params, scratch)) add_to_sum(*v);
  }
  void add_call(const AggregateCall::Min& c, const Row& row, const Params& params) {
    RuntimeValue scratch;
    // A repeated value ranks equal to the one already seen, so min and max keep no DISTINCT key
    // texts.
    if (const auto* v = admitted(c.argument, false, row, params, scratch)) add_extreme(*v, false);
  }
  void add_call(const AggregateCall::Max& c, const Row& row, const Params& params) {
    RuntimeValue scratch;
    if (const auto* v = admitted(c.argument, false, row, params, scratch)) add_extreme(*v, true);
  }
  void add_call(const AggregateCall::Collect& c, const Row& row, const Params& params) {
    RuntimeValue scratch;
    // Collect, stdev and the percentiles need all their values at the end, so their memory grows
    // with the admitted rows.
    if (const auto* v = admitted(c.argument, c.distinct, row, params, scratch)) keep(*v, scratch);
  }
  void add_call(const AggregateCall::StDev& c, const Row& row, const Params& params) {
    RuntimeValue scratch;
    if (const auto* v = admitted(c.argument, c.distinct, row, params, scratch)) keep(*v, scratch);
  }
  void add_call(const AggregateCall::Percentile& c, const Row& row, const Params& params) {
    RuntimeValue scratch;
    if (const auto* v = admitted(c.argument, false, row, params, scratch)) keep(*v, scratch);
  }

  // Keeps an argument value: taken from `scratch` when it was evaluated there, else copied.
  void keep(const RuntimeValue& v, RuntimeValue& scratch) {
    // The address tells who owns the value. Only scratch belongs to this call; a value found in
    // the row or the parameters is still needed there and must stay intact.
    values_.push_back(&v == &scratch ? std::move(scratch) : v);
  }

  // With nothing added this is the Integer 0, not Null, unlike avg, min and max.
  RuntimeValue sum() const {
    return float_total_ ? RuntimeValue::floating(*float_total_) : RuntimeValue::integer(int_total_);
  }

  RuntimeValue finish_call(const AggregateCall::Count&, const Row*, const Params&) && {
    return RuntimeValue::integer(count_);
  }
  RuntimeValue finish_call(const AggregateCall::Sum&, const Row*, const Params&) && {
    return sum();
  }
  RuntimeValue finish_call(const AggregateCall::Avg&, const Row*, const Params&) && {
    if (count_ == 0) return RuntimeValue::null();
    const double total = float_total_ ? *float_total_ : static_cast<double>(int_total_);
    return RuntimeValue::floating(total / static_cast<double>(count_));
  }
  RuntimeValue finish_call(const AggregateCall::Min&, const Row*, const Params&) && {
    return best_ ? std::move(*best_) : RuntimeValue::null();
  }
  RuntimeValue finish_call(const AggregateCall::Max&, const Row*, const Params&) && {
    return best_ ? std::move(*best_) : RuntimeValue::null();
  }
  RuntimeValue finish_call(const AggregateCall::Collect& c, const Row*, const Params&) && {
    // Collecting nothing gives an empty list. The argument's span goes along to say where in the
    // query the list comes from.
    return bounded_container(RuntimeValue::list(std::move(values_)), c.argument.span);
  }
  RuntimeValue finish_call(const AggregateCall::StDev& c, const Row*, const Params&) && {
    return stdev(values_, c.population);
  }
  RuntimeValue finish_call(const AggregateCall::Percentile& c, const Row* first,
                           const Params& params) && {
    // Stands in when no row was kept, which happens only when no row arrived; percentile then
    // returns Null before it evaluates anything against it.
    static const Row kNoRow;
    return percentile(std::move(values_), c, first ? *first : kNoRow, params);
  }

  int64_t count_ = 0;  // rows counted; values summed for avg
  int64_t int_total_ = 0;
  // Holding a value also marks that a Float was seen, so the result of sum is a Float even when
  // the total is whole.
  std::optional<double> float_total_;
  std::optional<RuntimeValue> best_;
  std::vector<RuntimeValue> values_;
  std::set<std::string> seen_;  // DISTINCT: key texts of the values taken
};

// key_values runs parallel to the grouping keys and states to the aggregates; everything below
// pairs them by index.
struct AggregateGroup {
  std::vector<RuntimeValue> key_values;
  std::vector<AggregateState> states;  // one per aggregate item
  std::optional<Row> first_row;        // kept when a percentile needs it
};

// Copying a row for each group is worth it only for percentiles, the one aggregate that evaluates
// an expression at the end.
bool needs_first_row(const std::vector<plan::AggregateItem>& aggregates) {
  return std::any_of(aggregates.begin(), aggregates.end(), [](const plan::AggregateItem& item) {
    return std::holds_alternative<AggregateCall::Percentile>(item.call.call);
  });
}

}  // namespace

std::weak_ordering cypher_value_order(const RuntimeValue& a, const RuntimeValue& b) {
  const int ra = kind_rank(a.kind());
  const int rb = kind_rank(b.kind());
  if (ra != rb) return ra <=> rb;
  const bool na = is_nan(a);
  const bool nb = is_nan(b);
  // Two NaNs are equivalent, and a single one is the greater on whichever side it stands, since
  // true converts to 1.
  if (na || nb) return static_cast<int>(na) <=> static_cast<int>(nb);
  return RuntimeValue::cmp_order(a, b).value_or(std::weak_ordering::equivalent);
}

// Groups are found by their encoded key in a hash table (the key encoded into one reused
// buffer, so that a row of a known group allocates nothing) and put in the byte order of their
// encoded keys when the aggregation finishes.
struct RowAggregation::Groups {
  // Together with std::equal_to<> this lets find take a string_view without building a string. The
  // standard guarantees that a string and a view of the same characters hash alike.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };

  // The keys, the aggregates and the parameters are held by reference, so the caller has to keep
  // them alive until finish has returned.
  const std::vector<plan::GroupKey>& keys;
  const std::vector<plan::AggregateItem>& aggregates;
  const Params& params;
  bool keep_first_row = false;
  std::unordered_map<std::string, AggregateGroup, KeyHash, std::equal_to<>> by_key;
  std::string encoded;                          // the key of the row being added
  std::vector<RuntimeValue> key_scratch;        // per key: where a computed key value is held
  std::vector<const RuntimeValue*> key_values;  // per key: the row's value
};

RowAggregation::RowAggregation(const std::vector<plan::GroupKey>& keys,
                               const std::vector<plan::AggregateItem>& aggregates,
                               const Params& params)
    : groups_(std::make_unique<Groups>(
          Groups{keys, aggregates, params, needs_first_row(aggregates), {}, {}, {}, {}})) {
  // Sized once and never resized, so that the pointers in key_values to its elements stay valid
  // while a row is added.
  groups_->key_scratch.resize(keys.size());
  groups_->key_values.resize(keys.size());
}
// Defaulted here and not in the header, because unique_ptr needs the complete Groups to destroy
// it.
RowAggregation::RowAggregation(RowAggregation&&) noexcept = default;
RowAggregation::~RowAggregation() = default;

void RowAggregation::add(const Row& row) { add_repeated(row, 1); }

void RowAggregation::add_repeated(const Row& row, uint64_t times) {
  if (times == 0) return;
  Groups& g = *groups_;
  run_query_step([&] {
    // Clearing usually keeps the buffer's capacity for the next row. Without grouping keys the
    // text stays empty, and all rows meet in one group.
    g.encoded.clear();
    for (size_t i = 0; i < g.keys.size(); ++i) {
      const RuntimeValue& value =
          evaluate_in_place(g.keys[i].expr, row, g.params, g.key_scratch[i]);
      g.key_values[i] = &value;
      RuntimeValue::group_key(g.encoded, value);
      // The separator keeps neighbouring keys apart: texts 1 and 23 encode as 1|23| and texts 12
      // and 3 as 12|3|, which would be the same without it.
      g.encoded += '|';
    }
    auto it = g.by_key.find(std::string_view(g.encoded));
    if (it == g.by_key.end()) {
      it = g.by_key.try_emplace(g.encoded).first;
      AggregateGroup& group = it->second;
      group.key_values.reserve(g.keys.size());
      for (size_t i = 0; i < g.keys.size(); ++i) {
        const RuntimeValue* value = g.key_values[i];
        // A computed value may be moved out, since the scratch slot is filled afresh for the next
        // row; a value that lives in the row is copied because the aggregates still read that row.
        group.key_values.push_back(value == &g.key_scratch[i] ? std::move(g.key_scratch[i])
                                                              : *value);
      }
      group.states.resize(g.aggregates.size());
      // Has to happen when the group is created, as later rows of the group do not pass through
      // here.
      if (g.keep_first_row) group.first_row = row;
    }
    AggregateGroup& group = it->second;
    for (size_t i = 0; i < g.aggregates.size(); ++i) {
      if (times == 1) {
        group.states[i].add(g.aggregates[i].call, row, g.params);
      } else {
        group.states[i].add_repeated(g.aggregates[i].call, row, g.params, times);
      }
    }
  });
}

namespace {

// The groups the TopN keeps, in its order; none when they cannot be chosen before finishing
// (an aggregate other than count, sum, avg, min or max, or a sort item that does not read an
// output value).
std::optional<std::vector<AggregateGroup*>> top_groups(
    std::vector<std::pair<std::string_view, AggregateGroup*>>& groups,
    const std::vector<plan::GroupKey>& keys, const std::vector<plan::AggregateItem>& aggregates,
    const GroupTopN& top) {
  // Without grouping keys there is at most one group, so there is nothing to choose between.
  if (keys.empty()) return std::nullopt;
  const std::optional<std::vector<GroupSortSource>> sources =
      group_sort_sources(*top.items, keys, aggregates);
  if (!sources) return std::nullopt;
  for (const plan::AggregateItem& item : aggregates) {
    // Whether peek gives a value depends only on the kind of call, so an empty state is enough to
    // ask.
    if (!AggregateState().peek(item.call)) return std::nullopt;
  }
  // Every group is an output row of the aggregation, held to the row cap as such.
  check_row_count(groups.size());
  // One flat array, group after group: with two sort sources, group 0 fills places 0 and 1 and
  // group 1 fills places 2 and 3.
  std::vector<RuntimeValue> values;
  values.reserve(groups.size() * sources->size());
  for (const auto& [encoded, group] : groups) {
    for (const GroupSortSource& source : *sources) {
      // A sort source is either an aggregate, read without finishing it, or a grouping key; its
      // index counts within that list.
      values.push_back(source.aggregate
                           ? *group->states[source.index].peek(aggregates[source.index].call)
                           : group->key_values[source.index]);
    }
  }
  // The callback appends the encoded key of group i, and the numbers returned are positions in
  // groups.
  const std::optional<std::vector<uint32_t>> best =
      best_groups(values, *top.items, top.n,
                  [&](uint32_t i, std::string& out) { out.append(groups[i].first); });
  // Nothing has been moved out of the groups yet, so the caller can still fall back to sorting
  // them all.
  if (!best) return std::nullopt;
  std::vector<AggregateGroup*> out;
  out.reserve(best->size());
  for (const uint32_t i : *best) out.push_back(groups[i].second);
  return out;
}

}  // namespace

std::vector<Row> RowAggregation::finish(const GroupTopN* top, HavingTest* having) && {
  Groups& g = *groups_;
  std::vector<Row> out;
  run_query_step([&] {
    // No keys and no rows still give one row, made from fresh states: count and sum are 0, avg,
    // min and max are Null.
    if (g.keys.empty() && g.by_key.empty()) {
      Row row;
      for (const plan::AggregateItem& item : g.aggregates) {
        row.insert_or_assign(item.alias, AggregateState().finish(item.call, nullptr, g.params));
      }
      out.push_back(std::move(row));
      return;
    }
    // The views point at the keys inside by_key, which is not changed again before the rows are
    // built.
    std::vector<std::pair<std::string_view, AggregateGroup*>> ordered;
    ordered.reserve(g.by_key.size());
    if (having != nullptr) {
      // Every group is an output row of the aggregation, held to the row cap as such.
      check_row_count(g.by_key.size());
      core::profile::record("Aggregate.having", 0);
    }
    for (auto& [encoded, group] : g.by_key) {
      // peek has a value only for count, sum, avg, min and max, so a having test may ask only for
      // the indexes of such aggregates.
      if (having != nullptr && !having->holds([&, &group = group](size_t i) {
            return *group.states[i].peek(g.aggregates[i].call);
          })) {
        continue;
      }
      ordered.emplace_back(encoded, &group);
    }
    std::optional<std::vector<AggregateGroup*>> kept;
    // Chooses only among the groups that having left.
    if (top != nullptr) kept = top_groups(ordered, g.keys, g.aggregates, *top);
    if (kept) {
      core::profile::record("Aggregate.top_n", 0);
    } else {
      // The hash table has no order of its own, so this sort is what makes the output order the
      // same from run to run.
      std::sort(ordered.begin(), ordered.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      kept.emplace();
      kept->reserve(ordered.size());
      for (auto& [encoded, group] : ordered) kept->push_back(group);
    }
    out.reserve(kept->size());
    for (AggregateGroup* group : *kept) {
      Row row;
      for (size_t i = 0; i < g.keys.size(); ++i) {
        // Key values are moved out, which is fine because having and top have finished reading
        // them by now.
        row.insert_or_assign(g.keys[i].alias, std::move(group->key_values[i]));
      }
      const Row* first = group->first_row ? &*group->first_row : nullptr;
      for (size_t i = 0; i < g.aggregates.size(); ++i) {
        // Written after the keys, so an aggregate that shares an alias with a key replaces its
        // value.
        row.insert_or_assign(
            g.aggregates[i].alias,
            std::move(group->states[i]).finish(g.aggregates[i].call, first, g.params));
      }
      out.push_back(std::move(row));
    }
  });
  return out;
}

// Treats all rows as one group without encoding keys. A percentile is evaluated against the first
// row, and empty input finishes a fresh state.
RuntimeValue finish_aggregate(const std::vector<Row>& rows, const AggregateCall& call,
                              const Params& params) {
  return run_query_step([&] {
    AggregateState state;
    for (const Row& row : rows) state.add(call, row, params);
    return std::move(state).finish(call, rows.empty() ? nullptr : &rows.front(), params);
  });
}

std::vector<Row> aggregate_rows(std::vector<Row> rows, const std::vector<plan::GroupKey>& keys,
                                const std::vector<plan::AggregateItem>& aggregates,
                                const Params& params, const GroupTopN* top,
                                const GroupHaving* having) {
  RowAggregation aggregation(keys, aggregates, params);
  for (const Row& row : rows) aggregation.add(row);
  // The groups hold their own copies of what they need, so the input rows can be released before
  // the output rows are built.
  rows.clear();
  std::optional<HavingTest> test;
  // The test must outlive the finish call, which receives only a pointer to it, or null when there
  // is no having.
  if (having != nullptr) test.emplace(*having, aggregates, params);
  return std::move(aggregation).finish(top, test ? &*test : nullptr);
}

}  // namespace zelkra::query::exec
