// Opening a vector v5 segment for queries: one batched read of the magic and the trailer, one
// read of the footer, then the footer's checksum, decoding and invariants. Page blocks are not
// read here; damage inside a page is found when a query reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/vector_v5/segment_footer.h"

namespace zelkra::storage::vector_v5 {

struct VectorV5Segment {
  Footer footer;
  std::shared_ptr<RangeSource> source;
  uint64_t object_length = 0;
  uint64_t footer_start = 0;
  uint8_t metric = 0;  // 0 cosine, 1 dot, 2 euclidean
};

// The bytes of a fetched range (empty for a null buffer).
std::string_view bytes_view(const Bytes& b);

VectorV5Segment open_segment(std::shared_ptr<RangeSource> source, uint64_t object_length);

}  // namespace zelkra::storage::vector_v5
