// The fingerprint of a state's Nodes coverage that a logical rewrite of Nodes tables starts
// from. XXH3-64 (seed 0) of, integers little-endian:
//
//   "Zelkra/NodesCoverageLogicalRewrite/v1" | u64 entry count |
//   per entry, by node table id (bytes as a big-endian number, stable):
//     16-byte id | u64 max LSN | u64 range count | per range u64 start, u64 end |
//     u8 1 (segment) | u8 2, u16 classifier version, u64 digest (proven empty) |
//     u8 3, u64 input digest (logical rewrite)
//
// A digest of 0 is returned as 1.
#pragma once

#include <cstdint>
#include <span>

#include "zelkra/catalog/search_lsm_catalog.h"

namespace zelkra::storage::search {

// Throws StorageError::invariant, at the first failing entry in id order, for an event range
// with start >= end, an unknown disposition, a proven-empty disposition with a zero version or
// digest, or a logical-rewrite disposition with a zero digest.
uint64_t nodes_coverage_rewrite_digest(std::span<const catalog::SearchCoverage> coverage);

}  // namespace zelkra::storage::search
