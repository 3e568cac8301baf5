// WAL segments in the store: one object per segment under "wal" below the namespace, named
// by its sequence number as 16 lower-case hexadecimal digits and ".wal". Segments are written
// create-only, so of two writers that race for one number exactly one creates it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/object_store/object_path.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/wal/wal_segment.h"

namespace zelkra::storage {

struct WalListEntry {
  std::string path;  // the object path as listed
  uint64_t seq = 0;  // parsed from the file name
  uint64_t size = 0;
};

namespace wal {

// Every "*.wal" object below "wal" (any depth), ascending by seq; other names are skipped.
// A ".wal" name whose stem is no hexadecimal u64 ends the whole listing with
// StorageError::Corrupted; a listing failure is StorageError::ObjectStore.
std::vector<WalListEntry> list_segments(const StoreHandle& store);

// Encodes `records` and creates segment `seq`; returns the object path. An existing object
// with other bytes is StorageError::Precondition ("WAL segment {} already exists; another
// writer raced ahead") and stays as it was; one with the same bytes is this create, applied
// by an attempt whose reply was lost (create_or_confirm.h).
ObjectPath put_segment(const StoreHandle& store, uint64_t seq, std::span<const WalRecord> records);
// The same for a segment already encoded (encode_segment), so that a caller that needs the
// bytes first, for their digest, encodes them once. `prepared`: the store's prepared body of
// `bytes`, when the caller had them prepared (ObjectStore::prepare_bodies).
ObjectPath put_segment_bytes(const StoreHandle& store, uint64_t seq, std::string_view bytes,
                             std::shared_ptr<PreparedBody> prepared = nullptr);

// Fetches and decodes segment `seq`: StorageError::ObjectStore when it cannot be fetched
// (NotFound included), StorageError::Corrupted when its bytes fail a check.
WalSegment read_segment(const StoreHandle& store, uint64_t seq);

}  // namespace wal
}  // namespace zelkra::storage
