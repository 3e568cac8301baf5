// A grouping by properties of the last hop's far node, folded over that hop: the aggregates of
// the matches that end at each source of the hop are kept once per source, then added into
// each partner reached through the hop, edge by edge, instead of binding one match per edge.
//
//   (a)-[r1]-(b)<-[r2]-(c) RETURN c.k, count(*), sum(a.x)
//     per source b:   S[b] = (matches, values of a.x counted, their sum)
//     per partner c:  T[c] = sum of S[b] over the edges b <- c, less the matches whose r1 is r2
//     per group:      the T[c] of the partners c whose c.k has one key text
//
// The folded aggregates, none DISTINCT, give the same value in any order of their matches:
// count (of anything); sum and avg of integers, exact while the absolute values met stay below
// 2^63 (no running sum can then pass the 64-bit range in any order); min and max while no two
// values that differ tie (1 and 1.0: the row road keeps the first or last of such). An aggregate
// may read the nodes before the hop, or the far node itself (not a sum or avg: each partner's
// value counts once per match that reaches it). Where a fold could differ from the row road (a
// sum of a value that is not an integer or near the 64-bit range, a tie of differing extremes,
// a key that is a zero Float or a container), the fold gives up and the pipeline answers again
// without it, match by match (profile event "Columnar.far_group_fold_gave_up").
//
// The fold pays where many matches end at one source: on 200k nodes / 1M edges, warm,
// `(a:User)-[:FOLLOWS]->(b)<-[:FOLLOWS]-(c) WHERE a.id < 30000 RETURN c.age, count(*),
// sum(a.id)` took 2.2-2.6 s match by match and 0.74-0.92 s folded; where each source ends about
// one match it costs what the matches do.
//
// ZELKRA_FAR_GROUP_FOLD set to exactly `0` turns it off. Profile event:
// "Columnar.far_group_fold" (a fold that answered).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/aggregation_top_n.h"
#include "zelkra/query/exec/node_id_table.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::columnar {

bool far_group_fold_on(const core::EnvLookup& env);

class FarGroupFold {
 public:
  enum class Op : uint8_t { CountStar, Count, Sum, Avg, Min, Max };

  // What an aggregate's argument reads: a node bound before the hop, or the far node.
  enum class Reads : uint8_t { Before, Far };

  // The fold of `aggregates`, each reading as `reads` says (count(*) reads nothing; its entry
  // is ignored); none when an aggregate is not one it folds. With `takes` (matches may be
  // taken away again), a min or max of the nodes before the hop is not one.
  static std::optional<FarGroupFold> make(const std::vector<plan::AggregateItem>& aggregates,
                                          const std::vector<Reads>& reads, size_t keys, bool takes);

  // The place of source `id` of the hop, first seen first.
  uint32_t source(const core::NodeId& id);
  const std::vector<core::NodeId>& sources() const { return source_ids_; }

  // Adds `times` matches ending at source place `s`, or (`take`) takes them from far node `id`
  // (a match whose hop would follow an earlier hop's relationship). `values` holds the argument
  // of each aggregate that reads a node before the hop (others: ignored). False: the fold gives
  // up.
  bool add(uint32_t s, std::span<const RuntimeValue* const> values, uint64_t times);
  bool take(const core::NodeId& id, std::span<const RuntimeValue* const> values, uint64_t times);

  // The place of far node `id`, first seen first.
  uint32_t far(const core::NodeId& id);
  // Starts loading where far(id) looks `id` up (NodeIdTable::prefetch).
  void prefetch_far(const core::NodeId& id) const { far_places_.prefetch(id); }
  // Starts loading what meet and follow read and write of far node place `f`.
  void prefetch_place(uint32_t f) const {
    __builtin_prefetch(&far_rows_[f]);
    __builtin_prefetch(&far_met_[f]);
    __builtin_prefetch(far_parts_.data() + static_cast<size_t>(f) * ops_.size());
  }
  // Places far nodes also by their ordinal among `n` kept far nodes (KeptFarNodes::ordinal), for
  // far_at; a new `n` forgets the ordinals placed before.
  void place_by_ordinal(size_t n);
  // The place of far node `id`, of ordinal `o` (below place_by_ordinal's `n`), first seen first:
  // its later edges read the place from a flat table. While no far node was placed by far(id),
  // a new place's id is not looked up at all; far(id) enters such ids before it looks.
  uint32_t far_at(size_t o, const core::NodeId& id) {
    uint32_t& place = ordinal_places_[o];
    if (place != kNoOrdinalPlace) return place;
    if (far_places_.empty()) {
      place = new_far();
      unlooked_.push_back(id);
    } else {
      place = far(id);
    }
    return place;
  }
  void prefetch_ordinal(size_t o) const { __builtin_prefetch(&ordinal_places_[o]); }
  // Keeps, for far node place `f` not met before, the values of its grouping keys `keys` and the
  // argument of each aggregate that reads it (`values`; others ignored). False: the fold gives
  // up (a key that is a zero Float or a container, whose first value of a group could differ).
  bool meet(uint32_t f, std::span<const RuntimeValue* const> keys,
            std::span<const RuntimeValue* const> values);
  bool met(uint32_t f) const { return far_met_[f] != 0; }
  // Adds the matches of source place `s` to far node place `f` (met before): one edge of the
  // hop. False: the fold gives up.
  bool follow(uint32_t s, uint32_t f);

  // The matches folded into the far nodes so far, against the row cap.
  uint64_t matches() const { return matches_; }

  // The output rows, in group key order, or with `top` possibly only those of its first groups,
  // in its order; none where the fold gives up.
  std::optional<std::vector<Row>> finish(const std::vector<plan::GroupKey>& keys,
                                         const std::vector<plan::AggregateItem>& aggregates,
                                         const GroupTopN* top) &&;

 private:
  struct Part {  // one aggregate of one source, far node or group
    int64_t n = 0;
    __int128 sum = 0;
    unsigned __int128 magnitude = 0;   // the sum of the absolute values met
    std::optional<RuntimeValue> best;  // min, max: the extreme so far
  };

  FarGroupFold() = default;
  uint32_t new_far();
  Part* parts(std::vector<Part>& pool, uint32_t place) {
    return pool.data() + static_cast<size_t>(place) * ops_.size();
  }
  bool add_values(Part* to, std::span<const RuntimeValue* const> values, int64_t times);
  bool add_extreme(Part& to, const RuntimeValue& v, size_t i) const;

  std::vector<Op> ops_;
  std::vector<Reads> reads_;
  std::vector<std::string> aliases_;
  size_t far_reads_ = 0;  // aggregates reading the far node

  NodeIdTable<uint32_t> source_places_;
  std::vector<core::NodeId> source_ids_;
  std::vector<int64_t> source_rows_;
  std::vector<Part> source_parts_;

  NodeIdTable<uint32_t> far_places_;
  static constexpr uint32_t kNoOrdinalPlace = UINT32_MAX;
  std::vector<uint32_t> ordinal_places_;  // per kept far node ordinal: its place, if placed
  std::vector<core::NodeId> unlooked_;    // the ids of far places 0, 1, ... not in far_places_
  std::vector<uint8_t> far_met_;          // per far place: key and values read
  std::vector<int64_t> far_rows_;         // may go below 0 while takes come first
  std::vector<Part> far_parts_;           // aggregates of the nodes before the hop
  size_t key_count_ = 0;
  std::vector<RuntimeValue> far_keys_;    // per far place and grouping key
  std::vector<RuntimeValue> far_values_;  // per far place and aggregate reading the far node
  uint64_t matches_ = 0;
};

}  // namespace zelkra::query::exec::columnar
