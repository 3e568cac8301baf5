// NodeId: the 16 bytes of a UUID identifying a node. Ordered by its bytes from first to last as
// unsigned values (a big-endian 128-bit integer): the order of table key ranges, sorted
// identifier sets and paged indexes. No UUID version or variant is required.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "zelkra/core/uuid.h"

namespace zelkra::core {

struct NodeId {
  std::array<uint8_t, 16> bytes{};

  static NodeId from_uuid(const Uuid& uuid) { return NodeId{uuid.bytes}; }
  // Any of the four UUID text forms; otherwise CoreError::InvalidId with the text
  // "NodeId: " followed by the UUID parser's message.
  static NodeId parse_str(std::string_view text);

  // 36-character lower-case hyphenated UUID text.
  std::string to_string() const;
  // NodeId(6fa459ea-ee8a-3ca4-894e-db77e160355e)
  std::string debug() const;

  auto operator<=>(const NodeId&) const = default;
};

}  // namespace zelkra::core
