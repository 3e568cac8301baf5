// NodeId: the 16 bytes of a UUID identifying a node. Ordered by its bytes from first to last as
// unsigned values (a big-endian 128-bit integer): the order of table key ranges, sorted
// identifier sets and paged indexes. No UUID version or variant is required.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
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

  // The byte order, as two big-endian 64-bit halves: keys of the memtable's trees are compared
  // millions of times, and a call of memcmp per comparison showed in every profile.
  friend std::strong_ordering operator<=>(const NodeId& a, const NodeId& b) noexcept {
    const uint64_t a_high = a.half(0), b_high = b.half(0);
    if (a_high != b_high) return a_high <=> b_high;
    return a.half(8) <=> b.half(8);
  }
  friend bool operator==(const NodeId& a, const NodeId& b) noexcept {
    return a.half(0) == b.half(0) && a.half(8) == b.half(8);
  }

 private:
  // Bytes [at, at + 8) as a big-endian integer.
  uint64_t half(size_t at) const noexcept {
    uint64_t v;
    std::memcpy(&v, bytes.data() + at, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
};

}  // namespace zelkra::core
