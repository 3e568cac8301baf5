// Legacy property side-cars ("bincode_v0"): a whole map serialised in one object, read whole and
// kept decoded in the property side-car cache. The flush writes them beside the paged index
// (legacy_property_map.h spools them); both that spool and the in-memory encoders below write
// through the one encoder of this header. All integers little-endian; no header, no checksum:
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

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"

namespace zelkra::storage {

inline constexpr uint64_t kLegacyMapHeaderBytes = 8;  // the u64 entry count
inline constexpr uint64_t kLegacyNodeIdBytes = 16;

// The encoder of the format's parts. `write` takes each part's bytes in order
// (void(std::string_view)); the caller writes the entry count first and the entries in
// ascending key order.
template <class Write>
void write_legacy_u64(Write&& write, uint64_t v) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  write(std::string_view(bytes, sizeof bytes));
}
template <class Write>
void write_legacy_node_id(Write&& write, const core::NodeId& id) {
  write(std::string_view(reinterpret_cast<const char*>(id.bytes.data()), kLegacyNodeIdBytes));
}
// u64 key length, then the key.
template <class Write>
void write_legacy_key(Write&& write, std::string_view key) {
  write_legacy_u64(write, key.size());
  write(key);
}
// A unique entry: the key, then its NodeId.
template <class Write>
void write_legacy_unique_entry(Write&& write, std::string_view key, const core::NodeId& id) {
  write_legacy_key(write, key);
  write_legacy_node_id(write, id);
}
// The head of an equality entry: the key, then the posting count; `postings` NodeIds follow.
template <class Write>
void write_legacy_equality_head(Write&& write, std::string_view key, uint64_t postings) {
  write_legacy_key(write, key);
  write_legacy_u64(write, postings);
}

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
