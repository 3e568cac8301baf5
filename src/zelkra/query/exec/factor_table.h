// Factor tables: the factorised executor's intermediate result. Instead of a list of flat
// rows it keeps a forest of partial bindings: a step that extends a row appends a small child
// entry under the entry it extends, so bindings shared by many rows are stored once. A result
// row is one leaf entry; its bindings are those of the leaf and of every ancestor, the one
// nearest the leaf winning a repeated name (and the earlier of two in one entry). Flat rows are
// rebuilt only where an operator needs them: to evaluate an expression, to sort, at SKIP or
// LIMIT, and at the end of the query.
//
// Entries are only appended, never removed or reordered, so every index stays valid for the
// table's life and a parent always precedes its children. The executor's tables keep a root
// without bindings at index 0. The same leaf index may occur several times in the leaf list:
// each occurrence is its own, identical row.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/query/exec/sort_rows.h"
#include "zelkra/query/exec/topn_heap.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/expr.h"

namespace zelkra::query::exec {

// A binding name shared by every entry one step creates for the same variable.
using BindingName = std::shared_ptr<const std::string>;

struct FactorEntry {
  std::vector<std::pair<RuntimeValue, BindingName>> bindings;
  std::optional<uint32_t> parent;
};

struct FactorTable {
  std::vector<FactorEntry> entries;
  std::vector<uint32_t> leaves;

  // One root entry without bindings and the leaf list [0]: exactly one row binding nothing.
  static FactorTable unit();

  // A root and one entry per row under it, in row order, holding the row's bindings (values
  // moved): leaf i + 1 is row i. No rows give a table without leaves (zero rows), unlike unit().
  static FactorTable from_rows(std::vector<Row> rows);

  // Appends an entry and returns its index. Throws ExecError (out of memory) when the table
  // would outgrow 32-bit indexes.
  uint32_t append(FactorEntry entry);
};

// A sort key list with the leaf it was computed from.
struct KeyedLeaf {
  SortKeys keys;
  uint32_t leaf = 0;
};

// A TopN candidate of the factorised executor: the row TopN's entry with a leaf instead of a
// row. `position` is the leaf's place in the table's leaf list and makes the order total.
struct FactorTopNEntry {
  SortKeys keys;
  std::shared_ptr<const std::vector<bool>> descending;
  uint64_t position = 0;
  uint32_t leaf = 0;
};

namespace factor {

// The key order under the shared descending flags, then the smaller position first.
std::weak_ordering compare_topn_entries(const FactorTopNEntry& a, const FactorTopNEntry& b);

struct CompareTopNEntries {
  std::weak_ordering operator()(const FactorTopNEntry& a, const FactorTopNEntry& b) const {
    return compare_topn_entries(a, b);
  }
};

// The heap of factor TopN entries whose top is the greatest entry.
using TopNHeap = exec::TopNHeap<FactorTopNEntry, CompareTopNEntries>;

// The row of one leaf: every name on the chain from the leaf to its root, the value nearest
// the leaf winning.
Row materialize_row(const std::vector<FactorEntry>& entries, uint32_t leaf);

// One row per leaf occurrence, in leaf order.
std::vector<Row> materialize_rows(const FactorTable& table);

// Every left row combined with every right row, left-major. The left entries are kept; each
// result row gets a new entry under its left leaf holding the right row's bindings whose
// names the left chain does not bind (the left side wins a conflict). Either side without
// rows gives the left entries with no leaves. Throws ExecError::RowCapExceeded before building
// anything when a row cap below the product is in force.
FactorTable cross_product(FactorTable left, FactorTable right);

// (leaf, value of `expr` for the leaf's row) for each of `leaves`, in order. Throws ExecError
// (the evaluation failure converted) at the first failure.
std::vector<std::pair<uint32_t, RuntimeValue>> evaluate_leaves(const FactorTable& table,
                                                               const std::vector<uint32_t>& leaves,
                                                               const parser::Expr& expr,
                                                               const Params& params);

// Stable sort of keyed leaves under `items`' key order.
void sort_keyed_leaves(std::vector<KeyedLeaf>& leaves, const std::vector<plan::SortKey>& items);

// Ascending under compare_topn_entries: the first entry is the first row of the ORDER BY.
void sort_topn_entries(std::vector<FactorTopNEntry>& entries);

// The items' descending flags, in item order.
std::vector<bool> sort_descending_flags(const std::vector<plan::SortKey>& items);

// The rows of the leaves from position `skip` on, at most `limit` of them, in leaf order.
std::vector<Row> materialize_leaf_range(const FactorTable& table, uint64_t skip, uint64_t limit);

// Drops the first `skip` keyed leaves, then the rows of at most `limit` following ones.
std::vector<Row> materialize_keyed_leaves(std::vector<KeyedLeaf> leaves, uint64_t skip,
                                          uint64_t limit, const FactorTable& table);

// The same for factor TopN entries.
std::vector<Row> materialize_topn_entries(std::vector<FactorTopNEntry> entries, uint64_t skip,
                                          uint64_t limit, const FactorTable& table);

}  // namespace factor
}  // namespace zelkra::query::exec
