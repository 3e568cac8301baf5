// KeptEdgeProperties: every live edge of one type with some of its properties, read in one pass
// and held compactly enough that a reader may keep it between queries (GraphReads::
// kept_edge_properties). The ends are held as one list of distinct sources, each with the start
// of its run, and one target per edge: on 1M nodes / 5M edges a type of 3M edges from 600k
// sources takes 62 MB instead of 96 MB as pairs. A column of numbers holds each cell in the
// fewest bytes its spread of values allows (years or ratings in one byte instead of eight), and
// no tag per edge when every edge has the same kind of cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::query::exec {

struct KeptEdgeProperties {
  // The edges in ascending order of source, then target, numbered by that order (rows).
  std::vector<core::NodeId> sources;  // distinct, ascending
  std::vector<uint64_t> starts;       // sources.size() + 1: the rows of sources[i] start at [i]
  std::vector<core::NodeId> targets;  // per row

  struct Column {
    // Per edge: kAbsent (Null), kInteger or kFloat (the value, or its bits, as its cell), or
    // kOther (others[cell]).
    enum Tag : uint8_t { kAbsent, kInteger, kFloat, kOther };
    // Room for `rows` cells before finish.
    void reserve(size_t rows) { wide_.reserve(rows); }
    // Appends the next edge's value (before finish).
    void push(RuntimeValue value);
    // Narrows the cells and tags pushed to the fewest bytes that hold them; called once.
    void finish();
    Tag tag(size_t row) const { return tags_.empty() ? uniform_ : static_cast<Tag>(tags_[row]); }
    int64_t cell(size_t row) const;
    RuntimeValue at(size_t row) const;
    uint64_t memory_bytes() const;

   private:
    std::vector<uint8_t> tags_;  // per row, empty when every row's tag is uniform_
    Tag uniform_ = kAbsent;
    bool mixed_ = false;  // whether two rows pushed so far differ in tag
    // Before finish: one cell per row. After: the cells less `base_` in `width_` bytes each.
    std::vector<int64_t> wide_;
    std::vector<uint8_t> narrow_;
    size_t width_ = 8;
    int64_t base_ = 0;
    std::vector<RuntimeValue> others_;
  };
  std::vector<Column> columns;  // one per property asked for

  size_t size() const { return targets.size(); }
  // Appends the edge from `src` to `dst`, after every edge appended before in the order above.
  void add(const core::NodeId& src, const core::NodeId& dst);
  // Closes the runs and the columns once every edge is added.
  void finish();
  // The rows [first, last) of the edges from `src`; empty when it has none.
  std::pair<size_t, size_t> rows_of(const core::NodeId& src) const;
  // The row of the edge from `src` to `dst`, or none.
  std::optional<size_t> row_of(const core::NodeId& src, const core::NodeId& dst) const;
  // Where row_of_ascending's last source was found, or would go.
  struct Cursor {
    size_t source = 0;
  };
  // row_of for ends asked in ascending (src, dst) order through one cursor: each source is
  // sought forward from the last one by doubling steps, then a binary search within the last
  // step, so that keys close together cost a few comparisons instead of a search over every
  // source each.
  std::optional<size_t> row_of_ascending(Cursor& at, const core::NodeId& src,
                                         const core::NodeId& dst) const;
  // Calls visit(row, src, dst) for every edge in row order.
  template <typename Visit>
  void each(Visit&& visit) const {
    for (size_t i = 0; i < sources.size(); ++i) {
      for (size_t row = starts[i]; row < starts[i + 1]; ++row) visit(row, sources[i], targets[row]);
    }
  }
  // The memory held, as a cache weighs it.
  uint64_t memory_bytes() const;
};

}  // namespace zelkra::query::exec
