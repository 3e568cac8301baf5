// The paged index: one on-disk format behind the secondary side-cars of a table (unique and
// equality property indexes, node locators, exact node records, edge points, label
// membership). A tree of fixed 4096-byte pages over byte-string keys; small values live in
// the leaves, large ones after the pages in a value region. All integers little-endian.
//
// Object, relative to the index base offset B:
//   0 .. 64                          header
//   64 + p x 4096 .. + 4096          page p, p = 0 .. page count - 1
//   64 + page count x 4096 .. end    value region (external values), possibly empty
//
// Header (64 bytes)
//   0  magic "ZELKPG01" (version 1) or "ZELKPG02" (version 2)
//   8  u8 kind (PagedIndexKind)        9  3 reserved bytes (zero, ignored)
//   12 u32 page size = 4096            16 u32 root page        20 u32 page count
//   24 u32 leaf count                  28 u64 entry count
//   36 u64 value region offset = 64 + page count x 4096
//   44 u32 header CRC-32 over 0..44 ‖ 48..64 (version 2; zero and ignored in version 1)
//   48 16 reserved bytes (zero, covered by the version-2 CRC)
//
// Page (4096 bytes)
//   0 u8 page type (0 leaf, 1 internal) | 1 3 zero bytes | 4 u32 entry count
//   8 u32 link (leaf: next leaf id, 0xFFFFFFFF on the last; internal: 0xFFFFFFFF)
//   12 u32 page CRC-32: version 2 over 0..12 ‖ 16..4096, version 1 over 16..4096
//   16.. packed entries, then zero filler
//
// Entries
//   leaf, inline kinds (1, 3, 6)     u16 key len | key | u16 value len | value
//   leaf, external kinds (2, 4, 5)   u16 key len | key | u64 value offset | u32 value len
//                                    | u32 value CRC-32 (version 2 only)
//   internal                         u16 key len | separator key | u32 child page id
// The separator of a child is the largest key of its subtree. Leaves are pages 0 .. leaf
// count - 1 in key order; internal pages follow level by level; the root is the last page,
// or page 0 for a single leaf. An empty index is one leaf without entries.
//
// Version 1 is parsed but never answers a read: it lacks the header CRC and the values' CRCs,
// so readers refuse it (require_integrity_envelope) and the read goes to the table.
//
// These bytes are on disk in every namespace: never change their meaning.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/object_store/byte_range.h"

namespace zelkra::storage {

inline constexpr uint32_t kPagedIndexPageSize = 4096;
inline constexpr uint64_t kPagedIndexHeaderSize = 64;
inline constexpr size_t kPagedIndexPageHeaderSize = 16;
inline constexpr size_t kPagedIndexPageBodySize = kPagedIndexPageSize - kPagedIndexPageHeaderSize;
inline constexpr uint32_t kPagedIndexNoLink = 0xFFFFFFFF;
inline constexpr size_t kPagedIndexMaxKeyBytes = 65535;
inline constexpr std::string_view kPagedIndexMagicV1 = "ZELKPG01";
inline constexpr std::string_view kPagedIndexMagicV2 = "ZELKPG02";
inline constexpr uint8_t kPagedIndexLeafPage = 0;
inline constexpr uint8_t kPagedIndexInternalPage = 1;

enum class PagedIndexKind : uint8_t {
  Unique = 1,
  Equality = 2,
  NodeLocator = 3,
  EdgePoint = 4,
  NodeRecord = 5,
  LabelMembership = 6,
};

// The kind's name: "Unique", "Equality", "NodeLocator", "EdgePoint", "NodeRecord",
// "LabelMembership".
std::string_view paged_index_kind_name(PagedIndexKind kind);
// Kinds 2, 4 and 5 keep their values in the value region; the others inline.
bool paged_index_kind_has_external_values(PagedIndexKind kind);

struct PagedIndexHeader {
  uint64_t entry_count = 0;
  uint64_t value_region_offset = 0;
  uint32_t root_page = 0;
  uint32_t page_count = 0;
  uint32_t leaf_count = 0;
  PagedIndexKind kind = PagedIndexKind::Unique;
  bool version2 = true;

  // Checks the first 64 bytes of `bytes` in the documented order; throws
  // StorageError::Invariant naming the first failing check.
  static PagedIndexHeader parse(std::string_view bytes, PagedIndexKind expected);
  // The version-2 header with value region offset = page region length.
  static std::array<char, kPagedIndexHeaderSize> encode(PagedIndexKind kind, uint32_t root,
                                                        uint32_t page_count, uint32_t leaf_count,
                                                        uint64_t entry_count,
                                                        uint64_t page_region_length);
  // [B + 64 + page x 4096, + 4096); throws StorageError::Invariant on overflow.
  static ByteRange page_range(uint64_t base, uint32_t page);
};

struct PagedIndexLeafEntry {
  std::string_view key;
  // Inline kinds: the value bytes. External kinds: offset, length and (version 2) the CRC.
  std::string_view inline_value;
  uint64_t value_offset = 0;
  uint32_t value_length = 0;
  std::optional<uint32_t> value_crc;
  bool external = false;
};

struct PagedIndexInternalEntry {
  std::string_view key;
  uint32_t child = 0;
};

// Page operations over bytes the caller fetched. Entries view into the page bytes.
struct PagedIndexPage {
  // Throws "short paged-index page" or "paged-index page checksum mismatch".
  static void verify_checksum(std::string_view page, bool version2);
  static std::vector<PagedIndexLeafEntry> decode_leaf(std::string_view page, PagedIndexKind kind,
                                                      bool version2);
  static std::vector<PagedIndexInternalEntry> decode_internal(std::string_view page);
  // A version-2 page; throws "paged-index page overflow" for a body over 4080 bytes.
  static std::string encode(uint8_t page_type, uint32_t entry_count, uint32_t link,
                            std::string_view body);
  // Rewrites the link of an encoded page and its CRC in place.
  static void relink(char* page, uint32_t link);
};

// A page whose entries were walked once, every bound checked as decode_leaf / decode_internal
// check it (same order, same messages), keeping only where each entry starts: a lookup then
// bisects the starts and parses just the entries it compares. The page bytes are the caller's
// and must outlive this view of them.
class PagedIndexCompactPage {
 public:
  PagedIndexCompactPage() = default;
  // Throws "short paged-index page" unless `page` is one page, then decode_leaf's errors.
  static PagedIndexCompactPage leaf(std::string_view page, PagedIndexKind kind, bool version2);
  // Throws "short paged-index page" unless `page` is one page, then decode_internal's errors.
  static PagedIndexCompactPage internal(std::string_view page);

  size_t size() const noexcept { return starts_.size(); }
  bool empty() const noexcept { return starts_.empty(); }
  std::string_view key(size_t i) const noexcept;
  // Entry i of a leaf, as decode_leaf gives it.
  PagedIndexLeafEntry leaf_entry(size_t i) const noexcept;
  // The child of entry i of an internal page.
  uint32_t child(size_t i) const noexcept;
  // The first entry in [from, to) whose key is not below `key` (to when none), by bisection.
  size_t lower_bound(std::string_view key, size_t from, size_t to) const noexcept;
  size_t lower_bound(std::string_view key) const noexcept { return lower_bound(key, 0, size()); }
  // Whether no key is below the one before it.
  bool keys_ascend() const noexcept;
  // What this view holds besides the page bytes.
  uint64_t held_bytes() const noexcept { return starts_.capacity() * sizeof(uint16_t); }

 private:
  std::string_view page_;
  std::vector<uint16_t> starts_;
  bool external_ = false;
  bool version2_ = true;
};

namespace paged_index {

// Success for version 2; the version-1 refusal otherwise.
void require_integrity_envelope(bool version2);
// [B, B + 64); "paged-index header offset overflow".
ByteRange header_range(uint64_t base);
// B + value region offset; "paged-index values offset overflow".
uint64_t value_region_start(uint64_t base, const PagedIndexHeader& header);
// [region start + offset, + read length); overflow errors name the bound.
ByteRange external_value_range(uint64_t region_start, uint64_t value_offset, uint64_t read_length);
// "truncated paged-index u32" when fewer than 4 bytes remain at `offset`.
uint32_t read_u32_at(std::string_view bytes, size_t offset);
// "sst/level{level}/{name}".
std::string sst_object_key(uint32_t level, std::string_view name);

// Little-endian appenders shared by the writers.
void append_u16(std::string& out, uint16_t v);
void append_u32(std::string& out, uint32_t v);
void append_u64(std::string& out, uint64_t v);
void store_u32(char* at, uint32_t v);

}  // namespace paged_index

}  // namespace zelkra::storage
