#include "zelkra/query/exec/sort_rows.h"

#include <algorithm>
#include <utility>

#include "zelkra/query/exec/executor_rules.h"
#include "zelkra/query/exec/topn_heap.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"

namespace zelkra::query::exec {
namespace {

std::weak_ordering compare_item(const RuntimeValue& x, const RuntimeValue& y, bool descending) {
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
std::weak_ordering compare_key_refs(const std::vector<const RuntimeValue*>& a, const SortKeys& b,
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

std::vector<Row> top_n_rows(std::vector<Row> rows, const std::vector<plan::SortKey>& items,
                            const Params& params, uint64_t n) {
  if (!top_n_evaluates_keys(n)) return {};
  auto descending = std::make_shared<std::vector<bool>>();
  for (const plan::SortKey& item : items) descending->push_back(item.descending);
  const std::shared_ptr<const std::vector<bool>> flags = std::move(descending);
  TopNHeap<TopNEntry, CompareTopNEntries> heap(
      static_cast<size_t>(std::min<uint64_t>({rows.size(), n, 64})));
  // A row's keys are read in place and compared with the heap's last entry; only a row that
  // enters the heap has its keys copied. Positions grow, so a row whose keys equal the last
  // entry's sorts after it and stays out.
  std::vector<RuntimeValue> scratch(items.size());
  std::vector<const RuntimeValue*> keys(items.size());
  for (size_t p = 0; p < rows.size(); ++p) {
    try {
      for (size_t i = 0; i < items.size(); ++i) {
        keys[i] = &evaluate_in_place(items[i].expr, rows[p], params, scratch[i]);
      }
    } catch (const plan::EvalError& e) {
      throw into_query_error(e);
    }
    const bool full = heap.size() >= n;
    if (full && compare_key_refs(keys, heap.top().keys, *flags) >= 0) {
      rows[p].clear();  // out of the top n: what only this row held goes now
      continue;
    }
    SortKeys copied;
    copied.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      copied.push_back(keys[i] == &scratch[i] ? std::move(scratch[i]) : *keys[i]);
    }
    TopNEntry entry{std::move(copied), flags, p, std::move(rows[p])};
    if (full) {
      heap.replace_top(std::move(entry));
    } else {
      heap.push(std::move(entry));
    }
  }
  std::vector<Row> out;
  for (TopNEntry& entry : heap.take_sorted()) out.push_back(std::move(entry.row));
  return out;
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
