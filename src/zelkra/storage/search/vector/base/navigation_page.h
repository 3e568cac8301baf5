// One decoded navigation block of a vector v5 page (layout in page_blocks.h): the rows' ids,
// int8 codes and scales, and the bitmaps of their native filter values. A query decodes each
// page it visits, keeps the rows that pass its filter terms (terms combined with AND, the keys
// of one term with OR) and scores them from their codes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "zelkra/ann/int8_score_bounds.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/search/vector/base/footer_validation.h"

namespace zelkra::storage::vector_v5 {

struct NavigationPage {
  std::vector<core::NodeId> node_ids;
  // The rows' codes and scales in blocks of ann::kInt8BlockRows rows (ann::Int8BlockedRowsView),
  // the last block padded.
  std::vector<int8_t> codes;
  std::vector<float> scales;
  // Cosine pages: per padded row the sum of its squared dequantised components, which the
  // query's scores take instead of summing them again (empty for the other metrics).
  std::vector<float> value_squares;
  // The rows' codes again in the slab layout of the integer score bounds.
  ann::Int8SlabRows slabs;
  // property -> filter key -> bitmap words; a repeated property or key keeps its last one.
  std::map<std::string, std::map<std::string, std::vector<uint64_t>>> filters;
};

// Rows of one page that passed the filters, in row order, with their navigation scores
// (scores[i] of rows[i]; a query ranks them by the score, negated for euclidean).
struct ScoredNavigationRun {
  std::span<const uint32_t> rows;
  std::span<const float> scores;
  // The run's eligible rows are numbered in row order; rows[i] is number numbers[i]. Rows
  // passed over by the cutoff are numbered but not handed on; `eligible` counts them all.
  std::span<const uint32_t> numbers;
  size_t eligible = 0;
};

// Rows whose navigation score is certainly worse than `score` (by `bounds`) need not be scored:
// while `active`, evaluate_navigation_page does not hand such rows on (it still counts them). A
// query sets it to the worst score it still keeps, so that those rows are passed over as they
// would be anyway.
struct NavigationCutoff {
  const ann::Int8ScoreBounds* bounds = nullptr;
  bool active = false;
  float score = 0;
  // When not null: the page's slab centre dots by `bounds` (Int8ScoreBounds::slab_centre_dots),
  // taken instead of computed again.
  const double* centre_values = nullptr;
};

// Decodes the raw navigation bytes and checks them against the page's row count; with
// `metric` cosine the value squares are kept too.
NavigationPage decode_navigation_page(std::string_view raw, uint32_t rows, uint32_t dimension,
                                      uint8_t metric);

// Hands every eligible row, in row order, to `emit`, a run of rows per call (views valid
// during the call); `eligible_rows` counts them. `cutoff` (when not null) is read before each
// run, so `emit` may raise it. Returns whether the rows that may reach the cutoff were scored
// from the slab layout (in whole slabs of near rows) instead of the row-order blocks.
bool evaluate_navigation_page(const NavigationPage& page, uint32_t dimension,
                              std::span<const AppliedFilterTerm> terms,
                              std::span<const float> query, uint8_t metric, size_t& eligible_rows,
                              const std::function<void(const ScoredNavigationRun&)>& emit,
                              const NavigationCutoff* cutoff = nullptr);

}  // namespace zelkra::storage::vector_v5
