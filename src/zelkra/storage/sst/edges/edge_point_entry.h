// Edge-point side-car entries: beside each forward edge table, a paged index of kind EdgePoint
// with one entry per edge row, keyed by source id ‖ target id (32 bytes, in the table's own
// order), whose value gives the edge's version and properties without opening the table.
//
//   value  "ZEP1" | u64 lsn | u8 flags (bit 0 tombstone, other bits 0) | u32 payload_len m
//          | u32 crc32(lsn ‖ flags ‖ payload_len ‖ payload) | m payload
//
// The payload of a live edge is one JSON object of every property, names ascending, values in
// tagged JSON, declared values replacing overflow entries of the same name ("{}" without
// properties); a tombstone's payload is empty. Stored bytes: never change their meaning.
//
// Size limits (0 or unset: none): ZELKRA_EDGE_POINT_MAX_ENTRY_BYTES bounds one entry counted
// as its length + 114; ZELKRA_EDGE_POINT_MAX_SST_BYTES bounds the side-car, estimated as
// 4160 + the sum of (entry length + 114) and checked again against the finished length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/json_error.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/core/value/value.h"

namespace zelkra::storage::sst::edges {

inline constexpr std::array<char, 4> kEdgePointMagic{'Z', 'E', 'P', '1'};
inline constexpr size_t kEdgePointHeaderSize = 21;
inline constexpr size_t kEdgePointKeySize = 32;
inline constexpr uint64_t kEdgePointEntryOverhead = 114;
inline constexpr uint64_t kEdgePointSidecarBaseBytes = 4160;
inline constexpr const char* kEdgePointMaxEntryBytesEnv = "ZELKRA_EDGE_POINT_MAX_ENTRY_BYTES";
inline constexpr const char* kEdgePointMaxSstBytesEnv = "ZELKRA_EDGE_POINT_MAX_SST_BYTES";

struct EdgePointEntry {
  uint64_t lsn = 0;
  bool tombstone = false;
  std::string payload;

  void encode(std::string& out) const;
  // The entry of a value, checked in this order, each failure StorageError::Invariant: magic
  // and minimum length "invalid edge-point value header", flags "edge-point value has unknown
  // flags 0x{:02x}", length "edge-point property payload length mismatch", CRC-32 "edge-point
  // value checksum mismatch", a tombstone's empty payload "edge-point tombstone carries a
  // property payload".
  static EdgePointEntry decode(std::string_view value);
  // decode, with none for a malformed value.
  static std::optional<EdgePointEntry> parse(std::string_view value);

  friend bool operator==(const EdgePointEntry&, const EdgePointEntry&) = default;
};

// Appends the value of an entry of these fields (EdgePointEntry::encode without the copy).
void encode_edge_point(uint64_t lsn, bool tombstone, std::string_view payload, std::string& out);

// A limit variable: decimal digits, optionally after one '+', nothing else; anything else
// (unset, empty, spaces, a sign '-', an exponent, above 2^64 - 1) is 0, that is no limit.
uint64_t edge_point_limit(const core::EnvLookup& env, const char* name);

// The property map of a live entry's payload; throws core::JsonError.
core::PropertyMap edge_point_properties_from_json(std::string_view payload);
// StorageError::Invariant "edge-point properties decode: {}".
core::StorageError edge_point_properties_error(const core::JsonError& error);

// Where the writer puts the side-car entries of a forward table: the spooled paged index of
// kind EdgePoint. Keys arrive strictly ascending.
class EdgePointSink {
 public:
  virtual ~EdgePointSink() = default;
  virtual void push(std::string_view key, std::string_view value) = 0;
  struct Finished {
    uint64_t length = 0;  // bytes of the side-car object
    uint64_t entry_count = 0;
  };
  // Completes the side-car; the sink keeps its files for the caller to upload.
  virtual Finished finish() = 0;
};

}  // namespace zelkra::storage::sst::edges
