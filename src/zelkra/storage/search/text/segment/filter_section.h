// The native-filter section of a text v4 segment: the key under which one (property, value)
// pair travels through the build's external sort, and the two encodings of a filter posting.
//
//   filter sort key  00 "filter:" | lowercase hex of (u64 name length | name | FilterValue)
//                    (the raw string at most 512 MiB)
//   Sparse [0]       the ordinals ascending as minimal unsigned LEB128: the first ordinal,
//                    then each gap (at least 1); always shorter than the dense bitmap
//   Dense [1]        ceil(N / 64) x 8 bytes; ordinal i is bit i mod 8 of byte i / 8; bits at
//                    and above N are 0
//
// Sort keys begin with a NUL byte and tokens never do, so every filter record of a sorted run
// comes before its first term. The keys' byte order only groups a pair's records; the filter
// order of values is FilterValue's own.
//
// These bytes are stored in every text v4 and vector v6 segment: never change their meaning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelkra/storage/search/lsm/segment_wire.h"

namespace zelkra::storage::text_v4 {

inline constexpr uint64_t kFilterSortKeyRawMax = 536'870'912;

// Invariant "text v4 filter sort key encode failed: {}" when the raw string would pass 2^29
// bytes.
std::string filter_sort_key(std::string_view property, const search::FilterValue& value);

struct DecodedFilterKey {
  std::string property;
  search::FilterValue value;
};

// The pair of a sort key, checked in order: prefix, even length, something after the prefix,
// lowercase hex, the wire decoding, then a non-empty name and a canonical key. Every failure is
// Invariant.
DecodedFilterKey decode_filter_sort_key(std::string_view key);

// One unsigned LEB128 value at `position`, which advances past it. Invariant "text v4 sparse
// varint is truncated", "... overflows", "... is too long", "... is not canonical".
uint64_t read_sparse_varint(std::string_view bytes, size_t& position);
// Appends the minimal LEB128 form of `value` (1 to 10 bytes).
void append_sparse_varint(std::string& out, uint64_t value);

// Size of the dense bitmap of a segment of `document_count` documents.
inline uint64_t dense_filter_bytes(uint64_t document_count) {
  return (document_count / 64 + (document_count % 64 != 0)) * 8;
}

// Sets ordinal `ordinal`'s bit. Invariant "text v4 filter ordinal leaves document table" at or
// above `document_count`, "text v4 filter ordinal leaves bitmap" past the bitmap.
void set_filter_ordinal_bit(std::string& bitmap, uint64_t ordinal, uint64_t document_count);

}  // namespace zelkra::storage::text_v4
