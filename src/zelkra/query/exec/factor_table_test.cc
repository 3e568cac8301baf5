#include "zelkra/query/exec/factor_table.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/testing/test_runtime_values.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::query::exec {
namespace {

using testing::describe;
using testing::parse_expression;

BindingName name_of(const std::string& name) { return std::make_shared<const std::string>(name); }

RuntimeValue int_value(int64_t v) { return RuntimeValue::integer(v); }

// "a=1 b=2" for a row, names in the row's order.
std::string row_text(const Row& row) {
  std::string out;
  for (const auto& [name, value] : row) {
    if (!out.empty()) out += ' ';
    out += name + "=" + describe(value);
  }
  return out;
}

std::vector<std::string> rows_text(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& row : rows) out.push_back(row_text(row));
  return out;
}

// A table of `values` rows binding `name`, each leaf under the root.
FactorTable one_column(const std::string& name, const std::vector<int64_t>& values) {
  FactorTable table;
  table.entries.emplace_back();
  const BindingName shared = name_of(name);
  for (const int64_t v : values) {
    table.leaves.push_back(table.append(FactorEntry{{{int_value(v), shared}}, 0}));
  }
  return table;
}

TEST(FactorTable, RowsOfLeaves) {
  // Unit: one row without bindings; no leaves: no rows.
  EXPECT_EQ(rows_text(factor::materialize_rows(FactorTable::unit())), std::vector<std::string>{""});
  FactorTable empty = FactorTable::unit();
  empty.leaves.clear();
  EXPECT_TRUE(factor::materialize_rows(empty).empty());

  // root <- a=1 (and a shadowing b) <- leaf rebinding a; the leaf's value wins, and within one
  // entry the earlier binding wins.
  FactorTable table = FactorTable::unit();
  const uint32_t mid = table.append(FactorEntry{
      {{int_value(1), name_of("a")}, {int_value(2), name_of("b")}, {int_value(3), name_of("b")}},
      0});
  const uint32_t leaf = table.append(FactorEntry{{{int_value(9), name_of("a")}}, mid});
  table.leaves = {leaf, mid, leaf, leaf};
  EXPECT_EQ(rows_text(factor::materialize_rows(table)),
            (std::vector<std::string>{"a=9 b=2", "a=1 b=2", "a=9 b=2", "a=9 b=2"}));

  EXPECT_EQ(rows_text(factor::materialize_leaf_range(table, 1, 2)),
            (std::vector<std::string>{"a=1 b=2", "a=9 b=2"}));
  EXPECT_TRUE(factor::materialize_leaf_range(table, 4, 10).empty());
  EXPECT_TRUE(factor::materialize_leaf_range(table, 0, 0).empty());
}

TEST(FactorTable, FromRowsKeepsOrderAndSharesNames) {
  std::vector<Row> rows{{{"a", int_value(1)}, {"b", int_value(2)}}, {{"a", int_value(3)}}};
  const FactorTable table = FactorTable::from_rows(rows);
  EXPECT_EQ(table.leaves, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(rows_text(factor::materialize_rows(table)), rows_text(rows));
  // One name object per variable across the rows.
  EXPECT_EQ(table.entries[1].bindings[0].second, table.entries[2].bindings[0].second);
  // No rows: no leaves at all, which is not the unit's one empty row.
  EXPECT_TRUE(factor::materialize_rows(FactorTable::from_rows({})).empty());
  EXPECT_EQ(FactorTable::from_rows({Row{}}).leaves.size(), 1u);
}

TEST(FactorTable, CrossProduct) {
  // Left-major order; the right side's name conflicts drop its value.
  FactorTable left = one_column("a", {1, 2});
  FactorTable right = FactorTable::unit();
  right.leaves.clear();
  for (const int64_t v : {10, 20, 30}) {
    right.leaves.push_back(right.append(
        FactorEntry{{{int_value(v), name_of("b")}, {int_value(-v), name_of("a")}}, 0}));
  }
  FactorTable product = factor::cross_product(std::move(left), std::move(right));
  EXPECT_EQ(rows_text(factor::materialize_rows(product)),
            (std::vector<std::string>{"a=1 b=10", "a=1 b=20", "a=1 b=30", "a=2 b=10", "a=2 b=20",
                                      "a=2 b=30"}));

  // With the unit table: the left rows unchanged.
  EXPECT_EQ(rows_text(factor::materialize_rows(
                factor::cross_product(one_column("a", {1, 2}), FactorTable::unit()))),
            (std::vector<std::string>{"a=1", "a=2"}));

  // No left rows: no rows, the left entries kept.
  FactorTable no_rows = one_column("a", {1, 2});
  no_rows.leaves.clear();
  const FactorTable none = factor::cross_product(std::move(no_rows), one_column("b", {1}));
  EXPECT_TRUE(none.leaves.empty());
  EXPECT_EQ(none.entries.size(), 3u);
}

TEST(FactorTable, CrossProductHonoursTheRowCap) {
  RowCapScope cap(6);
  EXPECT_EQ(
      factor::cross_product(one_column("a", {1, 2}), one_column("b", {1, 2, 3})).leaves.size(), 6u);
  EXPECT_THROW_MESSAGE(
      factor::cross_product(one_column("a", {1, 2}), one_column("b", {1, 2, 3, 4})),
      plan::ExecError, "query exceeded the configured row cap of 6");
}

TEST(FactorTable, EvaluateLeaves) {
  const FactorTable table = one_column("a", {1, 2, 3});
  const auto pairs = factor::evaluate_leaves(table, {3, 1}, parse_expression("a * 10"), {});
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, 3u);
  EXPECT_EQ(describe(pairs[0].second), "30");
  EXPECT_EQ(describe(pairs[1].second), "10");
  // A failing evaluation is an execution error.
  EXPECT_THROW(factor::evaluate_leaves(table, {1}, parse_expression("a / 0"), {}), plan::ExecError);
}

// The factorised sorts and TopN against the row TopN over the same rows on random keys with
// many ties: equal results, ties in leaf order.
TEST(FactorTable, OrderingMatchesTheRowOperators) {
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    std::vector<int64_t> values(1 + rng() % 40);
    for (int64_t& v : values) v = static_cast<int64_t>(rng() % 5);
    FactorTable table = FactorTable::unit();
    table.leaves.clear();
    for (size_t i = 0; i < values.size(); ++i) {
      table.leaves.push_back(
          table.append(FactorEntry{{{int_value(values[i]), name_of("k")},
                                    {int_value(static_cast<int64_t>(i)), name_of("i")}},
                                   0}));
    }
    const bool descending = rng() % 2;
    std::vector<plan::SortKey> items{{parse_expression("k"), descending}};
    const uint64_t skip = rng() % 5;
    const uint64_t limit = rng() % 10;
    const std::vector<std::string> expected =
        rows_text(order_and_cut(factor::materialize_rows(table), items, {}, skip, limit));

    std::vector<KeyedLeaf> keyed;
    for (const auto& [leaf, key] :
         factor::evaluate_leaves(table, table.leaves, items[0].expr, {})) {
      keyed.push_back({{key}, leaf});
    }
    factor::sort_keyed_leaves(keyed, items);
    EXPECT_EQ(rows_text(factor::materialize_keyed_leaves(keyed, skip, limit, table)), expected);

    const auto flags =
        std::make_shared<const std::vector<bool>>(factor::sort_descending_flags(items));
    factor::TopNHeap heap;
    for (size_t p = 0; p < table.leaves.size(); ++p) {
      const uint32_t leaf = table.leaves[p];
      FactorTopNEntry entry{{int_value(values[p])}, flags, p, leaf};
      if (heap.size() < skip + limit) {
        heap.push(std::move(entry));
      } else if (!heap.empty() && factor::compare_topn_entries(entry, heap.top()) < 0) {
        heap.replace_top(std::move(entry));
      }
    }
    std::vector<FactorTopNEntry> kept;
    while (auto top = heap.pop()) kept.push_back(std::move(*top));
    factor::sort_topn_entries(kept);
    EXPECT_EQ(rows_text(factor::materialize_topn_entries(std::move(kept), skip, limit, table)),
              expected);
  }
}

}  // namespace
}  // namespace zelkra::query::exec
