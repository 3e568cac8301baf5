// DISTINCT over values read as cells: a tuple of cells is first exactly when DistinctValues
// (distinct_rows.h) would keep the row of their values, decided on the cells' kinds and payloads
// without building a value or an identity text per match. Equal identity texts are equal kinds
// and payloads: Integer 1 apart from Float 1.0, Float 0.0 with -0.0, texts byte for byte.
//
//   MATCH (a) RETURN DISTINCT a.age AS c0        1M matches: 1M values and identity texts
//                                             ->  1M cell tuples hashed, a value per new tuple
//
// Over 1M nodes (warm, a loaded host) `RETURN DISTINCT a.age ... LIMIT 25` took 0.73-0.83 s with
// identity texts against 0.37-0.47 s here, and `RETURN DISTINCT a.city, a.lang` 0.53-0.57 s
// against 0.37 s.
//
// It holds Null, Bool, Int, Float and Text cells; another kind (a list, a map) ends it, and the
// caller answers through DistinctValues. The texts of the cells it keeps are views: what they
// view must outlive it. ZELKRA_DISTINCT_CELLS=0 turns it off in the columnar pipeline (event
// "Columnar.distinct_cells").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/columnar/cell_predicates.h"
#include "zelkra/query/exec/columnar/hash_places.h"

namespace zelkra::query::exec::columnar {

// Whether the pipeline's DISTINCT reads cells (ZELKRA_DISTINCT_CELLS, on unless exactly `0`).
bool distinct_cells_on(const core::EnvLookup& env);

// Whether the pipeline's DISTINCT over matches of several nodes (hops) reads their cells
// (ZELKRA_DISTINCT_FAR_CELLS, on unless exactly `0`; event "Columnar.distinct_far_cells").
bool distinct_far_cells_on(const core::EnvLookup& env);

class DistinctCells {
 public:
  explicit DistinctCells(size_t width) : width_(width) {}

  // Whether no earlier tuple equals `row` (width cells), remembering it; none for a cell of a
  // kind it does not hold (nothing remembered).
  std::optional<bool> first(std::span<const cells::Cell> row);

 private:
  size_t width_;
  std::vector<cells::Cell> kept_;  // the first-seen tuples, one after the other
  HashPlaces places_{256};         // per tuple, its place among them
};

}  // namespace zelkra::query::exec::columnar
