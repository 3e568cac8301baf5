/*
 * Encodes and checks the byte-level pieces that the builder writes and the reader relies on:
 * footer, page CRC, key and file name. Two byte orders meet here: labels in keys and in the counts
 * checksum are big-endian, while footer fields are read with read_le. A page can be verified only
 * with the binding and region CRC taken from the footer, so the footer has to be parsed before any
 * page is checked.
 */
#include "zelkra/storage/index/label/label_index_format.h"

#include <fmt/format.h>

#include <cstring>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/index/index_bytes.h"

namespace zelkra::storage {

namespace {

using core::StorageError;

using index_bytes::fail;

// Does no bounds check, so callers test the size first. The copy avoids an unaligned read and
// takes the bytes in host order, which is little-endian on a little-endian machine.
template <class T>
T read_le(std::string_view bytes, size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// High byte first, so that comparing keys as bytes orders labels as numbers: 258 becomes 00 00 01
// 02 and sorts after 255, 00 00 00 ff.
void append_u32_be(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::string_view binding_bytes(const core::Uuid& binding) {
  return {reinterpret_cast<const char*>(binding.bytes.data()), binding.bytes.size()};
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace

// Each entry adds 12 bytes, 4 of label and 8 of count. The result depends on entry order, so
// writer and reader must pass the same ordering.
uint32_t LabelIndexFooter::counts_crc(const PerLabelCounts& counts) {
  std::string bytes;
  bytes.reserve(counts.size() * 12);
  for (const auto& [label, count] : counts) {
    append_u32_be(bytes, label);
    paged_index::append_u64(bytes, count);
  }
  return core::crc32(bytes);
}

std::string LabelIndexFooter::encode() const {
  using namespace paged_index;
  std::string out(kLabelIndexFooterMagic);
  append_u16(out, 2);
  out.push_back(static_cast<char>(PagedIndexKind::LabelMembership));
  out.push_back('\0');
  append_u64(out, region_length);
  append_u64(out, posting_count);
  append_u64(out, label_count);
  append_u32(out, header_crc);
  append_u32(out, counts_checksum);
  append_u32(out, region_crc);
  out.append(binding_bytes(binding));
  append_u32(out, 0);
  // The argument is computed before anything is appended, so it covers the 68 bytes written so
  // far.
  append_u32(out, core::crc32(out));
  return out;
}

LabelIndexFooter LabelIndexFooter::parse(std::string_view bytes) {
  // The size test comes first and short-circuits, which keeps the fixed offsets after it in
  // bounds.
  if (bytes.size() != kLabelIndexFooterBytes || bytes.substr(0, 8) != kLabelIndexFooterMagic ||
      read_le<uint16_t>(bytes, 8) != 2 ||
      static_cast<uint8_t>(bytes[10]) != static_cast<uint8_t>(PagedIndexKind::LabelMembership) ||
      bytes[11] != 0 || read_le<uint32_t>(bytes, 64) != 0) {
    fail("invalid label-index V2 footer");
  }
  if (core::crc32(bytes.substr(0, 68)) != read_le<uint32_t>(bytes, 68)) {
    fail("label-index V2 footer checksum mismatch");
  }
  LabelIndexFooter footer;
  footer.region_length = read_le<uint64_t>(bytes, 12);
  footer.posting_count = read_le<uint64_t>(bytes, 20);
  footer.label_count = read_le<uint64_t>(bytes, 28);
  footer.header_crc = read_le<uint32_t>(bytes, 36);
  footer.counts_checksum = read_le<uint32_t>(bytes, 40);
  footer.region_crc = read_le<uint32_t>(bytes, 44);
  std::memcpy(footer.binding.bytes.data(), bytes.data() + 48, 16);
  return footer;
}

void LabelIndexReadCounters::add_page(uint64_t bytes) {
  pages_fetched = saturating_add(pages_fetched, 1);
  bytes_fetched = saturating_add(bytes_fetched, bytes);
}

void LabelIndexReadCounters::add_leaf_entries(uint64_t n) {
  leaf_entries = saturating_add(leaf_entries, n);
}

// Chains the CRC over bytes 0..12, bytes 16 to the end, the binding, the region CRC and the page
// number. Any change to this order would make existing pages fail verify.
uint32_t LabelIndexPage::bound_crc(std::string_view page, uint64_t page_number,
                                   const core::Uuid& binding, uint32_t region_crc) {
  uint32_t crc = core::crc32(page.substr(0, 12));
  crc = core::crc32_update(crc, page.substr(16));
  crc = core::crc32_update(crc, binding_bytes(binding));
  std::string tail;
  paged_index::append_u32(tail, region_crc);
  paged_index::append_u64(tail, page_number);
  return core::crc32_update(crc, tail);
}

void LabelIndexPage::verify(std::string_view page, uint64_t page_number,
                            const LabelIndexLayout& layout) {
  // Must precede the CRC: bound_crc and the read at byte 12 need a page of full size.
  if (page.size() != kPagedIndexPageSize) fail("short label-index page");
  if (read_le<uint32_t>(page, 12) !=
      bound_crc(page, page_number, layout.binding, layout.region_crc)) {
    fail("label-index page/footer binding checksum mismatch");
  }
}

std::vector<PagedIndexInternalEntry> LabelIndexPage::load(std::string_view page,
                                                          uint64_t page_number,
                                                          const LabelIndexLayout& layout) {
  verify(page, page_number, layout);
  return PagedIndexPage::decode_internal(page);
}

std::string label_index_key(uint32_t label, std::string_view id_bytes) {
  std::string key;
  key.reserve(kLabelIndexKeyBytes);
  append_u32_be(key, label);
  key.append(id_bytes);
  return key;
}

std::string label_index_file_name(const core::Uuid& binding) {
  std::string hex;
  // Two digits a byte keep leading zeros, so 0x0a gives "0a" and 16 bytes give 32 digits.
  for (const uint8_t b : binding.bytes) hex += fmt::format("{:02x}", b);
  return fmt::format("{}-{}.{}", hex, "nodes", kLabelIndexFileSuffix);
}

}  // namespace zelkra::storage
