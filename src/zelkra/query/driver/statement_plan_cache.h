// The optimised plans of a namespace's recent statements, so that a statement run again skips
// parsing, lowering and the optimiser. A plan is a function of the statement's text, the
// manifest it was planned against (its schema, indexes and statistics) and the multiway-join
// switches; parameters are read only when the plan runs. So an entry is keyed by the text and
// holds the manifest version and the switches it was made under: a commit, flush, compaction or
// catalog change publishes a new version, and the next run of the text plans again.
//
// Only statements that plan (queries, with or without writes) enter; EXPLAIN, SHOW, schema
// commands and statements that fail to parse, lower or optimise never do. One cache serves one
// namespace: manifest versions identify a manifest only within it. Bounded by entries and by the
// bytes of the texts it keeps; the least recently used entry goes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zelkra/query/exec/plan_variables.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::driver {

struct CachedStatementPlan {
  plan::LogicalPlan plan;
  uint64_t manifest_version = 0;
  // Whether the multiway-join rewrite was on when the plan was made.
  bool multiway = false;
  // The plan's variables, found once when the plan is made.
  exec::PlanVariables variables;
};

class StatementPlanCache {
 public:
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxTextBytes = 4u << 20;
  // A longer text is planned anew every time: it would crowd out every other entry.
  static constexpr size_t kMaxEntryTextBytes = 64u << 10;

  // The plan of `text` made against `manifest_version` under the current switches; none when
  // there is none (never planned, or planned against another version or switch setting).
  std::shared_ptr<const CachedStatementPlan> find(std::string_view text,
                                                  uint64_t manifest_version) const;
  // Keeps `plan` for `text`, replacing what the text held.
  void insert(std::string_view text, std::shared_ptr<const CachedStatementPlan> plan);

  // Whether the multiway-join rewrite runs now (ZELKRA_WCOJ and ZELKRA_FACTORIZE both on).
  static bool multiway_switches_on();

 private:
  struct Entry {
    std::string text;
    std::shared_ptr<const CachedStatementPlan> plan;
  };
  using Order = std::list<Entry>;

  void evict_locked();

  mutable std::mutex mutex_;
  // Most recently used first; the map points into it.
  mutable Order order_;
  std::unordered_map<std::string_view, Order::iterator> by_text_;
  size_t text_bytes_ = 0;
};

}  // namespace zelkra::query::driver
