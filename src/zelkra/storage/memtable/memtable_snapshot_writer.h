// Writing "memtable_snapshot.bin" from the committed memtable (layout in memtable_snapshot.h):
// the body and the binding are each encoded into a buffer of their exact final size.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "zelkra/storage/memtable/memtable_map.h"
#include "zelkra/storage/memtable/memtable_snapshot.h"

namespace zelkra::storage::recovery {

// The object's bytes for the entries of `memtable` whose lsn is at most `covered_lsn`, bound
// to `binding` (the manifest's WAL segment list). Throws StorageError::Invariant if a part
// cannot be encoded.
std::string encode_memtable_snapshot(const MemtableMap& memtable, uint64_t covered_lsn,
                                     std::span<const catalog::WalSegmentDescriptor> binding);

}  // namespace zelkra::storage::recovery
