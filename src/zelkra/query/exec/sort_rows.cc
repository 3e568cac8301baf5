#include "zelkra/query/exec/sort_rows.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "zelkra/query/exec/executor_rules.h"
#include "zelkra/query/exec/topn_heap.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"

namespace zelkra::query::exec {

std::weak_ordering compare_sort_item(const RuntimeValue& x, const RuntimeValue& y,
                                     bool descending) {
  // Two integers, the most common sort values, without the general order's dispatch.
  if (const int64_t* a = x.get_if<int64_t>()) {
    if (const int64_t* b = y.get_if<int64_t>()) {
      const std::weak_ordering order = *a <=> *b;
      return descending ? 0 <=> order : order;
    }
  }
  const bool x_null = x.is_null();
  const bool y_null = y.is_null();
  if (x_null && y_null) return std::weak_ordering::equivalent;
  std::weak_ordering order = std::weak_ordering::equivalent;
  if (x_null) {
    order = std::weak_ordering::greater;
  } else if (y_null) {
    order = std::weak_ordering::less;
  } else if (const auto o = RuntimeValue::cmp_order(x, y)) {
    order = *o;
  }
  if (descending) order = 0 <=> order;
  return order;
}

namespace {

std::weak_ordering compare_item(const RuntimeValue& x, const RuntimeValue& y, bool descending) {
  return compare_sort_item(x, y, descending);
}

SortKeys evaluate_keys(const Row& row, const std::vector<plan::SortKey>& items,
                       const Params& params) {
  SortKeys keys;
  keys.reserve(items.size());
  try {
    for (const plan::SortKey& item : items) keys.push_back(evaluate(item.expr, row, params));
  } catch (const plan::EvalError& e) {
    throw into_query_error(e);
  }
  return keys;
}

// compare_sort_keys_by_flags of keys read in place against kept keys.
std::weak_ordering compare_key_refs(std::span<const RuntimeValue* const> a, const SortKeys& b,
                                    const std::vector<bool>& descending) {
  for (size_t i = 0; i < descending.size(); ++i) {
    const std::weak_ordering o = compare_item(*a[i], b[i], descending[i]);
    if (o != 0) return o;
  }
  return std::weak_ordering::equivalent;
}

struct CompareTopNEntries {
  std::weak_ordering operator()(const TopNEntry& a, const TopNEntry& b) const {
    return compare_sort_keys(a, b);
  }
};

}  // namespace

std::weak_ordering compare_sort_keys_by_spec(const SortKeys& a, const SortKeys& b,
                                             const std::vector<plan::SortKey>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    const std::weak_ordering o = compare_item(a[i], b[i], items[i].descending);
    if (o != 0) return o;
  }
  return std::weak_ordering::equivalent;
}

std::weak_ordering compare_sort_keys_by_flags(const SortKeys& a, const SortKeys& b,
                                              const std::vector<bool>& descending) {
  for (size_t i = 0; i < descending.size(); ++i) {
    const std::weak_ordering o = compare_item(a[i], b[i], descending[i]);
    if (o != 0) return o;
  }
  return std::weak_ordering::equivalent;
}

std::weak_ordering compare_sort_keys(const TopNEntry& a, const TopNEntry& b) {
  const std::weak_ordering o = compare_sort_keys_by_flags(a.keys, b.keys, *a.descending);
  return o != 0 ? o : a.position <=> b.position;
}

void sort_rows(std::vector<Row>& rows, const std::vector<plan::SortKey>& items,
               const Params& params) {
  std::vector<std::pair<SortKeys, Row>> keyed;
  keyed.reserve(rows.size());
  std::vector<Row> input = std::move(rows);
  rows.clear();
  for (Row& row : input) {
    SortKeys keys = evaluate_keys(row, items, params);
    keyed.emplace_back(std::move(keys), std::move(row));
  }
  input.clear();
  // Equality is not transitive when an item mixes orderable and unorderable values; a merge
  // sort still returns every row once whatever the comparator says.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    return compare_sort_keys_by_spec(a.first, b.first, items) < 0;
  });
  rows.reserve(keyed.size());
  for (auto& [keys, row] : keyed) rows.push_back(std::move(row));
}

// Until more than n rows have come, every row is kept in arrival order: when no more come,
// they are sorted as sort_rows sorts (the order of an ORDER BY that keeps every row); the
// row after the n-th builds the heap from them in that order.
struct TopNRows::State {
  const std::vector<plan::SortKey>& items;
  const Params& params;
  uint64_t n = 0;
  std::shared_ptr<const std::vector<bool>> flags;
  std::vector<TopNEntry> first;  // the first n rows, before the heap is built
  std::optional<TopNHeap<TopNEntry, CompareTopNEntries>> heap;
  uint64_t position = 0;                  // of the next row offered
  std::vector<RuntimeValue> scratch;      // per key: where a computed key is held
  std::vector<const RuntimeValue*> keys;  // per key: the offered row's value

  // Whether the row is kept; its keys are then in `keys`. Positions grow, so a row whose keys
  // equal the heap's last entry's sorts after it and stays out.
  bool enters(const Row& row) {
    try {
      for (size_t i = 0; i < items.size(); ++i) {
        keys[i] = &evaluate_in_place(items[i].expr, row, params, scratch[i]);
      }
    } catch (const plan::EvalError& e) {
      throw into_query_error(e);
    }
    return enters_with_keys();
  }

  // Whether a row with the sort values in `keys` is kept.
  bool enters_with_keys() {
    ++position;
    if (!heap) {
      if (first.size() < n) return true;
      heap.emplace(static_cast<size_t>(std::min<uint64_t>(n, 64)));
      for (TopNEntry& entry : first) heap->push(std::move(entry));
      first = {};
    }
    return compare_key_refs(keys, heap->top().keys, *flags) < 0;
  }

  void keep(Row row) {
    SortKeys copied;
    copied.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      copied.push_back(keys[i] == &scratch[i] ? std::move(scratch[i]) : *keys[i]);
    }
    TopNEntry entry{std::move(copied), flags, position - 1, std::move(row)};
    if (heap) {
      heap->replace_top(std::move(entry));
    } else {
      first.push_back(std::move(entry));
    }
  }

  std::vector<TopNEntry> take() {
    if (heap) return heap->take_sorted();
    std::stable_sort(first.begin(), first.end(), [&](const TopNEntry& a, const TopNEntry& b) {
      return compare_sort_keys_by_flags(a.keys, b.keys, *flags) < 0;
    });
    return std::move(first);
  }
};

TopNRows::TopNRows(const std::vector<plan::SortKey>& items, const Params& params, uint64_t n) {
  auto descending = std::make_shared<std::vector<bool>>();
  for (const plan::SortKey& item : items) descending->push_back(item.descending);
  state_ = std::make_unique<State>(State{items,
                                         params,
                                         n,
                                         std::move(descending),
                                         {},
                                         std::nullopt,
                                         0,
                                         std::vector<RuntimeValue>(items.size()),
                                         std::vector<const RuntimeValue*>(items.size())});
}
TopNRows::TopNRows(TopNRows&&) noexcept = default;
TopNRows::~TopNRows() = default;

void TopNRows::offer(const Row& row) {
  if (state_->enters(row)) state_->keep(row);
}

void TopNRows::offer(Row&& row) {
  if (state_->enters(row)) {
    state_->keep(std::move(row));
  } else {
    row.clear();  // out of the top n: what only this row held goes now
  }
}

bool TopNRows::offer_keys(std::span<const RuntimeValue* const> keys) {
  std::copy(keys.begin(), keys.end(), state_->keys.begin());
  return state_->enters_with_keys();
}

void TopNRows::keep(Row row) { state_->keep(std::move(row)); }

bool TopNRows::may_enter(std::span<const RuntimeValue* const> keys) const {
  if (!state_->heap) return true;
  return compare_key_refs(keys, state_->heap->top().keys, *state_->flags) < 0;
}

std::vector<Row> TopNRows::take() && {
  std::vector<Row> out;
  for (TopNEntry& entry : state_->take()) out.push_back(std::move(entry.row));
  return out;
}

std::vector<Row> top_n_rows(std::vector<Row> rows, const std::vector<plan::SortKey>& items,
                            const Params& params, uint64_t n) {
  if (!top_n_evaluates_keys(n)) return {};
  TopNRows top(items, params, n);
  for (Row& row : rows) top.offer(std::move(row));
  return std::move(top).take();
}

std::vector<Row> order_and_cut(std::vector<Row> rows, const std::vector<plan::SortKey>& items,
                               const Params& params, uint64_t skip, uint64_t limit) {
  if (!items.empty()) {
    const uint64_t n = skip + limit < skip ? plan::CountValue::kNoLimit : skip + limit;
    if (n == plan::CountValue::kNoLimit || n >= rows.size()) {
      sort_rows(rows, items, params);
    } else {
      rows = top_n_rows(std::move(rows), items, params, n);
    }
  }
  if (skip >= rows.size()) return {};
  const uint64_t kept = std::min<uint64_t>(limit, rows.size() - skip);
  std::vector<Row> out;
  out.reserve(static_cast<size_t>(kept));
  for (uint64_t i = 0; i < kept; ++i) out.push_back(std::move(rows[skip + i]));
  return out;
}

}  // namespace zelkra::query::exec
