// Legacy property side-cars ("bincode_v0"): a whole map serialised in one object, read whole and
// kept decoded in the property side-car cache. All integers little-endian; no header, no
// checksum:
//
//   equality  u64 entry count | per entry: u64 key length, key bytes (UTF-8), u64 posting count,
//             posting count x 16-byte NodeId
//   unique    u64 entry count | per entry: u64 key length, key bytes (UTF-8), 16-byte NodeId
//
// A repeated key keeps the later entry; bytes after the last entry are ignored. The object is
// untrusted: every count and length is checked against the bytes still present before it is
// used, so a damaged object fails with a decode error and never sizes an allocation. These bytes
// are in stored side-cars: never change their meaning.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"

namespace zelkra::storage {

using LegacyEqualityMap = std::map<std::string, std::vector<core::NodeId>>;
using LegacyUniqueMap = std::map<std::string, core::NodeId>;

std::string encode_legacy_equality_sidecar(const LegacyEqualityMap& map);
std::string encode_legacy_unique_sidecar(const LegacyUniqueMap& map);

// Throw StorageError::Invariant "equality-index bincode decode: {}" (respectively
// "unique-index bincode decode: {}") naming the first fault: a short count, a length beyond the
// bytes present, a key that is not UTF-8.
LegacyEqualityMap decode_legacy_equality_sidecar(std::string_view bytes);
LegacyUniqueMap decode_legacy_unique_sidecar(std::string_view bytes);

}  // namespace zelkra::storage
