// A batch of matches of the columnar pipeline: one id column per node variable bound so far and,
// per hop, the edge each match followed, as plain vectors. An expansion builds the next batch by
// copying ids through its parent indexes; values are never copied per match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zelkra/core/ids/node_id.h"

namespace zelkra::query::exec::columnar {

// Matches per batch a scan starts; an expansion may give a batch more.
inline constexpr size_t kBatchRows = 2048;

struct ColumnBatch {
  size_t rows = 0;
  std::vector<std::vector<core::NodeId>> ids;  // per node slot, `rows` each
  // Per hop, the edge each match followed: type index * 2 + 1 when the edge arrives at the
  // hop's source (its stored source is the target), + 0 when it leaves it.
  std::vector<std::vector<uint16_t>> edges;
  // Per node slot, empty when no match leaves it null; else `rows` flags, set where an optional
  // hop found no match (the slot's id and the hop's edge then mean nothing).
  std::vector<std::vector<uint8_t>> nulls;
  // Empty when every match stands for one; else `rows` counts, each how many matches the row
  // stands for (a counted hop's matches that differ only in what nothing reads).
  std::vector<uint64_t> weights;

  uint64_t weight(size_t row) const { return weights.empty() ? 1 : weights[row]; }

  bool is_null(size_t slot, size_t row) const {
    return slot < nulls.size() && !nulls[slot].empty() && nulls[slot][row] != 0;
  }

  // Keeps the matches whose flag is set, in order.
  void keep(const std::vector<uint8_t>& flags) {
    size_t n = 0;
    for (size_t r = 0; r < rows; ++r) {
      if (flags[r] == 0) continue;
      for (auto& column : ids) column[n] = column[r];
      for (auto& column : edges) column[n] = column[r];
      for (auto& column : nulls) {
        if (!column.empty()) column[n] = column[r];
      }
      if (!weights.empty()) weights[n] = weights[r];
      ++n;
    }
    rows = n;
    for (auto& column : ids) column.resize(n);
    for (auto& column : edges) column.resize(n);
    for (auto& column : nulls) {
      if (!column.empty()) column.resize(n);
    }
    if (!weights.empty()) weights.resize(n);
  }
};

}  // namespace zelkra::query::exec::columnar
