/*
 * All four segment reads end in one shared helper that throws a StorageError before any argument
 * is looked at, so a caller gets an exception and no partial result.
 */
#include "zelkra/storage/search_read/text_segment_searches.h"

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/text_v4/read/segment_open.h"

namespace zelkra::storage::search_lsm_read {

namespace {

// [[noreturn]] is what lets the value-returning functions below consist of this call alone. If the
// helper could return, they would run off their end without a value, which is undefined behaviour.
[[noreturn]] void not_built() {
  throw core::StorageError::invariant("text v4 segment search is not available in this build");
}

}  // namespace

std::vector<std::string> expand_segment_prefix(const text_v4::TextV4Segment&, const std::string&) {
  not_built();
}

std::optional<int64_t> segment_term_df(const text_v4::TextV4Segment&, const std::string&) {
  not_built();
}

SegmentTextResult exact_segment_search(const text_v4::TextV4Segment&, const text::TextQuery&,
                                       const NativeFilter&, const TextIndexStatistics&, uint64_t) {
  not_built();
}

std::vector<SegmentTextHit> block_max_base_search(const text_v4::TextV4Segment&,
                                                  const text::TextQuery&, const NativeFilter&,
                                                  const TextIndexStatistics&, uint64_t) {
  not_built();
}

}  // namespace zelkra::storage::search_lsm_read
