// Node property pages object: a node table's properties regrouped by property name into
// checksummed pages. All integers little-endian.
//
//   header   192 bytes  "ZELKNPP1" | u16 version 1 | u16 192 | u32 flags | parent id[16] |
//                       u64 nodes | u64 cells | u32 properties | u32 pages | u64 offset and
//                       length of catalog, index, payload, footer | u32 crc catalog, index,
//                       payload | u32 0 | u64 xxh3 catalog, index, payload | 28 zero bytes |
//                       u32 crc32(bytes 0..188)
//   catalog  per property, ascending name bytes: u16 name len | u16 0 | u32 ordinal |
//            u64 index offset | u32 pages | u32 index crc | u64 index xxh3 | u64 cells |
//            min id[16] | max id[16] | u64 min ordinal | u64 max ordinal | u32 0 | name
//   index    100 bytes per page: u32 property | u32 page | first id[16] | last id[16] |
//            u64 first ordinal | u64 last ordinal | u64 payload offset | u64 stored length |
//            u64 decoded length | u32 rows | u8 codec (0 raw, 1 zstd) | 3 zero bytes |
//            u32 crc32(stored) | u64 xxh3(parent id, u32 property, u32 page, stored)
//   payload  the stored pages; a decoded page is "NPPCELL1" | u32 rows | u32 0 | rows, a row
//            id[16] | u64 ordinal | u8 state (1 value, 0 Null) | 3 zero bytes | u32 len | value
//   footer   80 bytes  "NPPFTR01" | parent id[16] | u32 header crc | u32 crc catalog, index,
//                      payload | u64 content digest | u64 object length | u32 properties |
//                      u32 pages | u64 nodes | u32 0 | u32 crc32(bytes 0..76)
//
// Content digest: xxh3 of parent id, the 192 header bytes, then the three section xxh3s.
// These bytes are stored beside every node table: never change their meaning. Every parse and
// check fails with StorageError::Corrupted("<node-property-pages>", detail).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/sst/pages/node_property_limits.h"

namespace zelkra::storage::sst::pages {

inline constexpr std::string_view kNodePropertyPagesPath = "<node-property-pages>";
inline constexpr std::string_view kHeaderMagic = "ZELKNPP1";
inline constexpr std::string_view kFooterMagic = "NPPFTR01";
inline constexpr std::string_view kPageMagic = "NPPCELL1";
inline constexpr uint64_t kHeaderBytes = 192;
inline constexpr uint64_t kFooterBytes = 80;
inline constexpr uint64_t kEmptyObjectBytes = kHeaderBytes + kFooterBytes;
inline constexpr uint64_t kCatalogEntryBytes = 92;
inline constexpr uint64_t kIndexEntryBytes = 100;
inline constexpr uint64_t kPageHeadBytes = 16;
inline constexpr uint64_t kRowHeadBytes = 32;

using NodeIdBytes = std::array<uint8_t, 16>;

[[noreturn]] void throw_node_property_corrupted(std::string detail);

struct NodePropertyPagesLayout {
  NodeIdBytes parent_id{};
  uint64_t node_count = 0;
  uint64_t cell_count = 0;
  uint64_t catalog_offset = kHeaderBytes;
  uint64_t catalog_length = 0;
  uint64_t index_offset = kHeaderBytes;
  uint64_t index_length = 0;
  uint64_t payload_offset = kHeaderBytes;
  uint64_t payload_length = 0;
  uint64_t footer_offset = kHeaderBytes;
  uint64_t footer_length = kFooterBytes;
  uint64_t catalog_xxh3 = 0;
  uint64_t index_xxh3 = 0;
  uint64_t payload_xxh3 = 0;
  uint32_t flags = 1;
  uint32_t property_count = 0;
  uint32_t page_count = 0;
  uint32_t catalog_crc = 0;
  uint32_t index_crc = 0;
  uint32_t payload_crc = 0;

  // The 192 header bytes of this layout, CRC included.
  std::string header_bytes() const;
  // Content digest over the given stored header bytes and this layout's section digests.
  uint64_t digest_with_header(std::string_view header) const;
  // The content digest recomputed from this layout (its header bytes rebuilt).
  uint64_t content_xxh3() const { return digest_with_header(header_bytes()); }
};

struct ParsedNodePropertyHeader {
  NodePropertyPagesLayout layout;
  uint32_t header_crc = 0;
};

struct NodePropertyPagesFooter {
  NodeIdBytes parent_id{};
  uint32_t header_crc = 0;
  uint32_t catalog_crc = 0;
  uint32_t index_crc = 0;
  uint32_t payload_crc = 0;
  uint64_t content_digest = 0;
  uint64_t object_length = 0;
  uint32_t property_count = 0;
  uint32_t page_count = 0;
  uint64_t node_count = 0;

  std::string encode() const;
  static NodePropertyPagesFooter parse(std::string_view bytes);
  // Checks the footer against the header and the object; throws on any difference.
  void check_binding(const NodePropertyPagesLayout& layout, std::string_view header,
                     uint32_t header_crc, uint64_t object_length) const;
};

struct NodePropertyCatalogEntry {
  std::string name;
  uint32_t ordinal = 0;
  uint64_t index_offset = 0;
  uint32_t page_count = 0;
  uint32_t index_crc = 0;
  uint64_t index_xxh3 = 0;
  uint64_t cell_count = 0;
  NodeIdBytes min_node_id{};
  NodeIdBytes max_node_id{};
  uint64_t min_ordinal = 0;
  uint64_t max_ordinal = 0;

  void encode(std::string& out) const;
};

struct NodePropertyPageIndexEntry {
  uint32_t property_ordinal = 0;
  uint32_t page_ordinal = 0;
  NodeIdBytes first_node_id{};
  NodeIdBytes last_node_id{};
  uint64_t first_ordinal = 0;
  uint64_t last_ordinal = 0;
  uint64_t payload_offset = 0;
  uint64_t stored_length = 0;
  uint64_t decoded_length = 0;
  uint32_t row_count = 0;
  uint8_t codec = 0;
  uint32_t crc = 0;
  uint64_t xxh3 = 0;

  // Parses 100 bytes; rejects only a codec above 1 or non-zero reserved bytes.
  static NodePropertyPageIndexEntry check_flags(std::string_view bytes);
  void encode(std::string& out) const;
};

ParsedNodePropertyHeader parse_node_property_header(std::string_view bytes);
void check_node_property_sections(const NodePropertyPagesLayout& layout, uint64_t object_length,
                                  const NodePropertyLimits& limits);
std::vector<NodePropertyCatalogEntry> parse_node_property_catalog(
    std::string_view bytes, const NodePropertyPagesLayout& layout, uint64_t name_ceiling);
// The checks of one page-index entry against its property, predecessor and the payload.
void check_node_property_page_ranges(const NodePropertyPageIndexEntry& entry,
                                     uint32_t expected_property, uint64_t page_ordinal,
                                     const NodePropertyPageIndexEntry* previous,
                                     uint64_t payload_length, uint64_t page_ceiling);
// The xxh3 seed prefix of a stored page: parent id, u32 property ordinal, u32 page ordinal.
std::string node_property_page_digest_prefix(const NodeIdBytes& parent, uint32_t property,
                                             uint32_t page);
// 36-character hyphenated lower-case hex text of 16 id bytes.
std::string node_property_uuid_text(const NodeIdBytes& id);

}  // namespace zelkra::storage::sst::pages
