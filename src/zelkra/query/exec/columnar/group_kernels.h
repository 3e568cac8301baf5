// Grouped aggregation over values read in place: the columnar pipeline hands each match's
// grouping values and aggregate arguments as pointers (a property where it lives in a read
// node, or a value it evaluated), and the kernel finds the match's group by hashing the values'
// kinds and payloads, without building a row or a key text per match.
//
// It answers as RowAggregation does: groups are equal when their values' group_key texts are
// (Integer 1 and Float 1.0 apart, NaN with NaN, 0.0 with -0.0), they come out in the byte order
// of those texts, each keeps its first values; count, sum, avg, min, max and collect (DISTINCT
// or not) follow the same rules (integers summed exactly until the first Float, floats in match
// order, min keeping the first and max the last of equals). It holds no stdev or percentile,
// and gives up (add returns false) where RowAggregation raises an error, so that the caller
// can answer through RowAggregation and raise it there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "zelkra/query/exec/aggregation_top_n.h"
#include "zelkra/query/exec/columnar/hash_places.h"
#include "zelkra/query/exec/group_having.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::columnar {

// Equal keys counted in the order they are first seen, over one open-addressing table of places
// (no allocation per key): the tally of matches that differ only in how often they occur. The
// caller gives each key's hash, so that it hashes only the parts of the key it fills. `Key` is
// compared with ==.
template <class Key>
class KeyTally {
 public:
  // The place of `k` among the keys seen, first seen first, and whether it was new.
  std::pair<uint32_t, bool> add(const Key& k, uint64_t hash) {
    const auto found = places_.find_or_add(hash, [&](uint32_t place) { return keys_[place] == k; });
    if (found.second) {
      keys_.push_back(k);
      counts_.push_back(0);
    }
    return found;
  }

  // Adds `k`, which the caller knows equals no key added before or after it (a match of a
  // source that no other match binds), without looking it up: its place, first seen first.
  uint32_t add_unique(const Key& k, uint64_t hash) {
    const uint32_t place = places_.add_unfound(hash);
    keys_.push_back(k);
    counts_.push_back(0);
    return place;
  }

  // Starts loading what add(k, hash) reads first; called some keys ahead of add, then
  // prefetch_key nearer to it, a loop over keys met at random overlaps their cache misses.
  void prefetch_slot(uint64_t hash) const { places_.prefetch_slot(hash); }
  void prefetch_key(uint64_t hash) const {
    if (const std::optional<uint32_t> place = places_.first_candidate(hash)) {
      __builtin_prefetch(&keys_[*place]);
    }
  }

  const std::vector<Key>& keys() const { return keys_; }
  uint64_t& count(uint32_t place) { return counts_[place]; }
  size_t size() const { return keys_.size(); }

 private:
  HashPlaces places_{1024};
  std::vector<Key> keys_;
  std::vector<uint64_t> counts_;
};

class GroupKernel {
 public:
  // The kernel for `aggregates` under `keys`, or none when an aggregate is one it does not hold.
  // With `collect_top`, finish may choose the TopN's groups also under a collect of values that
  // hold no list, map or path (which finishes without error).
  static std::unique_ptr<GroupKernel> make(const std::vector<plan::GroupKey>& keys,
                                           const std::vector<plan::AggregateItem>& aggregates,
                                           bool collect_top = false);
  ~GroupKernel();

  // The argument of aggregate `i`, or none for count(*).
  const parser::Expr* argument(size_t i) const;

  // Under the ORDER BY ... LIMIT `top` right above, when its sort items all read grouping keys
  // (and n is at most 4096): holds only the groups that can still be among its first n,
  // dropping a match whose key sorts after n held ones before its group is built
  // (group_key_bound.h); finish then gives those groups' rows in its order. Call before add.
  void bound_by(const GroupTopN& top);
  // Whether add gave up for the bound (a sort value without a total order among those met, or
  // totals past what the bound can check): the caller runs again without it.
  bool bound_gave_up() const;

  // Under the ORDER BY ... LIMIT `top` right above (n at most 4096, its sort items reading
  // output values, no collect, no bound), when the caller adds each group's matches together
  // and tells groups apart by a run number (add_run): holds one group's states at a time and
  // offers each finished group to the TopN's choice, keeping no group table. False where it
  // does not hold such a grouping (add then keeps groups as before). Call before add;
  // may_run_groups tells the same without taking it.
  bool may_run_groups(const GroupTopN& top) const;
  bool run_groups(const GroupTopN& top);
  // add under run_groups: the match belongs to the group of `run`, a new one when `run` differs
  // from the last. False where add is, or where runs come out of increasing order or the sort
  // values are not totally ordered (runs_gave_up tells these: the caller runs again without).
  bool add_run(std::span<const RuntimeValue* const> values, uint64_t times, uint64_t run);
  bool runs_gave_up() const;

  // Adds one match `times` (> 0) times, as RowAggregation::add_repeated: `values` holds the
  // value of each grouping key in order, then the argument of each aggregate that has one.
  // False, with the kernel left unusable, where RowAggregation would raise an error (a sum past
  // the 64-bit range or over a value that is not a number, a count past the 64-bit range).
  // Once its groups are many the kernel may hold a match back and add it some matches later
  // (so that the cache misses of several matches' groups overlap): a false from add may stand
  // for an earlier match, and the caller settles before finish.
  bool add(std::span<const RuntimeValue* const> values, uint64_t times);
  // Adds the matches add holds back; false as add.
  bool settle();

  // The output rows, in group key order, as RowAggregation::finish. Throws EvalError as it.
  // With `top`, when its sort items read output values of a total order and every aggregate
  // finishes without error, only the rows of its first `n` groups, in its order. Without `top`,
  // with `having` (whose aggregates the kernel holds), only the rows of the groups it keeps.
  // Under run_groups, where the sort values met are not totally ordered, throws RunsGaveUp.
  std::vector<Row> finish(const GroupTopN* top = nullptr, HavingTest* having = nullptr) &&;

  struct RunsGaveUp {};

 private:
  struct Impl;
  explicit GroupKernel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelkra::query::exec::columnar
