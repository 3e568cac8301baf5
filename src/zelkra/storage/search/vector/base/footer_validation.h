// The read side's checks of a vector v5 footer: the metric name, the footer's invariants with
// an iterative walk of the centroid tree (a cycle, a shared child or an unreachable node or page
// is refused, never followed), and the conversion of a query's native filter terms into the
// keys under which the pages record filter values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/search/vector/base/segment_footer.h"

namespace zelkra::storage::vector_v5 {

// A native filter term of a query: rows whose property holds one of the values.
struct NativeFilterTerm {
  std::string property;
  std::vector<core::Value> values;
};

// A term the segment can apply, with its values as filter keys in the term's order.
struct AppliedFilterTerm {
  std::string property;
  std::vector<std::string> keys;
};

// "vector v5 {label} decode failed: {error}".
core::StorageError decode_failed_error(std::string_view label, std::string_view error);
// The overflow errors of the navigated query.
core::StorageError err_vector_v5_eligible_row_count_overflow();
core::StorageError err_vector_v5_nav_row_offset_overflow();
core::StorageError err_vector_v5_visit_order_overflow();

// 0 cosine, 1 dot, 2 euclidean; exact, case-sensitive.
uint8_t parse_metric(std::string_view name);
// The first failing check of the footer's invariants; `footer_start` bounds the blocks.
void validate_footer(const Footer& footer, uint64_t footer_start);
// Every centroid reached exactly once from the root, every page named by exactly one leaf.
void check_centroid_tree(const Footer& footer);
// The terms whose property the segment lists and whose values are all booleans or strings.
std::vector<AppliedFilterTerm> filter_keys(std::span<const NativeFilterTerm> terms,
                                           const std::vector<std::string>& filter_properties);

}  // namespace zelkra::storage::vector_v5
