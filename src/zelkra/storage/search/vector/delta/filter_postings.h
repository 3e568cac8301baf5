// Native-filter postings of a vector v6 segment: each (property, value, row) observation of a
// build becomes a scratch record with an order-preserving key, the external pair sorter orders
// them, and the sorted stream folds into one posting per (property, value).
//
//   ordered key  u8 tag | Bool: u8 0/1 | I64, DateTime: (x XOR 2^63) u64 big-endian
//                | F64: stored bits u64 big-endian | Str, Bytes: the bytes, no length
//                | Date: (day XOR 2^31) u32 big-endian
//   scratch id   8 zero bytes | row ordinal u64 big-endian; the tag is the property's position
//                in the index's complete filter property list
//
// Keys sort by tag, then by value, except that F64 keys put every negative value after the
// non-negative ones (smallest magnitude first): the raw bit pattern is the order.
//
// A posting stays sparse (LEB128 ordinal gaps) while its varint bytes are shorter than the
// segment's bitmap; from then on it is a bitmap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/index/external_pair_sorter.h"
#include "zelkra/storage/search/vector/delta/segment_format.h"

namespace zelkra::storage::vector_v6 {

inline constexpr uint64_t kMaxFilterKeyBytes = 65'535;

std::string filter_value_key(const FilterValue& value);
// Inverts filter_value_key. Invariant "vector filter value is empty", "vector filter value has
// an invalid ordered encoding", "vector filter string is not UTF-8: {}".
FilterValue filter_value_from_key(std::string_view key);

// The scratch record's 16-byte id for a row ordinal.
core::NodeId ordinal_scratch_id(uint64_t ordinal);

// One scratch record into the sorter: Invariant "secondary-index key exceeds paged wire limit"
// for a key above 65,535 bytes (nothing pushed); the sorter spills before a record that would
// take its buffer over budget.
void push_filter_observation(ExternalPairSorter& sorter, uint32_t property_ordinal,
                             std::string_view key, uint64_t ordinal);

void append_sparse_varint(std::string& out, uint64_t value);
// Decodes the varint at `pos` (advanced past it) of bytes[0, end). Invariant "vector v6 sparse
// varint is truncated", "... overflows", "... is too long", "... is not canonical".
uint64_t read_sparse_varint(std::string_view bytes, size_t end, size_t& pos);

// ceil(rows / 64) × 8: the bytes of a bitmap over `rows` ordinals.
inline uint64_t bitmap_bytes(uint64_t rows) { return (rows / 64 + (rows % 64 != 0)) * 8; }

struct FilterPostingLimits {
  uint64_t memory_budget = 0;
  int compression_level = 3;
  uint64_t max_distinct_values = 0;
};

// What the posting build adds to the build statistics (maxima and a count).
struct FilterPostingStats {
  uint64_t filter_value_count = 0;
  uint64_t largest_filter_block_bytes = 0;
  uint64_t peak_memory_bytes = 0;
  // Properties left out whole: more distinct values than the cap.
  uint64_t filter_properties_left_out = 0;
};

// Ends the sorter's input and writes one posting block per (property, value) at `out`'s
// position; returns the filter directory, one entry per name in `properties` order except the
// properties with more distinct values than the cap, which are left out with their blocks.
std::vector<FilterPropertyRef> build_filter_postings(ExternalPairSorter sorter, SpoolTempFile& out,
                                                     uint64_t rows,
                                                     const std::vector<std::string>& properties,
                                                     const FilterPostingLimits& limits,
                                                     FilterPostingStats& stats);

}  // namespace zelkra::storage::vector_v6
