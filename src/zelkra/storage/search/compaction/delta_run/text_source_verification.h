// The end-to-end verification of one text v4 delta source of a text DeltaRun, through its
// stored object: framing and footer (open_segment), the version table (scrubbed), the document
// table (every record against the version table, its digest against the footer), the
// dictionary with every posting block (terms globally sorted, postings sorted across a term's
// blocks, the postings region metadata digest against the footer) and every native-filter
// posting. A source is only read; the first failing check ends the verification with its
// StorageError (the run wraps it with the source's path).
#pragma once

#include <cstdint>
#include <memory>

#include "zelkra/catalog/manifest.h"
#include "zelkra/storage/search/lsm/version_table_reader.h"
#include "zelkra/storage/search/text/segment/read/segment_open.h"

namespace zelkra::storage::compaction {

inline constexpr uint64_t kDocumentScrubChunk = 512;

struct TextDeltaSource {
  std::shared_ptr<text_v4::TextV4Segment> segment;  // the opened object and its footer
  search::SearchVersionTable version_table;
};

TextDeltaSource verify_text_delta_source(std::shared_ptr<RangeSource> source,
                                         const catalog::SstDescriptor& descriptor,
                                         const catalog::SearchLsmState& state,
                                         const catalog::SearchSegmentRef& segment);

}  // namespace zelkra::storage::compaction
