// The exact score (vector_metric_score) of many stored f32 rows against one query in one call.
//
// out[j] equals vector_metric_score(metric, rows.row(ordinals[j]), query) bit for bit: every row
// keeps its own double accumulators, which add their terms in ascending component order from
// -0.0 as the single-row score does; only independent rows run side by side (one vector lane
// per row). The query's squared norm is summed once per call instead of once per row. On a CPU
// with AVX2 four rows share a vector register; elsewhere the rows are scored one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zelkra/ann/distance_kernels.h"

namespace zelkra::ann {

void exact_metric_scores(uint8_t metric, std::span<const float> query, const F32RowsView& rows,
                         std::span<const uint32_t> ordinals, float* out);

// Whether exact_metric_scores runs its vector lanes on this CPU (for tests and benchmarks).
bool exact_scores_vectorised();

}  // namespace zelkra::ann
