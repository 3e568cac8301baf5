// What the index encoders and decoders share: a node id's 16 bytes as text, a little-endian
// u32 load and the invariant failure of a malformed input. Only the index sources include this,
// each pulling the names into its own file scope (`using index_bytes::fail;`).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/ids/node_id.h"

namespace zelkra::storage::index_bytes {

[[noreturn]] inline void fail(std::string message) {
  throw core::StorageError::invariant(std::move(message));
}

inline std::string_view id_bytes(const core::NodeId& id) {
  return {reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()};
}

inline uint32_t load_u32(const char* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

}  // namespace zelkra::storage::index_bytes
