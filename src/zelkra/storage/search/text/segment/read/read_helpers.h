// Helpers of the full-text reads over opened text v4 segments: the byte range of a document
// record, and the test that lets a query search one complete base alone.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zelkra/catalog/search_lsm_catalog.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/search/text/segment/read/segment_open.h"

namespace zelkra::storage::text_v4 {

// The record of `ordinal` in a document table at `table_offset` holding `record_count` records:
// Invariant "text v4 document ordinal leaves table" or "text v4 document offset overflows".
ByteRange check_document_ordinal(uint64_t table_offset, uint64_t record_count, uint64_t ordinal);

struct ResolvedSegment {
  catalog::SearchSegmentRef segment;
  std::shared_ptr<const TextV4Segment> opened;
};

// What a text search resolved for one index: its state, its opened segments and the global
// statistics over all of them.
struct TextSearchView {
  catalog::SearchLsmState state;
  std::vector<ResolvedSegment> segments;
  uint64_t doc_count = 0;
  uint64_t total_len = 0;
};

// The view's one segment when it is a complete text v4 base that answers for the whole index
// and no node is left to probe against version tables; otherwise none.
const ResolvedSegment* single_authoritative_base(const TextSearchView& view, uint64_t probe_count);

}  // namespace zelkra::storage::text_v4
