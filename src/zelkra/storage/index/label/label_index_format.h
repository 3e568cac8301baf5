// The label membership index of a node table: for each label, the NodeIds of the table's rows
// that carry it. A version-2 paged index of kind LabelMembership (paged_index_format.h) whose
// keys are 20 bytes, the label id big-endian then the NodeId, with empty inline values, followed
// by a 72-byte footer:
//
//   0  "ZELKLF02"              8  u16 version 2          10 u8 kind 6      11 u8 0
//   12 u64 region length L (header and pages; the value-region offset of the header)
//   20 u64 posting count       28 u64 label count
//   36 u32 header CRC (copy of header bytes 44..48)      40 u32 per-label counts CRC
//   44 u32 region CRC (CRC-32 of all pages as the paged writer left them)
//   48 16 binding (the table's id)                       64 u32 0
//   68 u32 CRC-32 of bytes 0..68
//
// The object is L + 72 bytes. Each page's CRC (bytes 12..16) is rewritten to cover the page
// without those bytes, the binding, the region CRC (u32) and the page's number (u64), so a
// page moved within the object, or copied from another table's index, fails its check. The
// per-label counts, (label id, count) in ascending label id, live in the manifest; the footer
// holds their CRC (each entry: u32 label id big-endian, u64 count little-endian).
//
// These bytes are on disk in every namespace: never change their meaning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/core/ids/uuid.h"
#include "zelkra/storage/index/paged_index_format.h"

namespace zelkra::storage {

inline constexpr size_t kLabelIndexFooterBytes = 72;
inline constexpr size_t kLabelIndexKeyBytes = 20;
inline constexpr std::string_view kLabelIndexFooterMagic = "ZELKLF02";
inline constexpr std::string_view kLabelIndexFileSuffix = "labelidx.pidx";

using PerLabelCounts = std::vector<std::pair<uint32_t, uint64_t>>;

struct LabelIndexFooter {
  uint64_t region_length = 0;
  uint64_t posting_count = 0;
  uint64_t label_count = 0;
  uint32_t header_crc = 0;
  uint32_t counts_checksum = 0;
  uint32_t region_crc = 0;
  core::Uuid binding;

  static uint32_t counts_crc(const PerLabelCounts& counts);
  std::string encode() const;
  // "invalid label-index V2 footer", "label-index V2 footer checksum mismatch".
  static LabelIndexFooter parse(std::string_view bytes);
};

// What opening an index established, handed to the page checks.
struct LabelIndexLayout {
  core::Uuid binding;
  uint64_t entry_count = 0;
  uint64_t region_length = 0;
  uint32_t root_page = 0;
  uint32_t page_count = 0;
  uint32_t leaf_count = 0;
  uint32_t region_crc = 0;
};

// Reads of one label index operation; additions saturate.
struct LabelIndexReadCounters {
  uint64_t pages_fetched = 0;
  uint64_t leaf_entries = 0;
  uint64_t bytes_fetched = 0;

  void add_page(uint64_t bytes);
  void add_leaf_entries(uint64_t n);
};

struct LabelIndexPage {
  // The binding CRC of `page` as page `page_number` of the index.
  static uint32_t bound_crc(std::string_view page, uint64_t page_number, const core::Uuid& binding,
                            uint32_t region_crc);
  // "short label-index page", "label-index page/footer binding checksum mismatch".
  static void verify(std::string_view page, uint64_t page_number, const LabelIndexLayout& layout);
  // verify, then the internal page's entries.
  static std::vector<PagedIndexInternalEntry> load(std::string_view page, uint64_t page_number,
                                                   const LabelIndexLayout& layout);
};

// The 20-byte key of (label, NodeId bytes).
std::string label_index_key(uint32_t label, std::string_view id_bytes);

// The object's file name beside its table: "{32 hex digits}-nodes.labelidx.pidx".
std::string label_index_file_name(const core::Uuid& binding);

}  // namespace zelkra::storage
