// int8_similarity (distance_kernels.h) of the rows of whole slabs of the score bounds' layout
// (Int8SlabRows), read straight from the slab codes: a slab's sixteen rows are near rows, so a
// query that passed most of a page over by its bounds scores the slabs holding the rows left
// instead of every row-order block that one of them falls in.
//
// One vector lane per row of a slab (sixteen with AVX-512, eight with AVX2), each doing the
// single-row kernel's f32 operations in its order: the code (stored plus 128) back to its
// signed value, times the row's scale, then the metric's sums in ascending component order.
// So every score equals int8_similarity's bit for bit, a row of a range where that takes the
// f64 road included (it is scored by int8_similarity itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zelkra/ann/distance_kernels.h"
#include "zelkra/ann/int8_score_bounds.h"

namespace zelkra::ann {

// The int8_similarity of `query` with the rows at the positions of the slabs `slabs` of `rows`:
// out[i x kInt8SlabRows + j] for position j of slab slabs[i] (a padding position's value is
// unspecified). The query is scored over its common prefix with the rows' width.
void int8_slab_similarities(Metric metric, std::span<const float> query, const Int8SlabRows& rows,
                            std::span<const uint32_t> slabs, float* out);

}  // namespace zelkra::ann
