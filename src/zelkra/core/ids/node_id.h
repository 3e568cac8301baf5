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

#include "zelkra/core/ids/uuid.h"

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

  // Two big-endian words compared as integers: the byte order above, without a memcmp call
  // (the memtable and every sorted identifier set compare keys millions of times).
  friend std::strong_ordering operator<=>(const NodeId& a, const NodeId& b) noexcept {
    const uint64_t a_high = a.word(0), b_high = b.word(0);
    if (a_high != b_high) return a_high <=> b_high;
    return a.word(8) <=> b.word(8);
  }
  friend bool operator==(const NodeId& a, const NodeId& b) noexcept {
    return std::memcmp(a.bytes.data(), b.bytes.data(), 16) == 0;
  }

 private:
  uint64_t word(size_t offset) const noexcept {
    uint64_t w;
    std::memcpy(&w, bytes.data() + offset, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
  }
};

}  // namespace zelkra::core
