// The native filter of a query on one text v4 segment: the document ordinals that hold, for
// every filtered property the segment lists, one of the allowed values. Values of a property
// unite, properties intersect; each set is kept sparse or dense, whichever is smaller.
#pragma once

#include <cstdint>
#include <optional>

#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/search/lsm/read_support.h"
#include "zelkra/storage/search/text/segment/search/search_types.h"

namespace zelkra::storage::text_v4 {

struct NativeFilterEvaluation {
  std::optional<search::OrdinalFilter> filter;  // none: every document passes
  uint64_t applied_properties = 0;
  uint64_t peak_modeled_bytes = 0;
};

// Properties the segment's filter directory lacks are skipped (not counted as applied). The
// query limits are checked before each batch of at most 64 filter posting blocks.
NativeFilterEvaluation evaluate_native_filter(const TextV4Segment& segment,
                                              const NativeFilter& filter,
                                              const QueryLimits* limits);

}  // namespace zelkra::storage::text_v4
