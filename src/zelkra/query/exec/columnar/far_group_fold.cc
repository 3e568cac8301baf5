#include "zelkra/query/exec/columnar/far_group_fold.h"

#include <algorithm>
#include <utility>

#include "zelkra/query/exec/aggregation.h"
#include "zelkra/query/expr/query_limit_checks.h"

namespace zelkra::query::exec::columnar {
namespace {

using Kind = RuntimeValue::Kind;
using plan::AggregateCall;

// Sums whose absolute values stay below this bound cannot pass the 64-bit range in any order.
constexpr unsigned __int128 kMagnitudeBound = static_cast<unsigned __int128>(1) << 63;

std::optional<FarGroupFold::Op> fold_op(const AggregateCall& call) {
  using Op = FarGroupFold::Op;
  if (const auto* c = std::get_if<AggregateCall::Count>(&call.call)) {
    if (c->distinct) return std::nullopt;
    return c->argument ? Op::Count : Op::CountStar;
  }
  if (const auto* c = std::get_if<AggregateCall::Sum>(&call.call)) {
    return c->distinct ? std::nullopt : std::optional(Op::Sum);
  }
  if (const auto* c = std::get_if<AggregateCall::Avg>(&call.call)) {
    return c->distinct ? std::nullopt : std::optional(Op::Avg);
  }
  if (std::holds_alternative<AggregateCall::Min>(call.call)) return Op::Min;
  if (std::holds_alternative<AggregateCall::Max>(call.call)) return Op::Max;
  return std::nullopt;
}

bool extreme(FarGroupFold::Op op) {
  return op == FarGroupFold::Op::Min || op == FarGroupFold::Op::Max;
}

}  // namespace

bool far_group_fold_on(const core::EnvLookup& env) {
  const std::optional<std::string> value = env("ZELKRA_FAR_GROUP_FOLD");
  return !value || *value != "0";
}

std::optional<FarGroupFold> FarGroupFold::make(const std::vector<plan::AggregateItem>& aggregates,
                                               const std::vector<Reads>& reads, size_t keys,
                                               bool takes) {
  FarGroupFold fold;
  fold.key_count_ = keys;
  for (size_t i = 0; i < aggregates.size(); ++i) {
    const std::optional<Op> op = fold_op(aggregates[i].call);
    if (!op) return std::nullopt;
    // Of equal extremes the row road keeps a first or last one, which a fold cannot take away.
    if (takes && extreme(*op) && reads[i] == Reads::Before) return std::nullopt;
    // Summed far values would count once per match reaching them, in no order of the matches.
    if ((*op == Op::Sum || *op == Op::Avg) && reads[i] == Reads::Far) return std::nullopt;
    fold.ops_.push_back(*op);
    fold.reads_.push_back(*op == Op::CountStar ? Reads::Before : reads[i]);
    fold.aliases_.push_back(aggregates[i].alias);
    if (*op != Op::CountStar && reads[i] == Reads::Far) ++fold.far_reads_;
  }
  return fold;
}

uint32_t FarGroupFold::source(const core::NodeId& id) {
  const auto [it, fresh] =
      source_places_.try_emplace(id, static_cast<uint32_t>(source_ids_.size()));
  if (fresh) {
    source_ids_.push_back(id);
    source_rows_.push_back(0);
    source_parts_.resize(source_parts_.size() + ops_.size());
  }
  return it->second;
}

uint32_t FarGroupFold::new_far() {
  const auto f = static_cast<uint32_t>(far_rows_.size());
  far_met_.push_back(0);
  far_rows_.push_back(0);
  far_parts_.resize(far_parts_.size() + ops_.size());
  far_keys_.resize(far_keys_.size() + key_count_);
  far_values_.resize(far_values_.size() + far_reads_);
  return f;
}

uint32_t FarGroupFold::far(const core::NodeId& id) {
  // The places far_at made without looking their ids up are the first ones, in order.
  for (uint32_t f = 0; f < unlooked_.size(); ++f) far_places_.try_emplace(unlooked_[f], f);
  unlooked_.clear();
  const auto [it, fresh] = far_places_.try_emplace(id, static_cast<uint32_t>(far_rows_.size()));
  if (fresh) new_far();
  return it->second;
}

void FarGroupFold::place_by_ordinal(size_t n) {
  ordinal_places_.assign(n, kNoOrdinalPlace);
  // Room for every kept far node at once: the tables are not moved as they fill, and pages never
  // reached are never touched.
  far_met_.reserve(n);
  far_rows_.reserve(n);
  far_parts_.reserve(n * ops_.size());
  far_keys_.reserve(n * key_count_);
  far_values_.reserve(n * far_reads_);
}

// Adds (or with a negative `times`, takes) the values of the aggregates that read the nodes
// before the hop. Only integers are summed; a count takes any value but Null.
bool FarGroupFold::add_values(Part* to, std::span<const RuntimeValue* const> values,
                              int64_t times) {
  for (size_t i = 0; i < ops_.size(); ++i) {
    if (ops_[i] == Op::CountStar || reads_[i] != Reads::Before) continue;
    const RuntimeValue& v = *values[i];
    if (v.is_null()) continue;
    Part& p = to[i];
    p.n += times;
    if (ops_[i] == Op::Count) continue;
    if (extreme(ops_[i])) {
      if (!add_extreme(p, v, i)) return false;
      continue;
    }
    const int64_t* x = v.get_if<int64_t>();
    if (x == nullptr) return false;
    const __int128 term = static_cast<__int128>(*x) * times;
    p.sum += term;
    p.magnitude += static_cast<unsigned __int128>(term < 0 ? -term : term);
    if (p.magnitude >= kMagnitudeBound) return false;
  }
  return true;
}

// Keeps the lower (min) or higher (max) of the extreme so far and `v`. False where they tie but
// differ, as 1 and 1.0: the row road keeps the first (min) or last (max) of such in match order.
bool FarGroupFold::add_extreme(Part& to, const RuntimeValue& v, size_t i) const {
  if (!to.best) {
    to.best = v;
    return true;
  }
  const std::weak_ordering o = cypher_value_order(*to.best, v);
  if (o == 0) return RuntimeValue::structural_eq(*to.best, v);
  if (ops_[i] == Op::Min ? o > 0 : o < 0) to.best = v;
  return true;
}

bool FarGroupFold::add(uint32_t s, std::span<const RuntimeValue* const> values, uint64_t times) {
  if (times >= (uint64_t{1} << 62)) return false;
  source_rows_[s] += static_cast<int64_t>(times);
  if (source_rows_[s] >= (int64_t{1} << 62)) return false;
  return add_values(parts(source_parts_, s), values, static_cast<int64_t>(times));
}

bool FarGroupFold::take(const core::NodeId& id, std::span<const RuntimeValue* const> values,
                        uint64_t times) {
  if (times >= (uint64_t{1} << 62)) return false;
  const uint32_t f = far(id);
  far_rows_[f] -= static_cast<int64_t>(times);
  return add_values(parts(far_parts_, f), values, -static_cast<int64_t>(times));
}

bool FarGroupFold::meet(uint32_t f, std::span<const RuntimeValue* const> keys,
                        std::span<const RuntimeValue* const> values) {
  if (far_met_[f] != 0) return true;
  far_met_[f] = 1;
  for (size_t k = 0; k < key_count_; ++k) {
    const Kind kind = keys[k]->kind();
    // 0.0 and -0.0 share a group whose key is its first match's; a container may hold either.
    const double* x = keys[k]->get_if<double>();
    if ((x != nullptr && *x == 0.0) || kind == Kind::List || kind == Kind::Map) return false;
    far_keys_[f * key_count_ + k] = *keys[k];
  }
  size_t j = 0;
  for (size_t i = 0; i < ops_.size(); ++i) {
    if (ops_[i] == Op::CountStar || reads_[i] != Reads::Far) continue;
    const RuntimeValue& v = *values[i];
    far_values_[f * far_reads_ + j++] = v;
  }
  return true;
}

bool FarGroupFold::follow(uint32_t s, uint32_t f) {
  const int64_t rows = source_rows_[s];
  far_rows_[f] += rows;
  matches_ += static_cast<uint64_t>(rows);
  const Part* from = parts(source_parts_, s);
  Part* to = parts(far_parts_, f);
  for (size_t i = 0; i < ops_.size(); ++i) {
    if (ops_[i] == Op::CountStar || reads_[i] != Reads::Before) continue;
    to[i].n += from[i].n;
    to[i].sum += from[i].sum;
    to[i].magnitude += from[i].magnitude;
    if (from[i].best && !add_extreme(to[i], *from[i].best, i)) return false;
  }
  return true;
}

std::optional<std::vector<Row>> FarGroupFold::finish(
    const std::vector<plan::GroupKey>& keys, const std::vector<plan::AggregateItem>& aggregates,
    const GroupTopN* top) && {
  // Groups by the key texts of their far nodes, each followed by "|" as the group kernel's.
  std::unordered_map<std::string, uint32_t> places;
  std::vector<std::string> texts;
  std::vector<uint32_t> firsts;  // a far place of each group, for its key values
  std::vector<int64_t> rows;
  std::vector<Part> totals;
  std::string text;
  for (uint32_t f = 0; f < far_rows_.size(); ++f) {
    if (far_rows_[f] < 0 || (far_met_[f] == 0 && far_rows_[f] != 0)) return std::nullopt;
    if (far_rows_[f] == 0) continue;
    text.clear();
    for (size_t k = 0; k < key_count_; ++k) {
      RuntimeValue::group_key(text, far_keys_[f * key_count_ + k]);
      text += '|';
    }
    const auto [it, fresh] = places.try_emplace(text, static_cast<uint32_t>(texts.size()));
    if (fresh) {
      texts.push_back(text);
      firsts.push_back(f);
      rows.push_back(0);
      totals.resize(totals.size() + ops_.size());
    }
    const uint32_t g = it->second;
    const int64_t w = far_rows_[f];
    rows[g] += w;
    Part* to = totals.data() + static_cast<size_t>(g) * ops_.size();
    const Part* before = parts(far_parts_, f);
    size_t j = 0;
    for (size_t i = 0; i < ops_.size(); ++i) {
      Part& p = to[i];
      if (ops_[i] == Op::CountStar) continue;
      if (reads_[i] == Reads::Before) {
        if (before[i].n < 0) return std::nullopt;
        p.n += before[i].n;
        p.sum += before[i].sum;
        p.magnitude += before[i].magnitude;
        if (before[i].best && before[i].n > 0 && !add_extreme(p, *before[i].best, i)) {
          return std::nullopt;
        }
      } else {
        const RuntimeValue& v = far_values_[f * far_reads_ + j++];
        if (v.is_null()) continue;
        p.n += w;
        if (ops_[i] == Op::Count) continue;
        if (!add_extreme(p, v, i)) return std::nullopt;
      }
      if (p.magnitude >= kMagnitudeBound) return std::nullopt;
    }
  }
  const auto value = [&](uint32_t g, size_t i) -> RuntimeValue {
    const Part& p = totals[static_cast<size_t>(g) * ops_.size() + i];
    switch (ops_[i]) {
      case Op::CountStar:
        return RuntimeValue::integer(rows[g]);
      case Op::Count:
        return RuntimeValue::integer(p.n);
      case Op::Sum:
        return RuntimeValue::integer(static_cast<int64_t>(p.sum));
      case Op::Avg:
        if (p.n == 0) return RuntimeValue::null();
        return RuntimeValue::floating(static_cast<double>(static_cast<int64_t>(p.sum)) /
                                      static_cast<double>(p.n));
      case Op::Min:
      case Op::Max:
        return p.best ? *p.best : RuntimeValue::null();
    }
    return RuntimeValue::null();
  };
  const auto row_of = [&](uint32_t g) {
    Row row;
    for (size_t k = 0; k < key_count_; ++k) {
      row.insert_or_assign(keys[k].alias, far_keys_[firsts[g] * key_count_ + k]);
    }
    for (size_t i = 0; i < ops_.size(); ++i) row.insert_or_assign(aliases_[i], value(g, i));
    return row;
  };
  // Every group is an output row of the aggregation, held to the row cap as such.
  check_row_count(texts.size());
  std::vector<Row> out;
  if (top != nullptr) {
    if (const std::optional<std::vector<GroupSortSource>> sources =
            group_sort_sources(*top->items, keys, aggregates)) {
      std::vector<RuntimeValue> values;
      values.reserve(texts.size() * sources->size());
      for (uint32_t g = 0; g < texts.size(); ++g) {
        for (const GroupSortSource& source : *sources) {
          values.push_back(source.aggregate ? value(g, source.index)
                                            : far_keys_[firsts[g] * key_count_ + source.index]);
        }
      }
      if (const std::optional<std::vector<uint32_t>> best =
              best_groups(values, *top->items, top->n,
                          [&](uint32_t g, std::string& into) { into += texts[g]; })) {
        out.reserve(best->size());
        for (const uint32_t g : *best) out.push_back(row_of(g));
        return out;
      }
    }
  }
  std::vector<uint32_t> order(texts.size());
  for (uint32_t g = 0; g < order.size(); ++g) order[g] = g;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return texts[a] < texts[b]; });
  out.reserve(order.size());
  for (const uint32_t g : order) out.push_back(row_of(g));
  return out;
}

}  // namespace zelkra::query::exec::columnar
