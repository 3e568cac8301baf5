/*
 * Cuts a result table down to the rows an ORDER BY, SKIP and LIMIT ask for, building full rows as
 * late as it can. The counts are resolved first, then a shortcut may supply the input already
 * limited; otherwise the caller runs the input itself. Either way the final cut still has to run,
 * because a shortcut's rows include those that SKIP will drop. That cut picks between table order,
 * a bounded heap and a full sort, and the last two compute sort keys through the same helper.
 */
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/query/exec/executor_rules.h"
#include "zelkra/query/exec/plan_variables.h"
#include "zelkra/query/exec/read/access_paths.h"
#include "zelkra/query/exec/read/counted_expansion_top_n.h"
#include "zelkra/query/exec/read/factorized_steps.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/values/value_conversions.h"

namespace zelkra::query::exec {
namespace {

using LP = plan::LogicalPlan;
using plan::CountValue;

using core::saturating_add;

// The keys of one leaf, evaluated against a row of only the names the keys read (each the
// binding nearest the leaf), so no full row is built for a row that is not returned.
class LeafKeys {
 public:
  LeafKeys(const std::vector<plan::SortKey>& items, const Params& params)
      : items_(items), params_(params) {
    for (const plan::SortKey& item : items) collect_expr_variables(item.expr, names_);
  }

  // Walks from the leaf towards the root and stops once every wanted name is found. `try_emplace`
  // leaves an earlier find in place, so with `x` bound both at the leaf and at its parent, the
  // leaf's value is used.
  SortKeys of(const FactorTable& table, uint32_t leaf) const {
    Row partial;
    for (std::optional<uint32_t> at = leaf; at && partial.size() < names_.size();
         at = table.entries[*at].parent) {
      for (const auto& [value, name] : table.entries[*at].bindings) {
        if (names_.count(*name) != 0) partial.try_emplace(*name, value);
      }
    }
    SortKeys keys;
    keys.reserve(items_.size());
    for (const plan::SortKey& item : items_) keys.push_back(evaluate(item.expr, partial, params_));
    return keys;
  }

 private:
  // Both references are borrowed, so the sort items and parameters must outlive this object.
  const std::vector<plan::SortKey>& items_;
  const Params& params_;
  std::set<std::string> names_;
};

// The first `kept` = SKIP + LIMIT rows of the order kept in a bounded heap, then cut.
std::vector<Row> heap_cut(const FactorTable& table, const std::vector<plan::SortKey>& items,
                          const Params& params, uint64_t skip, uint64_t limit, uint64_t kept) {
  const LeafKeys keys(items, params);
  const auto flags =
      std::make_shared<const std::vector<bool>>(factor::sort_descending_flags(items));
  factor::TopNHeap heap(static_cast<size_t>(std::min<uint64_t>({table.leaves.size(), kept, 64})));
  for (size_t p = 0; p < table.leaves.size(); ++p) {
    const uint32_t leaf = table.leaves[p];
    // A leaf index can occur several times in `leaves`, so the position `p` is what tells two such
    // rows apart.
    FactorTopNEntry entry{keys.of(table, leaf), flags, p, leaf};
    if (heap.size() < kept) {
      // With SKIP 1 and LIMIT 2, `kept` is 3: the first three leaves go in unconditionally, and a
      // fourth gets in only by ordering before the heap's top, which it replaces.
      heap.push(std::move(entry));
    } else if (factor::compare_topn_entries(entry, heap.top()) < 0) {
      heap.replace_top(std::move(entry));
    }
  }
  std::vector<FactorTopNEntry> sorted = heap.take_sorted();
  // SKIP can be applied only after sorting, since the heap must also hold the rows to be skipped.
  return factor::materialize_topn_entries(std::move(sorted), skip, limit, table);
}

std::vector<Row> full_sort_cut(const FactorTable& table, const std::vector<plan::SortKey>& items,
                               const Params& params, uint64_t skip, uint64_t limit) {
  const LeafKeys keys(items, params);
  std::vector<KeyedLeaf> keyed;
  keyed.reserve(table.leaves.size());
  for (const uint32_t leaf : table.leaves) keyed.push_back(KeyedLeaf{keys.of(table, leaf), leaf});
  factor::sort_keyed_leaves(keyed, items);
  return factor::materialize_keyed_leaves(std::move(keyed), skip, limit, table);
}

}  // namespace

TopNCounts resolve_top_n_counts(const LP::TopN& t, const Params& params) {
  TopNCounts counts;
  counts.skip = resolve_count_parameter(t.skip.value, params, "SKIP");
  counts.limit = resolve_count_parameter(t.limit.value, params, "LIMIT");
  return counts;
}

std::optional<FactorTable> top_n_shortcut(const LP::TopN& t, TopNCounts counts,
                                          const ReadContext& context) {
  if (counts.limit == CountValue::kNoLimit) return std::nullopt;
  // A sum beyond 64 bits is clamped; wrapping round would give a small count and lose rows.
  const uint64_t kept = saturating_add(counts.skip, counts.limit);
  if (t.keys.empty()) {
    const auto* scan = t.input->as<LP::NodeScan>();
    if (scan == nullptr) return std::nullopt;
    std::vector<Row> rows;
    // The scan stops at SKIP + LIMIT nodes, so the rows to be skipped are still among those
    // returned.
    for (NodeValue& node : scan_nodes_resolved(context.reads, scan->label, scan->predicates,
                                               scan->projection, kept, context.params)) {
      rows.push_back(Row{{scan->variable, RuntimeValue::node(std::move(node))}});
    }
    return FactorTable::from_rows(std::move(rows));
  }
  if (!top_n_evaluates_keys(kept)) return std::nullopt;
  std::optional<std::vector<Row>> answered =
      ordered_index_top_n(*t.input, t.keys, kept, context.reads);
  // Tried only when the ordered index gave no answer.
  if (!answered) answered = counted_top_n_rows(t, kept, context.reads);
  if (!answered) return std::nullopt;
  return FactorTable::from_rows(std::move(*answered));
}

FactorTable factor_top_n(const LP::TopN& t, const FactorTable& table, TopNCounts counts,
                         const Params& params) {
  const uint64_t skip = counts.skip;
  const uint64_t limit = counts.limit;
  if (t.keys.empty())
    return FactorTable::from_rows(factor::materialize_leaf_range(table, skip, limit));
  const bool bounded = limit != CountValue::kNoLimit;
  const uint64_t kept = bounded ? saturating_add(skip, limit) : CountValue::kNoLimit;
  // SKIP + LIMIT of 0 evaluates no key: the rows are dropped unread (executor_rules.h).
  if (bounded && !top_n_evaluates_keys(kept)) return FactorTable::from_rows({});
  // With 10 leaves, SKIP 3 and LIMIT 4 keep 7 and use the heap; SKIP 6 and LIMIT 4 keep all 10, so
  // a heap would discard nothing.
  if (bounded && kept < table.leaves.size()) {
    return FactorTable::from_rows(heap_cut(table, t.keys, params, skip, limit, kept));
  }
  return FactorTable::from_rows(full_sort_cut(table, t.keys, params, skip, limit));
}

}  // namespace zelkra::query::exec
