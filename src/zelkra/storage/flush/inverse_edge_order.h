// InverseEdgeOrder: the order of an inverse edge table, (target, source), of one edge type's
// flush rows, which come in (source, target) order. Only positions are sorted: each entry is
// the target as two big-endian words and the row's position, and the rows themselves stay
// where they are, so the inverse table reads its rows where the forward one does and no
// property bytes are spilled.
//
// Rows of one type are unique by (source, target), and positions follow the source order, so
// (target, position) orders them exactly as (target, source).
//
// The entries are cut into ranges by splitters drawn from an even sample of the rows; a group
// of ranges, one per worker, holds about `budget_bytes` of entries. Each worker of a group
// walks every row, keeps the entries of its own range and sorts them; the group's ranges are
// then handed out in order. One group when all entries fit the budget; otherwise every group
// walks the rows once more, which costs reads of the targets but never a spill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/flush/flush_rows.h"

namespace zelkra::storage::flush {

class InverseEdgeOrder {
 public:
  // One sort entry: what the budget counts per row.
  struct Entry {
    uint64_t high = 0;  // the target's first 8 bytes, big-endian
    uint64_t low = 0;   // its last 8 bytes
    uint64_t position = 0;
    friend auto operator<=>(const Entry&, const Entry&) = default;
  };

  // `rows` must outlive the order and be in (source, target) order, unique. `workers` ranges
  // are sorted side by side on `pool` (at least one).
  InverseEdgeOrder(std::span<const FlushEdgeRow> rows, uint64_t budget_bytes,
                   core::ThreadPool& pool, size_t workers);

  // The positions of the next group of rows in inverse order; false once every row was given.
  // Every position of `rows` is given exactly once over all calls.
  bool next(std::vector<uint64_t>& positions);

  // How many groups the rows take (each walks the rows once).
  size_t groups() const noexcept { return (splitters_.size() + 1 + workers_ - 1) / workers_; }

 private:
  void choose_splitters(uint64_t budget_bytes);
  void sort_range(size_t range, std::vector<Entry>& out) const;

  std::span<const FlushEdgeRow> rows_;
  core::ThreadPool& pool_;
  size_t workers_;
  // Range i holds the entries e with splitters_[i - 1] <= e < splitters_[i] (no bound at the
  // ends); ranges = splitters + 1.
  std::vector<Entry> splitters_;
  size_t next_range_ = 0;
};

}  // namespace zelkra::storage::flush
