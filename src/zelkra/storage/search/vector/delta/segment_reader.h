// The reading side of vector v6 segments (segment_format.h): turns stored bytes into trusted
// values and refuses everything that does not match the footer, the catalog's segment
// reference and the index descriptor exactly. Every operation is a pure function over bytes
// and decoded structures, apart from open_segment, which fetches the magic, trailer and footer
// through a RangeSource. Every failure is StorageError::Invariant; the first failing check in
// the documented order is the one reported, and nothing partial is returned.
//
// Every count and length that sizes an allocation (rows of a page, components of a row, raw
// length of a block, ordinals of a posting) is checked against the bytes present first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/search_lsm_catalog.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/search/lsm/read_support.h"
#include "zelkra/storage/search/vector/delta/segment_format.h"

namespace zelkra::storage::vector_v6 {

// Format version, dimension, metric and name against the descriptor and state; the lineage of
// the binding; the version table at offset 8; the content digest, filter names and statistics
// against `segment`; then the byte layout (validate_directory).
void validate_footer(const VectorV6Footer& footer, uint64_t footer_start,
                     const catalog::SearchLsmState& state, const catalog::SearchSegmentRef& segment,
                     const catalog::VectorIndexDescriptor& descriptor);

// Pages, then filter blocks, back to back from the end of the version table to the footer.
void validate_directory(const VectorV6Footer& footer, uint64_t footer_start);

// The block's end when it starts at `expected_start` and ends by `footer_start`.
uint64_t check_block_ref(const BlockRef& block, uint64_t expected_start, uint64_t footer_start);

// The raw bytes of a block from the stored bytes the caller fetched; `label` ("vector page",
// "filter posting block") is part of every message.
std::string read_block(std::string_view stored, const BlockRef& block, std::string_view label);

void validate_filter_directory(const FilterPropertyRef& entry, uint64_t rows);

std::vector<VectorV6Row> decode_page(std::string_view raw, const VectorPageRef& page, uint32_t dim);

// A dense posting keeps `raw` as its bitmap; a sparse one becomes its ordinal list.
search::OrdinalFilter decode_filter_posting(std::string raw, uint64_t cardinality,
                                            search::PostingKind encoding, uint64_t rows);

// Invariant "vector v6 block range overflows".
uint64_t block_end(const BlockRef& block);

// A segment opened and validated, shared read-only by the searches of a query.
struct OpenVectorV6Segment {
  VectorV6Footer footer;
  uint64_t footer_start = 0;
  std::shared_ptr<RangeSource> source;
  // The segment's live rows: the live payload count of the footer's segment reference.
  uint64_t row_count() const { return footer.binding.segment.live_payload_count; }
};

// The open sequence: magic and trailer in one batched read, the footer in one read, its CRC,
// decoding and validate_footer.
std::shared_ptr<const OpenVectorV6Segment> open_segment(
    std::shared_ptr<RangeSource> source, uint64_t object_length,
    const catalog::SearchLsmState& state, const catalog::SearchSegmentRef& segment,
    const catalog::VectorIndexDescriptor& descriptor);

}  // namespace zelkra::storage::vector_v6
