// A dictionary block checked in its raw bytes: every read and check that decoding it
// (decode_dictionary_entries) and checking the decoded entries (check_dictionary_block) make,
// in their order and with their messages, without building the entries. The terms stay in the
// raw bytes and the entry starts are kept, so a term lookup binary-searches the terms in place
// and decodes the one entry it finds; a reader that needs every entry decodes the kept bytes.
//
// A block of ASCII terms is walked with plain bounds arithmetic and one OR of its term bytes;
// any doubt (a length past the end, a byte above 0x7F, bytes left over) walks it again with the
// reader the whole decode uses, which gives that decode's message or accepts valid UTF-8.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/search/text/segment/segment_blocks.h"

namespace zelkra::storage::text_v4 {

class DictionaryBlockScan {
 public:
  // Checks `raw` against its sparse entry and the postings region
  // [region_offset, region_offset + region_length); Invariant with the whole decode's message.
  static DictionaryBlockScan check(std::string raw, const search::DictionaryDirectoryEntry& sparse,
                                   uint64_t region_offset, uint64_t region_length, bool delta);

  size_t size() const { return starts_.size(); }
  // Inline, as a lookup's binary search reads one per step.
  std::string_view term(size_t i) const {
    const char* at = raw_.data() + starts_[i];
    uint64_t length;
    std::memcpy(&length, at, 8);
    if constexpr (std::endian::native == std::endian::big) length = __builtin_bswap64(length);
    return {at + 8, static_cast<size_t>(length)};
  }
  // The index of `term`, or none when the block does not hold it.
  std::optional<size_t> find(std::string_view term) const;
  // The i-th entry, decoded.
  TermDirectoryEntry entry(size_t i) const;
  int64_t df(size_t i) const;
  // Every entry, decoded from the kept bytes (already checked).
  std::vector<TermDirectoryEntry> decode_all() const;
  // The bytes held against the dictionary cache budget.
  uint64_t weight() const;

 private:
  DictionaryBlockScan(std::string raw, std::vector<uint32_t> starts)
      : raw_(std::move(raw)), starts_(std::move(starts)) {}

  std::string raw_;
  std::vector<uint32_t> starts_;  // where each entry begins in raw_ (raw_ is at most 512 MiB)
};

// A dictionary block's raw bytes as its entries: Invariant "text v4 dictionary block length is
// invalid" outside 1 ..= 512 MiB, "text v4 dictionary block decode failed: {}" for malformed
// bytes or bytes left over. At most 16,384 entries are reserved ahead of reading.
std::vector<TermDirectoryEntry> decode_dictionary_entries(std::string_view raw);

}  // namespace zelkra::storage::text_v4
