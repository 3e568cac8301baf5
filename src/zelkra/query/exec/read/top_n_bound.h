// The bound a TopN over a scan's columns holds its first sort key to while the scan runs: once a
// part of the scan keeps its n best rows, the worst of them shows that no row whose first key sorts
// strictly after that one can be among the TopN's n best (that part alone has n rows before it).
// The scan's filter then drops such rows before their ids and labels are read, so that an
// `ORDER BY x LIMIT k` over a scan reads the fixed columns only of the row groups where a row can
// still enter (MATCH (a) WHERE a.score >= 1.1 AND a.score < 44.5 RETURN a.score ORDER BY a.score
// LIMIT 1 over 1M nodes, warm: 31 ms to 20; ORDER BY a.name, a.score LIMIT 100 over them, warm:
// 54 ms to 26, cold 210 to 150).
//
// The bound is a number (an integer within 2^53 or a float that is not NaN) or a text; a row is
// dropped only where its first key is of the bound's kind or Null and sorts strictly after it,
// so that every kind of value the TopN meets is still seen by it (a NaN or a kind without an order
// among the others still makes it decline), and ties are kept (they sort by id).
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/query/exec/columnar/cell_predicates.h"
#include "zelkra/query/exec/label_columns.h"

namespace zelkra::query::exec {

class TopNBound {
 public:
  explicit TopNBound(bool descending) : descending_(descending) {}

  // The worst first key that a part keeps among its n best: the bound tightens to it where it
  // sorts before the bound (or there is none yet). A key that is not a bound number, or not of
  // the bound's kind, is ignored.
  void offer(const cells::Cell& worst) {
    if (!usable(worst)) return;
    const std::lock_guard lock(mutex_);
    if (bound_ && (worst.kind != bound_->kind || order(worst, *bound_) >= 0)) return;
    bound_ = cells::Cell{};
    bound_->kind = worst.kind;
    bound_->i = worst.i;
    bound_->f = worst.f;
    text_.assign(worst.s);
    bound_->s = text_;
  }

  // Narrows `selected` (positions in batch.rows) to the rows whose cell of `column` may still
  // enter the TopN.
  void narrow(const LabelColumns& batch, size_t column, std::vector<uint32_t>& selected) const {
    std::optional<cells::Cell> bound;
    std::string text;  // the bound's own copy: another part may tighten it meanwhile
    {
      const std::lock_guard lock(mutex_);
      bound = bound_;
      if (bound) text = text_;
    }
    if (!bound) return;
    bound->s = text;
    const ColumnCells& cells = batch.columns[column];
    size_t out = 0;
    for (const uint32_t k : selected) {
      const cells::Cell c = cells::cell_at(cells, batch.rows[k]);
      const bool dropped = c.kind == cells::CellKind::Null
                               ? !descending_  // Null sorts last ascending, first descending
                               : c.kind == bound->kind && usable(c) && order(c, *bound) > 0;
      if (!dropped) selected[out++] = k;
    }
    dropped_.fetch_add(selected.size() - out, std::memory_order_relaxed);
    selected.resize(out);
  }

  // How many rows narrow dropped.
  uint64_t dropped() const { return dropped_.load(); }

 private:
  static constexpr int64_t kExact = int64_t{1} << 53;

  static bool usable(const cells::Cell& c) {
    if (c.kind == cells::CellKind::Int) return c.i <= kExact && c.i >= -kExact;
    if (c.kind == cells::CellKind::Text) return true;
    return c.kind == cells::CellKind::Float && !std::isnan(c.f);
  }

  // The order of two usable cells of one kind in the TopN's direction.
  int order(const cells::Cell& a, const cells::Cell& b) const {
    int r = 0;
    if (a.kind == cells::CellKind::Int) {
      r = (a.i > b.i) - (a.i < b.i);
    } else if (a.kind == cells::CellKind::Text) {
      const int c = a.s.compare(b.s);
      r = (c > 0) - (c < 0);
    } else {
      r = (a.f > b.f) - (a.f < b.f);
    }
    return descending_ ? -r : r;
  }

  const bool descending_;
  mutable std::mutex mutex_;
  std::optional<cells::Cell> bound_;
  std::string text_;  // a text bound's bytes, which bound_->s views
  mutable std::atomic<uint64_t> dropped_{0};
};

}  // namespace zelkra::query::exec
