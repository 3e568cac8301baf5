// WAL segment: one immutable object holding the records of one commit (or none, for the
// placeholder a writer claim writes in place of a missing segment). All integers little-endian.
//
//   header  "VQWL" | u16 version = 1 | u16 reserved = 0 | u32 count N | u64 first_lsn
//   record  u32 len L | u32 crc32(lsn ‖ payload) | u64 lsn | payload[L]      (N times)
//   footer  "VQEL" | u32 crc32(every byte before the footer magic)
//
// A segment is exactly 28 + Σ(16 + L) bytes; with no records, 28. first_lsn is the first
// record's lsn (0 without records) and, like the reserved field, is not read back. Version 0
// decodes like version 1. Each payload is one encoded WalEntry, carried here as opaque bytes.
//
// These bytes are on disk in every namespace: never change their meaning.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelkra::storage {

inline constexpr std::array<char, 4> kWalMagic{'V', 'Q', 'W', 'L'};
inline constexpr std::array<char, 4> kWalEndMagic{'V', 'Q', 'E', 'L'};
inline constexpr uint16_t kWalVersion = 1;
inline constexpr size_t kWalHeaderBytes = 20;
inline constexpr size_t kWalFooterBytes = 8;
inline constexpr size_t kWalRecordFrameBytes = 16;
// The u32 count and length fields bound a segment.
inline constexpr uint64_t kWalMaxRecords = UINT32_MAX;
inline constexpr uint64_t kWalMaxPayloadBytes = UINT32_MAX;

struct WalRecord {
  uint64_t lsn = 0;
  // Encoded WalEntry. In a decoded segment, a view into WalSegment::bytes.
  std::string_view payload;
};

struct WalSegment {
  uint64_t seq = 0;
  // The object's bytes; every record payload points into them, so copies of the segment
  // share one buffer and no payload is copied.
  std::shared_ptr<const std::string> bytes;
  std::vector<WalRecord> records;

  // The lsn of the last record, or 0 for a segment without records.
  uint64_t last_lsn() const noexcept { return records.empty() ? 0 : records.back().lsn; }
};

namespace wal {

// The segment's bytes, written into one buffer allocated at its final size. Refuses, before
// anything is allocated, more records than a u32 count holds or a payload longer than a u32
// length holds (StorageError::Invariant): such a segment could not be read back.
std::string encode_segment(std::span<const WalRecord> records);

// Validates and splits a segment object. Every refusal is StorageError::Corrupted with the
// path "wal#<seq>" and the detail of the first failing check, in this order: length, footer
// magic, footer checksum, header magic, version, then per record the framing, the payload
// length and the record checksum, and last any trailing bytes.
WalSegment decode_segment(uint64_t seq, std::shared_ptr<const std::string> bytes);

}  // namespace wal
}  // namespace zelkra::storage
