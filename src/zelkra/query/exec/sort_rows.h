// ORDER BY and TopN: the order a list of sort keys puts on rows, the full sort, the bounded
// TopN heap and the SKIP / LIMIT cut of the TopN operator.
//
// Key order, item by item, the first unequal item deciding: two Nulls are equal; a Null sorts
// after every other value (ascending; before it descending); otherwise the value order
// (RuntimeValue::cmp_order), reversed for a descending item. Values without a mutual order (a
// NaN, mixed kinds, lists, maps, graph values) are equal at that item. Keys are evaluated once
// per row, before any comparison.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

using SortKeys = std::vector<RuntimeValue>;

// The key order at one item: Nulls last ascending (first descending), cmp_order otherwise,
// equal where the values have no mutual order.
std::weak_ordering compare_sort_item(const RuntimeValue& x, const RuntimeValue& y, bool descending);

std::weak_ordering compare_sort_keys_by_spec(const SortKeys& a, const SortKeys& b,
                                             const std::vector<plan::SortKey>& items);

// The key order with one descending flag per item.
std::weak_ordering compare_sort_keys_by_flags(const SortKeys& a, const SortKeys& b,
                                              const std::vector<bool>& descending);

// A candidate of the TopN heap. Every entry of one call shares the descending flags; the
// position (the row's place in the input) makes the order total.
struct TopNEntry {
  SortKeys keys;
  std::shared_ptr<const std::vector<bool>> descending;
  uint64_t position = 0;
  Row row;
};

// The key order with `a`'s flags, then the smaller position first; never equal for two
// entries of one call.
std::weak_ordering compare_sort_keys(const TopNEntry& a, const TopNEntry& b);

// Reorders `rows` stably by the items. Throws ExecError (an evaluation failure converted); the
// list is then empty.
void sort_rows(std::vector<Row>& rows, const std::vector<plan::SortKey>& items,
               const Params& params);

// The first `n` rows of sort_rows' order among the rows offered one at a time, keeping at most
// `n` candidates: each row's keys are read in place and compared with the last kept entry's,
// and only a row that enters is copied, with its keys. Throws ExecError.
class TopNRows {
 public:
  // n > 0. `items` and `params` must outlive the object.
  TopNRows(const std::vector<plan::SortKey>& items, const Params& params, uint64_t n);
  TopNRows(TopNRows&&) noexcept;
  ~TopNRows();

  void offer(const Row& row);
  // Takes the row instead of copying it when it enters; it is cleared when it does not.
  void offer(Row&& row);
  // As offer, for a row whose sort values (one per item) are read where they live: true when
  // the row enters, which keep() must then be given (the values must live until then).
  bool offer_keys(std::span<const RuntimeValue* const> keys);
  void keep(Row row);
  // Whether a row with these sort values could enter now (true before the heap is built); a
  // row that cannot is out of the top for good.
  bool may_enter(std::span<const RuntimeValue* const> keys) const;
  // The kept rows in order.
  std::vector<Row> take() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The first `n` rows of sort_rows' order, in order, keeping at most `n` candidates; with n 0
// no key is evaluated. Throws ExecError.
std::vector<Row> top_n_rows(std::vector<Row> rows, const std::vector<plan::SortKey>& items,
                            const Params& params, uint64_t n);

// The TopN operator's step over its input rows: orders them (all, or the best SKIP + LIMIT),
// then drops `skip` rows and keeps at most `limit`. Throws ExecError.
std::vector<Row> order_and_cut(std::vector<Row> rows, const std::vector<plan::SortKey>& items,
                               const Params& params, uint64_t skip, uint64_t limit);

}  // namespace zelkra::query::exec
