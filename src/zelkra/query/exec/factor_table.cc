/*
 * Builds factor tables and turns their leaves back into flat rows. Tables start from unit or
 * from_rows and grow through append; materialize_row rebuilds a row by following parent links from
 * a leaf to its root. Sorting moves only keys and leaf indexes, so the rows of a sorted result are
 * built after SKIP and LIMIT have cut it. cross_product hangs the right side's bindings under the
 * left leaves and keeps the left entries in place.
 */
#include "zelkra/query/exec/factor_table.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>

#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"

namespace zelkra::query::exec {
namespace {

// Whether some entry on the chain from `entry` to its root binds `name`.
bool chain_binds(const std::vector<FactorEntry>& entries, uint32_t entry, const std::string& name) {
  for (std::optional<uint32_t> at = entry; at; at = entries[*at].parent) {
    for (const auto& [value, bound] : entries[*at].bindings) {
      if (*bound == name) return true;
    }
  }
  return false;
}

uint64_t saturating_product(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  // A product past 64 bits becomes the largest value instead of wrapping: 2^33 times 2^31 would
  // wrap to 0 and slip under every row cap.
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<uint64_t>::max();
  return product;
}

// Reserves room for `count` elements; a count no vector can hold is the query running out of
// memory, never an abort.
template <typename T>
void reserve_checked(std::vector<T>& v, uint64_t count) {
  // Tested first because reserve throws std::length_error, not an out-of-memory failure, above
  // max_size.
  if (count > v.max_size()) throw out_of_memory_error();
  run_query_step([&] { v.reserve(static_cast<size_t>(count)); });
}

}  // namespace

FactorTable FactorTable::unit() {
  FactorTable table;
  table.entries.emplace_back();
  table.leaves.push_back(0);
  return table;
}

FactorTable FactorTable::from_rows(std::vector<Row> rows) {
  FactorTable table;
  table.entries.emplace_back();
  // One more than the rows, for the root added above.
  reserve_checked(table.entries, uint64_t{rows.size()} + 1);
  reserve_checked(table.leaves, rows.size());
  // One shared name per distinct variable: rows of one operator bind the same names.
  std::map<std::string, BindingName, std::less<>> names;
  for (Row& row : rows) {
    FactorEntry entry;
    entry.parent = 0;
    entry.bindings.reserve(row.size());
    for (auto& [name, value] : row) {
      // The first row with a name creates an empty pointer here, filled on the next line; later
      // rows find it set and share the string.
      BindingName& shared = names[name];
      if (!shared) shared = std::make_shared<const std::string>(name);
      entry.bindings.emplace_back(std::move(value), shared);
    }
    table.leaves.push_back(table.append(std::move(entry)));
  }
  return table;
}

uint32_t FactorTable::append(FactorEntry entry) {
  // The last index handed out is 4294967294, so the cast below never truncates.
  if (entries.size() >= std::numeric_limits<uint32_t>::max()) throw out_of_memory_error();
  run_query_step([&] { entries.push_back(std::move(entry)); });
  return static_cast<uint32_t>(entries.size() - 1);
}

namespace factor {

std::weak_ordering compare_topn_entries(const FactorTopNEntry& a, const FactorTopNEntry& b) {
  // Only the flags of `a` are read: both entries must come from the same ORDER BY, and
  // `descending` must be set. On equal keys the earlier leaf is the smaller.
  const std::weak_ordering o = compare_sort_keys_by_flags(a.keys, b.keys, *a.descending);
  return o != 0 ? o : a.position <=> b.position;
}

Row materialize_row(const std::vector<FactorEntry>& entries, uint32_t leaf) {
  Row row;
  // With b = 2 at the leaf and a = 1, b = 1 in its parent, the row is a = 1, b = 2.
  for (std::optional<uint32_t> at = leaf; at; at = entries[*at].parent) {
    // try_emplace leaves a name already present alone: the binding nearest the leaf wins.
    for (const auto& [value, name] : entries[*at].bindings) row.try_emplace(*name, value);
  }
  return row;
}

std::vector<Row> materialize_rows(const FactorTable& table) {
  std::vector<Row> rows;
  reserve_checked(rows, table.leaves.size());
  for (const uint32_t leaf : table.leaves) rows.push_back(materialize_row(table.entries, leaf));
  return rows;
}

FactorTable cross_product(FactorTable left, FactorTable right) {
  const uint64_t l = left.leaves.size();
  const uint64_t r = right.leaves.size();
  FactorTable out;
  // Moving the whole vector keeps every index, so the left leaves can serve as parents unchanged.
  out.entries = std::move(left.entries);
  if (l == 0 || r == 0) return out;
  // With 20 left and 6 right rows the product is 120, and a cap of 100 stops the query before any
  // row is built.
  const uint64_t product = saturating_product(l, r);
  if (const std::optional<uint64_t> cap = installed_row_cap(); cap && *cap < product) {
    throw plan::ExecError::row_cap_exceeded(*cap);
  }
  reserve_checked(out.leaves, product);
  std::vector<Row> right_rows = materialize_rows(right);
  // The right rows are copies by now, so the right table's memory can go before the result grows.
  right = FactorTable();
  for (const uint32_t left_leaf : left.leaves) {
    for (const Row& right_row : right_rows) {
      FactorEntry entry;
      entry.parent = left_leaf;
      for (const auto& [name, value] : right_row) {
        // Asked for each left leaf, since leaves of one table may bind different names.
        if (chain_binds(out.entries, left_leaf, name)) continue;
        entry.bindings.emplace_back(value, std::make_shared<const std::string>(name));
      }
      const uint32_t index = out.append(std::move(entry));
      out.leaves.push_back(index);
    }
  }
  return out;
}

std::vector<std::pair<uint32_t, RuntimeValue>> evaluate_leaves(const FactorTable& table,
                                                               const std::vector<uint32_t>& leaves,
                                                               const parser::Expr& expr,
                                                               const Params& params) {
  std::vector<std::pair<uint32_t, RuntimeValue>> out;
  reserve_checked(out, leaves.size());
  for (const uint32_t leaf : leaves) {
    // Only one flat row exists at a time; just the computed value is kept.
    const Row row = materialize_row(table.entries, leaf);
    out.emplace_back(leaf, run_query_step([&] { return evaluate(expr, row, params); }));
  }
  return out;
}

void sort_keyed_leaves(std::vector<KeyedLeaf>& leaves, const std::vector<plan::SortKey>& items) {
  // Stable, so leaves with equal keys keep their order.
  std::stable_sort(leaves.begin(), leaves.end(), [&](const KeyedLeaf& a, const KeyedLeaf& b) {
    return compare_sort_keys_by_spec(a.keys, b.keys, items) < 0;
  });
}

void sort_topn_entries(std::vector<FactorTopNEntry>& entries) {
  TopNHeap::sort_entries(entries, CompareTopNEntries());
}

std::vector<bool> sort_descending_flags(const std::vector<plan::SortKey>& items) {
  std::vector<bool> flags;
  flags.reserve(items.size());
  for (const plan::SortKey& item : items) flags.push_back(item.descending);
  return flags;
}

std::vector<Row> materialize_leaf_range(const FactorTable& table, uint64_t skip, uint64_t limit) {
  std::vector<Row> rows;
  // Must come before the subtraction, which is unsigned and would wrap. With 10 leaves, skip 8 and
  // limit 5, `kept` is 2 and positions 8 and 9 are built; skip 12 gives no rows.
  if (skip >= table.leaves.size()) return rows;
  const uint64_t kept = std::min<uint64_t>(limit, table.leaves.size() - skip);
  rows.reserve(static_cast<size_t>(kept));
  for (uint64_t i = 0; i < kept; ++i) {
    rows.push_back(materialize_row(table.entries, table.leaves[static_cast<size_t>(skip + i)]));
  }
  return rows;
}

namespace {

// Drops the first `skip` items, then builds the rows of at most `limit` following ones, each
// item's keys released as its row is built.
template <typename Item>
std::vector<Row> materialize_cut(std::vector<Item> items, uint64_t skip, uint64_t limit,
                                 const FactorTable& table) {
  std::vector<Row> rows;
  if (skip >= items.size()) return rows;
  const uint64_t kept = std::min<uint64_t>(limit, items.size() - skip);
  rows.reserve(static_cast<size_t>(kept));
  for (uint64_t i = 0; i < kept; ++i) {
    Item& item = items[static_cast<size_t>(skip + i)];
    rows.push_back(materialize_row(table.entries, item.leaf));
    // The swap hands the keys to a temporary that is destroyed at once, so key memory shrinks
    // while row memory grows.
    SortKeys().swap(item.keys);
  }
  return rows;
}

}  // namespace

// The cut goes by position in the vector, so the leaves must already be in their final order.
std::vector<Row> materialize_keyed_leaves(std::vector<KeyedLeaf> leaves, uint64_t skip,
                                          uint64_t limit, const FactorTable& table) {
  return materialize_cut(std::move(leaves), skip, limit, table);
}

// Entries must have been through sort_topn_entries first, as heap order is not row order.
std::vector<Row> materialize_topn_entries(std::vector<FactorTopNEntry> entries, uint64_t skip,
                                          uint64_t limit, const FactorTable& table) {
  return materialize_cut(std::move(entries), skip, limit, table);
}

}  // namespace factor
}  // namespace zelkra::query::exec
