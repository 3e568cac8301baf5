// The memtable snapshot "memtable_snapshot.bin": the whole committed memtable, written every
// ZELKRA_MEMTABLE_SNAPSHOT_EVERY commits so that opening need not replay the WAL it covers.
// All integers little-endian; encodings as in core/codec/binary_codec.h.
//
//   body      u32 version = 2 | u64 covered_lsn | u64 N | N entries
//   entry     MemKey | u64 lsn | WriteValue           (lsn before the value, unlike WalEntry)
//   appendix  "ZELKMS02" | u64 L | binding[L] | u64 xxh3_64(every byte before this field)
//   binding   option< sequence< u64 seq | string path | u64 last_lsn | option<u64> xxh3 > >
//
// The object is exactly P + 24 + L bytes (P the body length). Bytes left inside the L binding
// bytes are ignored. The binding is the manifest's WAL segment list the snapshot was taken
// against; whether a decoded snapshot fits the current manifest is recovery's decision.
//
// These bytes are in every namespace that snapshots: never change their meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/errors/error.h"
#include "zelkra/storage/record/mem_key.h"
#include "zelkra/storage/wal/wal_entry.h"

namespace zelkra::storage {

inline constexpr uint32_t kMemtableSnapshotVersion = 2;
inline constexpr std::string_view kMemtableSnapshotMagic = "ZELKMS02";
// The body before its entries: version, covered_lsn, N.
inline constexpr size_t kMemtableSnapshotHeaderBytes = 4 + 8 + 8;

struct MemtableSnapshotEntry {
  MemKey key;
  uint64_t lsn = 0;
  WriteValue value;
  friend bool operator==(const MemtableSnapshotEntry&, const MemtableSnapshotEntry&) = default;
};

struct MemtableSnapshot {
  uint32_t version = kMemtableSnapshotVersion;
  uint64_t covered_lsn = 0;
  std::vector<MemtableSnapshotEntry> entries;  // stored order, duplicates kept
  std::optional<std::vector<catalog::WalSegmentDescriptor>> wal_binding;
};

// Why a snapshot object was refused. Recovery drops it and replays the WAL instead, so the
// text never reaches a caller of the system.
class MemtableSnapshotError : public Error {
 public:
  using Error::Error;
};

namespace recovery {

// Decodes and verifies the object in this order: body (entries included), version, room for
// the appendix, magic, binding length overflow, total length, checksum, binding. Throws
// MemtableSnapshotError with the text of the first failing check.
MemtableSnapshot decode_memtable_snapshot(std::string_view bytes);

// The object's bytes for `snapshot` (payload version taken from it).
std::string encode_memtable_snapshot(const MemtableSnapshot& snapshot);

}  // namespace recovery
}  // namespace zelkra::storage
