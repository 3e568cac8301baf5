// The topology sections of an edge table and the decoders every edge reader shares.
//
// Keys are numbered 0 .. key_count - 1 in ascending id order; edge rows 0 .. edge_count - 1
// are all edges of key 0 in partner order, then those of key 1, and so on.
//
//   key_ids (1)        key_count x 16 bytes, strictly ascending ids
//   offsets (2)        key_count + 1 rows of offsets_bits / 8 bytes (3, 4, 5 or 6), unsigned
//                      little-endian: row i is the start of key i's partner block in the
//                      partners section, the last row is the section's length
//   partners (3)       partner blocks back to back:
//                        varint degree | u8 tag | payload
//                        tag 0x10 dense: degree x 16 id bytes, ascending
//                        tag 0x01 split: per partner, varint (top_j - top_(j-1) mod 2^64)
//                                        then bytes 8..15 of the id; top_j is bytes 0..7
//                                        read as a little-endian u64, top_(-1) = 0
//                      a block of degree d takes at most 18 d + 11 bytes
//   per_edge_lsn (4)   edge_count x u64
//   tombstones (5)     ceil(edge_count / 8) bytes, bit r mod 8 of byte r / 8 (LSB first)
//   edge ordinal (7)   key_count + 1 x u64: the first edge row of each key, then edge_count
//
// varint: unsigned LEB128 of a u64, at most 10 bytes, the tenth only 0x00 or 0x01; the
// shortest form is not required. These encodings are stored: never change their meaning.
//
// A decoded block costs degree x 16 bytes; ZELKRA_EDGE_DECODE_MAX_BYTES (default 64 MiB, at
// least 16) caps one block, and a wider key is read through the paged expansion instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/env_lookup.h"

namespace zelkra::storage::sst::edges {

using core::NodeId;

inline constexpr uint8_t kDenseBlockTag = 0x10;
inline constexpr uint8_t kSplitBlockTag = 0x01;
inline constexpr uint64_t kDefaultSplitDegreeLimit = 1024;
inline constexpr const char* kEdgeDecodeMaxBytesEnv = "ZELKRA_EDGE_DECODE_MAX_BYTES";
inline constexpr uint64_t kDefaultEdgeDecodeMaxBytes = 64ull << 20;
inline constexpr uint64_t kMinEdgeDecodeMaxBytes = 16;

struct DecodedVarint {
  uint64_t value = 0;
  size_t length = 0;
};

struct DecodedPartnerBlock {
  std::vector<NodeId> partners;
  uint64_t bytes_used = 0;  // varint + tag + payload
};

struct DecodedPayload {
  std::vector<NodeId> partners;
  uint64_t bytes_used = 0;  // payload only
};

DecodedVarint decode_varint(std::string_view bytes, size_t position);
void encode_varint(uint64_t value, std::string& out);

// The row width code (offsets_bits - 24) / 8 for 24, 32, 40 or 48; rows are code + 3 bytes.
uint8_t offsets_row_width(uint8_t offsets_bits);
// Row i of an offsets section with rows of `width` bytes.
uint64_t read_offsets_row(std::string_view offsets, uint64_t row, size_t width);

// The decode ceiling from the environment, read at every call.
uint64_t decode_limit_from_env(const core::EnvLookup& env = core::process_env());
// Admits a block of `degree` partners and `block_length` stored bytes before it is fetched.
void check_decode_budget(uint64_t degree, uint64_t block_length,
                         const core::EnvLookup& env = core::process_env());

// Decodes the block at `block_offset` of the partners section. The degree is checked against
// `expected_degree` when given, against the ceiling, and against the bytes present before any
// partner list is allocated.
DecodedPartnerBlock decode_partner_block(std::string_view partners, size_t block_offset,
                                         std::optional<uint64_t> expected_degree, uint64_t ceiling);
// The same checks in the same order, the partners appended to `out` instead of a list of their
// own, so that a walk over many blocks reuses one buffer or fills one list sized once; returns
// the bytes the block takes (varint + tag + payload). `out` grows only once the block's bytes
// are known to hold its degree; after an error it holds part of the block.
uint64_t append_partner_block(std::string_view partners, size_t block_offset,
                              std::optional<uint64_t> expected_degree, uint64_t ceiling,
                              std::vector<NodeId>& out);
// The same under the ceiling read from the process environment now.
DecodedPartnerBlock decode_partner_block_within_limit(std::string_view partners,
                                                      size_t block_offset,
                                                      uint64_t expected_degree);
DecodedPayload decode_dense_block(std::string_view bytes, size_t payload_start, uint64_t degree);
DecodedPayload decode_split_block(std::string_view bytes, size_t payload_start, uint64_t degree);

// The position of `partner` in the block held by `block` (which starts at its degree), or
// none. Allocates nothing, so no ceiling applies.
std::optional<uint64_t> find_partner_in_block(std::string_view block, const NodeId& partner);

// Binary search over consecutive 16-byte ids: the index of the record equal to `id`, or none.
std::optional<uint64_t> search_fixed16(std::string_view bytes, const NodeId& id);

// Encodes one partner block of strictly ascending ids: split when the degree is at most
// `split_degree_limit` and the split payload is smaller than the dense one, else dense.
void encode_partner_block(std::span<const NodeId> partners, uint64_t split_degree_limit,
                          std::string& out);
void encode_dense_block(std::span<const NodeId> partners, std::string& out);
void encode_split_block(std::span<const NodeId> partners, std::string& out);
// The bytes a split payload of these partners takes.
uint64_t split_payload_size(std::span<const NodeId> partners);

// Per-edge rows: the LSN of edge row r and its tombstone flag.
uint64_t read_edge_lsn(std::string_view per_edge_lsn, uint64_t row);
bool read_tombstone(std::string_view tombstones, uint64_t row);

}  // namespace zelkra::storage::sst::edges
