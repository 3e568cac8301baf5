// The identity binding (kind 9) of an edge table: ties the object to its UUID, its header and
// its section table. Exactly 40 bytes:
//
//   "VQEBND02" | 16 object UUID | u64 xxh3_64(64 header bytes)
//   | u64 section root: xxh3_64 over the wire-form entries of every section of a kind other
//     than 8 and 9, in table order
//
// Each entry carries its section's checksum, so the root covers every section's contents but
// the directory's and the binding's own. Stored bytes: never change their meaning.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/sst/edges/edge_sst_format.h"

namespace zelkra::storage::sst::edges {

inline constexpr std::array<char, 8> kBindingMagic{'V', 'Q', 'E', 'B', 'N', 'D', '0', '2'};
inline constexpr size_t kBindingSize = 40;

struct EdgeSstBinding {
  std::array<uint8_t, 16> uuid{};
  uint64_t header_checksum = 0;
  uint64_t section_root = 0;

  static EdgeSstBinding parse(std::string_view bytes);
  void encode(std::string& out) const;
  // The header checksum and section root of an object (`uuid` left zero).
  static EdgeSstBinding compute(std::string_view header_bytes,
                                const std::vector<EdgeSectionEntry>& table);
  // Verifies header checksum, then section root, then the UUID when one is expected.
  static void check(const EdgeSstBinding& binding, std::string_view header_bytes,
                    const std::vector<EdgeSectionEntry>& table,
                    const std::optional<std::array<uint8_t, 16>>& expected_uuid);

  friend bool operator==(const EdgeSstBinding&, const EdgeSstBinding&) = default;
};

}  // namespace zelkra::storage::sst::edges
