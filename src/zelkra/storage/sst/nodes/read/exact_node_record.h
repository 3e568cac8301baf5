// Exact node record: one node version exactly as it was written, the value of the node-record
// side-car of a node SST. All integers little-endian:
//
//   offset  width  field
//   0       1      kind    0 tombstone, 1 raw payload, 2 zstd payload
//   1       8      lsn     of this node version
//   9       4      length  of the uncompressed payload; 0 for a tombstone
//   13      rest   body    kind 0: nothing; kind 1: exactly `length` payload bytes;
//                          kind 2: one zstd frame that decompresses to exactly `length` bytes
//
// The payload is the version's NodeWriteRecord JSON. The zstd form (level 1, no dictionary) is
// stored only when it is at most three quarters of the payload (strictly smaller with
// ZELKRA_RAW_LOW_GAIN_RECORDS=0); readers take either form. A payload whose every frame is
// bound to save less is stored raw without compressing it (exact_record_gain_bound.h), the same
// bytes. These bytes are on disk: never change their meaning.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/sst/nodes/read/exact_record_gain_bound.h"

struct ZSTD_CCtx_s;

namespace zelkra::storage::sst::nodes {

inline constexpr size_t kExactNodeRecordHeaderBytes = 13;
inline constexpr uint8_t kExactRecordTombstone = 0;
inline constexpr uint8_t kExactRecordRaw = 1;
inline constexpr uint8_t kExactRecordZstd = 2;

// The record of one node version: `payload` absent for a tombstone. Throws
// StorageError::Invariant "exact node record exceeds 4 GiB" or "exact node record zstd encode:
// {}".
std::string encode_exact_node_record(const std::string_view* payload, uint64_t lsn);

// The same encoding for many records: one zstd context and one frame buffer kept across calls
// (a context per record costs more than compressing a small payload). The bytes are exactly
// those of encode_exact_node_record.
class ExactNodeRecordEncoder {
 public:
  ExactNodeRecordEncoder();
  ~ExactNodeRecordEncoder();
  ExactNodeRecordEncoder(const ExactNodeRecordEncoder&) = delete;
  ExactNodeRecordEncoder& operator=(const ExactNodeRecordEncoder&) = delete;

  std::string encode(const std::string_view* payload, uint64_t lsn);

  // The payloads stored raw without a zstd attempt, their every frame bound to fail the rule
  // (exact_record_gain_bound.h), since the last call; the count starts over.
  uint64_t take_raw_without_zstd() noexcept { return std::exchange(raw_without_zstd_, 0); }

 private:
  ZSTD_CCtx_s* context_;
  bool bound_says_raw(std::string_view payload);

  bool gain_bound_;
  ZstdGainBound bound_;
  uint32_t bound_rest_ = 0;         // payloads left before the bound is asked again
  uint32_t bound_misses_rest_ = 0;  // the rest after the last miss
  uint64_t raw_without_zstd_ = 0;
  std::string frame_;
};

struct ExactNodeRecord {
  uint64_t lsn = 0;
  // Absent for a tombstone; present and possibly empty for a live node.
  std::shared_ptr<const std::string> payload;

  // Checks, in order: "truncated exact node record", "tombstone exact node record carries a
  // payload", "raw exact node record length does not match its header", "exact node record zstd
  // decode: {}", "decoded exact node record length does not match its header", "unknown exact
  // node record encoding {}"; all StorageError::Invariant. A zstd body is decoded into a buffer
  // that grows with the output actually produced and never past `length`, so a damaged length
  // cannot make the decoder allocate more than the frame yields.
  static ExactNodeRecord decode(std::string_view bytes);
};

// What a found record of the side-car yields: a tombstone (the id and the record's lsn) or a live
// node.
struct ExactNodeResult {
  core::NodeId id;
  uint64_t lsn = 0;
  std::optional<NodeRecord> live;  // absent for a tombstone
  // A live version's stored NodeWriteRecord text, for a reader that asked for it undecoded
  // (`live` is then absent); null otherwise.
  std::shared_ptr<const std::string> text;
};

// Decodes the record found for `id` and builds its node as row_from_exact_parts does; the lsn is
// always the record header's. Throws the decoder's or NodeWriteRecord::from_json's error.
ExactNodeResult read_exact_record(const core::NodeId& id, std::string_view bytes,
                                  const catalog::LabelDict& labels,
                                  std::string_view fallback_label);

}  // namespace zelkra::storage::sst::nodes
